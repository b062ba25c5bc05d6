#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "loader/versions.h"

namespace orvalesta::checker {

// The server's files, over HTTP(S) with the program's own client, or from a folder as a static
// server would serve them. Every call blocks until its file is read.
class TreeSource {
 public:
  explicit TreeSource(std::string location);

  bool is_url() const { return is_url_; }
  const std::string& location() const { return location_; }

  Result<ServerVersions> versions() const;

  // Copies the file at `server_path` to `target` with the errors a player's download gives; a
  // file the server does not have is an error of kind kNotFound, from a folder too.
  Result<> fetch(std::string_view server_path, std::string_view display_name,
                 const std::filesystem::path& target) const;

  // Whether the server answers at all (whatever the status), or the folder exists.
  bool answers() const;

 private:
  std::filesystem::path local_path(std::string_view server_path) const;

  std::string location_;
  bool is_url_ = false;
};

}  // namespace orvalesta::checker
