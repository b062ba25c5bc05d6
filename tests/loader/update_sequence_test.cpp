#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "lang_manager/lang_manager.h"
#include "loader/loader.h"
#include "loader/runtime_archive.h"
#include "loopback_server.h"
#include "loopback_socket.h"
#include "printed_lines.h"
#include "qt_app.h"
#include "recording_window.h"
#include "scoped_env.h"
#include "served_home.h"
#include "temp_dir.h"
#include "tiny_release.h"
#include "update_server_paths.h"
#include "wait_until.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kJarPath;
using test::kJavafxPath;
using test::kJrePath;
using test::kVersionsPath;
using test::little_endian;
using test::mode_of;

// Stands in for java: records how it was started, says something on both streams, and stays up
// for `seconds` (a real launcher runs for minutes; the tests in this process shorten the time a
// launcher must run instead).
std::string java_stand_in(std::string_view seconds) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/java-arguments\"\necho launcher says hello\n"
         "echo launcher complains >&2\nsleep " +
         std::string(seconds) + "\n";
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A launcher that ends at once counts as a run long enough.
const LoaderSettings kAnyRunIsLongEnough{
    .launch = {.minimum_run_time = std::chrono::milliseconds(0)}};

class UpdateSequenceTest : public ::testing::Test, public test::ServedHome {
 protected:
  UpdateSequenceTest() : release(test::offer_tiny_release(server, java_stand_in("0"))) {}

  void serve_versions(std::string document) {
    server.reply(kVersionsPath, {.body = std::move(document)});
  }
  void serve_status(const char* path, int status) {
    server.reply(path, {.status = status, .body = "no"});
  }

  // One run of the update sequence in this process, as the worker runs it. With the program's own
  // settings a stand-in java that ends at once ends the run too quickly.
  Result<LaunchEnd> run_once(const LoaderSettings& settings = {}) {
    test::CoreApp app;
    test::RecordingWindow window;
    Result<LaunchEnd> outcome = run_loader(WindowHandle(&window), settings);
    app.run_posted_tasks();
    statuses = window.texts;
    hidden = !window.visible;
    return outcome;
  }

  static bool ended_too_quickly(const Result<LaunchEnd>& outcome) {
    return !outcome && outcome.error().text.starts_with("Process finished too quickly: ");
  }

  // Statuses without the download progress texts.
  QStringList steps() const {
    QStringList result;
    for (const QString& status : statuses)
      if (!status.startsWith(QString::fromUtf8("Загрузка "))) result.push_back(status);
    return result;
  }

  QString translated(std::string_view key, std::string_view value = {}) const {
    return QString::fromStdString(replace_placeholder(translate(key), value));
  }

  test::TinyRelease release;
  QStringList statuses;
  bool hidden = false;
};

TEST_F(UpdateSequenceTest, FirstStartInstallsEverythingAndStartsTheLauncher) {
  const Result<LaunchEnd> outcome = run_once(kAnyRunIsLongEnough);
  ASSERT_TRUE(outcome && outcome->kind == LaunchEnd::Kind::kLauncherSucceeded)
      << "the launcher ran long enough and exited with 0";
  EXPECT_TRUE(hidden);

  EXPECT_EQ(steps(),
            QStringList({translated("check_updates"), translated("download", "JRE 17 (x86_x64)"),
                         translated("unpack", "JRE 17 (x86_x64)"),
                         translated("download", "JFX 17 (x86_x64)"),
                         translated("unpack", "JFX 17 (x86_x64)"), translated("update_launch"),
                         translated("starting")}));
  EXPECT_EQ(test::read_file(runtime / "lib/modules"), release.modules);
  EXPECT_EQ(test::read_file(runtime / "lib/javafx.base.jar"), "javafx base");
  EXPECT_EQ(test::read_file(runtime / ".hash"), little_endian(5));
  EXPECT_EQ(test::read_file(project / ".launch-version"), little_endian(7));
  EXPECT_EQ(test::read_file(project / "Launcher.jar"), release.jar);
  for (const char* gone : {"java.zip", "openjfx.zip", "src.zip", "jre-17", "javafx-sdk-17"})
    EXPECT_FALSE(fs::exists(runtime / gone)) << gone;

  for (const fs::path& file : {runtime / "bin/java", runtime / "lib/modules", runtime / ".hash"})
    EXPECT_EQ(mode_of(file), 0755u) << file;
  for (const fs::path& folder : {project, runtime, runtime / "bin"})
    EXPECT_EQ(mode_of(folder), 0777u & ~current_umask()) << folder;
  EXPECT_EQ(mode_of(project / "Launcher.jar"), 0666u & ~current_umask());

  const std::string arguments = test::read_file(home / "java-arguments");
  EXPECT_TRUE(arguments.starts_with("-jar\n" + (project / "Launcher.jar").string() + "\n"))
      << arguments;
}

TEST_F(UpdateSequenceTest, AFreshInstallTakesOneConnection) {
  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_EQ(server.connection_count(), 1u) << "the versions, two archives and the jar";
}

TEST_F(UpdateSequenceTest, AServerThatClosesEveryConnectionStillGetsAWholeInstall) {
  server.close_every_connection();
  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_EQ(test::read_file(runtime / "lib/modules"), release.modules);
  EXPECT_EQ(test::read_file(project / "Launcher.jar"), release.jar);
  EXPECT_EQ(server.connection_count(), 4u) << "one for each request";
}

TEST_F(UpdateSequenceTest, NoConnectionToTheServerStaysOpenWhileTheLauncherRuns) {
  if (!fs::exists("/proc/net/tcp")) GTEST_SKIP() << "no /proc/net/tcp to list connections in";
  // The stand-in java counts the established connections to the server's port (127.0.0.1 is
  // 0100007F in that table).
  test::offer_tiny_release(
      server,
      "#!/bin/sh\nport=$(printf '%04X' \"${ORVALESTA_UPDATE_URL##*:}\")\n"
      "awk -v server=\"0100007F:$port\" '$3 == server && $4 == \"01\"' /proc/net/tcp | wc -l "
      "> \"$HOME/open-connections\"\n");
  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_EQ(test::read_file(home / "open-connections"), "0\n");
}

TEST(RuntimeArchivePaths, TheBuildAsksForThisMachinesArchives) {
  const RuntimeArchivePaths paths = runtime_archive_paths(built_runtime_platform());
  EXPECT_EQ(paths.jre, kJrePath);
  EXPECT_EQ(paths.javafx, kJavafxPath);
}

TEST_F(UpdateSequenceTest, LaterStartWithUnchangedVersionsOnlyAsksForTheVersions) {
  ASSERT_TRUE(ended_too_quickly(run_once()));
  fs::permissions(runtime / "bin/java", fs::perms::owner_read);

  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_EQ(server.request_count(kVersionsPath), 2u);
  EXPECT_EQ(server.request_count(kJrePath), 1u);
  EXPECT_EQ(server.request_count(kJavafxPath), 1u);
  EXPECT_EQ(server.request_count(kJarPath), 1u);
  EXPECT_EQ(steps(), QStringList({translated("check_updates"), translated("starting")}));
  EXPECT_EQ(mode_of(runtime / "bin/java"), 0755u) << "made executable at every start";
}

TEST_F(UpdateSequenceTest, ChangedRuntimeVersionReinstallsIntoAnEmptiedFolder) {
  ASSERT_TRUE(ended_too_quickly(run_once()));
  test::write_file(runtime / "left-over", "from the old runtime");
  serve_versions("6\n7\n");

  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_FALSE(fs::exists(runtime / "left-over"));
  EXPECT_EQ(test::read_file(runtime / ".hash"), little_endian(6));
  EXPECT_EQ(server.request_count(kJrePath), 2u);
  EXPECT_EQ(server.request_count(kJavafxPath), 2u);
  EXPECT_EQ(server.request_count(kJarPath), 1u);
}

TEST_F(UpdateSequenceTest, ChangedLauncherVersionFetchesOnlyTheJar) {
  ASSERT_TRUE(ended_too_quickly(run_once()));
  server.reply(kJarPath, {.body = test::launcher_jar("newer jar")});
  serve_versions("5\n8\n");

  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_EQ(test::read_file(project / "Launcher.jar"), test::launcher_jar("newer jar"));
  EXPECT_EQ(test::read_file(project / ".launch-version"), little_endian(8));
  EXPECT_EQ(server.request_count(kJrePath), 1u);
  EXPECT_EQ(steps(), QStringList({translated("check_updates"), translated("update_launch"),
                                  translated("starting")}));
}

TEST_F(UpdateSequenceTest, MissingJavaReinstallsOverTheFolderAsItStands) {
  ASSERT_TRUE(ended_too_quickly(run_once()));
  fs::remove(runtime / "bin/java");
  test::write_file(runtime / "kept", "not removed first");

  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_EQ(test::read_file(runtime / "kept"), "not removed first");
  EXPECT_TRUE(fs::exists(runtime / "bin/java"));
  EXPECT_EQ(server.request_count(kJrePath), 2u);
}

TEST_F(UpdateSequenceTest, MissingJarIsFetchedWhateverItsRecordSays) {
  ASSERT_TRUE(ended_too_quickly(run_once()));
  fs::remove(project / "Launcher.jar");

  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_EQ(server.request_count(kJarPath), 2u);
  EXPECT_EQ(test::read_file(project / "Launcher.jar"), release.jar);
}

struct RefusedCase {
  std::string name;
  std::string document;
  int status;
  std::string error;
  friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

class RefusedVersionsTest : public UpdateSequenceTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedVersionsTest, EndsTheSequenceBeforeAnythingChanges) {
  server.reply(kVersionsPath, {.status = GetParam().status, .body = GetParam().document});
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, GetParam().error);
  EXPECT_TRUE(fs::is_empty(project)) << "only the project folder itself exists";
  EXPECT_EQ(server.request_count(kJrePath), 0u);
  EXPECT_EQ(steps(), QStringList({translated("check_updates")}));
}

INSTANTIATE_TEST_SUITE_P(
    Documents, RefusedVersionsTest,
    ::testing::Values(
        RefusedCase{"TwoNumbersOnLineOne", "5 6\n7\n", 200, "invalid digit found in string"},
        RefusedCase{"EmptyLineTwo", "5\n\n", 200, "cannot parse integer from empty string"},
        RefusedCase{"TooLarge", "5\n9223372036854775808\n", 200,
                    "number too large to fit in target type"},
        RefusedCase{"OneLine", "5", 200,
                    "Invalid versions document: expected the runtime and the launcher version on "
                    "two lines"},
        RefusedCase{"CaptivePortal", "<!DOCTYPE html>\n<html><body>Log in</body></html>\n", 200,
                    "invalid digit found in string"},
        RefusedCase{"NotFound", "5\n7\n", 404, "Cant fetch version"},
        RefusedCase{"ServerError", "5\n7\n", 503, "Cant fetch version"}),
    [](const auto& info) { return info.param.name; });

// The status decides before the body is read: an error page that stalls or breaks off must not
// turn "Cant fetch version" into a transfer error.
TEST_F(UpdateSequenceTest, VersionsAnsweredWithAnErrorStatusAreJudgedBeforeTheirBody) {
  const std::string page(64 * 1024, 'x');
  const struct {
    const char* name;
    test::Reply reply;
  } cases[] = {
      {"body cut short", {.status = 503, .body = page, .close_after = 100}},
      {"body stalls", {.status = 503, .body = page, .stall_after = 100, .stall_for = 60s}},
      {"chunked body cut short",
       {.status = 502, .body = page, .close_after = 100, .chunked = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(kVersionsPath, c.reply);
    // Short enough that a stalled body fails the test quickly instead of passing it slowly.
    const Result<LaunchEnd> outcome = run_once({.http = {.wait_limit = 2s}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "Cant fetch version");
    EXPECT_TRUE(fs::is_empty(project));
  }
}

TEST_F(UpdateSequenceTest, AcceptsEveryStatusFrom200To299AndLooseNumbers) {
  // A third line names a signed manifest (which a build without keys does not fetch); lines after
  // it are left to later programs.
  server.reply(kVersionsPath,
               {.status = 203, .body = " 5 \r\n+7\r\nmanifest 9\r\nwhatever follows"});
  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_EQ(test::read_file(runtime / ".hash"), little_endian(5));
  EXPECT_EQ(test::read_file(project / ".launch-version"), little_endian(7));
}

TEST_F(UpdateSequenceTest, ArchiveNotFoundLeavesNoDownloadAndNoRecord) {
  serve_status(kJavafxPath, 404);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Cant download JFX 17 (x86_x64): web response 404 Not Found");
  EXPECT_FALSE(fs::exists(runtime / "openjfx.zip"));
  EXPECT_TRUE(fs::exists(runtime / "bin/java")) << "the JRE stays unpacked";
  EXPECT_FALSE(fs::exists(runtime / ".hash"));
  EXPECT_FALSE(fs::exists(project / "Launcher.jar"));
}

TEST_F(UpdateSequenceTest, DamagedArchiveStaysForInspectionAndIsInstalledAgainNextTime) {
  server.reply(kJrePath, {.body = "this is not a zip archive"});
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().text.starts_with("invalid Zip archive: ")) << outcome.error().text;
  EXPECT_TRUE(fs::exists(runtime / "java.zip"));
  EXPECT_FALSE(fs::exists(runtime / ".hash"));

  server.reply(kJrePath, {.body = release.jre_archive});
  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_EQ(test::read_file(runtime / ".hash"), little_endian(5));
  EXPECT_FALSE(fs::exists(runtime / "java.zip"));
}

TEST_F(UpdateSequenceTest, JarNotFoundKeepsTheOldRecordAndRemovesTheEmptyJar) {
  serve_status(kJarPath, 404);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Error while downloading launcher: Cant download " +
                                      translate("launcher") + ": web response 404 Not Found");
  EXPECT_FALSE(fs::exists(project / "Launcher.jar"));
  EXPECT_FALSE(fs::exists(project / ".launch-version"));
  EXPECT_EQ(test::read_file(runtime / ".hash"), little_endian(5)) << "the runtime is complete";
}

TEST_F(UpdateSequenceTest, UnreachableServerChangesNothing) {
  const test::RefusingPort refusing_server;
  test::ScopedEnv unreachable("ORVALESTA_UPDATE_URL", refusing_server.url());
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().text, ::testing::MatchesRegex(refusing_server.refused_pattern()));
  EXPECT_TRUE(fs::is_empty(project));
}

TEST_F(UpdateSequenceTest, ServerThatNeverAnswersChangesNothing) {
  const test::SilentServer silent_server;
  test::ScopedEnv silent("ORVALESTA_UPDATE_URL", silent_server.url());
  const Result<LaunchEnd> outcome =
      run_once({.http = {.wait_limit = std::chrono::milliseconds(300)}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "No response head from the server within 300 milliseconds");
  EXPECT_TRUE(fs::is_empty(project));
}

class DiskFailureTest;

// A step of the sequence that fails on disk, after the state that makes it fail.
struct DiskFailure {
  std::string name;
  std::function<void(DiskFailureTest&)> prepare;
  std::string error;
  // The status texts the run shows before it ends, as translation keys and the value for "{}";
  // download progress aside.
  std::vector<std::pair<std::string, std::string>> steps;
  friend void PrintTo(const DiskFailure& c, std::ostream* out) { *out << c.name; }
};

class DiskFailureTest : public UpdateSequenceTest,
                        public ::testing::WithParamInterface<DiskFailure> {
 public:
  // Installs everything once; the stand-in launcher ends too quickly.
  void install() {
    ASSERT_TRUE(ended_too_quickly(run_once()));
    ASSERT_EQ(server.request_count(kJrePath), 1u);
  }
  const fs::path& project_folder() const { return project; }
  const fs::path& runtime_folder() const { return runtime; }
};

TEST_P(DiskFailureTest, EndsTheSequenceWithTheSystemsError) {
  GetParam().prepare(*this);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, GetParam().error);
  QStringList shown;
  for (const auto& [key, value] : GetParam().steps) shown.push_back(translated(key, value));
  EXPECT_EQ(steps(), shown);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DiskFailureTest,
    ::testing::Values(
        DiskFailure{"RuntimeFolderCannotBeCreated",
                    [](DiskFailureTest& test) {
                      fs::create_directories(test.project_folder());
                      test::write_file(test.runtime_folder(), "a file in the way");
                    },
                    "Not a directory (os error 20)",
                    {{"check_updates", ""}}},
        DiskFailure{"DownloadFileCannotBeCreated",
                    [](DiskFailureTest& test) {
                      fs::create_directories(test.runtime_folder() / "java.zip/in the way");
                    },
                    "Is a directory (os error 21)",
                    {{"check_updates", ""}, {"download", "JRE 17 (x86_x64)"}}},
        DiskFailure{"LauncherJarCannotBeCreated",
                    [](DiskFailureTest& test) {
                      test.install();
                      fs::remove(test.project_folder() / "Launcher.jar");
                      fs::create_directories(test.project_folder() / "Launcher.jar/in the way");
                    },
                    "Is a directory (os error 21)",
                    {{"check_updates", ""}, {"update_launch", ""}}},
        DiskFailure{"PermissionWalkMeetsALinkToNothing",
                    [](DiskFailureTest& test) {
                      test.install();
                      fs::create_symlink("gone", test.runtime_folder() / "lib/dangling");
                    },
                    "No such file or directory (os error 2)",
                    {{"check_updates", ""}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdateSequenceTest, ProjectFolderThatCannotBeCreatedGivesTheSystemError) {
  test::write_file(home, "a file where the home folder should be");
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Not a directory (os error 20)");
}

// The built program, started as a user starts it.
// The command that runs a program bound by permission bits as any user is: as root, a user
// namespace of its own takes away root's right to override them on this machine's files. Nothing
// when that cannot be done here.
std::optional<std::vector<std::string>> bound_by_permissions() {
  if (::geteuid() != 0) return std::vector<std::string>{};
  if (!test::output_of({"unshare", "--user", "true"}, {})) return std::nullopt;
  return std::vector<std::string>{"unshare", "--user"};
}

class ProgramUpdateTest : public UpdateSequenceTest {
 protected:
  test::ChildProcess start_program(const test::EnvironmentChanges& language,
                                   const std::vector<std::string>& command_prefix = {}) {
    test::EnvironmentChanges environment = language;
    environment["HOME"] = home.string();
    environment["ORVALESTA_UPDATE_URL"] = server.url();
    environment["QT_QPA_PLATFORM"] = "offscreen";
    std::vector<std::string> command = command_prefix;
    for (const char* argument : {ORVALESTA_PROGRAM, "first argument", "второй"})
      command.push_back(argument);
    return test::ChildProcess(command, environment, output);
  }

  // Where the program's standard output and standard error go.
  test::ChildOutput output{.standard_output = dir / "stdout", .standard_error = dir / "stderr"};

  // Waits for a line of standard output that starts with `prefix`.
  std::string wait_for_line(std::string_view prefix) {
    return test::wait_for_line(dir / "stdout", prefix)
        .value_or("(no line starting with " + std::string(prefix) + ")");
  }
};

// The one test that waits for a launcher to run the program's own three seconds: the built
// program, from a first start to its end with status 0.
TEST_F(ProgramUpdateTest, InstallsStartsTheLauncherAndEndsWhenItDoes) {
  test::offer_tiny_release(server, java_stand_in("3.1"));
  test::ChildProcess program = start_program({{"LANGUAGE", "en_US"}});
  const std::optional<int> status = program.wait_for_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  const std::string output = test::read_file(dir / "stdout");
  const std::string jar = (project / "Launcher.jar").string();
  EXPECT_TRUE(output.starts_with("Current language: en_us\n")) << output;
  EXPECT_NE(output.find("Launcher JRE folder: " + (runtime / "bin/java").string() +
                        "\n"
                        "Launcher jar at: " +
                        jar +
                        "\n"
                        "Args: '" ORVALESTA_PROGRAM ",first argument,второй'\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("[STDOUT]: launcher says hello\n"), std::string::npos) << output;
  EXPECT_NE(test::read_file(dir / "stderr").find("[STDERR]: launcher complains\n"),
            std::string::npos);
  EXPECT_EQ(test::read_file(home / "java-arguments"),
            "-jar\n" + jar + "\n" ORVALESTA_PROGRAM "\nfirst argument\nвторой\n");
}

// That the window then stays open until the user closes it is seen on a real display, in
// program_test.
TEST_F(ProgramUpdateTest, FailureIsReportedInTheUsersLanguage) {
  serve_status(kJarPath, 404);
  test::ChildProcess program = start_program({{"LANGUAGE", "ru_RU"}, {"LC_ALL", "ru_RU.UTF-8"}});
  EXPECT_EQ(wait_for_line("Error: "),
            "Error: Error while downloading launcher: Cant download Лаунчер: web response 404 "
            "Not Found");
}

TEST_F(ProgramUpdateTest, OldLauncherThatCannotBeRemovedStaysWithItsRecord) {
  const std::optional<std::vector<std::string>> bound = bound_by_permissions();
  if (!bound) GTEST_SKIP() << "running as root, and no user namespace to drop root's override";
  ASSERT_TRUE(ended_too_quickly(run_once()));
  serve_versions("5\n8\n");
  fs::permissions(project, fs::perms::owner_write, fs::perm_options::remove);

  test::ChildProcess program = start_program({{"LANGUAGE", "en_US"}}, *bound);
  EXPECT_EQ(wait_for_line("Error: "),
            "Error: Cant remove old launcher: Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(project / "Launcher.jar"), release.jar);
  EXPECT_EQ(test::read_file(project / ".launch-version"), little_endian(7));
  EXPECT_EQ(server.request_count(kJarPath), 1u);
}

TEST_F(ProgramUpdateTest, OldRuntimeThatCannotBeRemovedIsRemovedAtTheNextStart) {
  const std::optional<std::vector<std::string>> bound = bound_by_permissions();
  if (!bound) GTEST_SKIP() << "running as root, and no user namespace to drop root's override";
  ASSERT_TRUE(ended_too_quickly(run_once()));
  serve_versions("6\n7\n");
  fs::permissions(runtime / "lib", fs::perms::owner_write, fs::perm_options::remove);
  {
    test::ChildProcess program = start_program({{"LANGUAGE", "en_US"}}, *bound);
    EXPECT_EQ(wait_for_line("Error: "), "Error: Permission denied (os error 13)");
  }
  EXPECT_TRUE(fs::exists(runtime / "lib/modules")) << "what could not be removed stays";
  EXPECT_EQ(server.request_count(kJrePath), 1u);

  fs::permissions(runtime / "lib", fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(ended_too_quickly(run_once()));
  EXPECT_EQ(test::read_file(runtime / ".hash"), little_endian(6));
  EXPECT_EQ(server.request_count(kJrePath), 2u);
}

}  // namespace
}  // namespace orvalesta
