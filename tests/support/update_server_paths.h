#pragma once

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

}  // namespace orvalesta::test
