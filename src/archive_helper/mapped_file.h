#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/error.h"

namespace orvalesta {

// A whole file mapped into memory, unmapped when dropped. A file of no bytes is not mapped at all
// (mmap refuses a length of 0) and gives an empty span.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  // `protection` is PROT_READ, or PROT_READ | PROT_WRITE for a mapping that writes the file.
  static Result<MappedFile> map(int fd, std::size_t size, int protection) {
    MappedFile mapped;
    if (size == 0) return mapped;
    const int sharing = (protection & PROT_WRITE) != 0 ? MAP_SHARED : MAP_PRIVATE;
    void* data = ::mmap(nullptr, size, protection, sharing, fd, 0);
    if (data == MAP_FAILED) return fail_os(errno);
    mapped.data_ = static_cast<std::uint8_t*>(data);
    mapped.size_ = size;
    return mapped;
  }

  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

  // Waits until what was written through the mapping is in the file. Blocks.
  Result<> sync() const {
    if (data_ != nullptr && ::msync(data_, size_, MS_SYNC) != 0) return fail_os(errno);
    return {};
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orvalesta
