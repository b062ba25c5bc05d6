#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/file_io.h"

namespace orvalesta {

// The start of the one line that says a folder is worked on without its lock; the reason follows.
inline constexpr std::string_view kFolderNotLockedPrefix =
    "Working without the project folder's lock, so another copy of the program may change it "
    "meanwhile: ";

// An exclusive advisory lock on a folder, taken on the folder's own descriptor so that it adds no
// file. Released when dropped, and by the system when the process ends however it ends; the
// descriptor is closed on exec, so a started program never holds it.
class FolderLock {
 public:
  // Blocks until no other process holds the folder's lock, then holds it. Fails where the folder
  // cannot be opened or its file system has no such locks.
  static Result<FolderLock> wait_for(const std::filesystem::path& folder);

 private:
  explicit FolderLock(UniqueFd folder) : folder_(std::move(folder)) {}

  UniqueFd folder_;
};

}  // namespace orvalesta
