// What a runtime archive leaves on the disk while it downloads, before its hash can be checked: an
// archive that trickles in from a loopback server, made to unpack far beyond what its local
// headers record, never stages more than they record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive_helper/streaming_extractor.h"
#include "common/file_io.h"
#include "hostile_archives.h"
#include "loopback_server.h"
#include "temp_dir.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bytes of every file below the folder as the disk holds them: their sizes and the blocks
// they take, whichever is more.
std::uintmax_t bytes_on_disk(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat status;
    if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    total += std::max<std::uintmax_t>(std::uintmax_t(status.st_size),
                                      std::uintmax_t(status.st_blocks) * 512);
  }
  return total;
}

// Watches the folder on a thread of its own until it is destroyed; the most it ever held.
class FolderWatch {
 public:
  explicit FolderWatch(fs::path folder)
      : folder_(std::move(folder)), thread_([this] {
          while (!stopping_) {
            note();
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~FolderWatch() { stop(); }

  void note() {
    const std::uintmax_t now = bytes_on_disk(folder_);
    std::uintmax_t seen = most_;
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
  }
  std::uintmax_t stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  fs::path folder_;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uintmax_t> most_ = 0;
  std::thread thread_;
};

// A file of a few bytes takes a block of the disk; a mebibyte is far above any such file and far
// below any bomb.
constexpr std::uintmax_t kStagedLimit = std::uintmax_t{1} << 20;

class StagingBoundTest : public ::testing::TestWithParam<test::HostileArchive> {};

TEST_P(StagingBoundTest, StaysWithinTheRecordedSizesWhileTheArchiveTrickles) {
  const test::HostileArchive& archive = GetParam();
  const test::TempDir temp;
  test::LoopbackServer server;
  server.reply("/java.zip", {.body = archive.bytes,
                             .trickle_piece = archive.bytes.size() / 20 + 1,
                             .trickle_pause = 10ms});
  const fs::path download = temp / "java.zip";
  Result<UniqueFd> file = create_for_writing(download);
  ASSERT_TRUE(file.has_value());

  FolderWatch staged(temp / "staging");
  FolderWatch unpacked(temp / "runtime");
  StreamingExtractor extractor(temp / "staging");
  HttpClient client({.wait_limit = 5s});
  const Result<> downloaded = download_file(
      server.url("/java.zip"), file->get(), "JRE", WindowHandle{}, client,
      [&](std::string_view bytes) -> Result<> {
        extractor.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        staged.note();
        return {};
      });
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text;
  file->reset();
  Result<UniqueFd> whole = open_for_reading(download);
  ASSERT_TRUE(whole.has_value());
  const Result<Unpacked> outcome = extractor.finish(std::move(*whole), temp / "runtime");

  EXPECT_LE(staged.stop(), kStagedLimit);
  EXPECT_LE(unpacked.stop(), kStagedLimit);
  EXPECT_FALSE(fs::exists(temp / "staging"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, archive.error);
}

std::vector<test::HostileArchive> bombs() {
  std::vector<test::HostileArchive> found;
  for (test::HostileArchive& archive : test::hostile_archives())
    if (archive.recorded_size > 0) found.push_back(std::move(archive));
  return found;
}

INSTANTIATE_TEST_SUITE_P(Bombs, StagingBoundTest, ::testing::ValuesIn(bombs()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvalesta
