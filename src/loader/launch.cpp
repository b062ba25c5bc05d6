#include "loader/launch.h"

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "common/console.h"
#include "lang_manager/lang_manager.h"
#include "loader/process.h"

namespace orvalesta {
namespace {

constexpr std::size_t kRelayBufferSize = 8192;
constexpr std::string_view kStdoutPrefix = "[STDOUT]: ";
constexpr std::string_view kStderrPrefix = "[STDERR]: ";

// One relay thread and the outcome of its forward_output.
class Relay {
 public:
  // Starts the thread; nullopt when the system would not start one (the stream is closed then).
  static std::optional<Relay> start(UniqueFd stream, std::string_view prefix,
                                    std::FILE* destination) {
    std::packaged_task<bool()> task([stream = std::move(stream), prefix, destination]() mutable {
      return forward_output(std::move(stream), prefix, destination);
    });
    std::future<bool> outcome = task.get_future();
    try {
      return Relay(std::thread(std::move(task)), std::move(outcome));
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }

  Relay(Relay&&) = default;
  Relay& operator=(Relay&&) = delete;
  // A relay that was not joined runs on by itself until its stream ends; it owns all it uses.
  ~Relay() {
    if (thread_.joinable()) thread_.detach();
  }

  // Blocks until the stream has ended; false when the relay stopped because it could not write,
  // or ended with an exception (out of memory on an endless line, say).
  bool join() {
    thread_.join();
    try {
      return outcome_.get();
    } catch (...) {
      return false;
    }
  }

 private:
  Relay(std::thread thread, std::future<bool> outcome)
      : thread_(std::move(thread)), outcome_(std::move(outcome)) {}

  std::thread thread_;
  std::future<bool> outcome_;
};

// The relays cannot be trusted any more: say so on standard error and in the window, and end the
// launch there, with nothing left for the worker to report.
LaunchEnd relay_broken(const WindowHandle& handle, std::string message) {
  print_line(stderr, message);
  post_failure(handle, message);
  return {LaunchEnd::Kind::kRelayBroken, std::move(message)};
}

// Relays both streams of the launcher until each has reached its end, which is when the launcher
// and every process that inherited its streams have closed them. Nothing when they did; else how
// the launch ends. Blocks.
std::optional<LaunchEnd> relay_until_closed(LauncherProcess& launcher, const WindowHandle& handle) {
  std::optional<Relay> output = Relay::start(std::move(launcher.output), kStdoutPrefix, stdout);
  if (!output) return relay_broken(handle, "failed to spawn thread");
  std::optional<Relay> errors = Relay::start(std::move(launcher.errors), kStderrPrefix, stderr);
  if (!errors) return relay_broken(handle, "failed to spawn thread");
  if (!output->join()) return relay_broken(handle, "Failed to join stdout thread");
  if (!errors->join()) return relay_broken(handle, "Failed to join stderr thread");
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.append(separator);
    text.append(parts[i]);
  }
  return text;
}

std::chrono::milliseconds whole_milliseconds_since(std::chrono::nanoseconds start) {
  const std::chrono::nanoseconds elapsed = monotonic_now() - start;
  if (elapsed.count() < 0) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
}

}  // namespace

std::optional<std::string> judge_launcher_run(std::chrono::milliseconds elapsed, int wait_status,
                                              std::chrono::milliseconds minimum_run_time) {
  const bool signalled = !WIFEXITED(wait_status);
  const int exit_code = signalled ? -1 : WEXITSTATUS(wait_status);
  if (elapsed < minimum_run_time)
    return "Process finished too quickly: " + std::to_string(elapsed.count()) +
           " ms, exit code: " + std::to_string(exit_code);
  if (signalled) return "Process was terminated by signal";
  if (exit_code != 0) return "Process exited with non-zero code: " + std::to_string(exit_code);
  return std::nullopt;
}

bool forward_output(UniqueFd stream, std::string_view prefix, std::FILE* destination) {
  std::array<char, kRelayBufferSize> buffer;
  LineSplitter splitter;
  std::string relayed(prefix);
  const auto relay_line = [&](std::string_view line) {
    relayed.resize(prefix.size());
    relayed.append(line);
    return print_line(destination, relayed);
  };
  const Result<bool> read = read_to_end(stream.get(), buffer, [&](std::string_view piece) {
    return splitter.feed(piece, relay_line);
  });
  // A failed read ends the stream as its end does.
  if (read && !*read) return false;
  return splitter.finish(relay_line);
}

Result<LaunchEnd> start_launcher(const std::filesystem::path& java_executable,
                                 const std::filesystem::path& launcher_jar,
                                 const WindowHandle& handle, const LaunchSettings& settings) {
  post_status(handle, translate("starting"));
  print_line(stdout, "Launcher JRE folder: " + java_executable.string());
  print_line(stdout, "Launcher jar at: " + launcher_jar.string());
  const std::chrono::nanoseconds started = monotonic_now();

  // Read once, so that the line printed is exactly what the launcher receives.
  Result<std::vector<std::string>> arguments = own_arguments();
  if (!arguments) return std::unexpected(arguments.error());
  print_line(stdout, "Args: '" + joined(*arguments, ",") + "'");

  Result<LauncherProcess> launcher = spawn_launcher(java_executable, launcher_jar, *arguments);
  if (!launcher) return std::unexpected(launcher.error());
  if (std::optional<LaunchEnd> broken = relay_until_closed(*launcher, handle)) return *broken;
  Result<int> wait_status = wait_for_exit(launcher->pid);
  if (!wait_status) return std::unexpected(wait_status.error());

  const std::chrono::milliseconds elapsed = whole_milliseconds_since(started);
  if (std::optional<std::string> failure =
          judge_launcher_run(elapsed, *wait_status, settings.minimum_run_time))
    return fail(std::move(*failure));
  post_hide_window(handle);
  return LaunchEnd{};
}

}  // namespace orvalesta
