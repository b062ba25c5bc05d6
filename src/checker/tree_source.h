#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "loader/update_manifest.h"
#include "loader/versions.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace orvalesta::checker {

// The server's files, over HTTP(S) with the program's own client (one for the whole check, as a
// player's run has), or from a folder as a static server would serve them. Every call blocks
// until its file is read.
class TreeSource {
 public:
  explicit TreeSource(std::string location);

  bool is_url() const { return is_url_; }
  const std::string& location() const { return location_; }

  Result<ServerVersions> versions() const;

  // Copies the file at `server_path` to `target` with the errors a player's download gives; a
  // file the server does not have is an error of kind kNotFound, from a folder too. Once a
  // manifest is given, a file must be listed in it and is counted and hashed against it.
  Result<> fetch(std::string_view server_path, std::string_view display_name,
                 const std::filesystem::path& target) const;

  // A small file whole, byte for byte, up to `size_limit` bytes; kNotFound when it is missing.
  Result<std::string> read_document(std::string_view server_path, std::size_t size_limit) const;

  // Checks every later fetch against the manifest, which must outlive this source.
  void check_against(const UpdateManifest& manifest) { manifest_ = &manifest; }
  // Whether a fetch has checked the file at that path against the manifest.
  bool has_checked(const std::string& server_path) const { return checked_.contains(server_path); }

  // Whether the server answers at all (whatever the status), or the folder exists.
  bool answers() const;

 private:
  std::filesystem::path local_path(std::string_view server_path) const;

  Result<> fetch_unchecked(std::string_view server_path, std::string_view display_name,
                           const std::filesystem::path& target, const DownloadCheck& check) const;

  std::string location_;
  bool is_url_ = false;
  const UpdateManifest* manifest_ = nullptr;
  mutable std::set<std::string> checked_;
  mutable HttpClient client_;
};

// A versions document in a file, read as a player's program reads it from a static server.
Result<ServerVersions> read_versions_file(const std::filesystem::path& path);

}  // namespace orvalesta::checker
