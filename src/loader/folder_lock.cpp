#include "loader/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>

namespace orvalesta {

Result<FolderLock> FolderLock::wait_for(const std::filesystem::path& folder) {
  Result<UniqueFd> opened = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(opened.error());
  while (::flock(opened->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail_os(errno);
  }
  return FolderLock(std::move(*opened));
}

}  // namespace orvalesta
