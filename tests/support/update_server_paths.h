#pragma once

namespace orvalesta::test {

// The runtime archives this machine's build must ask for, known here independently of the program.
#if defined(__APPLE__)
#define ORVALESTA_TEST_RUNTIME_PLATFORM "macos-x64"
#elif defined(__linux__) && defined(__x86_64__)
#define ORVALESTA_TEST_RUNTIME_PLATFORM "linux-x64"
#elif defined(__linux__) && defined(__aarch64__)
#define ORVALESTA_TEST_RUNTIME_PLATFORM "linux-aarch64"
#endif

// What the program asks the update server for.
constexpr const char* kVersionsPath = "/updates/LauncherLoader/versions";
constexpr const char* kJrePath =
    "/updates/LauncherLoader/java17-" ORVALESTA_TEST_RUNTIME_PLATFORM ".zip";
constexpr const char* kJavafxPath =
    "/updates/LauncherLoader/javafx17-" ORVALESTA_TEST_RUNTIME_PLATFORM ".zip";
constexpr const char* kJarPath = "/updates/OrvalestaLauncher.jar";

}  // namespace orvalesta::test
