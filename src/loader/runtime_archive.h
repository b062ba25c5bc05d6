#pragma once

#include <string_view>

#include "loader/server_layout.h"

namespace orvalesta {

// Where a platform's JRE and JavaFX archives lie below the update server's base URL.
struct RuntimeArchivePaths {
  std::string_view jre;
  std::string_view javafx;
};

RuntimeArchivePaths runtime_archive_paths(RuntimePlatform platform);

// The platform this program was built for, chosen when the build was configured.
RuntimePlatform built_runtime_platform();

}  // namespace orvalesta
