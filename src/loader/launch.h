#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "main/bridge.h"

namespace orvalesta {

struct LaunchSettings {
  // A launcher that ends sooner than this did not really start, whatever its exit code.
  std::chrono::milliseconds minimum_run_time{3000};
};

// How a launch ended that leaves no error for the worker to report.
struct LaunchEnd {
  enum class Kind {
    // The launcher ran long enough and exited with code 0; the window has been asked to hide.
    kLauncherSucceeded,
    // Its output could not be relayed. `message` has been printed on standard error and shown in
    // the window where that happened, and the worker has nothing left to do.
    kRelayBroken,
  };
  Kind kind = Kind::kLauncherSucceeded;
  std::string message{};
};

// Starts the launcher jar with the runtime's java and this program's own arguments, relays its
// output line by line and judges the run once it has ended. Blocks for the launcher's whole life.
Result<LaunchEnd> start_launcher(const std::filesystem::path& java_executable,
                                 const std::filesystem::path& launcher_jar,
                                 const WindowHandle& handle, const LaunchSettings& settings = {});

// The verdict on an ended launcher from how long it ran and its wait status: nullopt when the run
// counts as a success, otherwise the error text.
std::optional<std::string> judge_launcher_run(
    std::chrono::milliseconds elapsed, int wait_status,
    std::chrono::milliseconds minimum_run_time = LaunchSettings{}.minimum_run_time);

// Cuts a byte stream into lines as its chunks arrive. A line ends at "\n", which is dropped
// together with one "\r" right before it; whatever follows the last "\n" is a last line of its
// own. Lines that are not valid UTF-8 are dropped. Memory grows only with the longest line.
class LineSplitter {
 public:
  // Hands each line that this chunk completes to on_line(std::string_view) -> bool, in order, and
  // stops at once, returning false, when on_line does.
  template <class OnLine>
  bool feed(std::string_view chunk, OnLine&& on_line) {
    for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;
         chunk.remove_prefix(end + 1)) {
      bool delivered;
      if (pending_.empty()) {
        delivered = deliver(without_carriage_return(chunk.substr(0, end)), on_line);
      } else {
        pending_.append(chunk.substr(0, end));
        delivered = deliver(without_carriage_return(pending_), on_line);
        pending_.clear();
      }
      if (!delivered) return false;
    }
    pending_.append(chunk);
    return true;
  }

  // At end of stream: hands over the text after the last "\n", if there is any, as it is.
  template <class OnLine>
  bool finish(OnLine&& on_line) {
    if (pending_.empty()) return true;
    const std::string last = std::exchange(pending_, {});
    return deliver(last, on_line);
  }

 private:
  static std::string_view without_carriage_return(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  template <class OnLine>
  static bool deliver(std::string_view line, OnLine& on_line) {
    return !is_valid_utf8(line) || on_line(line);
  }

  std::string pending_;
};

// The body of a relay thread: reads the stream to its end and writes every valid line as prefix +
// line, one print each, to destination. Owns and closes the stream. Blocks until end of stream
// (a read error other than an interruption ends it the same way). Returns false when it stopped
// early because destination could not be written. Safe on any thread.
bool forward_output(UniqueFd stream, std::string_view prefix, std::FILE* destination);

}  // namespace orvalesta
