// A download cut off keeps what arrived, bound to the file by the server's strong tag, and the next
// start asks only for the rest: whatever the server answers, the install is the one an uncut
// download gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loader/loader.h"
#include "loopback_server.h"
#include "qt_app.h"
#include "recording_window.h"
#include "scoped_env.h"
#include "served_home.h"
#include "temp_dir.h"
#include "tiny_release.h"
#include "update_server_paths.h"
#include "utils/utils.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;

const std::string kJava = "#!/bin/sh\nexit 0\n";
const std::string kJreTag = "\"jre-1\"";
const std::string kJarTag = "\"jar-1\"";
const LoaderSettings kQuickSettings{.launch = {.minimum_run_time = std::chrono::milliseconds(0)}};

// A launcher that ends at once counts as a run long enough.
bool launched(const Result<LaunchEnd>& outcome) {
  return outcome.has_value();
}

class ContinuedDownloadTest : public ::testing::Test, public test::ServedHome {
 protected:
  ContinuedDownloadTest() : release(test::offer_tiny_release(server, kJava, 3 << 20)) {
    release.jar = test::launcher_jar(test::random_bytes(600 * 1024, 5));
    serve_whole();
  }

  void serve_whole() {
    server.reply(test::kJrePath, {.body = release.jre_archive, .etag = kJreTag});
    server.reply(test::kJarPath, {.body = release.jar, .etag = kJarTag});
  }

  // The first run: the connection drops half way through the file.
  void cut_half_way(const char* path) {
    const std::string& body = path == test::kJrePath ? release.jre_archive : release.jar;
    half = body.size() / 2;
    server.reply(
        path,
        {.body = body, .close_after = half, .etag = path == test::kJrePath ? kJreTag : kJarTag});
    const Result<LaunchEnd> cut = run_once();
    ASSERT_FALSE(cut);
    ASSERT_EQ(cut.error().kind, ErrorKind::kBodyReadFailed) << cut.error().text;
  }

  Result<LaunchEnd> run_once() {
    test::CoreApp app;
    test::RecordingWindow window;
    Result<LaunchEnd> outcome = run_loader(WindowHandle(&window), kQuickSettings);
    app.run_posted_tasks();
    statuses = window.texts;
    return outcome;
  }

  // What the runtime folder and the jar hold after an install that was never cut.
  std::map<std::string, std::string> uncut_install() {
    const test::TempDir other;
    const test::ScopedEnv other_home("HOME", other.path().string());
    serve_whole();
    EXPECT_TRUE(launched(run_once()));
    uncut_requests = server.range_requests(test::kJrePath).size();
    uncut_jar_requests = server.range_requests(test::kJarPath).size();
    return installed_below(other / "minecraft/Orvalesta");
  }

  // The requests for the path since the uncut install.
  std::vector<test::RangeRequest> requests_since_uncut(const char* path) const {
    std::vector<test::RangeRequest> asked = server.range_requests(path);
    asked.erase(asked.begin(),
                asked.begin() + long(path == test::kJrePath ? uncut_requests : uncut_jar_requests));
    return asked;
  }

  static std::map<std::string, std::string> installed_below(const fs::path& project_folder) {
    std::map<std::string, std::string> files = test::files_below(project_folder);
    files.erase("bootstrap.log");
    files.erase("bootstrap.previous.log");
    return files;
  }

  // The first progress text of the display name, as a number of megabytes.
  double first_progress(const std::string& display_name) const {
    const QString prefix = QString::fromUtf8("Загрузка ") + QString::fromStdString(display_name) +
                           QString::fromUtf8(": Скачано ");
    for (const QString& status : statuses)
      if (status.startsWith(prefix)) return status.mid(prefix.size()).split(' ').at(0).toDouble();
    return -1;
  }

  fs::path partial(const std::string& name) const { return project / (name + ".partial"); }

  test::TinyRelease release;
  std::size_t half = 0;
  std::size_t uncut_requests = 0;
  std::size_t uncut_jar_requests = 0;
  QStringList statuses;
};

// How the server answers the second start's request for the rest of the JRE archive.
struct RestAnswer {
  const char* name;
  test::RangeAnswer answer;
  std::string tag;  // the archive's tag by then
  bool continued;   // whether the kept half counts
  std::size_t requests;
  // The rest comes in pieces with pauses, so the kept bytes are checked before it has all come.
  bool slowly = false;
  friend void PrintTo(const RestAnswer& rest, std::ostream* out) { *out << rest.name; }
};

class RestAnswerTest : public ContinuedDownloadTest,
                       public ::testing::WithParamInterface<RestAnswer> {};

TEST_P(RestAnswerTest, InstallIsTheOneAnUncutDownloadGives) {
  const RestAnswer& rest = GetParam();
  const std::map<std::string, std::string> expected = uncut_install();
  cut_half_way(test::kJrePath);
  EXPECT_EQ(test::read_file(partial("java.zip")), release.jre_archive.substr(0, half));
  EXPECT_FALSE(fs::exists(runtime / "java.zip"));
  EXPECT_FALSE(fs::exists(runtime / ".hash"));

  test::Reply answer{.body = release.jre_archive, .etag = rest.tag, .ranges = rest.answer};
  if (rest.slowly) {
    answer.trickle_piece = 64 * 1024;
    answer.trickle_pause = std::chrono::milliseconds(5);
  }
  server.reply(test::kJrePath, answer);
  ASSERT_TRUE(launched(run_once()));
  EXPECT_EQ(installed_below(project), expected);
  const std::vector<test::RangeRequest> asked = requests_since_uncut(test::kJrePath);
  ASSERT_EQ(asked.size(), 1 + rest.requests);
  EXPECT_EQ(asked[0].range, "") << "the first download asks for the whole file";
  EXPECT_EQ(asked[1].range, "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(asked[1].if_range, kJreTag);
  EXPECT_FALSE(fs::exists(partial("java.zip")));
  EXPECT_FALSE(fs::exists(project / "java.zip.partial-record"));
  if (rest.requests == 2) {
    EXPECT_EQ(asked[2].range, "") << "fetched whole once more";
  }
  const double half_in_megabytes = double(half) / (1 << 20);
  if (rest.continued)
    EXPECT_GE(first_progress("JRE 17 (x86_x64)"), half_in_megabytes - 0.01);
  else
    EXPECT_LT(first_progress("JRE 17 (x86_x64)"), half_in_megabytes / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RestAnswerTest,
    ::testing::Values(
        RestAnswer{"RestSent", test::RangeAnswer::kHonoured, kJreTag, true, 1},
        RestAnswer{"RestSentSlowly", test::RangeAnswer::kHonoured, kJreTag, true, 1, true},
        RestAnswer{"RangeIgnored", test::RangeAnswer::kIgnored, kJreTag, false, 1},
        RestAnswer{"FileChanged", test::RangeAnswer::kHonoured, "\"jre-2\"", false, 1},
        RestAnswer{"WrongStart", test::RangeAnswer::kWrongStart, kJreTag, false, 2},
        RestAnswer{"WrongTotal", test::RangeAnswer::kWrongTotal, kJreTag, false, 2},
        RestAnswer{"NoContentRange", test::RangeAnswer::kWithoutContentRange, kJreTag, false, 2},
        RestAnswer{"Unsatisfiable", test::RangeAnswer::kUnsatisfiable, kJreTag, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Kept bytes that changed on the disk meanwhile: without a manifest the archive's CRCs or the jar's
// catch them, and the file is fetched whole in the same run.
struct ChangedKeptBytes {
  const char* name;
  const char* path;
  const char* download_name;
  friend void PrintTo(const ChangedKeptBytes& c, std::ostream* out) { *out << c.name; }
};

class ChangedKeptBytesTest : public ContinuedDownloadTest,
                             public ::testing::WithParamInterface<ChangedKeptBytes> {};

TEST_P(ChangedKeptBytesTest, AreCaughtAndTheFileIsFetchedWholeInTheSameRun) {
  const std::map<std::string, std::string> expected = uncut_install();
  cut_half_way(GetParam().path);
  std::string kept = test::read_file(partial(GetParam().download_name));
  ASSERT_EQ(kept.size(), half);
  kept[half / 2] = char(kept[half / 2] ^ 0x40);
  test::write_file(partial(GetParam().download_name), kept);

  serve_whole();
  ASSERT_TRUE(launched(run_once()));
  EXPECT_EQ(installed_below(project), expected);
  const std::vector<test::RangeRequest> asked = requests_since_uncut(GetParam().path);
  ASSERT_EQ(asked.size(), 3u) << "cut, continued, then whole";
  EXPECT_EQ(asked[1].range, "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(asked[2].range, "");
  EXPECT_FALSE(fs::exists(partial(GetParam().download_name)));
}

INSTANTIATE_TEST_SUITE_P(Files, ChangedKeptBytesTest,
                         ::testing::Values(ChangedKeptBytes{"Jre", test::kJrePath, "java.zip"},
                                           ChangedKeptBytes{"Jar", test::kJarPath, "Launcher.jar"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContinuedDownloadTest, AServerThatDoesNotAnswerLeavesTheKeptBytesAsTheyWere) {
  cut_half_way(test::kJrePath);
  const std::string record = test::read_file(project / "java.zip.partial-record");
  server.reply(
      test::kJrePath,
      {.body = release.jre_archive, .delay_head = std::chrono::seconds(5), .etag = kJreTag});
  LoaderSettings impatient = kQuickSettings;
  impatient.http.wait_limit = std::chrono::milliseconds(300);
  test::CoreApp app;
  test::RecordingWindow window;
  ASSERT_FALSE(run_loader(WindowHandle(&window), impatient));
  app.run_posted_tasks();
  EXPECT_EQ(test::read_file(partial("java.zip")), release.jre_archive.substr(0, half));
  EXPECT_EQ(test::read_file(project / "java.zip.partial-record"), record);

  serve_whole();
  ASSERT_TRUE(launched(run_once()));
  EXPECT_EQ(test::read_file(runtime / "lib/modules"), release.modules);
  EXPECT_EQ(server.range_requests(test::kJrePath).back().range,
            "bytes=" + std::to_string(half) + "-");
}

TEST_F(ContinuedDownloadTest, WeakTagKeepsNothing) {
  server.reply(test::kJrePath, {.body = release.jre_archive,
                                .close_after = release.jre_archive.size() / 2,
                                .etag = "W/\"jre-1\""});
  ASSERT_FALSE(run_once());
  EXPECT_FALSE(fs::exists(partial("java.zip")));
  EXPECT_FALSE(fs::exists(project / "java.zip.partial-record"));
}

TEST_F(ContinuedDownloadTest, KeptBytesOfAFileNoLongerToBeFetchedAreRemoved) {
  cut_half_way(test::kJarPath);
  ASSERT_TRUE(fs::exists(partial("Launcher.jar")));
  // Meanwhile the jar was installed by other means, and its version recorded.
  test::write_file(project / "Launcher.jar", release.jar);
  test::write_file(project / ".launch-version", test::little_endian(7));
  ASSERT_TRUE(launched(run_once()));
  EXPECT_FALSE(fs::exists(partial("Launcher.jar")));
  EXPECT_FALSE(fs::exists(project / "Launcher.jar.partial-record"));
}

}  // namespace
}  // namespace orvalesta
