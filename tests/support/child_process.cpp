/*
 * Starts a program with posix_spawnp, waits for it up to a limit and puts its end into words. The
 * constructor prepares argument, environment and descriptor lists before the spawn; after that the
 * raw wait status carries the result, which describe, exited_with and output_of decode. Once
 * wait_status_ is set the child has been reaped, so its process ID must not be signalled or waited
 * for again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace orvalesta::test {
namespace {

// Drops every inherited entry whose name is in `changes`, then appends the changes that have a
// value, so a replaced variable does not appear twice and a std::nullopt one stays out.
std::vector<std::string> changed_environment(const EnvironmentChanges& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    if (!changes.contains(variable.substr(0, variable.find('=')))) result.push_back(variable);
  }
  for (const auto& [name, value] : changes)
    if (value) result.push_back(name + "=" + *value);
  return result;
}

// The pointers lead into the buffers of `texts`, which must therefore outlive the result and stay
// unmodified while it is used.
std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// posix_spawn's file actions, released on every path.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void open(int fd, const std::filesystem::path& path, int flags) {
    const std::string name = path.empty() ? "/dev/null" : path.string();
    posix_spawn_file_actions_addopen(&actions_, fd, name.c_str(), flags, 0644);
  }
  void close(int fd) { posix_spawn_file_actions_addclose(&actions_, fd); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// This process's descriptors beyond the standard three that a child would inherit, such as those a
// test runner leaves open.
std::vector<int> inheritable_descriptors() {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    // The iterator's own descriptor is listed as well, but it is close-on-exec, so the flag test
    // leaves it out.
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > STDERR_FILENO && flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(fd);
  }
  return found;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const EnvironmentChanges& changes, const ChildOutput& output) {
  std::vector<std::string> argument_texts = arguments;
  std::vector<std::string> environment_texts = changed_environment(changes);
  std::vector<char*> argv = null_terminated(argument_texts);
  std::vector<char*> envp = null_terminated(environment_texts);
  FileActions actions;
  // The child performs these actions in the order they were added; an empty path opens /dev/null.
  actions.open(STDIN_FILENO, {}, O_RDONLY);
  actions.open(STDOUT_FILENO, output.standard_output, O_WRONLY | O_CREAT | O_TRUNC);
  actions.open(STDERR_FILENO, output.standard_error, O_WRONLY | O_CREAT | O_TRUNC);
  // A child starts as from a user's shell, with the standard three descriptors only.
  for (const int fd : inheritable_descriptors()) actions.close(fd);
  const int error = posix_spawnp(&pid_, argv[0], actions.get(), nullptr, argv.data(), envp.data());
  // posix_spawnp returns the error number rather than setting errno. Throwing here means the
  // destructor never runs, so kill is not called with a pid_ of -1, which would signal every
  // process it may.
  if (error != 0)
    throw std::runtime_error("cannot start " + arguments.at(0) + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() {
  // The system may have given a reaped child's ID to another process, which a signal would then
  // hit.
  if (wait_status_) return;
  // Asked politely first, so that a server can remove its lock and socket files.
  ::kill(pid_, SIGTERM);
  if (wait_for_exit(std::chrono::seconds(2))) return;
  ::kill(pid_, SIGKILL);
  int ignored = 0;
  // Blocks until the killed child is reaped, starting again only when a signal interrupts the
  // wait.
  while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// Polls every 10 ms and checks the child before the deadline, so a limit of zero still looks once.
// The status is kept, and later calls return it at once.
std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!wait_status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      wait_status_ = status;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return wait_status_;
}

std::string describe(const std::optional<int>& wait_status) {
  if (!wait_status) return "still running";
  if (WIFSIGNALED(*wait_status))
    return "killed by signal " + std::to_string(WTERMSIG(*wait_status));
  return "exit status " + std::to_string(WEXITSTATUS(*wait_status));
}

// False for a child that is still running or was killed by a signal, whatever the code.
bool exited_with(const std::optional<int>& wait_status, int code) {
  return wait_status && WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == code;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::string> output_of(const std::vector<std::string>& arguments,
                                     const EnvironmentChanges& changes,
                                     std::chrono::milliseconds limit) {
  TempDir folder;
  // Declared after `folder`, so it is destroyed first: a child that outran the limit is ended
  // before its output folder goes.
  ChildProcess child(arguments, changes, {.standard_output = folder / "out", .standard_error = {}});
  const std::optional<int> status = child.wait_for_exit(limit);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return read_file(folder / "out");
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(std::string(path != nullptr ? path : "") +
                             ":/usr/local/sbin:/usr/sbin:/sbin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::filesystem::path program = std::filesystem::path(folder) / name;
    // An unset PATH leaves an empty first folder, skipped here so that the name is not looked up
    // relative to the current directory.
    if (!folder.empty() && ::access(program.c_str(), X_OK) == 0) return program;
  }
  return std::nullopt;
}

}  // namespace orvalesta::test
