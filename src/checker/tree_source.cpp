#include "tree_source.h"

#include <array>
#include <cstdio>

#include "common/file_io.h"
#include "loader/loader.h"
#include "utils/utils.h"

namespace orvalesta::checker {

namespace fs = std::filesystem;

namespace {

std::string read_small_file(const fs::path& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::array<char, 4096> buffer;
    std::size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
      text.append(buffer.data(), count);
    std::fclose(file);
  }
  return text;
}

// What a static server answers for a missing file.
constexpr long kNotFoundStatus = 404;

}  // namespace

TreeSource::TreeSource(std::string location) : location_(std::move(location)) {
  while (location_.size() > 1 && location_.back() == '/') location_.pop_back();
  is_url_ = location_.starts_with("http://") || location_.starts_with("https://");
}

Result<ServerVersions> TreeSource::versions() const {
  if (is_url_) return fetch_server_versions(location_, HttpSettings{});
  const fs::path file = local_path(kVersionsPath);
  if (!orvalesta::is_regular_file(file)) return fail("Cant fetch version", ErrorKind::kNotFound);
  std::string text = read_small_file(file);
  // A byte order mark selects its encoding and is dropped, as the client does with UTF-8's.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return parse_versions_document(text);
}

Result<> TreeSource::fetch(std::string_view server_path, std::string_view display_name,
                           const fs::path& target) const {
  Result<UniqueFd> file = create_for_writing(target);
  if (!file) return std::unexpected(file.error());
  if (is_url_)
    return download_file(location_ + std::string(server_path), file->get(), display_name,
                         WindowHandle{});
  const fs::path source = local_path(server_path);
  if (!orvalesta::is_regular_file(source))
    return std::unexpected(rejected_download_error(display_name, kNotFoundStatus));
  std::error_code error;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) return fail(source.string() + ": " + error.message());
  return {};
}

bool TreeSource::answers() const {
  if (is_url_) return fetch_text(location_ + std::string(kVersionsPath)).has_value();
  return fs::is_directory(location_);
}

fs::path TreeSource::local_path(std::string_view server_path) const {
  return fs::path(location_) / fs::path(server_path).relative_path();
}

}  // namespace orvalesta::checker
