#include "loader/runtime_listing.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "archive_helper/runtime_delta.h"
#include "loader/layout.h"
#include "loader/record_lines.h"
#include "loader/versions.h"

namespace orvalesta {

namespace {

constexpr std::string_view kFirstLine = "orvalesta-runtime-listing 1";
constexpr std::array kPlatforms{std::string_view("linux-x64"), std::string_view("linux-aarch64"),
                                std::string_view("macos-x64")};

using record_lines::next_line;
using record_lines::value_of;

std::unexpected<Error> refused(std::string_view why) {
  return fail("Runtime listing refused: " + std::string(why));
}

std::string_view version_key(ListingSubject subject) {
  return subject == ListingSubject::kRuntime ? "runtime-version" : "launcher-version";
}

// Written one way only, as the operator's tool writes versions: no "+", no leading zeros.
std::optional<std::int64_t> parse_plain_version(std::string_view text) {
  const Result<std::int64_t> version = parse_version_number(text);
  if (!version || std::to_string(*version) != text) return std::nullopt;
  return *version;
}

// Three or four octal digits, as permission bits are written.
std::optional<unsigned> parse_mode(std::string_view text) {
  if (text.size() < 3 || text.size() > 4) return std::nullopt;
  unsigned mode = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + unsigned(c - '0');
  }
  return mode;
}

std::string mode_text(unsigned mode) {
  std::string text;
  for (unsigned rest = mode & 07777; rest != 0 || text.size() < 3; rest /= 8)
    text.insert(text.begin(), char('0' + rest % 8));
  return text;
}

// Relative and "/"-separated, with no empty, "." or ".." component.
bool is_relative_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// The fields of "SIZE MODE SHA256 PATH"; the path is the rest of the line.
Result<ListingFile> parse_file_line(std::string_view value) {
  std::array<std::string_view, 3> fields;
  for (std::string_view& field : fields) {
    const std::size_t end = value.find(' ');
    if (end == std::string_view::npos) return refused("bad file line");
    field = value.substr(0, end);
    value.remove_prefix(end + 1);
  }
  const auto size = parse_whole_number(fields[0]);
  const auto mode = parse_mode(fields[1]);
  const auto sha256 = sha256_from_hex(fields[2]);
  if (!size || !mode || !sha256 || !is_relative_path(value))
    return refused("bad file line: " + std::string(value));
  return ListingFile{*size, *mode, *sha256, std::string(value)};
}

bool is_printable_ascii_lines(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\n' || (c >= ' ' && c <= '~'); });
}

// Lines 2 and 3: what the listing is of, and for which platform.
Result<> parse_header(std::string_view& text, FileListing& listing) {
  const auto version_line = next_line(text).value_or("");
  for (const ListingSubject subject : {ListingSubject::kRuntime, ListingSubject::kLauncher}) {
    const auto value = value_of(version_line, version_key(subject));
    if (!value) continue;
    const auto version = parse_plain_version(*value);
    if (!version) return refused("bad " + std::string(version_key(subject)));
    listing.subject = subject;
    listing.version = *version;
    const auto platform = value_of(next_line(text).value_or(""), "platform");
    const bool known =
        subject == ListingSubject::kRuntime
            ? platform && std::ranges::find(kPlatforms, *platform) != kPlatforms.end()
            : platform == kLauncherListingPlatform;
    if (!known) return refused("expected the platform on line 3");
    listing.platform = std::string(*platform);
    return {};
  }
  return refused("expected runtime-version or launcher-version on line 2");
}

}  // namespace

const ListingFile* FileListing::find(std::string_view path) const {
  const auto found = std::ranges::lower_bound(files, path, {}, &ListingFile::path);
  return found == files.end() || found->path != path ? nullptr : &*found;
}

Result<FileListing> parse_file_listing(std::string_view text) {
  if (text.size() > kFileListingSizeLimit) return refused("larger than 1 MiB");
  if (!is_printable_ascii_lines(text)) return refused("not printable ASCII lines ending in LF");
  if (next_line(text) != kFirstLine) return refused("not a listing of format 1");
  FileListing listing;
  if (Result<> header = parse_header(text, listing); !header)
    return std::unexpected(header.error());
  while (!text.empty()) {
    const auto line = next_line(text);
    const auto value = line ? value_of(*line, "file") : std::nullopt;
    if (!value) return refused("unexpected line: " + std::string(line.value_or(text)));
    Result<ListingFile> file = parse_file_line(*value);
    if (!file) return std::unexpected(file.error());
    if (!listing.files.empty() && listing.files.back().path >= file->path)
      return refused("not sorted by path, or a path listed twice: " + file->path);
    listing.files.push_back(std::move(*file));
  }
  return listing;
}

std::string write_file_listing(const FileListing& listing) {
  std::string text = std::string(kFirstLine) + "\n" + std::string(version_key(listing.subject)) +
                     " " + std::to_string(listing.version) + "\nplatform " + listing.platform +
                     "\n";
  for (const ListingFile& file : listing.files)
    text += "file " + std::to_string(file.size) + " " + mode_text(file.mode) + " " +
            to_hex(file.sha256) + " " + file.path + "\n";
  return text;
}

RuntimeListing checks_of(const FileListing& listing) {
  return RuntimeListing{
      [&listing](const std::filesystem::path& relative) -> std::optional<std::uint64_t> {
        const ListingFile* file = listing.find(relative.lexically_normal().generic_string());
        return file ? std::optional(file->size) : std::nullopt;
      },
      [&listing](const std::filesystem::path& relative,
                 std::span<const std::uint8_t> contents) -> Result<> {
        const ListingFile* file = listing.find(relative.lexically_normal().generic_string());
        if (file == nullptr || file->sha256 != sha256_of(contents))
          return fail("its SHA-256 is not the one listed", ErrorKind::kPatchInvalid);
        return {};
      }};
}

bool lists_runtime_record(const FileListing& listing) {
  return listing.find(kRuntimeVersionFileName) != nullptr;
}

std::string runtime_listing_path(std::string_view platform, std::int64_t version) {
  return "/updates/LauncherLoader/runtime-" + std::string(platform) + "-" +
         std::to_string(version) + ".listing";
}

std::string runtime_delta_path(std::string_view platform, std::int64_t from, std::int64_t to) {
  return "/updates/LauncherLoader/deltas/java17-" + std::string(platform) + "-" +
         std::to_string(from) + "-" + std::to_string(to) + ".zip";
}

std::string launcher_listing_path(std::int64_t version) {
  return "/updates/deltas/OrvalestaLauncher-" + std::to_string(version) + ".listing";
}

std::string launcher_delta_path(std::int64_t from, std::int64_t to) {
  return "/updates/deltas/OrvalestaLauncher-" + std::to_string(from) + "-" + std::to_string(to) +
         ".jar.zst";
}

}  // namespace orvalesta
