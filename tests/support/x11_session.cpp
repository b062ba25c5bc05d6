#include "x11_session.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace orvalesta::test {
namespace {

using namespace std::chrono_literals;

bool command_exists(const std::string& name) {
  return output_of({"sh", "-c", "command -v " + name}, {}).has_value();
}

// Polls `arguments` until it succeeds; false when it never does within `limit`.
bool succeeds_within(const std::vector<std::string>& arguments, const EnvironmentChanges& env,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output_of(arguments, env, 2s)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool display_in_use(int number) {
  return std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
         std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number));
}

}  // namespace

std::optional<std::string> X11Session::missing_command() {
  for (const char* command : {"Xvfb", "openbox", "xprop", "wmctrl", "xdotool"})
    if (!command_exists(command)) return command;
  return std::nullopt;
}

X11Session::X11Session() {
  // Test runs in parallel each try their own range, and a taken number is skipped.
  const int first = 200 + int(::getpid() % 500) * 4;
  for (int number = first; number < first + 40 && !server_; ++number) {
    if (display_in_use(number)) continue;
    display_ = ":" + std::to_string(number);
    // -noreset: otherwise the server resets whenever its last client leaves (here the readiness
    // probe) and refuses the next one for a moment.
    auto server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", display_, "-screen", "0", "1024x768x24", "-nolisten",
                                 "tcp", "-noreset"},
        EnvironmentChanges{});
    const bool answers =
        succeeds_within({"xprop", "-display", display_, "-root", "_NET_SUPPORTED"}, {}, 5s);
    // A server that ended had lost the race for this number to another one.
    if (answers && !server->wait_for_exit(0ms)) server_ = std::move(server);
  }
  if (!server_) throw std::runtime_error("no X server could be started");
  window_manager_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"openbox"},
      EnvironmentChanges{{"DISPLAY", display_}, {"HOME", home_.path().string()}},
      ChildOutput{home_ / "openbox.log", home_ / "openbox.log"});
  if (!succeeds_within({"wmctrl", "-m"}, environment(), 10s))
    throw std::runtime_error("the window manager did not start on " + display_ + ": " +
                             read_file(home_ / "openbox.log"));
}

X11Session::~X11Session() {
  window_manager_.reset();
  server_.reset();
}

EnvironmentChanges X11Session::environment() const {
  return {
      {"DISPLAY", display_}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};
}

}  // namespace orvalesta::test
