// The built program on one install that other copies of it share, and that a power cut or a
// failing disk may interrupt: two starts at once, a start that finds another at work, the order in
// which files are made durable, and removals that fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/file_io.h"
#include "loopback_server.h"
#include "printed_lines.h"
#include "system_facilities.h"
#include "temp_dir.h"
#include "tiny_release.h"
#include "update_server_paths.h"
#include "wait_until.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArchiveFiles;
using test::line_count;
using test::little_endian;
using test::wait_until;

// Limits that only keep a broken program from hanging the suite.
constexpr auto kRunLimit = 30s;

// A runtime with files at its top, in nested folders and one large one.
const ArchiveFiles& jre_files() {
  static const ArchiveFiles files{{"bin/java", test::kJavaNotingItsRuns},
                                  {"lib/modules", test::random_bytes(512 * 1024, 5)},
                                  {"lib/server/libjvm.so", test::random_bytes(64 * 1024, 6)},
                                  {"conf/security/java.security", "security settings"},
                                  {"legal/java.base/LICENSE", "license text"},
                                  {"release", "JAVA_VERSION=\"17.0.5\"\n"}};
  return files;
}

const ArchiveFiles& javafx_files() {
  static const ArchiveFiles files{{"lib/javafx.base.jar", test::random_bytes(32 * 1024, 7)},
                                  {"lib/javafx.properties", "javafx.runtime.version=17\n"},
                                  {"src.zip", "javafx sources"}};
  return files;
}

// The lock another copy of the program would hold on the project folder.
class HeldFolderLock {
 public:
  explicit HeldFolderLock(const fs::path& folder)
      : folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!folder_ || ::flock(folder_.get(), LOCK_EX | LOCK_NB) != 0)
      throw std::runtime_error("cannot lock " + folder.string());
  }
  void release() { folder_.reset(); }

 private:
  UniqueFd folder_;
};

// Whether the process is blocked waiting for a flock: /proc/locks lists such waiters after "->".
bool waits_for_a_lock(pid_t pid) {
  std::istringstream locks(test::read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, access, holder;
    fields >> number >> arrow >> kind >> advisory >> access >> holder;
    if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid)) return true;
  }
  return false;
}

class SharedInstallTest : public ::testing::Test {
 protected:
  SharedInstallTest() {
    served_[test::kVersionsPath] = "5\n7\n";
    served_[test::kJrePath] = test::zip_below("jre-17", jre_files());
    served_[test::kJavafxPath] = test::zip_below("javafx-sdk-17", javafx_files());
    served_[test::kJarPath] = test::launcher_jar(test::random_bytes(150 * 1024, 8));
    for (const auto& [path, body] : served_) server.reply(path, {.body = body});
  }

  // The archives and the jar arrive slowly enough that another start comes in the middle.
  void serve_slowly() {
    for (const auto& [path, body] : served_)
      if (path != test::kVersionsPath)
        server.reply(path, {.body = body, .trickle_piece = 32 * 1024, .trickle_pause = 100ms});
  }

  test::ChildProcess start_program(const std::string& name,
                                   test::EnvironmentChanges more_environment = {}) {
    test::EnvironmentChanges environment = std::move(more_environment);
    environment["HOME"] = home.string();
    environment["ORVALESTA_UPDATE_URL"] = server.url();
    environment["QT_QPA_PLATFORM"] = "offscreen";
    environment["LANGUAGE"] = "en_US";
    environment["JAVA_STAND_IN_SECONDS"] = java_seconds;
    return test::ChildProcess({ORVALESTA_PROGRAM}, environment,
                              {.standard_output = output(name), .standard_error = errors(name)});
  }

  fs::path output(const std::string& name) const { return dir / (name + ".stdout"); }
  fs::path errors(const std::string& name) const { return dir / (name + ".stderr"); }
  std::string printed(const std::string& name) const {
    return name + " printed:\n" + test::read_file(output(name)) + test::read_file(errors(name));
  }

  // Runs the program until its launcher, which ends at once, has been judged too quick.
  void run_until_launched(const std::string& name, test::EnvironmentChanges environment = {}) {
    test::ChildProcess program = start_program(name, std::move(environment));
    EXPECT_EQ(
        test::wait_for_line(output(name), "Error: ", kRunLimit).value_or("(none)").substr(0, 37),
        "Error: Process finished too quickly: ")
        << printed(name);
  }

  void expect_complete_installation() const {
    std::map<std::string, std::string> expected{{".hash", little_endian(5)}};
    for (const ArchiveFiles* files : {&jre_files(), &javafx_files()})
      for (const auto& [name, contents] : *files) expected[name] = contents;
    expected.erase("src.zip");
    const std::map<std::string, std::string> actual = test::files_below(runtime);
    for (const auto& [name, contents] : expected) {
      const auto found = actual.find(name);
      EXPECT_TRUE(found != actual.end() && found->second == contents) << name << " is not right";
    }
    for (const auto& [name, contents] : actual)
      EXPECT_TRUE(expected.contains(name)) << name << " should not be there";
    EXPECT_TRUE(test::read_file(project / "Launcher.jar") == served_.at(test::kJarPath));
    EXPECT_EQ(test::read_file(project / ".launch-version"), little_endian(7));
  }

  // What another copy of the program would have installed meanwhile.
  void install_current_release() const {
    for (const ArchiveFiles* files : {&jre_files(), &javafx_files()})
      for (const auto& [name, contents] : *files) {
        fs::create_directories((runtime / name).parent_path());
        test::write_file(runtime / name, contents);
      }
    fs::remove(runtime / "src.zip");
    fs::permissions(runtime / "bin/java", fs::perms::owner_all);
    test::write_file(runtime / ".hash", little_endian(5));
    test::write_file(project / "Launcher.jar", served_.at(test::kJarPath));
    test::write_file(project / ".launch-version", little_endian(7));
  }

  std::size_t requests(const char* path) const { return server.request_count(path); }

  test::TempDir dir;
  test::LoopbackServer server;
  fs::path home = dir / "home";
  fs::path project = home / "minecraft/Orvalesta";
  fs::path runtime = project / ".launcher-jre";
  std::string java_seconds = "0";
  std::map<std::string, std::string> served_;
};

TEST_F(SharedInstallTest, TwoStartsAtOnceBothReachTheLauncherAndInstallOnce) {
  serve_slowly();
  java_seconds = "3.2";
  test::ChildProcess first = start_program("first");
  ASSERT_TRUE(wait_until([&] { return requests(test::kJrePath) > 0; }, kRunLimit))
      << printed("first");
  // The second start comes while the first is downloading.
  test::ChildProcess second = start_program("second");

  const std::optional<int> first_status = first.wait_for_exit(kRunLimit);
  const std::optional<int> second_status = second.wait_for_exit(kRunLimit);
  EXPECT_TRUE(test::exited_with(first_status, 0)) << test::describe(first_status) << "\n"
                                                  << printed("first");
  EXPECT_TRUE(test::exited_with(second_status, 0)) << test::describe(second_status) << "\n"
                                                   << printed("second");
  EXPECT_EQ(line_count(home / "java-runs"), 2u) << "each start ran the launcher once";
  expect_complete_installation();
  EXPECT_EQ(requests(test::kVersionsPath), 2u);
  EXPECT_EQ(requests(test::kJrePath), 1u);
  EXPECT_EQ(requests(test::kJavafxPath), 1u);
  EXPECT_EQ(requests(test::kJarPath), 1u);
}

TEST_F(SharedInstallTest, AStartThatFindsAnotherAtWorkWaitsAndThenNeedsNoDownload) {
  if (const std::optional<std::string> missing = test::missing_proc("the locks waited for"))
    GTEST_SKIP() << *missing;
  fs::create_directories(project);
  HeldFolderLock other_copy(project);
  test::ChildProcess program = start_program("waiting");
  ASSERT_TRUE(wait_until([&] { return waits_for_a_lock(program.pid()); }, kRunLimit))
      << printed("waiting");
  EXPECT_EQ(requests(test::kVersionsPath), 0u) << "nothing is asked before the lock is held";
  EXPECT_FALSE(fs::exists(project / "bootstrap.log")) << "nor is the log rotated";

  install_current_release();
  other_copy.release();
  EXPECT_EQ(
      test::wait_for_line(output("waiting"), "Error: ", kRunLimit).value_or("(none)").substr(0, 37),
      "Error: Process finished too quickly: ")
      << printed("waiting");
  EXPECT_EQ(line_count(home / "java-runs"), 1u);
  EXPECT_EQ(requests(test::kVersionsPath), 1u);
  EXPECT_EQ(requests(test::kJrePath) + requests(test::kJavafxPath) + requests(test::kJarPath), 0u);
  expect_complete_installation();
}

// The program's syncs and renames, as the preloaded shim saw them.
class FileCallLog {
 public:
  explicit FileCallLog(const fs::path& file) {
    std::istringstream lines(test::read_file(file));
    for (std::string line; std::getline(lines, line);) lines_.push_back(line);
  }

  // Where the rename of the path's temporary file into place is, or nothing.
  std::optional<std::size_t> publication_of(const fs::path& path) const {
    return find("rename " + path.string() + ".new " + path.string());
  }
  // Where the first sync of the path is, or nothing.
  std::optional<std::size_t> first_sync_of(const fs::path& path) const {
    return find("sync " + path.string() + " ");
  }
  // Where the path's contents are first synced: under its own name, or under the name of a file
  // that a rename then moved to the path (as unpacking while downloading does), or nothing.
  std::optional<std::size_t> first_sync_of_contents(const fs::path& path) const {
    const std::string rename_suffix = " " + path.string();
    for (std::size_t at = 0; at < lines_.size(); ++at) {
      const std::string& line = lines_[at];
      if (line.starts_with("sync " + path.string() + " ")) return at;
      if (!line.starts_with("rename ") || !line.ends_with(rename_suffix)) continue;
      const std::string from = line.substr(7, line.size() - 7 - rename_suffix.size());
      if (const std::optional<std::size_t> synced = find("sync " + from + " ");
          synced && *synced < at)
        return at;
    }
    return std::nullopt;
  }
  // Whether the path is synced somewhere between the two places.
  bool synced_between(const fs::path& path, std::size_t after, std::size_t before) const {
    return find("sync " + path.string() + " ", after + 1).value_or(before) < before;
  }

 private:
  std::optional<std::size_t> find(const std::string& prefix, std::size_t from = 0) const {
    for (std::size_t at = from; at < lines_.size(); ++at)
      if (lines_[at].starts_with(prefix)) return at;
    return std::nullopt;
  }

  std::vector<std::string> lines_;
};

#if defined(ORVALESTA_FILE_CALL_SHIM)
constexpr const char* kFileCallShim = ORVALESTA_FILE_CALL_SHIM;
#else
constexpr const char* kFileCallShim = nullptr;
#endif

class ProgramWithShim : public SharedInstallTest {
 protected:
  void SetUp() override {
    if (kFileCallShim == nullptr)
      GTEST_SKIP() << "the file-call shim is built only where LD_PRELOAD brings it in (Linux)";
  }

  test::EnvironmentChanges shim(test::EnvironmentChanges settings) const {
    settings["LD_PRELOAD"] = kFileCallShim;
    // The sanitizers' runtime would otherwise insist on coming first.
    settings["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return settings;
  }
};

void expect_synced_before(const FileCallLog& log, const fs::path& path, std::size_t publication,
                          const std::string& record) {
  const std::optional<std::size_t> synced = log.first_sync_of_contents(path);
  EXPECT_TRUE(synced && *synced < publication) << path << " is not synced before " << record;
}

TEST_F(ProgramWithShim, SyncsWhatARecordVouchesForBeforeTheRecordIsRenamedIntoPlace) {
  fs::create_directories(project);
  run_until_launched("install", shim({{"FILE_CALL_SHIM_LOG", (dir / "calls").string()}}));
  expect_complete_installation();
  const FileCallLog log(dir / "calls");
  const fs::path real_runtime = fs::canonical(runtime);
  const fs::path real_project = fs::canonical(project);

  const std::optional<std::size_t> runtime_recorded = log.publication_of(real_runtime / ".hash");
  ASSERT_TRUE(runtime_recorded) << ".hash is not renamed into place";
  expect_synced_before(log, real_runtime / ".hash.new", *runtime_recorded, ".hash");
  expect_synced_before(log, real_runtime, *runtime_recorded, ".hash");
  for (const auto& entry : fs::recursive_directory_iterator(real_runtime))
    if (entry.path().filename() != ".hash")
      expect_synced_before(log, entry.path(), *runtime_recorded, ".hash");

  const std::optional<std::size_t> jar_recorded =
      log.publication_of(real_project / ".launch-version");
  ASSERT_TRUE(jar_recorded) << ".launch-version is not renamed into place";
  expect_synced_before(log, real_project / ".launch-version.new", *jar_recorded, ".launch-version");
  expect_synced_before(log, real_project / "Launcher.jar", *jar_recorded, ".launch-version");
  // The jar's new entry in the folder, after the jar itself (which arrives under another name and
  // is renamed into place once whole).
  const std::optional<std::size_t> jar_synced =
      log.first_sync_of_contents(real_project / "Launcher.jar");
  EXPECT_TRUE(jar_synced && log.synced_between(real_project, *jar_synced, *jar_recorded))
      << "the jar's folder is not synced before .launch-version";
}

// File systems that cannot sync a folder (some FUSE ones, virtual machines' shared folders) answer
// EINVAL or EOPNOTSUPP: the install works there as before. A disk that fails (EIO) still ends it.
struct FolderSyncAnswer {
  std::string name;
  int error;
  std::optional<std::string> error_line;
  friend void PrintTo(const FolderSyncAnswer& answer, std::ostream* out) { *out << answer.name; }
};

class FolderSyncTest : public ProgramWithShim,
                       public ::testing::WithParamInterface<FolderSyncAnswer> {};

TEST_P(FolderSyncTest, OnlyARealFailureOfAFolderSyncEndsTheInstall) {
  const test::EnvironmentChanges refused_sync =
      shim({{"FILE_CALL_SHIM_FOLDER_SYNC", std::to_string(GetParam().error)}});
  if (!GetParam().error_line) {
    run_until_launched("install", refused_sync);
    expect_complete_installation();
    return;
  }
  test::ChildProcess program = start_program("install", refused_sync);
  EXPECT_EQ(test::wait_for_line(output("install"), "Error: ", kRunLimit), GetParam().error_line)
      << printed("install");
  EXPECT_FALSE(fs::exists(runtime / ".hash")) << "a record vouches for an install not synced";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FolderSyncTest,
    ::testing::Values(FolderSyncAnswer{"NoSuchOperation", EINVAL, std::nullopt},
                      FolderSyncAnswer{"NotSupported", EOPNOTSUPP, std::nullopt},
                      FolderSyncAnswer{"FailingDisk", EIO,
                                       "Error: Input/output error (os error 5)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProgramWithShim, AFolderThatCannotBeLockedIsWorkedOnAndTheLogSaysWhy) {
  run_until_launched("unlocked", shim({{"FILE_CALL_SHIM_FOLDER_LOCK", std::to_string(ENOLCK)}}));
  expect_complete_installation();
  const std::string line =
      "Working without the project folder's lock, so another copy of the program may change it "
      "meanwhile: No locks available (os error 37)\n";
  const std::string log = test::read_file(project / "bootstrap.log");
  const std::size_t at = log.find(line);
  EXPECT_TRUE(at != std::string::npos && at == log.rfind(line)) << "not once in the log:\n" << log;
  EXPECT_NE(test::read_file(errors("unlocked")).find(line), std::string::npos)
      << printed("unlocked");
}

// A record that cannot be read counts as out of date; its runtime must then not be touched before
// the record is gone for good.
struct RemovalFault {
  std::string name;
  std::string unremovable;
  bool runtime_stays;
  friend void PrintTo(const RemovalFault& fault, std::ostream* out) { *out << fault.name; }
};

class RemovalFaultTest : public ProgramWithShim,
                         public ::testing::WithParamInterface<RemovalFault> {};

TEST_P(RemovalFaultTest, NoRecordVouchesForAHalfRemovedRuntime) {
  run_until_launched("install");
  {
    test::ChildProcess program =
        start_program("faulty", shim({{"FILE_CALL_SHIM_FAIL_READ", ".hash"},
                                      {"FILE_CALL_SHIM_FAIL_REMOVE", GetParam().unremovable}}));
    EXPECT_EQ(test::wait_for_line(output("faulty"), "Error: ", kRunLimit),
              "Error: Input/output error (os error 5)")
        << printed("faulty");
  }
  if (GetParam().runtime_stays)
    expect_complete_installation();
  else
    EXPECT_FALSE(fs::exists(runtime / ".hash")) << "the record outlived a part of its runtime";

  run_until_launched("next");
  expect_complete_installation();
  EXPECT_EQ(requests(test::kJrePath), GetParam().runtime_stays ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(UnreadableRecord, RemovalFaultTest,
                         ::testing::Values(RemovalFault{"RecordCannotBeRemoved", ".hash", true},
                                           RemovalFault{"RuntimeRemovalFailsPartWay", "modules",
                                                        false}),
                         [](const auto& info) { return info.param.name; });

// What an install removes at its end, when that removal fails (as in the fault soak): the next
// start removes it, and has nothing to download.
struct Leftover {
  std::string name;
  std::string unremovable;
  fs::path below_project;
  friend void PrintTo(const Leftover& leftover, std::ostream* out) { *out << leftover.name; }
};

class LeftoverTest : public ProgramWithShim, public ::testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverTest, WhatAnInstallFailedToRemoveIsGoneAfterTheNextStart) {
  const fs::path leftover = project / GetParam().below_project;
  run_until_launched("install", shim({{"FILE_CALL_SHIM_FAIL_REMOVE", GetParam().unremovable}}));
  ASSERT_TRUE(fs::exists(leftover)) << "its removal did not fail";

  run_until_launched("next");
  EXPECT_FALSE(fs::exists(leftover));
  expect_complete_installation();
  for (const char* path : {test::kJrePath, test::kJavafxPath, test::kJarPath})
    EXPECT_EQ(requests(path), 1u) << path;
}

INSTANTIATE_TEST_SUITE_P(
    RemovalFailed, LeftoverTest,
    ::testing::Values(Leftover{"StagingFolder", ".launcher-jre-unpacking",
                               ".launcher-jre-unpacking"},
                      Leftover{"JreDownload", "java.zip", ".launcher-jre/java.zip"},
                      Leftover{"JavafxDownload", "openjfx.zip", ".launcher-jre/openjfx.zip"},
                      Leftover{"JavaSources", "src.zip", ".launcher-jre/src.zip"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvalesta
