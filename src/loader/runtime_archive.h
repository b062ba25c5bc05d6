#pragma once

#include <string_view>

namespace orvalesta {

// The systems the update server holds runtime archives for.
enum class RuntimePlatform { macos_x64, linux_x64, linux_aarch64 };

// Where a platform's JRE and JavaFX archives lie below the update server's base URL.
struct RuntimeArchivePaths {
  std::string_view jre;
  std::string_view javafx;
};

RuntimeArchivePaths runtime_archive_paths(RuntimePlatform platform);

// The platform this program was built for, chosen when the build was configured.
RuntimePlatform built_runtime_platform();

}  // namespace orvalesta
