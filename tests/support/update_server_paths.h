#pragma once

namespace orvalesta::test {

// What the program asks the update server for.
constexpr const char* kVersionsPath = "/updates/LauncherLoader/versions";
constexpr const char* kJrePath = "/updates/LauncherLoader/java17-macos-x64.zip";
constexpr const char* kJavafxPath = "/updates/LauncherLoader/javafx17-macos-x64.zip";
constexpr const char* kJarPath = "/updates/OrvalestaLauncher.jar";

}  // namespace orvalesta::test
