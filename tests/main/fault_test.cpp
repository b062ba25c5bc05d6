#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_helper/archive_helper.h"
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
using test::wait_until;

constexpr std::int64_t kLauncherVersion = 7;
// Long enough never to end by itself within a test: a stopping server cuts it short.
constexpr std::chrono::milliseconds kHeldForever = 60s;

// Stands in for java: notes its process id at every start, so a test can tell that it ran (and end
// one that outlives a killed program), and stays up for JAVA_STAND_IN_SECONDS.
constexpr const char* kJavaStandIn =
    "#!/bin/sh\necho $$ >> \"$HOME/java-runs\"\nexec sleep \"${JAVA_STAND_IN_SECONDS:-0}\"\n";

// Mostly repetitive, so that a small archive unpacks to a file larger than a pipe holds.
std::string compressible_bytes(std::size_t count, std::int64_t version) {
  std::string bytes;
  while (bytes.size() < count) bytes += "class data of release " + std::to_string(version) + "; ";
  bytes.resize(count);
  return bytes;
}

std::string little_endian(std::int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = char(std::uint64_t(value) >> (8 * i) & 0xFF);
  return bytes;
}

// A file of an archive, by its path below the archive's top folder.
using ArchiveFiles = std::vector<std::pair<std::string, std::string>>;

// The two runtime archives of one runtime version, as the update server offers them. Unpacking
// writes their files in this order, so bin/java lands before the large lib/modules.
struct RuntimeRelease {
  std::int64_t version;
  ArchiveFiles jre;
  ArchiveFiles javafx;
};

RuntimeRelease runtime_release(std::int64_t version) {
  RuntimeRelease release{
      version,
      {{"bin/java", kJavaStandIn},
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

std::string zip_archive(const fs::path& path, std::string_view top_folder,
                        const ArchiveFiles& files) {
  std::vector<test::ZipWriterEntry> entries{
      {.name = std::string(top_folder) + "/", .contents = {}}};
  for (const auto& [name, contents] : files)
    entries.push_back({.name = std::string(top_folder) + "/" + name,
                       .contents = contents,
                       .method = kZipDeflate});
  test::write_zip(path, entries);
  return test::read_file(path);
}

std::size_t size_of_file(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : std::size_t(size);
}

// The first line of the file that starts with `prefix`, once one has been written.
std::optional<std::string> wait_for_line(const fs::path& file, std::string_view prefix) {
  std::optional<std::string> found;
  wait_until([&] {
    std::istringstream lines(test::read_file(file));
    for (std::string line; !found && std::getline(lines, line);)
      if (line.starts_with(prefix) && !lines.eof()) found = line;
    return found.has_value();
  });
  return found;
}

std::size_t line_count(const fs::path& file) {
  const std::string text = fs::exists(file) ? test::read_file(file) : std::string();
  return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

class FaultTest : public ::testing::Test {
 public:
  FaultTest() { offer(runtime_release(5)); }

  // Makes the server announce and answer with this runtime, and everything else as usual.
  void offer(const RuntimeRelease& release) {
    runtime_ = release;
    served_[test::kVersionsPath] = std::to_string(release.version) + "\n7\n";
    served_[test::kJrePath] = zip_archive(dir / "jre.zip", "jre-17", release.jre);
    served_[test::kJavafxPath] = zip_archive(dir / "javafx.zip", "javafx-sdk-17", release.javafx);
    served_[test::kJarPath] = test::launcher_jar(test::random_bytes(150 * 1024, 7));
    serve_normally();
  }

  void serve_normally() {
    for (const auto& [path, body] : served_) server.reply(path, {.body = body});
  }

  // Where the program saves what it fetches from the path.
  fs::path saved_as(const std::string& path) const {
    if (path == test::kJrePath) return runtime / "java.zip";
    if (path == test::kJavafxPath) return runtime / "openjfx.zip";
    return project / "Launcher.jar";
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
                        .chunked = chunked});
    held_ = [this, path, offset] { return size_of_file(saved_as(path)) == offset; };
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
    for (const ArchiveFiles* files : {&runtime_.jre, &runtime_.javafx})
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

// Compresses `input` onto the end of `output`, flushing as `flush` asks.
void deflate_into(z_stream& stream, std::span<const Bytef> input, int flush, std::string& output) {
  std::array<Bytef, 64 * 1024> buffer;
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = uInt(input.size());
  do {
    stream.next_out = buffer.data();
    stream.avail_out = uInt(buffer.size());
    deflate(&stream, flush);
    output.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
  } while (stream.avail_out == 0);
}

constexpr std::size_t kMebibyte = 1024 * 1024;

std::uint32_t crc_of_zeros(std::uint64_t count) {
  const std::vector<Bytef> zeros(kMebibyte);
  const uLong mebibyte_crc = crc32(0, zeros.data(), uInt(zeros.size()));
  uLong crc = 0;
  for (; count >= kMebibyte; count -= kMebibyte)
    crc = crc32_combine(crc, mebibyte_crc, z_off_t(kMebibyte));
  return std::uint32_t(crc32(crc, zeros.data(), uInt(count)));
}

test::ZipWriterEntry zeros_entry(std::uint16_t method, std::string compressed, std::uint64_t size) {
  return {.name = "jdk/lib/modules",
          .contents = {},
          .method = method,
          .compressed = std::move(compressed),
          .crc = crc_of_zeros(size),
          .size = std::uint32_t(size)};
}

// 2 GiB of zeros in about 2 MB, made in an instant: each mebibyte of zeros, compressed and then
// fully flushed, leaves the compressor as it began, so the same bytes follow for every mebibyte.
test::ZipWriterEntry deflate_bomb() {
  constexpr std::uint64_t kMebibytes = 2048;
  const std::vector<Bytef> zeros(kMebibyte);
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_RLE);
  std::string mebibyte_compressed;
  deflate_into(stream, zeros, Z_FULL_FLUSH, mebibyte_compressed);
  std::string end;
  deflate_into(stream, {}, Z_FINISH, end);
  deflateEnd(&stream);

  std::string compressed;
  for (std::uint64_t i = 0; i < kMebibytes; ++i) compressed += mebibyte_compressed;
  return zeros_entry(kZipDeflate, compressed + end, kMebibytes * kMebibyte);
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
      for (const ArchiveFiles* files : {&release.jre, &release.javafx})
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
    for (const ArchiveFiles* files : {&runtime_.jre, &runtime_.javafx})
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

// ORVALESTA_SOAK_RUNS and ORVALESTA_SOAK_PATTERN make a longer or another run (README).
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
