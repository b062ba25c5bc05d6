#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace orvalesta {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail_os(error.value());
  return {};
}

namespace {

template <class Open>
Result<UniqueFd> open_retrying(Open open) {
  int fd;
  do {
    fd = open();
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_os(errno);
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_retrying([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

Result<UniqueFd> open_file_at(int folder, const char* name, int flags, mode_t mode) {
  return open_retrying([&] { return ::openat(folder, name, flags | O_CLOEXEC, mode); });
}

Result<std::size_t> read_some(int fd, void* data, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(fd, data, size);
    if (count >= 0) return std::size_t(count);
    if (errno != EINTR) return fail_os(errno);
  }
}

Result<UniqueFd> create_for_writing(const std::filesystem::path& path) {
  return open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
}

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  return open_file(path, O_RDONLY);
}

Result<> write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    bytes += written;
    size -= std::size_t(written);
  }
  return {};
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool remove_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0;
}

Result<> sync_file(int fd) {
#if defined(F_BARRIERFSYNC)
  // macOS's fsync leaves the data in the drive's cache, free to reach the disk after what is
  // written later; the barrier keeps that order, at a fraction of F_FULLFSYNC's cost.
  if (::fcntl(fd, F_BARRIERFSYNC) == 0) return {};
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_os(errno);
  }
  return {};
}

Result<> sync_folder(const std::filesystem::path& folder) {
  Result<UniqueFd> opened = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(opened.error());
  return sync_file(opened->get());
}

}  // namespace orvalesta
