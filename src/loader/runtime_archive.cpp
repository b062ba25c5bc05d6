#include "loader/runtime_archive.h"

#include <utility>

namespace orvalesta {

RuntimeArchivePaths runtime_archive_paths(RuntimePlatform platform) {
  switch (platform) {
    // An Apple-silicon Mac runs the x64 runtime under Rosetta 2, so both kinds of Mac ask for it.
    case RuntimePlatform::macos_x64:
      return {"/updates/LauncherLoader/java17-macos-x64.zip",
              "/updates/LauncherLoader/javafx17-macos-x64.zip"};
    case RuntimePlatform::linux_x64:
      return {"/updates/LauncherLoader/java17-linux-x64.zip",
              "/updates/LauncherLoader/javafx17-linux-x64.zip"};
    case RuntimePlatform::linux_aarch64:
      return {"/updates/LauncherLoader/java17-linux-aarch64.zip",
              "/updates/LauncherLoader/javafx17-linux-aarch64.zip"};
  }
  std::unreachable();
}

RuntimePlatform built_runtime_platform() {
  return RuntimePlatform::ORVALESTA_RUNTIME_PLATFORM;
}

}  // namespace orvalesta
