#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/file_io.h"
#include "lang_manager/lang_manager.h"
#include "loader/loader.h"
#include "loopback_server.h"
#include "printed_lines.h"
#include "qt_app.h"
#include "recording_window.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tiny_release.h"
#include "update_server_paths.h"
#include "wait_until.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::line_count;
using test::little_endian;
using test::wait_for_line;
using test::wait_until;

constexpr std::int64_t kLauncherVersion = 7;
// Long enough never to end by itself within a test: a stopping server cuts it short.
constexpr std::chrono::milliseconds kHeldForever = 60s;

// Mostly repetitive, so that a small archive unpacks to a file larger than a pipe holds.
std::string compressible_bytes(std::size_t count, std::int64_t version) {
  std::string bytes;
  while (bytes.size() < count) bytes += "class data of release " + std::to_string(version) + "; ";
  bytes.resize(count);
  return bytes;
}

// The two runtime archives of one runtime version, as the update server offers them. Unpacking
// writes their files in this order, so bin/java lands before the large lib/modules.
struct RuntimeRelease {
  std::int64_t version;
  test::ArchiveFiles jre;
  test::ArchiveFiles javafx;
};

RuntimeRelease runtime_release(std::int64_t version) {
  RuntimeRelease release{
      version,
      {{"bin/java", test::kJavaNotingItsRuns},
       {"lib/ct.sym", test::random_bytes(96 * 1024, unsigned(version))},
       {"lib/modules", compressible_bytes(1024 * 1024, version)},
       {"release", "JAVA_VERSION=\"17.0." + std::to_string(version) + "\"\n"}},
      {{"lib/javafx.base.jar", test::random_bytes(48 * 1024, unsigned(version) + 100)},
       {"lib/libjfxwebkit.dylib", compressible_bytes(1024 * 1024, version + 100)},
       {"src.zip", "javafx sources"},
       {"lib/javafx.properties", "javafx.runtime.version=17.0." + std::to_string(version) + "\n"}}};
  if (version == 5) release.jre.emplace_back("lib/legacy.jar", "only in release 5");
  return release;
}

std::size_t size_of_file(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : std::size_t(size);
}

class FaultTest : public ::testing::Test {
 public:
  FaultTest() { offer(runtime_release(5)); }

  // Makes the server announce and answer with this runtime, and everything else as usual.
  void offer(const RuntimeRelease& release) {
    runtime_ = release;
    served_[test::kVersionsPath] = std::to_string(release.version) + "\n7\n";
    served_[test::kJrePath] = test::zip_below("jre-17", release.jre);
    served_[test::kJavafxPath] = test::zip_below("javafx-sdk-17", release.javafx);
    served_[test::kJarPath] = test::launcher_jar(test::random_bytes(150 * 1024, 7));
    serve_normally();
  }

  // As a static web server serves them: each file with a strong tag of its own.
  void serve_normally() {
    for (const auto& [path, body] : served_)
      server.reply(path, {.body = body, .etag = tag_of(path)});
  }
  std::string tag_of(const std::string& path) const {
    return "\"" + std::to_string(runtime_.version) + ":" + path + "\"";
  }

  // Where the program saves what it fetches from the path.
  fs::path saved_as(const std::string& path) const {
    if (path == test::kJrePath) return runtime / "java.zip";
    if (path == test::kJavafxPath) return runtime / "openjfx.zip";
    return project / "Launcher.jar";
  }

  // Where the program writes what arrives from the path, until the file is whole.
  fs::path arriving_in(const std::string& path) const {
    fs::path saved = saved_as(path);
    return project / (saved.filename().string() + ".partial");
  }

  // The ways to hold the program at one point until the test kills it there.
  void hold_before_head(const std::string& path) {
    server.reply(path, {.body = served_[path], .delay_head = kHeldForever});
    held_ = [this, path] { return server.request_count(path) > 0; };
  }
  void hold_download_at(const std::string& path, std::size_t offset, bool chunked = false) {
    server.reply(path, {.body = served_[path],
                        .stall_after = offset,
                        .stall_for = kHeldForever,
                        .chunked = chunked,
                        .etag = tag_of(path)});
    held_ = [this, path, offset] { return size_of_file(arriving_in(path)) == offset; };
  }
  // Unpacking the file blocks once a pipe in its place is full.
  void hold_unpacking(const fs::path& file_in_runtime) {
    pipe_ = runtime / file_in_runtime;
    fs::create_directories(pipe_.parent_path());
    fs::remove(pipe_);
    ASSERT_EQ(::mkfifo(pipe_.c_str(), 0666), 0);
    pipe_reader_ = UniqueFd(::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(pipe_reader_);
    held_ = [this] {
      int waiting = 0;
      return ::ioctl(pipe_reader_.get(), FIONREAD, &waiting) == 0 && waiting > 0;
    };
  }
  void hold_launcher_running() {
    java_seconds_ = "60";
    held_ = [this] { return line_count(home / "java-runs") > java_runs_before_; };
  }

  std::map<std::string, std::string> served_;

 protected:
  test::ChildProcess start_program(const std::vector<std::string>& command_prefix = {}) {
    std::vector<std::string> command = command_prefix;
    command.push_back(ORVALESTA_PROGRAM);
    return test::ChildProcess(
        command,
        {{"HOME", home.string()},
         {"ORVALESTA_UPDATE_URL", server.url()},
         {"QT_QPA_PLATFORM", "offscreen"},
         {"LANGUAGE", "en_US"},
         {"JAVA_STAND_IN_SECONDS", java_seconds_}},
        {.standard_output = dir / "stdout", .standard_error = dir / "stderr"});
  }

  void kill_program_where_held() {
    java_runs_before_ = line_count(home / "java-runs");
    test::ChildProcess program = start_program();
    ASSERT_TRUE(wait_until(held_)) << "the program never got there";
    ::kill(program.pid(), SIGKILL);
    const std::optional<int> status = program.wait_for_exit(5s);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    release_holds();
  }

  // Whatever held the program goes away, as after a restart of the machine.
  void release_holds() {
    if (java_seconds_ != "0") {
      std::istringstream pids(test::read_file(home / "java-runs"));
      for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
      java_seconds_ = "0";
    }
    if (pipe_reader_) {
      pipe_reader_.reset();
      fs::remove(pipe_);
    }
    serve_normally();
  }

  // Starts the program against a well-behaved server and checks that it installed everything and
  // started the launcher. The stand-in java ends at once, so the program shows its "too quickly"
  // error and stays open.
  void expect_next_start_repairs() {
    java_seconds_ = "0";
    const std::size_t runs_before = line_count(home / "java-runs");
    test::ChildProcess program = start_program();
    EXPECT_EQ(wait_for_line(dir / "stdout", "Error: ").value_or("(no error line)").substr(0, 37),
              "Error: Process finished too quickly: ");
    EXPECT_EQ(line_count(home / "java-runs"), runs_before + 1) << "the launcher was started once";
    expect_complete_installation();
  }

  void expect_complete_installation() {
    std::map<std::string, std::string> expected{{".hash", little_endian(runtime_.version)}};
    for (const test::ArchiveFiles* files : {&runtime_.jre, &runtime_.javafx})
      for (const auto& [name, contents] : *files) expected[name] = contents;
    expected.erase("src.zip");
    const std::map<std::string, std::string> actual = test::files_below(runtime);
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto& [name, contents] : expected) {
      const auto found = actual.find(name);
      EXPECT_TRUE(found != actual.end() && found->second == contents) << name << " is not right";
    }
    for (const auto& [name, contents] : actual)
      EXPECT_TRUE(expected.contains(name)) << name << " should not be there";
    EXPECT_TRUE(test::read_file(project / "Launcher.jar") == served_[test::kJarPath]);
    EXPECT_EQ(test::read_file(project / ".launch-version"), little_endian(kLauncherVersion));
  }

  bool claims_complete_runtime() const {
    return fs::exists(runtime / ".hash") && fs::exists(runtime / "bin/java");
  }

  test::TempDir dir;
  test::LoopbackServer server;
  fs::path home = dir / "home";
  fs::path project = home / "minecraft/Orvalesta";
  fs::path runtime = project / ".launcher-jre";
  RuntimeRelease runtime_;

 private:
  std::function<bool()> held_;
  std::string java_seconds_ = "0";
  std::size_t java_runs_before_ = 0;
  fs::path pipe_;
  UniqueFd pipe_reader_;
};

struct KillPoint {
  std::string name;
  std::function<void(FaultTest&)> hold;
  friend void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }
};

class KillPointTest : public FaultTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KillPointTest, NextStartEndsWithACompleteInstallationAndAStartedLauncher) {
  GetParam().hold(*this);
  kill_program_where_held();
  expect_next_start_repairs();
}

KillPoint before_head(std::string name, const char* path) {
  return {std::move(name), [path](FaultTest& test) { test.hold_before_head(path); }};
}
KillPoint during_download(std::string name, const char* path, std::size_t offset) {
  return {std::move(name),
          [path, offset](FaultTest& test) { test.hold_download_at(path, offset); }};
}
KillPoint near_download_end(std::string name, const char* path) {
  return {std::move(name),
          [path](FaultTest& test) { test.hold_download_at(path, test.served_[path].size() - 1); }};
}
KillPoint during_unpacking(std::string name, const char* file) {
  return {std::move(name), [file](FaultTest& test) { test.hold_unpacking(file); }};
}

INSTANTIATE_TEST_SUITE_P(
    FreshInstall, KillPointTest,
    ::testing::Values(before_head("AskingForVersions", test::kVersionsPath),
                      before_head("AskingForJre", test::kJrePath),
                      during_download("JreFirstByte", test::kJrePath, 1),
                      during_download("JreMiddle", test::kJrePath, 64 * 1024),
                      near_download_end("JreAllButLastByte", test::kJrePath),
                      during_unpacking("UnpackingJre", "lib/modules"),
                      before_head("AskingForJavafxAfterJreUnpacked", test::kJavafxPath),
                      during_download("JavafxMiddle", test::kJavafxPath, 32 * 1024),
                      near_download_end("JavafxAllButLastByte", test::kJavafxPath),
                      during_unpacking("UnpackingJavafx", "lib/libjfxwebkit.dylib"),
                      before_head("AskingForJarAfterRuntimeRecorded", test::kJarPath),
                      during_download("JarMiddle", test::kJarPath, 64 * 1024),
                      // The whole jar is written, but the end of its chunked body has not come.
                      KillPoint{"JarWrittenBeforeItsRecord",
                                [](FaultTest& test) {
                                  test.hold_download_at(test::kJarPath,
                                                        test.served_[test::kJarPath].size(), true);
                                }},
                      KillPoint{"LauncherRunning",
                                [](FaultTest& test) { test.hold_launcher_running(); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(FaultTest, NewRuntimeVersionKilledTwiceMidInstallIsCompleteAtTheNextStart) {
  expect_next_start_repairs();
  offer(runtime_release(6));

  hold_download_at(test::kJrePath, 64 * 1024);
  kill_program_where_held();
  hold_download_at(test::kJavafxPath, 32 * 1024);
  kill_program_where_held();
  EXPECT_FALSE(claims_complete_runtime());
  expect_next_start_repairs();
}

// The runtime is installed again over its folder when java has gone, and the jar fetched again
// when it has gone; the records of the old, complete entries must not outlive that.
TEST_F(FaultTest, RuntimeReinstalledOverItsFolderKilledWhileUnpacking) {
  expect_next_start_repairs();
  fs::remove(runtime / "bin/java");

  hold_unpacking("lib/modules");
  kill_program_where_held();
  ASSERT_TRUE(fs::exists(runtime / "bin/java")) << "java was unpacked again before the kill";
  EXPECT_FALSE(claims_complete_runtime());
  expect_next_start_repairs();
}

TEST_F(FaultTest, JarFetchedAgainKilledMidDownload) {
  expect_next_start_repairs();
  fs::remove(project / "Launcher.jar");

  hold_download_at(test::kJarPath, 64 * 1024);
  kill_program_where_held();
  EXPECT_FALSE(fs::exists(project / ".launch-version"))
      << "a part of the jar must not count as the recorded version";
  expect_next_start_repairs();
}

// What a killed install was unpacking stays only until the next start, whatever that start meets.
TEST_F(FaultTest, AKilledInstallsUnpackingIsGoneAfterTheNextStartEvenOneThatFails) {
  const fs::path staging = project / ".launcher-jre-unpacking";
  hold_download_at(test::kJrePath, 64 * 1024);
  kill_program_where_held();
  ASSERT_TRUE(fs::exists(staging)) << "nothing was being unpacked at the kill";
  ASSERT_TRUE(fs::exists(arriving_in(test::kJrePath)));

  server.reply(test::kVersionsPath, {.status = 404});
  {
    test::ChildProcess program = start_program();
    EXPECT_EQ(wait_for_line(dir / "stdout", "Error: "), "Error: Cant fetch version");
  }
  EXPECT_FALSE(fs::exists(staging));
  serve_normally();
  expect_next_start_repairs();
}

// A download killed part way keeps what had been recorded by then (a MiB at a time), and the
// next start asks only for the rest.
TEST_F(FaultTest, KilledMidDownloadTheNextStartContinuesFromWhatWasRecorded) {
  RuntimeRelease release = runtime_release(5);
  release.jre.emplace_back("lib/large.bin", test::random_bytes(3 << 20, 11));
  offer(release);
  const std::size_t stall_at = 2560 * 1024;
  hold_download_at(test::kJrePath, stall_at);
  kill_program_where_held();
  EXPECT_FALSE(claims_complete_runtime());

  const std::size_t asked_before = server.range_requests(test::kJrePath).size();
  expect_next_start_repairs();
  const std::vector<test::RangeRequest> asked = server.range_requests(test::kJrePath);
  ASSERT_EQ(asked.size(), asked_before + 1) << "the rest is asked for once";
  ASSERT_TRUE(asked.back().range.starts_with("bytes=")) << asked.back().range;
  const std::size_t from = std::stoull(asked.back().range.substr(6));
  EXPECT_GT(from, stall_at - (1 << 20)) << "at most the last MiB is fetched again";
  EXPECT_LE(from, stall_at);
  EXPECT_EQ(asked.back().if_range, tag_of(test::kJrePath));
  EXPECT_FALSE(fs::exists(arriving_in(test::kJrePath)));
}

// A disk that fills up: RLIMIT_FSIZE, with SIGXFSZ ignored, makes a write past the limit fail.
struct FullDiskCase {
  std::string name;
  std::size_t limit_bytes;
  bool archive_stays;
  friend void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.name; }
};

class FullDiskTest : public FaultTest, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDiskTest, EndsWithTheSystemsErrorAndNoRecordThenRepairsWithSpace) {
  {
    const std::string blocks_of_512 = std::to_string(GetParam().limit_bytes / 512);
    test::ChildProcess program = start_program(
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f " + blocks_of_512 + "; exec \"$0\""});
    EXPECT_EQ(wait_for_line(dir / "stdout", "Error: "), "Error: File too large (os error 27)");
  }
  EXPECT_FALSE(fs::exists(runtime / ".hash"));
  EXPECT_FALSE(fs::exists(project / ".launch-version"));
  EXPECT_EQ(fs::exists(runtime / "java.zip"), GetParam().archive_stays);
  expect_next_start_repairs();
}

INSTANTIATE_TEST_SUITE_P(Writes, FullDiskTest,
                         ::testing::Values(FullDiskCase{"DownloadingTheJre", 32 * 1024, false},
                                           FullDiskCase{"UnpackingTheJre", 512 * 1024, true}),
                         [](const auto& info) { return info.param.name; });

// Answers that break off or never end, for each download; run in this process.
struct HostileAnswer {
  std::string name;
  const char* path;
  std::function<void(test::LoopbackServer&, const std::string& body)> serve;
  std::string error;  // empty: whatever the HTTP client says
  friend void PrintTo(const HostileAnswer& c, std::ostream* out) { *out << c.name; }
};

class HostileAnswerTest : public FaultTest, public ::testing::WithParamInterface<HostileAnswer> {
 protected:
  Result<LaunchEnd> run_in_this_process() {
    test::CoreApp app;
    test::RecordingWindow window;
    testing::internal::CaptureStderr();
    Result<LaunchEnd> outcome = run_loader(WindowHandle(&window));
    standard_error = testing::internal::GetCapturedStderr();
    app.run_posted_tasks();
    return outcome;
  }

  std::string display_name() const {
    if (GetParam().path == test::kJrePath) return "JRE 17 (x86_x64)";
    if (GetParam().path == test::kJavafxPath) return "JFX 17 (x86_x64)";
    return translate("launcher");
  }

  test::ScopedEnv home_env{"HOME", home.string()};
  test::ScopedEnv url_env{"ORVALESTA_UPDATE_URL", server.url()};
  std::string standard_error;
};

TEST_P(HostileAnswerTest, FailsWithoutARecordAndTheNextStartRepairs) {
  const HostileAnswer& answer = GetParam();
  answer.serve(server, served_[answer.path]);
  const Result<LaunchEnd> outcome = run_in_this_process();
  ASSERT_FALSE(outcome);
  const bool jar = answer.path == test::kJarPath;
  const std::string prefix = jar ? "Error while downloading launcher: " : "";
  ASSERT_TRUE(outcome.error().text.starts_with(prefix)) << outcome.error().text;
  const std::string download_error = outcome.error().text.substr(prefix.size());
  if (answer.error.empty()) {
    EXPECT_FALSE(download_error.empty());
    EXPECT_EQ(standard_error, "Ошибка при скачивании " + display_name() +
                                  " с WEB сервера: " + download_error + "\n");
  } else {
    EXPECT_EQ(download_error, answer.error);
    EXPECT_EQ(standard_error, "");
  }
  EXPECT_FALSE(fs::exists(saved_as(answer.path))) << "the part downloaded is removed";
  EXPECT_EQ(fs::exists(runtime / ".hash"), jar);
  EXPECT_FALSE(fs::exists(project / ".launch-version"));

  serve_normally();
  expect_next_start_repairs();
}

std::vector<HostileAnswer> hostile_answers() {
  const std::pair<const char*, const char*> downloads[] = {
      {"Jre", test::kJrePath}, {"Javafx", test::kJavafxPath}, {"Jar", test::kJarPath}};
  std::vector<HostileAnswer> answers;
  for (const auto& [name, path] : downloads) {
    answers.push_back({std::string(name) + "CutMidChunkedBody",
                       path,
                       [path](test::LoopbackServer& server, const std::string& body) {
                         server.reply(path,
                                      {.body = body, .close_after = 32 * 1024, .chunked = true});
                       },
                       {}});
    answers.push_back({std::string(name) + "ShorterThanItsContentLength",
                       path,
                       [path](test::LoopbackServer& server, const std::string& body) {
                         server.reply(path, {.body = body, .close_after = body.size() - 100});
                       },
                       {}});
    answers.push_back(
        {std::string(name) + "RedirectLoop", path,
         [path](test::LoopbackServer& server, const std::string&) { server.redirect(path, path); },
         "Maximum (10) redirects followed"});
  }
  return answers;
}

INSTANTIATE_TEST_SUITE_P(Downloads, HostileAnswerTest, ::testing::ValuesIn(hostile_answers()),
                         [](const auto& info) { return info.param.name; });

#if defined(ORVALESTA_FAULT_COUNTER)
// The fault soak: the probe build of the program under libfiu (Debian's fiu-utils), started again
// and again on one home folder as a player who keeps starting it, with file, folder, sync and
// network calls failing at random, then once without faults.
//
// The fault points, and those left out:
// - file: open, read, write (also cut short: the /reduce points) and ftruncate, and the stdio reads
//   and seeks through which libzip reads an archive;
// - folder: opendir, fdopendir, readdir, rename, unlink, remove;
// - sync: fsync, fdatasync, sync_file_range;
// - network: socket, connect, send, recv and their message forms.
// Left out: close, closedir and fclose, because libfiu fails them without closing, which a real
// one never does (the descriptor stays open); poll and select, the waits of curl and of the event
// loop, which fail for real only when interrupted; memory and processes, beyond what the soak is
// about. The event loop runs on Qt's own dispatcher (QT_NO_GLIB=1): it wakes itself through glibc's
// eventfd_write, which libfiu cannot reach, while GLib's dispatcher calls write() on its eventfd,
// which libfiu would fail although such a write never fails for real.
struct FaultPoint {
  const char* name;
  double probability;
};

constexpr FaultPoint kSoakFaults[] = {
    {"posix/io/oc/open", 0.005},        {"posix/io/rw/read", 0.003},
    {"posix/io/rw/read/reduce", 0.05},  {"posix/io/rw/write", 0.01},
    {"posix/io/rw/write/reduce", 0.05}, {"posix/io/rw/ftruncate", 0.02},
    {"posix/stdio/rw/fread", 0.01},     {"posix/stdio/seek/fseeko", 0.01},
    {"posix/io/dir/opendir", 0.01},     {"posix/io/dir/fdopendir", 0.01},
    {"posix/io/dir/readdir", 0.003},    {"posix/io/dir/rename", 0.1},
    {"posix/io/dir/unlink", 0.05},      {"posix/stdio/remove", 0.05},
    {"posix/io/sync/fsync", 0.02},      {"posix/io/sync/fdatasync", 0.02},
    {"linux/io/sync_file_range", 0.02}, {"posix/io/net/socket", 0.05},
    {"posix/io/net/connect", 0.05},     {"posix/io/net/send", 0.05},
    {"posix/io/net/sendto", 0.05},      {"posix/io/net/sendmsg", 0.05},
    {"posix/io/net/recv", 0.03},        {"posix/io/net/recvfrom", 0.03},
    {"posix/io/net/recvmsg", 0.03},
};

// The relay's own ends of the run.
const std::string kRelayEnds[] = {"Failed to join stdout thread", "Failed to join stderr thread",
                                  "failed to spawn thread"};

// Stands in for java, itself kept out of the faults: it counts its runs, says something on both
// streams and runs long enough for the probe's shortened minimum.
constexpr const char* kSoakJavaStandIn =
    "#!/usr/bin/env -S -u LD_PRELOAD /bin/sh\necho $$ >> \"$HOME/java-runs\"\n"
    "echo launcher talks\necho launcher complains >&2\nexec sleep 0.3\n";

RuntimeRelease soak_release(std::int64_t version) {
  RuntimeRelease release = runtime_release(version);
  release.jre.front().second = kSoakJavaStandIn;
  return release;
}

std::optional<std::int64_t> recorded_version(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error) || fs::file_size(file, error) < 8) return std::nullopt;
  const std::string bytes = test::read_file(file);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | std::uint8_t(bytes[std::size_t(i)]);
  return std::int64_t(value);
}

std::string contents_or_missing(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error) ? test::read_file(file) : std::string("(missing)");
}

enum class SoakOutcome { kWholeRun, kErrorLine, kErrorInWindowOnly, kRelayEnd, kStartUpFailure };

class FaultSoakTest : public FaultTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "libfiu's wrappers would come before the sanitizer's own";
#endif
    const std::optional<std::string> preload =
        test::output_of({"fiu-run", "-x", "-f", "", "/usr/bin/printenv", "LD_PRELOAD"}, {});
    if (!preload) GTEST_SKIP() << "fiu-run (Debian's fiu-utils, libfiu) is missing";
    fiu_preload_ = preload->substr(0, preload->find('\n'));
  }

  std::vector<std::string> fiu_command() const {
    std::vector<std::string> command{"fiu-run", "-x", "-f", ""};
    for (const FaultPoint& point : kSoakFaults) {
      command.push_back("-c");
      command.push_back("enable_random name=" + std::string(point.name) +
                        ",probability=" + std::to_string(point.probability));
    }
    for (const std::string& part :
         {std::string("/usr/bin/env"), "LD_PRELOAD=" + fiu_preload_ + " " ORVALESTA_FAULT_COUNTER})
      command.push_back(part);
    return command;
  }

  // One start of the probe, with faults (libfiu drawing them from this pattern number) or without.
  test::ChildProcess start_probe(std::optional<unsigned> pattern) {
    std::vector<std::string> command = pattern ? fiu_command() : std::vector<std::string>{};
    command.push_back(ORVALESTA_PROBE_PROGRAM);
    test::EnvironmentChanges environment{
        {"HOME", home.string()},
        {"ORVALESTA_UPDATE_URL", server.url()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QT_NO_GLIB", "1"},
        {"LANGUAGE", "en_US"},
        {"ORVALESTA_PROBE_MINIMUM_RUN_MS", "200"},
        {"ORVALESTA_PROBE_WAIT_LIMIT_MS", "3000"},
        {"ORVALESTA_PROBE_SHOWN_ERROR", (dir / "shown-error").string()},
        {"ORVALESTA_FAULT_RECORD", (dir / "faults").string()}};
    if (pattern) environment["FIU_PRNG_SEED"] = std::to_string(*pattern);
    return test::ChildProcess(
        command, environment,
        {.standard_output = dir / "stdout", .standard_error = dir / "stderr"});
  }

  // What a state file vouches for that is not whole on disk: empty when all of it is.
  std::vector<std::string> broken_promises() const {
    std::vector<std::string> broken;
    if (const std::optional<std::int64_t> version = recorded_version(runtime / ".hash")) {
      const RuntimeRelease release = soak_release(*version);
      for (const test::ArchiveFiles* files : {&release.jre, &release.javafx})
        for (const auto& [name, contents] : *files)
          if (name != "src.zip" && contents_or_missing(runtime / name) != contents)
            broken.push_back(".hash (" + std::to_string(*version) + ") vouches for " + name +
                             ", which is not whole");
    }
    if (recorded_version(project / ".launch-version") == kLauncherVersion &&
        contents_or_missing(project / "Launcher.jar") != served_.at(test::kJarPath))
      broken.push_back(".launch-version vouches for Launcher.jar, which is not whole");
    return broken;
  }

  // Every file of the runtime offered and the jar whole. A state file may be missing: one that
  // cannot be written only costs the next start a download.
  bool whole_installation() const {
    for (const test::ArchiveFiles* files : {&runtime_.jre, &runtime_.javafx})
      for (const auto& [name, contents] : *files)
        if (name != "src.zip" && contents_or_missing(runtime / name) != contents) return false;
    return contents_or_missing(project / "Launcher.jar") == served_.at(test::kJarPath);
  }

  // Runs the probe once and judges how it ended; a run that ended otherwise than allowed, or that
  // left a state file vouching for what is not whole, adds to `findings`.
  std::optional<SoakOutcome> run_once(std::optional<unsigned> pattern, const std::string& name) {
    for (const fs::path& file : {dir / "shown-error", dir / "faults", project / "bootstrap.log"})
      fs::remove(file);
    const std::size_t runs_before = line_count(home / "java-runs");
    std::optional<int> status;
    pid_t pid = -1;
    {
      test::ChildProcess program = start_probe(pattern);
      pid = program.pid();
      status = program.wait_for_exit(kRunLimit);
    }
    count_faults(pid);
    const std::optional<SoakOutcome> outcome = judge(status, runs_before);
    if (!outcome) findings.push_back(name + ": " + describe_run(status));
    for (const std::string& broken : broken_promises()) findings.push_back(name + ": " + broken);
    return outcome;
  }

  std::optional<SoakOutcome> judge(const std::optional<int>& status, std::size_t runs_before) {
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    if (WEXITSTATUS(*status) == 1) return SoakOutcome::kStartUpFailure;
    if (WEXITSTATUS(*status) != 0) return std::nullopt;
    const std::string out = test::read_file(dir / "stdout");
    const std::string err = test::read_file(dir / "stderr");
    const std::string log = contents_or_missing(project / "bootstrap.log");
    if (!fs::exists(dir / "shown-error")) {
      const bool launched = line_count(home / "java-runs") == runs_before + 1;
      return launched && whole_installation() ? std::optional(SoakOutcome::kWholeRun)
                                              : std::nullopt;
    }
    const std::string shown = test::read_file(dir / "shown-error");
    for (const std::string& relay_end : kRelayEnds)
      if (shown == relay_end)
        return test::has_line(err, shown) || test::has_line(log, shown) || wrote_with_fault_
                   ? std::optional(SoakOutcome::kRelayEnd)
                   : std::nullopt;
    if (test::has_line(out, "Error: " + shown) || test::has_line(log, "Error: " + shown))
      return SoakOutcome::kErrorLine;
    // Standard output failed, and so did the log (or it could not be made).
    return wrote_with_fault_ ? std::optional(SoakOutcome::kErrorInWindowOnly) : std::nullopt;
  }

  void count_faults(pid_t program) {
    wrote_with_fault_ = false;
    std::istringstream lines(contents_or_missing(dir / "faults"));
    long pid = 0;
    for (std::string point; lines >> pid >> point;) {
      if (pid != program) continue;
      ++faults_hit[point];
      if (point == "posix/io/rw/write") wrote_with_fault_ = true;
    }
  }

  std::string describe_run(const std::optional<int>& status) const {
    return test::describe(status) +
           (fs::exists(dir / "shown-error")
                ? ", the window showing " + test::read_file(dir / "shown-error")
                : std::string()) +
           "\nstdout:\n" + contents_or_missing(dir / "stdout").substr(0, 2000) + "stderr:\n" +
           contents_or_missing(dir / "stderr").substr(0, 2000);
  }

  static constexpr std::chrono::seconds kRunLimit{20};
  std::vector<std::string> findings;
  std::map<std::string, std::size_t> faults_hit;

 private:
  std::string fiu_preload_;
  bool wrote_with_fault_ = false;
};

std::size_t number_from_environment(const char* name, std::size_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::size_t(std::stoull(value)) : otherwise;
}

// ORVALESTA_SOAK_RUNS and ORVALESTA_SOAK_PATTERN make a longer or another run (docs/testing.md).
TEST_F(FaultSoakTest, EveryRunEndsAsAllowedAndTheLastRunWithoutFaultsRepairsEverything) {
  const std::size_t runs = number_from_environment("ORVALESTA_SOAK_RUNS", 50);
  const unsigned pattern = unsigned(number_from_environment("ORVALESTA_SOAK_PATTERN", 1));
  std::map<SoakOutcome, std::size_t> outcomes;
  for (std::size_t i = 0; i < runs; ++i) {
    // A new runtime every ten starts, so that old ones are removed too.
    if (i % 10 == 0) offer(soak_release(5 + std::int64_t(i / 10 % 2)));
    const unsigned run_pattern = pattern * 100003u + unsigned(i);
    if (const auto outcome = run_once(run_pattern, "run " + std::to_string(i + 1) + " (pattern " +
                                                       std::to_string(run_pattern) + ")"))
      ++outcomes[*outcome];
  }
  const std::optional<SoakOutcome> last = run_once(std::nullopt, "the run without faults");
  EXPECT_EQ(last, SoakOutcome::kWholeRun) << "the last run must repair everything";
  EXPECT_EQ(recorded_version(runtime / ".hash"), runtime_.version);
  EXPECT_EQ(recorded_version(project / ".launch-version"), kLauncherVersion);
  for (const fs::path& leftover :
       {project / ".launcher-jre-unpacking", runtime / "java.zip", runtime / "openjfx.zip"})
    EXPECT_FALSE(fs::exists(leftover)) << leftover << " outlived the run without faults";

  std::size_t total_faults = 0;
  std::string by_point;
  for (const auto& [point, count] : faults_hit) {
    total_faults += count;
    by_point += " " + point + " " + std::to_string(count) + ",";
  }
  const auto count_of = [&outcomes](SoakOutcome outcome) {
    return std::to_string(outcomes[outcome]);
  };
  std::cout << "fault soak: " << runs << " runs with faults, " << total_faults << " faults hit ("
            << by_point << " ); whole install and launch " << count_of(SoakOutcome::kWholeRun)
            << ", error line " << count_of(SoakOutcome::kErrorLine) << ", error in the window only "
            << count_of(SoakOutcome::kErrorInWindowOnly) << ", relay's end "
            << count_of(SoakOutcome::kRelayEnd) << ", start-up failure "
            << count_of(SoakOutcome::kStartUpFailure) << ", not allowed " << findings.size()
            << "\n";
  RecordProperty("runs_with_faults", int(runs));
  RecordProperty("faults_hit", int(total_faults));
  for (const std::string& finding : findings) ADD_FAILURE() << finding;
}
#endif

}  // namespace
}  // namespace orvalesta
