#include "loader/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <ctime>

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

namespace orvalesta {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends are closed on exec, so that no child inherits them by accident; the launcher gets its
// end through an explicit dup2 onto its standard stream.
Result<Pipe> open_pipe() {
  int ends[2];
#if defined(__linux__)
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail_os(errno);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
#elif defined(__APPLE__)
  if (::pipe(ends) != 0) return fail_os(errno);
  Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  for (const UniqueFd* end : {&pipe.read_end, &pipe.write_end})
    if (::fcntl(end->get(), F_SETFD, FD_CLOEXEC) != 0) return fail_os(errno);
  return pipe;
#endif
}

char** process_environment() {
#if defined(__linux__)
  return environ;
#elif defined(__APPLE__)
  return *_NSGetEnviron();
#endif
}

// Made in place and never moved: POSIX does not promise that these objects may be copied.
class SpawnFileActions {
 public:
  SpawnFileActions() : init_error_(::posix_spawn_file_actions_init(&actions_)) {}
  ~SpawnFileActions() {
    if (init_error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // Non-zero when the actions could not be set up.
  int init_error() const { return init_error_; }
  int move_to(int fd, int target) {
    return ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int init_error_;
};

// The launcher starts as a fresh program would: no signal blocked and every signal at its default
// action, whatever the spawning thread blocks and whatever this program ignores (SIGPIPE).
class DefaultSignalsAttributes {
 public:
  DefaultSignalsAttributes() : error_(::posix_spawnattr_init(&attributes_)) {
    initialised_ = error_ == 0;
    sigset_t none;
    sigset_t every_catchable;
    sigemptyset(&none);
    sigfillset(&every_catchable);
    sigdelset(&every_catchable, SIGKILL);
    sigdelset(&every_catchable, SIGSTOP);
    if (error_ == 0) error_ = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (error_ == 0) error_ = ::posix_spawnattr_setsigdefault(&attributes_, &every_catchable);
    if (error_ == 0)
      error_ = ::posix_spawnattr_setflags(&attributes_,
                                          short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  ~DefaultSignalsAttributes() {
    if (initialised_) ::posix_spawnattr_destroy(&attributes_);
  }
  DefaultSignalsAttributes(const DefaultSignalsAttributes&) = delete;
  DefaultSignalsAttributes& operator=(const DefaultSignalsAttributes&) = delete;

  // Non-zero when the attributes could not be set up.
  int error() const { return error_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_;
  bool initialised_ = false;
};

std::vector<std::string> launcher_command(const std::filesystem::path& java_executable,
                                          const std::filesystem::path& launcher_jar,
                                          const std::vector<std::string>& arguments) {
  std::vector<std::string> command{java_executable.string(), "-jar", launcher_jar.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::vector<char*> argv_of(std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return argv;
}

#if defined(__linux__)
// /proc/self/cmdline holds every argument followed by a NUL byte.
Result<std::vector<std::string>> read_proc_cmdline() {
  Result<UniqueFd> file = open_for_reading("/proc/self/cmdline");
  if (!file) return std::unexpected(file.error());
  std::string contents;
  std::array<char, 4096> buffer;
  const Result<bool> read = read_to_end(file->get(), buffer, [&](std::string_view piece) {
    contents.append(piece);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < contents.size();) {
    std::size_t end = contents.find('\0', start);
    if (end == std::string::npos) end = contents.size();
    arguments.emplace_back(contents, start, end - start);
    start = end + 1;
  }
  return arguments;
}
#endif

}  // namespace

Result<std::vector<std::string>> own_arguments() {
#if defined(__linux__)
  return read_proc_cmdline();
#elif defined(__APPLE__)
  const int count = *_NSGetArgc();
  char** const values = *_NSGetArgv();
  return std::vector<std::string>(values, values + count);
#endif
}

Result<LauncherProcess> spawn_launcher(const std::filesystem::path& java_executable,
                                       const std::filesystem::path& launcher_jar,
                                       const std::vector<std::string>& arguments) {
  Result<Pipe> output = open_pipe();
  if (!output) return std::unexpected(output.error());
  Result<Pipe> errors = open_pipe();
  if (!errors) return std::unexpected(errors.error());

  SpawnFileActions actions;
  if (const int error = actions.init_error()) return fail_os(error);
  if (const int error = actions.move_to(output->write_end.get(), STDOUT_FILENO))
    return fail_os(error);
  if (const int error = actions.move_to(errors->write_end.get(), STDERR_FILENO))
    return fail_os(error);
  const DefaultSignalsAttributes attributes;
  if (const int error = attributes.error()) return fail_os(error);

  std::vector<std::string> command = launcher_command(java_executable, launcher_jar, arguments);
  std::vector<char*> argv = argv_of(command);
  pid_t pid = -1;
  if (const int error = ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(),
                                      process_environment()))
    return fail_os(error);
  return LauncherProcess{pid, std::move(output->read_end), std::move(errors->read_end)};
}

Result<int> wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_os(errno);
  }
  return status;
}

std::chrono::nanoseconds monotonic_now() {
#if defined(__linux__)
  constexpr clockid_t kClock = CLOCK_MONOTONIC;
#elif defined(__APPLE__)
  constexpr clockid_t kClock = CLOCK_UPTIME_RAW;
#endif
  timespec now{};
  ::clock_gettime(kClock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace orvalesta
