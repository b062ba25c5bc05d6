#include "common/console.h"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <memory>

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
  if (!file_ || !write_all(file_.get(), kept_.data(), kept_.size())) return drop();
  kept_ = std::string();
  state_ = State::kInFile;
}

void ConsoleLog::record(std::string_view line) {
  const std::lock_guard lock(mutex_);
  switch (state_) {
    case State::kInMemory:
      if (kept_.size() + line.size() > kMemoryLimit) return drop();
      kept_.append(line);
      return;
    case State::kInFile:
      if (!write_all(file_.get(), line.data(), line.size())) drop();
      return;
    case State::kOff:
    case State::kDropped:
      return;
  }
}

void ConsoleLog::drop() {
  state_ = State::kDropped;
  kept_ = std::string();
  file_.reset();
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
  const bool written =
      std::fwrite(line.data(), 1, line.size(), stream) == line.size() && std::fflush(stream) == 0;
  funlockfile(stream);
  return written;
}

bool print_line(std::FILE* stream, std::string_view text) {
  return print_line(stream, text, program_log());
}

}  // namespace orvalesta
