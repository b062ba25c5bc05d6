#include "common/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <string>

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

namespace {

// Waits until a descriptor that another program left non-blocking (a terminal, or a pipe a parent
// process handed over) can take more. Blocks.
Result<> wait_until_writable(int fd) {
  pollfd watched{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&watched, 1, -1) < 0) {
    if (errno != EINTR) return fail_os(errno);
  }
  return {};
}

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

Result<> write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (!would_block(errno)) return fail_os(errno);
      if (Result<> writable = wait_until_writable(fd); !writable) return writable;
      continue;
    }
    bytes += written;
    size -= std::size_t(written);
  }
  return {};
}

Result<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t size_limit) {
  Result<UniqueFd> file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  std::string text;
  std::array<char, 4096> buffer;
  const Result<bool> whole = read_to_end(file->get(), buffer, [&](std::string_view piece) {
    if (piece.size() > size_limit - text.size()) return false;
    text.append(piece);
    return true;
  });
  if (!whole) return std::unexpected(whole.error());
  if (!*whole)
    return fail(path.string() + " is longer than " + std::to_string(size_limit) + " bytes");
  return text;
}

Result<> truncate_file(int fd, std::uint64_t size) {
  while (::ftruncate(fd, off_t(size)) != 0) {
    if (errno != EINTR) return fail_os(errno);
  }
  if (::lseek(fd, off_t(size), SEEK_SET) < 0) return fail_os(errno);
  return {};
}

Result<std::uint64_t> file_size(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail_os(errno);
  return std::uint64_t(status.st_size);
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool remove_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0;
}

namespace {

// 0 once what was written is on the disk, or the error number. Blocks.
int sync_descriptor(int fd) {
#if defined(F_BARRIERFSYNC)
  // macOS's fsync leaves the data in the drive's cache, free to reach the disk after what is
  // written later; the barrier keeps that order, at a fraction of F_FULLFSYNC's cost.
  if (::fcntl(fd, F_BARRIERFSYNC) == 0) return 0;
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Some file systems (FUSE ones, virtual machines' shared folders, network mounts) have no such
// operation for a folder; its entries are then as durable as that file system makes them.
bool folder_sync_unsupported(int error) {
  return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace

Result<> sync_file(int fd) {
  if (const int error = sync_descriptor(fd); error != 0) return fail_os(error);
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  (void)::sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
#else
  // Nothing of the kind on macOS: the file's sync writes it all.
  (void)fd, (void)offset, (void)length;
#endif
}

Result<> sync_folder(const std::filesystem::path& folder) {
  Result<UniqueFd> opened = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(opened.error());
  const int error = sync_descriptor(opened->get());
  if (error != 0 && !folder_sync_unsupported(error)) return fail_os(error);
  return {};
}

}  // namespace orvalesta
