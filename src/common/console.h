#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/file_io.h"

namespace orvalesta {

// A copy of every printed line in a file that a player can find and send, because a program
// started from a desktop menu prints to nowhere. Lines printed before the file's folder exists are
// kept in memory and written once the file is opened. The log never changes a run: any failure
// (no room in memory, a file that cannot be created, a write that fails) drops it silently, and
// what was written so far stays. A run that goes on printing for hours (the launcher's output,
// relayed) fills the file up to a limit, and then one line says that the rest was cut. Every
// member is safe on any thread.
class ConsoleLog {
 public:
  // Bounds what is kept before the file is open: normally the few language lines.
  static constexpr std::size_t kMemoryLimit = 64 * 1024;
  // Bounds one run's file, its last line included.
  static constexpr std::size_t kFileLimit = 32 * 1024 * 1024;
  static constexpr std::string_view kCutLine =
      "The log ends here: it has reached 32 MiB, and the rest of this run is not kept.\n";
  static_assert(kFileLimit == 32 << 20, "the cut line names the limit");

  // Keeps nothing until start_in_memory().
  ConsoleLog() = default;
  ConsoleLog(const ConsoleLog&) = delete;
  ConsoleLog& operator=(const ConsoleLog&) = delete;

  // From now on recorded lines are kept in memory.
  void start_in_memory();

  // Renames the previous run's log to `previous` (replacing it), creates `file` afresh (mode 0600
  // before the mask, never an existing file) and writes what is kept in memory into it; later
  // lines go straight to it. Only while lines are kept in memory: a log that is off, already
  // written or dropped stays as it is. Blocks for the file operations.
  void write_into(const std::filesystem::path& file, const std::filesystem::path& previous);

  // One printed line, its line feed included.
  void record(std::string_view line);

 private:
  enum class State { kOff, kInMemory, kInFile, kCut, kDropped };

  void append_to_file(std::string_view text);
  void cut();
  void drop();

  std::mutex mutex_;
  State state_ = State::kOff;
  std::string kept_;
  UniqueFd file_;
  std::size_t written_ = 0;
};

// Sets up this process's standard streams as the program runs with them, before anything is
// printed: a write to a closed pipe fails instead of ending the process (SIGPIPE ignored), and
// standard output is line-buffered.
void set_up_standard_streams();

// The log of the program's own lines. It is process-wide because what it copies is: print_line is
// reached from every module and from Qt's message handler, which is a plain function without an
// object, and the log must hold exactly the lines of the process's two standard streams. Off
// until start-up turns it on, so that tests of the modules keep no log.
ConsoleLog& program_log();

// Writes the text and a line feed straight to the stream's descriptor (one write unless the system
// takes less), under the stream's lock, so that a line never mixes with another thread's and a
// reader on a pipe sees it at once; records the line in `log` first, under the same lock, so that
// the log keeps each stream's order and holds every line a reader has seen. Safe on any thread.
// Returns false when the stream could not be written, whatever its buffering.
bool print_line(std::FILE* stream, std::string_view text, ConsoleLog& log);

// The same, recording into program_log().
bool print_line(std::FILE* stream, std::string_view text);

// Flushes the stream unless another thread holds it, as a relay does while its write waits for a
// reader that does not read: for a program that must end at once. print_line leaves nothing in
// stdio's buffer, so what is skipped then is only that thread's line. Safe on any thread.
void flush_unless_busy(std::FILE* stream);

}  // namespace orvalesta
