#include "loader/partial_download.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/file_io.h"
#include "loader/layout.h"
#include "loader/record_lines.h"
#include "loader/versions.h"
#include "utils/content_range.h"

namespace orvalesta {

namespace {

constexpr std::string_view kFirstLine = "orvalesta-partial-download 1";
constexpr std::string_view kBytesSuffix = ".partial";
constexpr std::string_view kRecordSuffix = ".partial-record";
// A record is a few short lines; anything longer is not one.
constexpr std::size_t kRecordSizeLimit = 8 * 1024;
// How much may arrive between two records, which is what a killed download fetches again at most:
// a MiB, or on a slow link what arrives in a tenth of a second, but never less than 256 KiB, so
// that a fast link is not held up by syncs.
constexpr std::uint64_t kRecordEvery = std::uint64_t{1} << 20;
constexpr std::uint64_t kRecordAtLeast = std::uint64_t{256} << 10;
constexpr std::chrono::milliseconds kRecordAfter{100};

using record_lines::next_line;

// The value of the line "KEY VALUE", which must not be empty.
std::optional<std::string_view> value_of(std::optional<std::string_view> line,
                                         std::string_view key) {
  if (!line) return std::nullopt;
  const std::optional<std::string_view> value = record_lines::value_of(*line, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The value of the line "KEY N", a whole number as the record writes it.
std::optional<std::uint64_t> count_of(std::optional<std::string_view> line, std::string_view key) {
  const std::optional<std::string_view> value = value_of(line, key);
  return value ? parse_whole_number(*value) : std::nullopt;
}

bool is_printable(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c > ' ' && c <= '~'; });
}

// Between the length and the kept amount: the hash, or the URL and its tag.
std::optional<PartBinding> parse_identity(std::string_view& text, std::uint64_t full_length) {
  const std::optional<std::string_view> line = next_line(text);
  if (const auto hex = value_of(line, "sha256")) {
    const auto digest = sha256_from_hex(*hex);
    if (!digest) return std::nullopt;
    return PartBinding{.full_length = full_length, .sha256 = *digest};
  }
  const auto url = value_of(line, "url");
  const auto etag = value_of(next_line(text), "etag");
  if (!url || !etag || !is_printable(*url) || !http::is_strong_etag(*etag)) return std::nullopt;
  return PartBinding{
      .full_length = full_length, .url = std::string(*url), .etag = std::string(*etag)};
}

bool matches(const PartBinding& found, const PartBinding& wanted) {
  if (wanted.sha256) return found == wanted;
  return !found.sha256 && found.url == wanted.url;
}

}  // namespace

std::string partial_download_record(const PartialDownload& partial) {
  const PartBinding& binding = partial.binding;
  std::string text =
      std::string(kFirstLine) + "\nlength " + std::to_string(binding.full_length) + "\n";
  if (binding.sha256)
    text += "sha256 " + to_hex(*binding.sha256) + "\n";
  else
    text += "url " + binding.url + "\netag " + binding.etag + "\n";
  return text + "kept " + std::to_string(partial.kept) + "\n";
}

std::optional<PartialDownload> parse_partial_download_record(std::string_view text) {
  if (next_line(text) != kFirstLine) return std::nullopt;
  const auto full_length = count_of(next_line(text), "length");
  if (!full_length) return std::nullopt;
  std::optional<PartBinding> binding = parse_identity(text, *full_length);
  const auto kept = binding ? count_of(next_line(text), "kept") : std::nullopt;
  if (!kept || !text.empty() || *kept == 0 || *kept > *full_length) return std::nullopt;
  return PartialDownload{std::move(*binding), *kept};
}

PartialDownloadFiles partial_download_files(const std::filesystem::path& project_folder,
                                            std::string_view download_name) {
  const std::string name(download_name);
  return {project_folder / (name + std::string(kBytesSuffix)),
          project_folder / (name + std::string(kRecordSuffix))};
}

std::optional<PartBinding> unsigned_binding(const std::string& url, std::string_view etag,
                                            std::optional<std::uint64_t> full_length) {
  if (!full_length || *full_length == 0 || !http::is_strong_etag(etag) || !is_printable(url))
    return std::nullopt;
  return PartBinding{.full_length = *full_length, .url = url, .etag = std::string(etag)};
}

std::optional<PartialDownload> find_partial_download(const PartialDownloadFiles& files,
                                                     const PartBinding& wanted) {
  remove_record_leftover(files.record);
  const Result<std::string> text = read_file_up_to(files.record, kRecordSizeLimit);
  std::optional<PartialDownload> found = text ? parse_partial_download_record(*text) : std::nullopt;
  if (found && matches(found->binding, wanted)) {
    Result<UniqueFd> bytes = open_file(files.bytes, O_WRONLY);
    const Result<std::uint64_t> size = bytes ? file_size(bytes->get()) : Result<std::uint64_t>(0);
    // Bytes past the record may not have reached the disk before a power cut.
    if (size && *size >= found->kept && truncate_file(bytes->get(), found->kept)) return found;
  }
  drop_partial_download(files);
  return std::nullopt;
}

void drop_partial_download(const PartialDownloadFiles& files) {
  remove_file(files.record);
  remove_record_leftover(files.record);
  remove_file(files.bytes);
}

PartialDownloadKeeper::PartialDownloadKeeper(PartialDownloadFiles files, int bytes_fd,
                                             const std::optional<PartialDownload>& kept)
    : files_(std::move(files)), bytes_fd_(bytes_fd) {
  if (!kept) return;
  binding_ = kept->binding;
  written_ = recorded_ = kept->kept;
}

void PartialDownloadKeeper::begin(std::optional<PartBinding> binding, std::uint64_t first_byte) {
  binding_ = std::move(binding);
  written_ = recorded_ = first_byte;
  // A record of bytes that are now gone (the whole file comes again) must not outlive them.
  if (first_byte == 0 || !binding_) remove_file(files_.record);
}

void PartialDownloadKeeper::before_piece() {
  if (!binding_) return;
  const std::uint64_t unrecorded = written_ - recorded_;
  if (unrecorded >= kRecordEvery ||
      (unrecorded >= kRecordAtLeast && Clock::now() - recorded_at_ >= kRecordAfter))
    record(written_);
}

void PartialDownloadKeeper::after_piece(std::size_t written) {
  written_ += written;
}

void PartialDownloadKeeper::keep_what_arrived() {
  const Result<std::uint64_t> size = file_size(bytes_fd_);
  if (binding_ && size && *size > recorded_) record(std::min(*size, binding_->full_length));
  // Bytes that nothing binds to their file would only be removed at the next start.
  if (!binding_ || recorded_ == 0) drop_partial_download(files_);
}

void PartialDownloadKeeper::record(std::uint64_t kept) {
  if (kept == 0 || kept > binding_->full_length || !sync_file(bytes_fd_)) return;
  replace_record_file(files_.record, partial_download_record({*binding_, kept}));
  recorded_ = kept;
  recorded_at_ = Clock::now();
}

}  // namespace orvalesta
