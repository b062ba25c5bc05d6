#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace orvalesta::test {

// A fresh folder below the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures and checks.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view contents);

// The permission bits of the file or folder (0 when it cannot be read).
mode_t mode_of(const std::filesystem::path& path);

// Every regular file below the folder, by its path relative to it, with its contents.
std::map<std::string, std::string> files_below(const std::filesystem::path& folder);

}  // namespace orvalesta::test
