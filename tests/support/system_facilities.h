#pragma once

#include <unistd.h>

#include <optional>
#include <string>

// Facilities of the system that some tests need and that only Linux has. Each check gives the
// reason to skip such a test where the facility is missing, or nothing where it is there; on a Mac
// other tests cover what these would have shown (docs/testing.md lists them).
namespace orvalesta::test {

// /dev/full, whose every write fails with ENOSPC: a full disk without filling one.
inline std::optional<std::string> missing_full_device() {
  if (::access("/dev/full", W_OK) == 0) return std::nullopt;
  return "this system has no /dev/full (macOS has none)";
}

// /proc, where Linux shows each process's descriptors, status and the locks waited for; `what` says
// what the test reads there.
inline std::optional<std::string> missing_proc(const std::string& what) {
  if (::access("/proc/self/status", R_OK) == 0) return std::nullopt;
  return "this system has no /proc (macOS has none) to read " + what + " from";
}

}  // namespace orvalesta::test
