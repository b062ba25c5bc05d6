#pragma once

#include <filesystem>
#include <utility>

#include "common/error.h"
#include "common/file_io.h"

namespace orvalesta {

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
