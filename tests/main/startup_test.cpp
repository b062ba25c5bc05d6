// Start-up and its end, with the built program: the product itself, or its test build (the same
// program library under the main of start_up_probe.cpp, with hooks) where a run must end in
// success without the launcher's three seconds, or where only a hook can make the event loop fail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QLibraryInfo>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_server.h"
#include "printed_lines.h"
#include "system_facilities.h"
#include "temp_dir.h"
#include "tiny_release.h"
#include "update_server_paths.h"
#include "wait_until.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::describe;
using test::exited_with;
using test::lines_of;
using test::wait_until;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Limits that only keep a broken program from hanging the suite; nothing here measures speed.
constexpr auto kRunLimit = 30s;
constexpr auto kLineLimit = 15s;

// Stands in for java: notes how it was started and says something on each stream.
constexpr const char* kJavaStandIn =
    "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/java-arguments\"\necho launcher says hello\n"
    "echo launcher complains >&2\n";

class StartUpTest : public ::testing::Test {
 protected:
  explicit StartUpTest(std::size_t modules_size = 1024)
      : release(test::offer_tiny_release(server, kJavaStandIn, modules_size)) {}

  // Starts `program` with `arguments`, behind `command_prefix` (a shell that changes something and
  // then runs it as "$0" "$@"), with a hermetic environment plus `extra`.
  test::ChildProcess start(const std::string& program, const std::vector<std::string>& arguments,
                           const test::EnvironmentChanges& extra = {},
                           const std::vector<std::string>& command_prefix = {}) {
    std::vector<std::string> command = command_prefix;
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    test::EnvironmentChanges environment{{"HOME", home.string()},
                                         {"ORVALESTA_UPDATE_URL", server.url()},
                                         {"QT_QPA_PLATFORM", "offscreen"},
                                         {"LANGUAGE", "en_US"},
                                         {"ORVALESTA_PROBE_MINIMUM_RUN_MS", "0"}};
    for (const auto& [name, value] : extra) environment[name] = value;
    return test::ChildProcess(
        command, environment,
        {.standard_output = dir / "stdout", .standard_error = dir / "stderr"});
  }

  std::string out() const { return test::read_file(dir / "stdout"); }
  std::string err() const { return test::read_file(dir / "stderr"); }
  std::string diagnostics() const { return "stdout:\n" + out() + "stderr:\n" + err(); }
  std::string last_error_line() const {
    const std::vector<std::string> lines = lines_of(err());
    return lines.empty() ? std::string() : lines.back();
  }

  // The first line of standard output that starts with `prefix`, once one has been written.
  std::optional<std::string> wait_for_line(std::string_view prefix) const {
    return test::wait_for_line(dir / "stdout", prefix, kLineLimit);
  }

  void expect_installed() const {
    EXPECT_TRUE(test::read_file(project / ".launcher-jre/lib/modules") == release.modules);
    EXPECT_EQ(test::read_file(project / "Launcher.jar"), release.jar);
  }

  test::TempDir dir;
  test::LoopbackServer server;
  test::TinyRelease release;
  fs::path home = dir / "home";
  fs::path project = home / "minecraft/Orvalesta";
};

TEST_F(StartUpTest, QtLookingArgumentsReachTheLauncherUnchanged) {
  const std::vector<std::string> arguments = {
      "-platform", "nonexistent", "-reverse", "-style", "x", "-qwindowtitle", "y", "-session", "z"};
  test::ChildProcess program = start(ORVALESTA_PROBE_PROGRAM, arguments);
  const std::optional<int> status = program.wait_for_exit(kRunLimit);
  ASSERT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << diagnostics();

  std::string received = "-jar\n" + (project / "Launcher.jar").string() + "\n";
  std::string args_line = "Args: '" ORVALESTA_PROBE_PROGRAM;
  received += ORVALESTA_PROBE_PROGRAM "\n";
  for (const std::string& argument : arguments) {
    received += argument + "\n";
    args_line += "," + argument;
  }
  EXPECT_EQ(test::read_file(home / "java-arguments"), received);
  EXPECT_THAT(out(), HasSubstr(args_line + "'\n"));
}

TEST_F(StartUpTest, AfterTheLauncherSucceedsTheWorkerIsJoinedAndTheStatusIsZero) {
  test::ChildProcess program = start(ORVALESTA_PROBE_PROGRAM, {});
  const std::optional<int> status = program.wait_for_exit(kRunLimit);
  ASSERT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << diagnostics();
  EXPECT_THAT(out(), EndsWith("[STDOUT]: launcher says hello\nWorker joined\n"));
  expect_installed();
}

class ClosedStandardStream : public StartUpTest, public ::testing::WithParamInterface<int> {};

TEST_P(ClosedStandardStream, TheRunCompletesAndNothingLandsInTheWrongFile) {
  if (const std::optional<std::string> missing = test::missing_proc("the program's descriptors"))
    GTEST_SKIP() << *missing;
  // The launcher notes where its own standard input and the program's three streams lead.
  release = test::offer_tiny_release(
      server, std::string(kJavaStandIn) +
                  "readlink /proc/$$/fd/0 /proc/$PPID/fd/0 /proc/$PPID/fd/1 /proc/$PPID/fd/2 "
                  "> \"$HOME/streams\"\n");
  const int closed = GetParam();
  const std::string close_it = "exec " + std::to_string(closed) + ">&-; exec \"$0\" \"$@\"";
  test::ChildProcess program = start(ORVALESTA_PROBE_PROGRAM, {}, {}, {"/bin/sh", "-c", close_it});
  const std::optional<int> status = program.wait_for_exit(kRunLimit);
  ASSERT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << diagnostics();
  expect_installed();

  std::vector<std::string> streams = {"/dev/null", (dir / "stdout").string(),
                                      (dir / "stderr").string()};
  streams[std::size_t(closed)] = "/dev/null";
  EXPECT_EQ(lines_of(test::read_file(home / "streams")),
            (std::vector<std::string>{"/dev/null", streams[0], streams[1], streams[2]}))
      << "the launcher's standard input, then the program's three streams";

  if (closed != STDOUT_FILENO) {
    EXPECT_THAT(out(), HasSubstr("[STDOUT]: launcher says hello\n"));
    EXPECT_THAT(out(), EndsWith("Worker joined\n"));
    EXPECT_THAT(out(), Not(HasSubstr("[STDERR]")));
  } else {
    EXPECT_EQ(out(), "");
  }
  if (closed != STDERR_FILENO) {
    EXPECT_THAT(err(), HasSubstr("[STDERR]: launcher complains\n"));
    EXPECT_THAT(err(), Not(HasSubstr("[STDOUT]")));
  } else {
    EXPECT_EQ(err(), "");
  }
}

std::string stream_name(const ::testing::TestParamInfo<int>& info) {
  return info.param == STDIN_FILENO ? "Input" : info.param == STDOUT_FILENO ? "Output" : "Error";
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardStream,
                         ::testing::Values(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO),
                         stream_name);

TEST_F(StartUpTest, TheLauncherStartsWithNoSignalBlockedOrIgnoredAndEndsOnSigterm) {
  if (const std::optional<std::string> missing = test::missing_proc("the launcher's signal state"))
    GTEST_SKIP() << *missing;
  test::offer_tiny_release(server,
                           "#!/bin/sh\necho $$ > \"$HOME/launcher.pid\"\n"
                           "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$HOME/signals.part\"\n"
                           "mv \"$HOME/signals.part\" \"$HOME/signals\"\nexec sleep 30\n");
  test::ChildProcess program = start(ORVALESTA_PROGRAM, {});
  ASSERT_TRUE(wait_until([&] { return fs::exists(home / "signals"); }, kLineLimit))
      << diagnostics();
  const pid_t launcher = std::stoi(test::read_file(home / "launcher.pid"));

  const std::vector<std::string> masks = lines_of(test::read_file(home / "signals"));
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks[0], "SigBlk:\t0000000000000000");
  // Signals 32 and 33 are the C library's own: glibc's posix_spawn leaves them ignored, and every
  // program it starts sets them up for itself.
  constexpr unsigned long long kCLibrarySignals = 3ull << 31;
  const unsigned long long ignored =
      std::stoull(masks[1].substr(masks[1].find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & ~kCLibrarySignals, 0u) << masks[1];
  ::kill(launcher, SIGTERM);
  const std::optional<std::string> error = wait_for_line("Error: ");
  ::kill(launcher, SIGKILL);  // in case SIGTERM did not end it
  EXPECT_THAT(error.value_or("(no error line)"), StartsWith("Error: Process "))
      << "the launcher ended on SIGTERM";
  EXPECT_THAT(error.value_or(""), EndsWith(" exit code: -1"));
}

TEST_F(StartUpTest, SystemErrorTextsStayInEnglishInARussianSession) {
  const fs::path locales = dir / "locales";
  fs::create_directory(locales);
  const std::string make_locale =
      "localedef -i ru_RU -f UTF-8 '" + (locales / "ru_RU.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(make_locale.c_str()) != 0)
    GTEST_SKIP() << "localedef could not make a Russian locale (the locales package is missing)";
  // ls says why it cannot list a folder in the C library's words for the error.
  const std::optional<std::string> russian_reason = test::output_of(
      {"/bin/sh", "-c", "ls /nonexistent-folder 2>&1; true"}, {{"LOCPATH", locales.string()},
                                                               {"LANG", "ru_RU.UTF-8"},
                                                               {"LANGUAGE", std::nullopt},
                                                               {"LC_ALL", std::nullopt},
                                                               {"LC_MESSAGES", std::nullopt}});
  if (!russian_reason || russian_reason->find("No such file") != std::string::npos)
    GTEST_SKIP() << "the C library's messages have no Russian translation here";
  test::write_file(home, "a file where the home folder should be");
  test::ChildProcess program = start(ORVALESTA_PROGRAM, {},
                                     {{"LOCPATH", locales.string()},
                                      {"LANG", "ru_RU.UTF-8"},
                                      {"LANGUAGE", std::nullopt},
                                      {"LC_ALL", std::nullopt},
                                      {"LC_MESSAGES", std::nullopt}});
  EXPECT_EQ(wait_for_line("Error: "), "Error: Not a directory (os error 20)") << diagnostics();
  EXPECT_THAT(out(), StartsWith("Current language: ru_ru\n")) << "the window stays in Russian";
}

// The start-up failures: "Error: " and the description as the last line on standard error, exit
// status 1, and the update server never asked.
class StartUpFailureTest : public StartUpTest {
 protected:
  void expect_failed_start(test::ChildProcess& program, const std::string& description_start) {
    const std::optional<int> status = program.wait_for_exit(kRunLimit);
    EXPECT_TRUE(exited_with(status, 1)) << describe(status) << "\n" << diagnostics();
    EXPECT_THAT(last_error_line(), StartsWith("Error: " + description_start)) << diagnostics();
    EXPECT_EQ(server.request_count(test::kVersionsPath), 0u);
  }
};

TEST_F(StartUpFailureTest, AWorkerThreadThatCannotStart) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit beside such a stack limit";
#endif
  // Every new thread asks for a stack as large as this limit, which no system can map.
  constexpr rlim_t kHugeStack = 68719476736;
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0 ||
      (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < kHugeStack / 1024))
    GTEST_SKIP() << "the hard stack limit is too low to ask for a stack no system can map";
  const std::string raise_limit =
      "ulimit -s " + std::to_string(kHugeStack / 1024) + " && exec \"$0\"";
  test::ChildProcess program = start(ORVALESTA_PROGRAM, {}, {}, {"/bin/sh", "-c", raise_limit});
  expect_failed_start(program, "the worker thread could not be started: ");
  EXPECT_EQ(last_error_line(),
            "Error: the worker thread could not be started: Resource temporarily unavailable");
}

TEST_F(StartUpFailureTest, AWindowThatCannotBeCreated) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  // Qt 6.8's own libraries carry QtQuick's module descriptions in their resources, so the window
  // is built without any QML module folder.
  GTEST_SKIP() << "Qt " << qVersion() << " builds the window without QML module folders";
#endif
  // A copy of the program whose Qt finds its platform plugins but no QML modules, as when the
  // Qt Quick modules are not installed: the window's description cannot be built.
  const fs::path folder = dir / "program";
  fs::create_directories(folder);
  fs::create_directories(dir / "no-qml-modules");
  fs::copy_file(ORVALESTA_PROGRAM, folder / "orvalesta-launcher");
  test::write_file(
      folder / "qt.conf",
      "[Paths]\nPlugins = " + QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() +
          "\nQmlImports = " + (dir / "no-qml-modules").string() + "\n");
  test::ChildProcess program = start((folder / "orvalesta-launcher").string(), {});
  expect_failed_start(program, "qrc:/ui/app.qml");
  EXPECT_THAT(last_error_line(), HasSubstr("is not installed"));
}

class BusyWorkerStartUpFailureTest : public StartUpFailureTest {
 protected:
  // A JRE archive large enough that the worker still posts its progress when the loop ends.
  BusyWorkerStartUpFailureTest() : StartUpFailureTest() {
    release = test::offer_tiny_release(server, kJavaStandIn, 8 * 1024 * 1024);
  }
};

TEST_F(BusyWorkerStartUpFailureTest, AnEventLoopThatEndsWithAnErrorWhileTheWorkerDownloads) {
  test::ChildProcess program =
      start(ORVALESTA_PROBE_PROGRAM, {}, {{"ORVALESTA_PROBE_LOOP_STATUS", "3"}});
  const std::optional<int> status = program.wait_for_exit(kRunLimit);
  EXPECT_TRUE(exited_with(status, 1)) << describe(status) << "\n" << diagnostics();
  EXPECT_EQ(last_error_line(), "Error: the event loop ended with status 3") << diagnostics();
  EXPECT_THAT(out(), Not(HasSubstr("Worker joined")));
  EXPECT_EQ(server.request_count(test::kVersionsPath), 1u);
}

}  // namespace
}  // namespace orvalesta
