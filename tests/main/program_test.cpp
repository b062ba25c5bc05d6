// The built program, started the way a user starts it: without a display, and on a private X
// server with a window manager that inspects and closes its window.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/file_io.h"
#include "temp_dir.h"
#include "x11_session.h"

namespace orvalesta {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::describe;
using test::EnvironmentChanges;
using test::exited_with;
using test::lines_of;

constexpr char kTitle[] = "Orvalesta Launcher";
// Nothing listens on the discard port of the loopback interface: connections are refused at once.
constexpr char kRefusingServer[] = "http://127.0.0.1:9";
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

TEST(ProgramWithoutDisplay, ReportsTheToolkitFailureOnOneLineAndExitsWithStatusOne) {
  test::TempDir home;
  test::TempDir output;
  const EnvironmentChanges no_display = {{"DISPLAY", std::nullopt},
                                         {"WAYLAND_DISPLAY", std::nullopt},
                                         {"QT_QPA_PLATFORM", std::nullopt}};
  ChildProcess program({ORVALESTA_PROGRAM}, merged(hermetic(home, kRefusingServer), no_display),
                       {output / "stdout", output / "stderr"});

  const std::optional<int> status = program.wait_for_exit(kExitLimit);
  ASSERT_TRUE(exited_with(status, 1)) << describe(status);
  const std::vector<std::string> errors = lines_of(test::read_file(output / "stderr"));
  ASSERT_FALSE(errors.empty());
  const std::string& last = errors.back();
  EXPECT_EQ(last.rfind("Error: ", 0), 0u) << last;
  EXPECT_GT(last.size(), std::string("Error: ").size()) << "the description is missing";
  EXPECT_EQ(test::read_file(output / "stdout").find("Error: "), std::string::npos);
}

// A loopback server that accepts connections into its backlog and never answers: a worker that
// talks to it blocks. The socket closes with the object.
class SilentServer {
 public:
  SilentServer() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (!socket_ || ::bind(socket_.get(), generic, size) != 0 || ::listen(socket_.get(), 16) != 0 ||
        ::getsockname(socket_.get(), generic, &size) != 0)
      throw std::runtime_error("cannot listen on the loopback interface");
    port_ = ntohs(address.sin_port);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd socket_;
  int port_ = 0;
};

class ProgramOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::X11Session::available()) GTEST_SKIP() << "Xvfb or openbox is not installed";
    session_.emplace();
  }

  EnvironmentChanges display_environment() const { return session_->environment(); }

  std::unique_ptr<ChildProcess> start_program(const std::string& update_url) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{ORVALESTA_PROGRAM},
        merged(hermetic(home_, update_url), display_environment()),
        test::ChildOutput{output_ / "stdout", output_ / "stderr"});
  }

  // The id of the program's window once the window manager shows it, or empty. Looked up by the
  // program's process id too: the window of a program that has just ended may linger a moment.
  std::string wait_for_window(const ChildProcess& program) const {
    const auto deadline = std::chrono::steady_clock::now() + kWindowLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<std::string> found = test::output_of(
          {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()),
           "--name", std::string("^") + kTitle + "$"},
          display_environment());
      if (found && !lines_of(*found).empty()) return lines_of(*found).front();
      std::this_thread::sleep_for(50ms);
    }
    return {};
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
  std::unique_ptr<ChildProcess> program = start_program(kRefusingServer);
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
  SilentServer silent_server;
  const struct {
    const char* situation;
    std::string update_url;
  } cases[] = {
      {"the worker waits for a server that never answers", silent_server.url()},
      {"the update server refuses the connection", kRefusingServer},
  };
  for (const auto& [situation, update_url] : cases) {
    SCOPED_TRACE(situation);
    std::unique_ptr<ChildProcess> program = start_program(update_url);
    const std::string window = wait_for_window(*program);
    ASSERT_FALSE(window.empty()) << diagnostics();
    close_window(window);
    const std::optional<int> status = program->wait_for_exit(kExitLimit);
    EXPECT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << diagnostics();
  }
}

}  // namespace
}  // namespace orvalesta
