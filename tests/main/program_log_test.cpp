// The log a player can send, as the built program keeps it: its printed lines of this run and of
// the run before, whatever the launcher prints and whatever cannot be written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "common/console.h"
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
using test::kJarPath;
using test::mode_of;

class ProgramLogTest : public ::testing::Test {
 protected:
  ProgramLogTest() { serve_launcher("0"); }

  // A launcher that counts its runs and says so, complains on standard error, prints `more`, and
  // runs for `seconds`.
  void serve_launcher(std::string_view seconds, std::string_view more = "") {
    test::offer_tiny_release(
        server,
        "#!/bin/sh\nrun=$(( $(cat \"$HOME/runs\" 2>/dev/null || echo 0) + 1 ))\n"
        "echo $run > \"$HOME/runs\"\necho launcher run $run\n"
        "echo launcher complains >&2\n" +
            std::string(more) + "sleep " + std::string(seconds) + "\n");
  }
  void serve_status(const char* path, int status) {
    server.reply(path, {.status = status, .body = "no"});
  }

  test::ChildProcess start_program() {
    return test::ChildProcess({ORVALESTA_PROGRAM, "first argument", "второй"},
                              {{"HOME", home.string()},
                               {"ORVALESTA_UPDATE_URL", server.url()},
                               {"QT_QPA_PLATFORM", "offscreen"},
                               {"LANGUAGE", "en_US"}},
                              output);
  }

  // Waits for a line of standard output that starts with `prefix`.
  std::string wait_for_line(std::string_view prefix) {
    return test::wait_for_line(dir / "stdout", prefix)
        .value_or("(no line starting with " + std::string(prefix) + ")");
  }

  // Runs the program until it has ended by itself.
  void run_to_the_end() {
    test::ChildProcess program = start_program();
    const std::optional<int> status = program.wait_for_exit(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }

  // Runs the program until it shows its error; the user then closes it.
  std::string run_until_the_error() {
    test::ChildProcess program = start_program();
    return wait_for_line("Error: ");
  }

  std::string printed() const {
    return "stdout:\n" + test::read_file(dir / "stdout") + "stderr:\n" +
           test::read_file(dir / "stderr");
  }

  void expect_log_holds_every_printed_line(const fs::path& log) const {
    const std::string text = test::read_file(log);
    EXPECT_TRUE(text.ends_with('\n')) << "a whole line at the end";
    EXPECT_TRUE(test::is_interleaving(test::lines_of_text(text),
                                      test::lines_of_text(test::read_file(dir / "stdout")),
                                      test::lines_of_text(test::read_file(dir / "stderr"))))
        << "log:\n"
        << text.substr(0, 4096) << printed().substr(0, 4096);
  }

  test::TempDir dir;
  test::LoopbackServer server;
  fs::path home = dir / "home";
  fs::path project = home / "minecraft/Orvalesta";
  // Where the program's standard output and standard error go.
  test::ChildOutput output{.standard_output = dir / "stdout", .standard_error = dir / "stderr"};
  fs::path log = project / "bootstrap.log";
  fs::path previous_log = project / "bootstrap.previous.log";
};

TEST_F(ProgramLogTest, AfterAFullRunHoldsEveryLinePrintedOnEitherStream) {
  // The launcher also lists the files it holds open (lsof where there is no /proc): the log is not
  // among them.
  serve_launcher("3.1", "ls -l /proc/$$/fd 2>/dev/null || lsof -p $$\n");
  run_to_the_end();
  expect_log_holds_every_printed_line(log);
  const std::string text = test::read_file(log);
  for (const char* line : {"Current language: en_us\n", "[STDOUT]: launcher run 1\n",
                           "[STDERR]: launcher complains\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("bootstrap.log"), std::string::npos) << text;
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_FALSE(fs::exists(previous_log)) << "there was no run before";
}

TEST_F(ProgramLogTest, AfterAFailureHoldsEveryLinePrintedUpToTheError) {
  serve_status(kJarPath, 404);
  const std::string error = run_until_the_error();
  EXPECT_EQ(error,
            "Error: Error while downloading launcher: Cant download Launcher: web response 404 "
            "Not Found");
  expect_log_holds_every_printed_line(log);
  EXPECT_TRUE(test::read_file(log).ends_with(error + "\n"));
}

TEST_F(ProgramLogTest, EachRunKeepsTheRunBeforeAsThePreviousLogAndNothingOlder) {
  serve_launcher("0");
  std::string logs[3];
  for (std::string& run_log : logs) {
    run_until_the_error();
    expect_log_holds_every_printed_line(log);
    run_log = test::read_file(log);
  }
  EXPECT_NE(logs[2].find("[STDOUT]: launcher run 3\n"), std::string::npos) << logs[2];
  EXPECT_EQ(test::read_file(previous_log), logs[1]);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(project))
    if (entry.path().filename().string().starts_with("bootstrap")) names.push_back(entry.path());
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(ProgramLogTest, HoldsARelayedLineOfOneMebibyteWithoutALineFeed) {
  serve_launcher("0", "head -c 1048576 /dev/zero | tr '\\0' x\n");
  run_until_the_error();
  expect_log_holds_every_printed_line(log);
  EXPECT_NE(test::read_file(log).find("\n[STDOUT]: " + std::string(1 << 20, 'x') + "\n"),
            std::string::npos);
}

// A launcher that talks all evening fills the log up to its limit and no further; its output is
// still relayed to the end, and the run goes on as usual.
TEST_F(ProgramLogTest, ALauncherThatPrintsPastTheLimitFillsTheLogToItThenOneLineSaysTheRestWasCut) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "40 MB relayed under ThreadSanitizer take minutes on a busy machine; the "
                  "limit is checked by console_test here and by this test in the other builds";
#endif
  const std::string talk(2000, 't');
  constexpr std::size_t kTalkLines = 20000;  // 40 MB relayed, more than the limit
  serve_launcher("0", "yes " + talk + " | head -n " + std::to_string(kTalkLines) + "\n");
  {
    test::ChildProcess program = start_program();
    // Only the end of the output is read while waiting; the whole of it is large.
    const auto output_ends_with_the_error = [this] {
      std::ifstream output(dir / "stdout", std::ios::binary | std::ios::ate);
      const std::streamoff size = output.tellg();
      if (size <= 0) return false;
      output.seekg(std::max<std::streamoff>(0, size - 512));
      const std::string end{std::istreambuf_iterator<char>(output), {}};
      return end.find("\nError: Process finished too quickly: ") != std::string::npos &&
             end.ends_with('\n');
    };
    // Generous: relaying 40 MB takes a few seconds, under the sanitizers and a busy machine more.
    ASSERT_TRUE(test::wait_until(output_ends_with_the_error, 100s));
  }

  const std::string text = test::read_file(log);
  EXPECT_LE(text.size(), ConsoleLog::kFileLimit);
  EXPECT_GT(text.size(), ConsoleLog::kFileLimit - 1024) << "filled up to the limit";
  EXPECT_TRUE(text.ends_with(std::string("\n[STDOUT]: ") + talk + "\n" +
                             std::string(ConsoleLog::kCutLine)));
  const std::string output = test::read_file(dir / "stdout");
  std::size_t relayed = 0;
  for (std::size_t at = 0; (at = output.find("[STDOUT]: " + talk + "\n", at)) != std::string::npos;
       ++at)
    ++relayed;
  EXPECT_EQ(relayed, kTalkLines) << "every line reached standard output";
}

// Either standard stream on a full device: its relay ends at the launcher's first line on it, and
// the log says so, as the stream itself cannot.
TEST_F(ProgramLogTest, AStandardStreamThatCannotBeWrittenEndsItsRelay) {
  if (const std::optional<std::string> missing = test::missing_full_device())
    GTEST_SKIP() << *missing << "; launch_test's relay onto a pipe without a reader covers it";
  serve_launcher("0");
  const struct {
    fs::path test::ChildOutput::*full;
    const char* end;
  } cases[] = {{&test::ChildOutput::standard_output, "Failed to join stdout thread"},
               {&test::ChildOutput::standard_error, "Failed to join stderr thread"}};
  for (const auto& [full, end] : cases) {
    SCOPED_TRACE(end);
    output = {.standard_output = dir / "stdout", .standard_error = dir / "stderr"};
    output.*full = "/dev/full";
    test::ChildProcess program = start_program();
    EXPECT_TRUE(test::wait_until([&] {
      return fs::exists(log) && test::has_line(test::read_file(log), end);
    })) << (fs::exists(log) ? test::read_file(log) : "no log");
    EXPECT_EQ(test::read_file(log).find("Error: "), std::string::npos) << "the worker ended there";
  }
}

TEST_F(ProgramLogTest, ALogThatCannotBeWrittenChangesNothingElse) {
  serve_launcher("0");
  const struct {
    const char* situation;
    void (*prepare)(const fs::path& home, const fs::path& project);
    const char* last_line;
  } cases[] = {
      {"the project folder cannot be made",
       [](const fs::path& home, const fs::path&) {
         fs::create_directories(home);
         test::write_file(home / "minecraft", "a file");
       },
       "Error: Not a directory (os error 20)"},
      {"the log's names are taken by folders that cannot be moved aside",
       [](const fs::path&, const fs::path& project) {
         fs::create_directories(project / "bootstrap.log");
         fs::create_directories(project / "bootstrap.previous.log/kept");
       },
       "Error: Process finished too quickly: "},
  };
  for (const auto& [situation, prepare, last_line] : cases) {
    SCOPED_TRACE(situation);
    fs::remove_all(home);
    prepare(home, project);
    EXPECT_TRUE(run_until_the_error().starts_with(last_line));
    EXPECT_FALSE(fs::is_regular_file(log));
    EXPECT_FALSE(fs::is_regular_file(previous_log));
    EXPECT_EQ(test::read_file(dir / "stderr").find("bootstrap"), std::string::npos) << printed();
  }
  EXPECT_NE(test::read_file(dir / "stdout").find("[STDOUT]: launcher run 1\n"), std::string::npos)
      << "the launcher still ran\n"
      << printed();
}

TEST_F(ProgramLogTest, ReadOnlyFoldersKeepNoLogAndChangeNothingElse) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the root user";
  serve_launcher("0");
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(run_until_the_error(), "Error: Permission denied (os error 13)");
  fs::permissions(home, fs::perms::owner_all);

  run_until_the_error();
  const std::string installed_log = test::read_file(log);
  fs::permissions(project, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(run_until_the_error().starts_with("Error: Process finished too quickly: "));
  fs::permissions(project, fs::perms::owner_all);
  EXPECT_NE(test::read_file(dir / "stdout").find("[STDOUT]: launcher run 2\n"), std::string::npos)
      << printed();
  EXPECT_EQ(test::read_file(log), installed_log) << "the log of the run before stays as it was";
  EXPECT_FALSE(fs::exists(previous_log));
}

}  // namespace
}  // namespace orvalesta
