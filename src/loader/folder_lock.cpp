#include "loader/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>

namespace orvalesta {

Result<FolderLock> FolderLock::wait_for(const std::filesystem::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_os(errno);
  UniqueFd opened(fd);
  while (::flock(opened.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail_os(errno);
  }
  return FolderLock(std::move(opened));
}

}  // namespace orvalesta
