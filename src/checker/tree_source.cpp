#include "tree_source.h"

#include <array>
#include <cstdio>

#include "common/file_io.h"
#include "loader/loader.h"
#include "loader/signed_update.h"
#include "utils/http.h"
#include "utils/reason_phrase.h"
#include "utils/utils.h"

namespace orvalesta::checker {

namespace fs = std::filesystem;

namespace {

// What a static server answers for a missing file.
constexpr long kNotFoundStatus = 404;

}  // namespace

TreeSource::TreeSource(std::string location) : location_(std::move(location)) {
  while (location_.size() > 1 && location_.back() == '/') location_.pop_back();
  is_url_ = location_.starts_with("http://") || location_.starts_with("https://");
}

Result<ServerVersions> TreeSource::versions() const {
  if (is_url_) return fetch_server_versions(location_, client_);
  const fs::path file = local_path(kVersionsPath);
  if (!orvalesta::is_regular_file(file)) return fail("Cant fetch version", ErrorKind::kNotFound);
  return read_versions_file(file);
}

Result<> TreeSource::fetch(std::string_view server_path, std::string_view display_name,
                           const fs::path& target) const {
  if (manifest_ == nullptr) return fetch_unchecked(server_path, display_name, target, {});
  const ListedFile* listed = manifest_->find(server_path);
  if (listed == nullptr) {
    // A file the server does not have stays not found: a platform it does not serve, say.
    if (Result<> fetched = fetch_unchecked(server_path, display_name, target, {}); !fetched)
      return fetched;
    return fail("The signed update information does not list " + std::string(server_path));
  }
  ListedFileCheck check(*listed);
  if (Result<> fetched =
          fetch_unchecked(server_path, display_name, target,
                          [&check](std::string_view bytes) { return check.take(bytes); });
      !fetched)
    return fetched;
  checked_.insert(listed->path);
  return check.finish();
}

Result<> TreeSource::fetch_unchecked(std::string_view server_path, std::string_view display_name,
                                     const fs::path& target, const DownloadCheck& check) const {
  Result<UniqueFd> file = create_for_writing(target);
  if (!file) return std::unexpected(file.error());
  if (is_url_)
    return download_file(location_ + std::string(server_path), file->get(), display_name,
                         WindowHandle{}, client_, check);
  const fs::path source = local_path(server_path);
  if (!orvalesta::is_regular_file(source))
    return std::unexpected(rejected_download_error(display_name, kNotFoundStatus));
  std::error_code error;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) return fail(source.string() + ": " + error.message());
  if (!check) return {};
  // The copy is read back through the same check a download passes.
  Result<UniqueFd> copy = open_for_reading(target);
  if (!copy) return std::unexpected(copy.error());
  std::array<char, 64 * 1024> buffer;
  Result<> checked;
  const Result<bool> read = read_to_end(copy->get(), buffer, [&](std::string_view piece) {
    checked = check(piece);
    return checked.has_value();
  });
  if (!read) return std::unexpected(read.error());
  return checked;
}

Result<std::string> TreeSource::read_document(std::string_view server_path,
                                              std::size_t size_limit) const {
  if (!is_url_) {
    const fs::path file = local_path(server_path);
    if (!orvalesta::is_regular_file(file))
      return fail(std::string(server_path) + ": not found", ErrorKind::kNotFound);
    return read_file_up_to(file, size_limit);
  }
  Result<BytesResponse> response =
      fetch_bytes(location_ + std::string(server_path), client_, size_limit);
  if (!response) return std::unexpected(response.error());
  if (http::is_success_status(response->status)) return std::move(response->bytes);
  return std::unexpected(
      Error{std::string(server_path) + ": web response " + std::to_string(response->status) + " " +
                std::string(reason_phrase(response->status)),
            response->status == kNotFoundStatus ? ErrorKind::kNotFound : ErrorKind::kPlain});
}

bool TreeSource::answers() const {
  if (is_url_) return fetch_text(location_ + std::string(kVersionsPath), client_).has_value();
  return fs::is_directory(location_);
}

fs::path TreeSource::local_path(std::string_view server_path) const {
  return fs::path(location_) / fs::path(server_path).relative_path();
}

}  // namespace orvalesta::checker

namespace orvalesta::checker {

Result<ServerVersions> read_versions_file(const fs::path& path) {
  Result<std::string> read = read_file_up_to(path, kVersionsSizeLimit);
  if (!read) return std::unexpected(read.error());
  std::string text = std::move(*read);
  // A byte order mark selects its encoding and is dropped, as the client does with UTF-8's.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return parse_versions_document(text);
}

}  // namespace orvalesta::checker
