// What unpacking may take of the machine: an archive that expands far beyond the disk, entries
// that declare more memory than allowed, and a system that cannot start the writing thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "archive_helper/archive_helper.h"
#include "archive_helper/decoders.h"
#include "common/error.h"
#include "common/file_io.h"
#include "temp_dir.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMebibyte = 1024 * 1024;

test::ZipWriterEntry zeros_entry(std::uint16_t method, std::string compressed, std::uint64_t size) {
  return {.name = "jdk/lib/modules",
          .contents = {},
          .method = method,
          .compressed = std::move(compressed),
          .crc = test::crc_of_zeros(size),
          .size = std::uint32_t(size)};
}

// 2 GiB of zeros in about 2 MB, made in an instant.
test::ZipWriterEntry deflate_bomb() {
  constexpr std::uint64_t kMebibytes = 2048;
  return zeros_entry(kZipDeflate, test::deflate_zeros(kMebibytes), kMebibytes * kMebibyte);
}

// The other bombs ask for the largest window or dictionary allowed, and expand beyond it, so that
// all of it is in use. Their frames and blocks repeat; an LZMA stream cannot, so it is only made
// twice as large as the disk allows, which takes about a second.
const std::string kMebibyteOfZeros(kMebibyte, '\0');
const test::RepeatedPiece k64MibOfZeros{kMebibyteOfZeros, 64};
constexpr std::uint64_t kBombCopies = 32;  // of 64 MiB, 2 GiB
constexpr std::uint32_t kLargestDictionary = 32 << 20;
constexpr int kLargestWindowLog = 24;

test::ZipWriterEntry zstandard_bomb() {
  return zeros_entry(kZipZstandard,
                     test::zstandard_frames(k64MibOfZeros, kLargestWindowLog, kBombCopies),
                     k64MibOfZeros.size() * kBombCopies);
}

test::ZipWriterEntry xz_bomb() {
  return zeros_entry(kZipXz, test::xz_blocks(k64MibOfZeros, kLargestDictionary, kBombCopies),
                     k64MibOfZeros.size() * kBombCopies);
}

test::ZipWriterEntry lzma_bomb() {
  const test::RepeatedPiece zeros{kMebibyteOfZeros, 320};
  test::ZipWriterEntry entry =
      zeros_entry(kZipLzma, test::zip_lzma(zeros, kLargestDictionary), zeros.size());
  entry.flags = 1u << 1;  // the data ends with an end marker
  return entry;
}

test::ZipWriterEntry bzip2_bomb() {
  constexpr std::uint64_t kBlocks = 47;
  return zeros_entry(kZipBzip2, test::bzip2_zeros(kBlocks), kBlocks * test::kBzip2ZerosPerBlock);
}

// The process's peak resident memory so far, in KiB.
long peak_resident_kib() {
#if defined(__linux__)
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
#elif defined(__APPLE__)
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
#endif
}

// Runs `work` in a child process and returns its exit status, so that neither the memory it
// takes nor the limits it sets stay with this one.
int status_of_child(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      ::_exit(work());
    } catch (...) {
      ::_exit(125);
    }
  }
  int status = -1;
  if (child == -1 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

constexpr rlim_t kBombFileLimit = 160 * 1024 * 1024;
constexpr long kMemoryGrowthLimitKib = 64 * 1024;

// Runs in a child: unpacks under a file-size limit and writes the outcome and how much the peak
// resident memory grew meanwhile into `report`.
int unpack_bomb(const fs::path& archive, const fs::path& destination, const fs::path& report) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{kBombFileLimit, kBombFileLimit};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  Result<UniqueFd> opened = open_for_reading(archive);
  if (!opened) return 3;
  const long peak_before = peak_resident_kib();
  const Result<> outcome = extract_archive(std::move(*opened), destination);
  const long growth = peak_resident_kib() - peak_before;
  std::ofstream(report) << (outcome ? "success" : outcome.error().text) << "\n" << growth << "\n";
  return 0;
}

struct Bomb {
  std::string method;
  std::function<test::ZipWriterEntry()> entry;
  friend void PrintTo(const Bomb& bomb, std::ostream* out) { *out << bomb.method; }
};

class DecompressionBomb : public ::testing::TestWithParam<Bomb> {};

TEST_P(DecompressionBomb, IsUnpackedInBoundedMemoryUntilTheDiskIsFull) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of the memory in use counts as resident memory too, "
                  "several times over; the bound is checked in the other builds";
#endif
  test::TempDir dir;
  // Each bomb writes up to the file-size limit into the temporary folder; two may run at once.
  constexpr std::uintmax_t kSpaceNeeded = 2 * kBombFileLimit + (64 << 20);
  if (const std::uintmax_t available = fs::space(dir.path()).available; available < kSpaceNeeded)
    GTEST_SKIP() << "the temporary folder " << dir.path() << " has " << (available >> 20)
                 << " MiB free; a bomb needs " << (kSpaceNeeded >> 20) << " MiB";
  // Made in a child too: memory that this process freed could be taken again unseen.
  ASSERT_EQ(status_of_child([&] {
              test::write_zip(dir / "bomb.zip", {GetParam().entry()});
              return 0;
            }),
            0);
  ASSERT_LT(fs::file_size(dir / "bomb.zip"), 4u * 1024 * 1024);
  fs::create_directory(dir / "runtime");

  const int status = status_of_child(
      [&] { return unpack_bomb(dir / "bomb.zip", dir / "runtime", dir / "report"); });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::istringstream report(test::read_file(dir / "report"));
  std::string outcome;
  long growth_kib = -1;
  std::getline(report, outcome);
  report >> growth_kib;
  RecordProperty("peak_growth_kib", int(growth_kib));
  EXPECT_EQ(outcome, "File too large (os error 27)");
  EXPECT_EQ(fs::file_size(dir / "runtime/lib/modules"), kBombFileLimit);
  EXPECT_GE(growth_kib, 0);
  EXPECT_LT(growth_kib, kMemoryGrowthLimitKib)
      << "peak resident memory grew by " << growth_kib << " KiB while unpacking";
}

INSTANTIATE_TEST_SUITE_P(Methods, DecompressionBomb,
                         ::testing::Values(Bomb{"Deflate", deflate_bomb},
                                           Bomb{"Zstandard", zstandard_bomb}, Bomb{"Xz", xz_bomb},
                                           Bomb{"Lzma", lzma_bomb}, Bomb{"Bzip2", bzip2_bomb}),
                         [](const auto& info) { return info.param.method; });

// What an entry declares it needs decides, not how much it holds.
struct DeclaredMemory {
  std::string name;
  std::uint16_t method;
  std::function<std::string(const test::RepeatedPiece&)> compress;
  std::string error;  // empty: unpacks
  friend void PrintTo(const DeclaredMemory& c, std::ostream* out) { *out << c.name; }
};

class MemoryCap : public ::testing::TestWithParam<DeclaredMemory> {};

TEST_P(MemoryCap, RefusesEntriesThatNeedMoreThanAllowed) {
  const DeclaredMemory& entry = GetParam();
  test::TempDir dir;
  const std::string contents = "class data\n";
  test::write_zip(dir / "archive.zip",
                  {{.name = "jdk/release", .contents = "JAVA_VERSION=\"17\"\n"},
                   {.name = "jdk/lib/modules",
                    .contents = contents,
                    .method = entry.method,
                    .flags = std::uint16_t(entry.method == kZipLzma ? 1u << 1 : 0),
                    .compressed = entry.compress({contents})}});
  Result<UniqueFd> archive = open_for_reading(dir / "archive.zip");
  ASSERT_TRUE(archive);
  fs::create_directory(dir / "runtime");
  const Result<> outcome = extract_archive(std::move(*archive), dir / "runtime");
  if (entry.error.empty()) {
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(test::read_file(dir / "runtime/lib/modules"), contents);
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, entry.error);
  }
}

DeclaredMemory zstandard_window(int window_log, std::string error = {}) {
  return {"ZstandardWindowOf" + std::to_string(1 << (window_log - 20)) + "Mib", kZipZstandard,
          [window_log](const test::RepeatedPiece& contents) {
            return test::zstandard_frames(contents, window_log);
          },
          std::move(error)};
}

DeclaredMemory lzma_dictionary(std::uint16_t method, std::uint32_t mebibytes,
                               std::string error = {}) {
  const std::uint32_t size = mebibytes << 20;
  return {std::string(method == kZipXz ? "Xz" : "Lzma") + "DictionaryOf" +
              std::to_string(mebibytes) + "Mib",
          method,
          [method, size](const test::RepeatedPiece& contents) {
            return method == kZipXz ? test::xz_blocks(contents, size)
                                    : test::zip_lzma(contents, size);
          },
          std::move(error)};
}

const std::string kWindowRefused = "Zstandard stream needs a window larger than the 16 MiB allowed";
const std::string kXzRefused = "XZ stream needs more memory than the 33 MiB allowed";
const std::string kLzmaRefused = "LZMA stream needs more memory than the 33 MiB allowed";

INSTANTIATE_TEST_SUITE_P(
    Declared, MemoryCap,
    ::testing::Values(zstandard_window(23), zstandard_window(24),
                      zstandard_window(25, kWindowRefused), zstandard_window(27, kWindowRefused),
                      lzma_dictionary(kZipXz, 32), lzma_dictionary(kZipXz, 48, kXzRefused),
                      lzma_dictionary(kZipXz, 64, kXzRefused), lzma_dictionary(kZipLzma, 32),
                      lzma_dictionary(kZipLzma, 33, kLzmaRefused),
                      lzma_dictionary(kZipLzma, 64, kLzmaRefused)),
    [](const auto& info) { return info.param.name; });

#if defined(__GLIBC__)
// Files are written on a thread of their own; a system that cannot start one gets an error, and
// nothing is written. glibc lets the child give every new thread a stack no system can map.
TEST(UnpackingThread, ThatCannotStartFailsWithNothingWritten) {
  test::TempDir dir;
  test::write_zip(dir / "archive.zip", {{.name = "jdk/release", .contents = "JAVA_VERSION=17\n"}});
  const int status = status_of_child([&] {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0 ||
        ::pthread_attr_setstacksize(&attributes, std::size_t{1} << 44) != 0 ||
        ::pthread_setattr_default_np(&attributes) != 0)
      return 2;
    Result<UniqueFd> archive = open_for_reading(dir / "archive.zip");
    if (!archive) return 3;
    const Result<> outcome = extract_archive(std::move(*archive), dir / "runtime");
    std::ofstream(dir / "report") << (outcome ? "success" : outcome.error().text);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::read_file(dir / "report"), os_error_text(EAGAIN));
  EXPECT_FALSE(fs::exists(dir / "runtime"));
}
#endif

}  // namespace
}  // namespace orvalesta
