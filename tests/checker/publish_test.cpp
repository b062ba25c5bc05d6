// Publishing with scripts/make-update-tree while the folder is served: a client that polls the
// server as players do never sees a version announced whose files are not all in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive_helper/archive_helper.h"
#include "common/file_io.h"
#include "loader/loader.h"
#include "loopback_server.h"
#include "temp_dir.h"
#include "utils/utils.h"
#include "wait_until.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path kMakeUpdateTree =
    fs::path(ORVALESTA_TEST_SOURCE_DIR) / ".." / "scripts" / "make-update-tree";
const std::vector<std::string> kPlatforms{"linux-x64", "macos-x64"};

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The inputs of one release: each platform's runtime and JavaFX, and the jar, each marked with
// the release's number.
fs::path make_release(const fs::path& folder, int release) {
  const std::string number = std::to_string(release);
  for (const std::string& platform : kPlatforms) {
    const fs::path runtime = folder / platform / "runtime";
    fs::create_directories(runtime / "bin");
    fs::create_directories(runtime / "lib");
    test::write_file(runtime / "bin" / "java", "#!/bin/sh\n");
    fs::permissions(runtime / "bin" / "java", fs::perms::owner_exec, fs::perm_options::add);
    test::write_file(runtime / "release", number);
    // Enough bytes that packing takes a moment while the client polls.
    test::write_file(runtime / "lib" / "modules", test::random_bytes(1 << 20, unsigned(release)));
    fs::create_directories(folder / platform / "javafx" / "lib");
    test::write_file(folder / platform / "javafx" / "lib" / "javafx.properties", number);
  }
  test::write_zip(folder / "launcher.jar",
                  {{.name = "META-INF/MANIFEST.MF", .contents = "Main-Class: demo.Main\n"},
                   {.name = "release", .contents = number}});
  return folder;
}

// make-update-tree for both platforms at once.
int publish(const fs::path& release, int version, const fs::path& out,
            const std::vector<std::string>& platforms = kPlatforms) {
  std::string command = quoted(kMakeUpdateTree) + " --method store";
  for (const std::string& platform : platforms)
    command += " --platform " + platform + " --runtime " + quoted(release / platform / "runtime") +
               " --javafx " + quoted(release / platform / "javafx");
  command += " --launcher " + quoted(release / "launcher.jar") + " --runtime-version " +
             std::to_string(version) + " --launcher-version " + std::to_string(version) +
             " --out " + quoted(out) + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

// The release number in a downloaded archive's entry, or an error text.
std::string release_in(const fs::path& file, const std::string& entry) {
  auto opened = open_for_reading(file);
  if (!opened) return opened.error().text;
  auto contents = read_archive_entry(std::move(*opened), entry, 64);
  return contents ? *contents : contents.error().text;
}

// Polls the server as a player's program reads it: the versions document first, then every
// file; each file must be whole and of the announced release or a newer one (those are put in
// place before the versions document).
class Player {
 public:
  Player(std::string server, fs::path scratch)
      : server_(std::move(server)), scratch_(std::move(scratch)), thread_([this] { run(); }) {}
  ~Player() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int polls() const { return polls_; }
  std::vector<std::string> disagreements() {
    std::lock_guard lock(mutex_);
    return disagreements_;
  }

 private:
  void run() {
    while (!stopping_) {
      poll();
      ++polls_;
    }
  }

  void poll() {
    const auto versions = fetch_server_versions(server_, HttpSettings{});
    if (!versions) return note("versions: " + versions.error().text);
    for (const std::string& name : kPlatforms) {
      const ServedPlatform& platform = *served_platform_named(name);
      check_file(std::string(platform.jre_path), "jre-17/release", versions->runtime);
      check_file(std::string(platform.javafx_path), "javafx-sdk-17/lib/javafx.properties",
                 versions->runtime);
    }
    check_file(std::string(kLauncherJarPath), "release", versions->launcher);
  }

  void check_file(const std::string& path, const std::string& entry, std::int64_t announced) {
    const fs::path file = scratch_ / "download";
    auto target = create_for_writing(file);
    if (!target) return note(path + ": " + target.error().text);
    const auto downloaded = download_file(server_ + path, target->get(), path, WindowHandle{});
    target->reset();
    if (!downloaded) return note(path + ": " + downloaded.error().text);
    const std::string release = release_in(file, entry);
    if (release < std::to_string(announced))
      note(path + " holds release " + release + " while version " + std::to_string(announced) +
           " is announced");
  }

  void note(const std::string& text) {
    std::lock_guard lock(mutex_);
    disagreements_.push_back(text);
  }

  std::string server_;
  fs::path scratch_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> polls_ = 0;
  std::mutex mutex_;
  std::vector<std::string> disagreements_;
  std::thread thread_;
};

class PublishTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
    ASSERT_EQ(publish(make_release(temp_ / "release1", 1), 1, site()), 0);
    server_.serve_folder("/updates/", site() / "updates");
  }
  fs::path site() const { return temp_ / "site"; }

  TempDir temp_;
  test::LoopbackServer server_;
};

TEST_F(PublishTest, TwoPlatformsInOneRunNeverAnnounceFilesNotInPlace) {
  const fs::path release2 = make_release(temp_ / "release2", 2);
  fs::create_directories(temp_ / "player");
  Player player(server_.url(), temp_ / "player");
  ASSERT_TRUE(test::wait_until([&] { return player.polls() > 0; }));
  ASSERT_EQ(publish(release2, 2, site()), 0);
  const int polls_before_end = player.polls();
  ASSERT_TRUE(test::wait_until([&] { return player.polls() > polls_before_end + 1; }));
  player.stop();

  EXPECT_EQ(player.disagreements(), std::vector<std::string>{});
  EXPECT_EQ(test::read_file(site() / "updates" / "LauncherLoader" / "versions"), "2\n2\n");
  // Nothing of the publishing is left beside the files.
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(site()))
    names.push_back(entry.path().lexically_relative(site()).string());
  std::ranges::sort(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "updates", "updates/LauncherLoader", "updates/LauncherLoader/java17-linux-x64.zip",
                "updates/LauncherLoader/java17-macos-x64.zip",
                "updates/LauncherLoader/javafx17-linux-x64.zip",
                "updates/LauncherLoader/javafx17-macos-x64.zip", "updates/LauncherLoader/versions",
                "updates/OrvalestaLauncher.jar"}));
}

TEST_F(PublishTest, ANewRuntimeForOnlySomeOfThePlatformsServedIsRefused) {
  const std::string versions_before =
      test::read_file(site() / "updates" / "LauncherLoader" / "versions");
  const std::string archive_before =
      test::read_file(site() / "updates" / "LauncherLoader" / "java17-linux-x64.zip");
  EXPECT_NE(publish(make_release(temp_ / "release2", 2), 2, site(), {"linux-x64"}), 0);
  EXPECT_EQ(test::read_file(site() / "updates" / "LauncherLoader" / "versions"), versions_before);
  EXPECT_EQ(test::read_file(site() / "updates" / "LauncherLoader" / "java17-linux-x64.zip"),
            archive_before);
}

TEST_F(PublishTest, AMacOsJdkFolderAsDistributedIsPackedFromItsContentsHome) {
  const fs::path release2 = make_release(temp_ / "release2", 2);
  const fs::path jdk = temp_ / "jdk-17.0.9.jdk";
  fs::create_directories(jdk / "Contents");
  fs::rename(release2 / "macos-x64" / "runtime", jdk / "Contents" / "Home");
  fs::create_directory_symlink(jdk, release2 / "macos-x64" / "runtime");
  ASSERT_EQ(publish(release2, 2, site()), 0);

  auto archive = open_for_reading(site() / "updates" / "LauncherLoader" / "java17-macos-x64.zip");
  ASSERT_TRUE(archive.has_value());
  const auto listing = list_archive(std::move(*archive));
  ASSERT_TRUE(listing.has_value()) << listing.error().text;
  std::vector<std::string> names;
  for (const ArchiveListingEntry& entry : *listing) names.push_back(entry.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"jre-17/", "jre-17/bin/", "jre-17/bin/java", "jre-17/lib/",
                                      "jre-17/lib/modules", "jre-17/release"}));
}

TEST_F(PublishTest, PackingThatFailsHalfWayChangesNothingServedAndLeavesNothingBehind) {
  const fs::path release2 = make_release(temp_ / "release2", 2);
  // The second platform's runtime cannot be packed; the first one's archive is already made.
  fs::create_directory_symlink("..", release2 / "macos-x64" / "runtime" / "lib" / "loop");
  const auto served_before = test::files_below(site());
  EXPECT_NE(publish(release2, 2, site()), 0);
  EXPECT_EQ(test::files_below(site()), served_before);
}

TEST_F(PublishTest, ARuntimeFolderWithoutJavaIsRefusedByName) {
  const fs::path release2 = make_release(temp_ / "release2", 2);
  fs::remove(release2 / "linux-x64" / "runtime" / "bin" / "java");
  const std::string versions_before =
      test::read_file(site() / "updates" / "LauncherLoader" / "versions");
  EXPECT_NE(publish(release2, 2, site()), 0);
  EXPECT_EQ(test::read_file(site() / "updates" / "LauncherLoader" / "versions"), versions_before);
}

}  // namespace
}  // namespace orvalesta
