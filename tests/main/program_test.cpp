// The built program, started the way a user starts it: without a display, and on a private X
// server with a window manager that inspects and closes its window.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_server.h"
#include "loopback_socket.h"
#include "system_facilities.h"
#include "temp_dir.h"
#include "tiny_release.h"
#include "update_server_paths.h"
#include "wait_until.h"
#include "x11_session.h"

namespace orvalesta {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::describe;
using test::EnvironmentChanges;
using test::exited_with;
using test::lines_of;

namespace fs = std::filesystem;

constexpr char kTitle[] = "Orvalesta Launcher";
// Limits that only keep a broken program from hanging the suite; nothing here measures speed.
constexpr auto kExitLimit = 10s;
constexpr auto kWindowLimit = 20s;

// The program never reaches a real update server or the user's own home folder.
EnvironmentChanges hermetic(const test::TempDir& home, const std::string& update_url) {
  return {{"HOME", home.path().string()}, {"ORVALESTA_UPDATE_URL", update_url}};
}

EnvironmentChanges merged(EnvironmentChanges first, const EnvironmentChanges& second) {
  for (const auto& [name, value] : second) first[name] = value;
  return first;
}

// A current installation of runtime version 5 and launcher version 7 below `home`, with a stand-in
// java that notes its process id in "$HOME/launcher-pid" and then runs, as `sleep`, until it is
// stopped. The update server then only has to announce the versions.
void install_current_launcher(const fs::path& home) {
  const fs::path project = home / "minecraft/Orvalesta";
  const fs::path runtime = project / ".launcher-jre";
  fs::create_directories(runtime / "bin");
  test::write_file(runtime / "bin/java",
                   "#!/bin/sh\necho $$ > \"$HOME/launcher-pid.new\"\n"
                   "mv \"$HOME/launcher-pid.new\" \"$HOME/launcher-pid\"\nexec sleep 600\n");
  fs::permissions(runtime / "bin/java", fs::perms::owner_all);
  test::write_file(runtime / ".hash", test::little_endian(5));
  test::write_file(project / "Launcher.jar", "launcher jar bytes");
  test::write_file(project / ".launch-version", test::little_endian(7));
}

// A launcher started by a program under test: it is stopped when the test ends, whoever its parent
// is by then.
class StartedLauncher {
 public:
  // Waits until the stand-in of install_current_launcher has noted its process id.
  explicit StartedLauncher(const fs::path& home) {
    test::wait_until([&] { return fs::exists(home / "launcher-pid"); });
    std::istringstream(test::read_file(home / "launcher-pid")) >> pid_;
  }
  ~StartedLauncher() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  StartedLauncher(const StartedLauncher&) = delete;
  StartedLauncher& operator=(const StartedLauncher&) = delete;

  pid_t pid() const { return pid_; }
  fs::path proc(const std::string& entry) const {
    return "/proc/" + std::to_string(pid_) + "/" + entry;
  }
  // Still running, not ended and waiting to be reaped.
  bool running() const {
    const std::string stat = test::read_file(proc("stat"));
    const std::size_t state = stat.rfind(") ");
    return state != std::string::npos && stat.size() > state + 2 && stat[state + 2] != 'Z' &&
           stat[state + 2] != 'X';
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> open_descriptors(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the process of this /proc/PID/syscall file is blocked in a sleep call. Linux's numbers:
// elsewhere there is no such file, and the test that asks skips.
bool is_asleep(const fs::path& syscall_file) {
#if defined(SYS_clock_nanosleep)
  std::istringstream in(test::read_file(syscall_file));
  long number = -1;
  in >> number;
  return number == SYS_clock_nanosleep
#ifdef SYS_nanosleep
         || number == SYS_nanosleep
#endif
      ;
#else
  (void)syscall_file;
  return false;
#endif
}

// The variables of a process's environment, in order.
std::vector<std::string> environment_of(const fs::path& environ_file) {
  std::vector<std::string> variables;
  std::istringstream in(test::read_file(environ_file));
  for (std::string variable; std::getline(in, variable, '\0');) variables.push_back(variable);
  std::sort(variables.begin(), variables.end());
  return variables;
}

TEST(ProgramStartingTheLauncher, PassesOnEnvironmentFolderAndInputButNoOtherDescriptor) {
  if (const std::optional<std::string> missing =
          test::missing_proc("the launcher's environment, folder and descriptors"))
    GTEST_SKIP() << *missing;
  test::TempDir home;
  test::TempDir work;
  install_current_launcher(home.path());
  test::write_file(work / "input", "typed by the user\n");
  test::LoopbackServer server;
  server.reply(test::kVersionsPath, {.body = "5\n7\n"});
  // The program starts in its own working folder, reading its own input.
  ChildProcess program(
      {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" <\"$3\"", "sh", work.path().string(),
       ORVALESTA_PROGRAM, (work / "input").string()},
      merged(hermetic(home, server.url()),
             {{"QT_QPA_PLATFORM", "offscreen"}, {"ORVALESTA_TEST_MARK", "passed on as it is"}}),
      {work / "stdout", work / "stderr"});
  const StartedLauncher launcher(home.path());
  ASSERT_GT(launcher.pid(), 0) << test::read_file(work / "stdout");
  const fs::path program_proc = "/proc/" + std::to_string(program.pid());
  // The stand-in holds descriptors of its own for a moment (the shell its script, sleep the
  // locale's files) and its environment reads empty while it execs, so it is judged once it sleeps;
  // a descriptor inherited from the program would still be there.
  ASSERT_TRUE(test::wait_until([&] { return is_asleep(launcher.proc("syscall")); }));
  const std::vector<std::string> standard_streams{"0", "1", "2"};

  EXPECT_EQ(environment_of(launcher.proc("environ")), environment_of(program_proc / "environ"));
  EXPECT_NE(
      test::read_file(launcher.proc("environ")).find("ORVALESTA_TEST_MARK=passed on as it is"),
      std::string::npos);
  EXPECT_EQ(fs::read_symlink(launcher.proc("cwd")), work.path());
  EXPECT_EQ(fs::read_symlink(launcher.proc("fd/0")), work / "input");

  EXPECT_GT(open_descriptors(program_proc / "fd").size(), 3u)
      << "the program holds descriptors of its own, such as the ends of the relays' pipes";
  EXPECT_EQ(open_descriptors(launcher.proc("fd")), standard_streams);
  const std::string output = fs::read_symlink(launcher.proc("fd/1"));
  const std::string errors = fs::read_symlink(launcher.proc("fd/2"));
  EXPECT_TRUE(output.starts_with("pipe:")) << output;
  EXPECT_TRUE(errors.starts_with("pipe:")) << errors;
  EXPECT_NE(output, errors);
}

TEST(ProgramWithoutDisplay, ReportsTheToolkitFailureOnOneLineAndExitsWithStatusOne) {
  test::TempDir home;
  test::TempDir output;
  const test::RefusingPort refusing_server;
  const EnvironmentChanges no_display = {{"DISPLAY", std::nullopt},
                                         {"WAYLAND_DISPLAY", std::nullopt},
                                         {"QT_QPA_PLATFORM", std::nullopt}};
  ChildProcess program({ORVALESTA_PROGRAM},
                       merged(hermetic(home, refusing_server.url()), no_display),
                       {output / "stdout", output / "stderr"});

  const std::optional<int> status = program.wait_for_exit(kExitLimit);
  ASSERT_TRUE(exited_with(status, 1)) << describe(status);
  const std::vector<std::string> errors = lines_of(test::read_file(output / "stderr"));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(),
            "Error: This application failed to start because no Qt platform plugin could be "
            "initialized.");
  EXPECT_EQ(test::read_file(output / "stdout").find("Error: "), std::string::npos);
}

class ProgramOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> missing = test::X11Session::missing_command())
      GTEST_SKIP() << missing->c_str() << " is not installed";
    session_.emplace();
  }

  EnvironmentChanges display_environment() const { return session_->environment(); }

  EnvironmentChanges program_environment(const std::string& update_url) const {
    return merged(hermetic(home_, update_url), display_environment());
  }

  std::unique_ptr<ChildProcess> start_program(const std::string& update_url) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{ORVALESTA_PROGRAM}, program_environment(update_url),
        test::ChildOutput{output_ / "stdout", output_ / "stderr"});
  }

  // The id of the program's window once the window manager shows it, or empty. Looked up by the
  // program's process id too: the window of a program that has just ended may linger a moment.
  std::string wait_for_window(const ChildProcess& program) const {
    std::string window;
    test::wait_until(
        [&] {
          const std::optional<std::string> found = test::output_of(
              {"xdotool", "search", "--all", "--onlyvisible", "--pid",
               std::to_string(program.pid()), "--name", std::string("^") + kTitle + "$"},
              display_environment());
          if (found && !lines_of(*found).empty()) window = lines_of(*found).front();
          return !window.empty();
        },
        kWindowLimit);
    return window;
  }

  // How many pixels of the window, as the X server shows it, are clearly red (the text is
  // smoothed into the dark background, and nothing else in the window is red).
  int red_pixels(const std::string& window) const {
    const std::optional<std::string> pixels = test::output_of(
        {"import", "-window", window, "-depth", "8", "txt:-"}, display_environment());
    int red = 0;
    for (const std::string& line : lines_of(pixels.value_or(""))) {
      int r = 0, g = 0, b = 0;
      const std::size_t colour = line.find(": (");
      if (colour != std::string::npos &&
          std::sscanf(line.c_str() + colour, ": (%d,%d,%d)", &r, &g, &b) == 3 &&
          r - std::max(g, b) > 100)
        ++red;
    }
    return red;
  }

  std::string property(const std::string& window, const std::string& name) const {
    return test::output_of({"xprop", "-id", window, name}, display_environment()).value_or("");
  }

  // Asks the window manager to close the window; it sends the window WM_DELETE_WINDOW, as for a
  // click on the title bar's close button.
  void close_window(const std::string& window) const {
    ASSERT_TRUE(test::output_of({"wmctrl", "-i", "-c", window}, display_environment()));
  }

  std::string diagnostics() const {
    return "stdout:\n" + test::read_file(output_ / "stdout") + "stderr:\n" +
           test::read_file(output_ / "stderr");
  }

  const fs::path& home() const { return home_.path(); }
  fs::path output(const std::string& name) const { return output_ / name; }

 private:
  std::optional<test::X11Session> session_;
  test::TempDir home_;
  test::TempDir output_;
};

// The fields of _MOTIF_WM_HINTS: which functions and decorations the window asks for.
struct MotifHints {
  unsigned long flags = 0;
  unsigned long functions = 0;
  unsigned long decorations = 0;
};

MotifHints parse_motif_hints(const std::string& xprop_line) {
  MotifHints hints;
  std::istringstream in(xprop_line.substr(xprop_line.find('=') + 1));
  char comma = 0;
  in >> std::hex >> hints.flags >> comma >> hints.functions >> comma >> hints.decorations;
  return hints;
}

// A set bit 0x1 ("all") turns the other bits into exclusions.
bool motif_allows(unsigned long field, unsigned long bit) {
  return (field & 0x1) != 0 ? (field & bit) == 0 : (field & bit) != 0;
}

TEST_F(ProgramOnX11, WindowManagerSeesTitleFixedSizeAndNoMaximise) {
  const test::RefusingPort refusing_server;
  std::unique_ptr<ChildProcess> program = start_program(refusing_server.url());
  const std::string window = wait_for_window(*program);
  ASSERT_FALSE(window.empty()) << "no window titled \"" << kTitle << "\"\n" << diagnostics();

  EXPECT_EQ(property(window, "WM_NAME"), "WM_NAME(STRING) = \"Orvalesta Launcher\"\n");
  EXPECT_EQ(property(window, "_NET_WM_NAME"),
            "_NET_WM_NAME(UTF8_STRING) = \"Orvalesta Launcher\"\n");

  const std::string size_hints = property(window, "WM_NORMAL_HINTS");
  EXPECT_NE(size_hints.find("minimum size: 550 by 130"), std::string::npos) << size_hints;
  EXPECT_NE(size_hints.find("maximum size: 550 by 130"), std::string::npos) << size_hints;

  const std::string motif_line = property(window, "_MOTIF_WM_HINTS");
  const MotifHints motif = parse_motif_hints(motif_line);
  constexpr unsigned long kFunctionsPresent = 0x1, kDecorationsPresent = 0x2;
  ASSERT_EQ(motif.flags & (kFunctionsPresent | kDecorationsPresent),
            kFunctionsPresent | kDecorationsPresent)
      << motif_line;
  EXPECT_FALSE(motif_allows(motif.functions, 0x10)) << "maximise function: " << motif_line;
  EXPECT_FALSE(motif_allows(motif.decorations, 0x40)) << "maximise button: " << motif_line;
  EXPECT_TRUE(motif_allows(motif.functions, 0x8)) << "minimise function: " << motif_line;
  EXPECT_TRUE(motif_allows(motif.functions, 0x20)) << "close function: " << motif_line;
  EXPECT_TRUE(motif_allows(motif.decorations, 0x20)) << "minimise button: " << motif_line;

  // What the window manager made of it.
  const std::string actions = property(window, "_NET_WM_ALLOWED_ACTIONS");
  EXPECT_EQ(actions.find("MAXIMIZE"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << actions;
  EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
  EXPECT_NE(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;

  // Only the first picture's width and height, not its pixels.
  const std::optional<std::string> icon = test::output_of(
      {"xprop", "-id", window, "-f", "_NET_WM_ICON", "32c", " = $0, $1\n", "_NET_WM_ICON"},
      display_environment());
  EXPECT_EQ(icon.value_or("").rfind("_NET_WM_ICON(CARDINAL) = 256, 2", 0), 0u)
      << "the window icon is missing: " << icon.value_or("");

  close_window(window);
  const std::optional<int> status = program->wait_for_exit(kExitLimit);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << diagnostics();
}

TEST_F(ProgramOnX11, ClosingTheWindowEndsTheProgramWithStatusZeroWhateverTheWorkerDoes) {
  const test::SilentServer silent_server;
  const test::RefusingPort refusing_server;
  const struct {
    const char* situation;
    std::string update_url;
    std::function<bool()> worker_is_there;
  } cases[] = {
      {"the worker waits for a server that never answers", silent_server.url(),
       [&] { return silent_server.has_waiting_client(); }},
      {"the update server refuses the connection", refusing_server.url(),
       [&] { return test::read_file(output("stdout")).find("Error: ") != std::string::npos; }},
  };
  for (const auto& [situation, update_url, worker_is_there] : cases) {
    SCOPED_TRACE(situation);
    std::unique_ptr<ChildProcess> program = start_program(update_url);
    const std::string window = wait_for_window(*program);
    ASSERT_FALSE(window.empty()) << diagnostics();
    ASSERT_TRUE(test::wait_until(worker_is_there)) << diagnostics();
    close_window(window);
    const std::optional<int> status = program->wait_for_exit(kExitLimit);
    EXPECT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << diagnostics();
  }
}

TEST_F(ProgramOnX11, AFailureStaysOnScreenInRedUntilTheUserClosesTheWindow) {
  if (!test::output_of({"/bin/sh", "-c", "command -v import"}, {}))
    GTEST_SKIP() << "import (ImageMagick) is not installed";
  const test::RefusingPort refusing_server;
  std::unique_ptr<ChildProcess> program = start_program(refusing_server.url());
  const std::string window = wait_for_window(*program);
  ASSERT_FALSE(window.empty()) << diagnostics();
  // Once the window shows the message in red, the worker has ended and the failure task has run:
  // nothing is left for the program to do but wait for the user.
  ASSERT_TRUE(test::wait_until([&] { return red_pixels(window) > 10; }, kWindowLimit))
      << diagnostics();
  EXPECT_NE(test::read_file(output("stdout")).find("\nError: Failed to connect to 127.0.0.1 port "),
            std::string::npos)
      << diagnostics();
  ASSERT_FALSE(program->wait_for_exit(0ms)) << "the program ended by itself";
  EXPECT_EQ(wait_for_window(*program), window) << "the window is still shown";

  close_window(window);
  const std::optional<int> status = program->wait_for_exit(kExitLimit);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << diagnostics();
}

TEST_F(ProgramOnX11, ClosingTheWindowWhileTheLauncherRunsLeavesTheLauncherRunning) {
  if (const std::optional<std::string> missing = test::missing_proc("the launcher's state"))
    GTEST_SKIP() << *missing;
  install_current_launcher(home());
  test::LoopbackServer server;
  server.reply(test::kVersionsPath, {.body = "5\n7\n"});
  std::unique_ptr<ChildProcess> program = start_program(server.url());
  const std::string window = wait_for_window(*program);
  ASSERT_FALSE(window.empty()) << diagnostics();
  const StartedLauncher launcher(home());
  ASSERT_GT(launcher.pid(), 0) << diagnostics();

  close_window(window);
  const std::optional<int> status = program->wait_for_exit(kExitLimit);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << diagnostics();
  EXPECT_TRUE(launcher.running()) << "the launcher was stopped with the program";
}

// The player closes the window while the runtime downloads: what had been recorded by then stays,
// and the next start asks only for the rest.
TEST_F(ProgramOnX11, WindowClosedDuringADownloadTheNextStartContinuesIt) {
  test::LoopbackServer server;
  const test::TinyRelease release =
      test::offer_tiny_release(server, "#!/bin/sh\nexit 0\n", 3 << 20);
  const std::string tag = "\"jre-5\"";
  const std::size_t stall_at = 2560 * 1024;
  server.reply(
      test::kJrePath,
      {.body = release.jre_archive, .stall_after = stall_at, .stall_for = 60s, .etag = tag});
  const fs::path arriving = home() / "minecraft/Orvalesta/java.zip.partial";
  {
    std::unique_ptr<ChildProcess> program = start_program(server.url());
    const std::string window = wait_for_window(*program);
    ASSERT_FALSE(window.empty()) << diagnostics();
    ASSERT_TRUE(test::wait_until(
        [&] {
          std::error_code error;
          return fs::file_size(arriving, error) == stall_at;
        },
        kWindowLimit))
        << diagnostics();
    close_window(window);
    const std::optional<int> status = program->wait_for_exit(kExitLimit);
    ASSERT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << diagnostics();
  }

  server.reply(test::kJrePath, {.body = release.jre_archive, .etag = tag});
  std::unique_ptr<ChildProcess> program = start_program(server.url());
  ASSERT_TRUE(test::wait_until(
      [&] { return test::read_file(output("stdout")).find("\nError: ") != std::string::npos; },
      kWindowLimit))
      << diagnostics();
  EXPECT_NE(test::read_file(output("stdout")).find("\nError: Process finished too quickly"),
            std::string::npos)
      << diagnostics();
  EXPECT_EQ(test::read_file(home() / "minecraft/Orvalesta/.launcher-jre/lib/modules"),
            release.modules);
  const std::vector<test::RangeRequest> asked = server.range_requests(test::kJrePath);
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(asked[1].range.starts_with("bytes=")) << asked[1].range;
  const std::size_t from = std::stoull(asked[1].range.substr(6));
  EXPECT_GT(from, stall_at - (1 << 20)) << "at most the last MiB is fetched again";
  EXPECT_LE(from, stall_at);
  EXPECT_EQ(asked[1].if_range, tag);
}

// The read end of a named pipe that the test holds open and never reads, as a terminal paused with
// Ctrl-S or a parent process that does not read.
class UnreadPipe {
 public:
  explicit UnreadPipe(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0)
      throw std::runtime_error("cannot make " + path_.string());
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0) throw std::runtime_error("cannot open " + path_.string());
  }
  ~UnreadPipe() { ::close(reader_); }
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;

  const fs::path& path() const { return path_; }
  int waiting_bytes() const {
    int count = 0;
    return ::ioctl(reader_, FIONREAD, &count) == 0 ? count : -1;
  }

 private:
  fs::path path_;
  int reader_ = -1;
};

TEST_F(ProgramOnX11, ClosingTheWindowEndsTheProgramWhileNobodyReadsItsOutput) {
  install_current_launcher(home());
  // A launcher that talks without end, so that the relay of its output stays stuck in a write.
  const fs::path java = home() / "minecraft/Orvalesta/.launcher-jre/bin/java";
  test::write_file(java,
                   "#!/bin/sh\necho $$ > \"$HOME/launcher-pid.new\"\n"
                   "mv \"$HOME/launcher-pid.new\" \"$HOME/launcher-pid\"\n"
                   "exec yes " +
                       std::string(1000, 'x') + "\n");
  test::LoopbackServer server;
  server.reply(test::kVersionsPath, {.body = "5\n7\n"});
  UnreadPipe unread(output("unread-stdout"));
  ChildProcess program({ORVALESTA_PROGRAM}, program_environment(server.url()),
                       {unread.path(), output("stderr")});
  const std::string window = wait_for_window(program);
  ASSERT_FALSE(window.empty()) << test::read_file(output("stderr"));
  const StartedLauncher launcher(home());
  // Nearly the pipe's 64 KiB: its next line waits for room, which never comes.
  ASSERT_TRUE(test::wait_until([&] { return unread.waiting_bytes() > 60 * 1024; }))
      << unread.waiting_bytes() << " bytes waiting";

  close_window(window);
  const std::optional<int> status = program.wait_for_exit(kExitLimit);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status) << "\n"
                                      << test::read_file(output("stderr"));
}

}  // namespace
}  // namespace orvalesta
