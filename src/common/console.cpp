#include "common/console.h"

#include <fcntl.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <utility>

namespace orvalesta {

namespace {

// A fresh file that only its owner may read: never one that is there already, which could be
// another's or a link to elsewhere.
UniqueFd create_private_file(const std::filesystem::path& path) {
  Result<UniqueFd> created = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  return created ? std::move(*created) : UniqueFd();
}

}  // namespace

void ConsoleLog::start_in_memory() {
  const std::lock_guard lock(mutex_);
  if (state_ == State::kOff) state_ = State::kInMemory;
}

void ConsoleLog::write_into(const std::filesystem::path& file,
                            const std::filesystem::path& previous) {
  const std::lock_guard lock(mutex_);
  if (state_ != State::kInMemory) return;
  // A missing log (the first run) is no failure; any other failure shows as the create below.
  std::rename(file.c_str(), previous.c_str());
  file_ = create_private_file(file);
  if (!file_) return drop();
  state_ = State::kInFile;
  append_to_file(std::exchange(kept_, std::string()));
}

void ConsoleLog::record(std::string_view line) {
  const std::lock_guard lock(mutex_);
  switch (state_) {
    case State::kInMemory:
      if (kept_.size() + line.size() > kMemoryLimit) return drop();
      kept_.append(line);
      return;
    case State::kInFile:
      if (written_ + line.size() > kFileLimit - kCutLine.size()) return cut();
      append_to_file(line);
      return;
    case State::kOff:
    case State::kCut:
    case State::kDropped:
      return;
  }
}

void ConsoleLog::append_to_file(std::string_view text) {
  if (!write_all(file_.get(), text.data(), text.size())) return drop();
  written_ += text.size();
}

void ConsoleLog::cut() {
  append_to_file(kCutLine);
  if (state_ == State::kInFile) state_ = State::kCut;
  file_.reset();
}

void ConsoleLog::drop() {
  state_ = State::kDropped;
  kept_ = std::string();
  file_.reset();
}

void set_up_standard_streams() {
  std::signal(SIGPIPE, SIG_IGN);
  // Whoever reads our output through a pipe must see each line as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

ConsoleLog& program_log() {
  // Never destroyed: Qt may still print through its message handler while static objects are
  // being destroyed at exit.
  static ConsoleLog* const log = std::make_unique<ConsoleLog>().release();
  return *log;
}

bool print_line(std::FILE* stream, std::string_view text, ConsoleLog& log) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  flockfile(stream);
  log.record(line);
  // Straight to the descriptor: a line-buffered stream's fwrite reports every byte taken even
  // when its write failed. Whatever stdio still holds goes first, so the order stays.
  std::fflush(stream);
  const bool written = write_all(fileno(stream), line.data(), line.size()).has_value();
  funlockfile(stream);
  return written;
}

bool print_line(std::FILE* stream, std::string_view text) {
  return print_line(stream, text, program_log());
}

void flush_unless_busy(std::FILE* stream) {
  if (ftrylockfile(stream) != 0) return;
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace orvalesta
