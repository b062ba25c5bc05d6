#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace orvalesta {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Creates the folder and every missing parent (mode 0777 before the mask); existing folders stay
// as they are.
Result<> create_folders(const std::filesystem::path& folder);

// Creates or truncates a file for writing, mode 0666 before the mask.
Result<UniqueFd> create_for_writing(const std::filesystem::path& path);

Result<UniqueFd> open_for_reading(const std::filesystem::path& path);

// open(2), again after an interruption, with the descriptor closed on exec; `mode` counts only
// when the file is created.
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);
// The same with openat(2), relative to an open folder.
Result<UniqueFd> open_file_at(int folder, const char* name, int flags, mode_t mode = 0666);

// One read(2), again after an interruption: how many bytes arrived (0 at the end) or the error.
// Blocks.
Result<std::size_t> read_some(int fd, void* data, std::size_t size);

// Reads until the end through `buffer`, handing each piece to on_piece(std::string_view) -> bool,
// which stops the reading by returning false. True at the end, false when on_piece stopped it, or
// the error of a failed read. Blocks.
template <class OnPiece>
Result<bool> read_to_end(int fd, std::span<char> buffer, OnPiece&& on_piece) {
  for (;;) {
    const Result<std::size_t> count = read_some(fd, buffer.data(), buffer.size());
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return true;
    if (!on_piece(std::string_view(buffer.data(), *count))) return false;
  }
}

// The file whole when it holds no more than `size_limit` bytes; an error naming the file when it
// holds more. Blocks.
Result<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t size_limit);

// Writes every byte, continuing after short writes and interruptions; on a descriptor that is
// non-blocking, waits until it can take more. Blocks.
Result<> write_all(int fd, const void* data, std::size_t size);

// Cuts the open file to its first `size` bytes and moves to its end there, for writing on from it.
Result<> truncate_file(int fd, std::uint64_t size);

// The size of the open file.
Result<std::uint64_t> file_size(int fd);

// True when the path names a regular file, following symbolic links.
bool is_regular_file(const std::filesystem::path& path);

// Removes a file (or a symbolic link, not what it points to); false when that failed.
bool remove_file(const std::filesystem::path& path);

// Waits until what was written to the open file is on the disk itself, so that a power cut cannot
// leave it empty or short once something that vouches for it is written. Blocks.
Result<> sync_file(int fd);

// Starts writing part of the open file to the disk and returns without waiting, so that its
// sync_file() later has little left to do. A hint only: its failures are sync_file()'s to report.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// The same for a folder's entries: the files and folders created, renamed or removed in it. A file
// system that cannot sync a folder counts as done; a real failure (EIO) is still one. Blocks.
Result<> sync_folder(const std::filesystem::path& folder);

}  // namespace orvalesta
