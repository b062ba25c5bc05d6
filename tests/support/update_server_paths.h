#pragma once

#include <filesystem>
#include <string_view>

#include "loader/server_layout.h"

namespace orvalesta::test {

// The runtime archives this machine's build must ask for, chosen here independently of the build's
// own choice.
#if defined(__APPLE__)
inline constexpr RuntimePlatform kTestRuntimePlatform = RuntimePlatform::macos_x64;
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr RuntimePlatform kTestRuntimePlatform = RuntimePlatform::linux_x64;
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr RuntimePlatform kTestRuntimePlatform = RuntimePlatform::linux_aarch64;
#endif

// What the program asks the update server for (the layout's paths are literals, so C strings).
inline constexpr const char* kVersionsPath = orvalesta::kVersionsPath.data();
inline constexpr const char* kJrePath = served_platform(kTestRuntimePlatform).jre_path.data();
inline constexpr const char* kJavafxPath = served_platform(kTestRuntimePlatform).javafx_path.data();
inline constexpr const char* kJarPath = orvalesta::kLauncherJarPath.data();

// Where a file served at `server_path` lies in a published tree. The paths start with "/", and a
// tree joined with one directly would be left out ("/updates/..." at the file system's root).
inline std::filesystem::path served_file(const std::filesystem::path& tree,
                                         std::string_view server_path) {
  return tree / std::filesystem::path(server_path).relative_path();
}

}  // namespace orvalesta::test
