#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvalesta::test {

// The environment a child starts with: this process's own, with some variables replaced or
// removed (a value of std::nullopt removes the variable).
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Where a child's standard output and error go: a file that is created or truncated, or
// /dev/null when empty. Standard input is always /dev/null, and no other descriptor of this
// process is passed on.
struct ChildOutput {
  std::filesystem::path standard_output;
  std::filesystem::path standard_error;
};

// A started program, searched for in PATH unless the name holds a slash. A child that is still
// running when this object goes away is terminated (killed if it does not end within two seconds)
// and reaped, so no test leaves a process behind.
// Throws std::runtime_error when the program cannot be started.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& arguments, const EnvironmentChanges& changes,
               const ChildOutput& output = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child has ended or `limit` has passed; gives its wait status, or nothing
  // while it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
};

// Where the program is: in a folder of PATH, or in one of the system's folders of programs for
// administrators, which a user's PATH often lacks (Debian's nginx is /usr/sbin/nginx). Nothing
// when it is not installed.
std::optional<std::filesystem::path> find_program(const std::string& name);

// How a child ended, for failure messages: "exit status 1", "killed by signal 9", "still running".
std::string describe(const std::optional<int>& wait_status);

// Whether the child has ended by exiting with this code.
bool exited_with(const std::optional<int>& wait_status, int code);

// The lines of a text (a program's output), without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// Runs a program to its end (or kills it after `limit`) and gives what it printed on standard
// output, or nothing when it did not end with status 0.
std::optional<std::string> output_of(const std::vector<std::string>& arguments,
                                     const EnvironmentChanges& changes,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace orvalesta::test
