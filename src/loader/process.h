#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file_io.h"

namespace orvalesta {

// A started launcher: its process id and the read ends of its standard output and standard error.
struct LauncherProcess {
  pid_t pid = -1;
  UniqueFd output;
  UniqueFd errors;
};

// Creates `java -jar <jar> <arguments...>` directly, without a shell. Environment, working folder
// and standard input are inherited; standard output and standard error go to new pipes whose read
// ends only this process holds.
Result<LauncherProcess> spawn_launcher(const std::filesystem::path& java_executable,
                                       const std::filesystem::path& launcher_jar,
                                       const std::vector<std::string>& arguments);

// This process's argument list as the operating system holds it, argument zero included.
Result<std::vector<std::string>> own_arguments();

// Waits for the process to end and gives its wait status. Blocks.
Result<int> wait_for_exit(pid_t pid);

// Time on a monotonic clock that stands still while the computer sleeps.
std::chrono::nanoseconds monotonic_now();

}  // namespace orvalesta
