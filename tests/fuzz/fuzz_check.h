#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/console.h"
#include "common/file_io.h"

namespace orvalesta::fuzz {

// Ends the run with a crash that libFuzzer records, after naming the property that failed.
inline void require(bool holds, std::string_view property) {
  if (holds) return;
  print_line(stderr, "fuzz check failed: " + std::string(property));
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A fresh folder for one target's files, in memory-backed storage where there is some, removed
// with everything in it when dropped.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view name) {
    const std::filesystem::path parent = std::filesystem::is_directory("/dev/shm")
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
    std::string pattern = (parent / (std::string(name) + "-XXXXXX")).string();
    require(::mkdtemp(pattern.data()) != nullptr, "scratch folder created");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The input as a file, where the target reads it from.
inline void write_input(const std::filesystem::path& path, const std::uint8_t* data,
                        std::size_t size) {
  auto file = create_for_writing(path);
  require(file && write_all(file->get(), data, size).has_value(), "input written");
}

// Decompression bombs are easy to find; a file size limit turns them into a write error (EFBIG)
// instead of gigabytes in memory-backed storage.
inline void limit_file_sizes() {
  constexpr rlim_t kFileSizeLimit = rlim_t{64} << 20;
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{kFileSizeLimit, kFileSizeLimit};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace orvalesta::fuzz
