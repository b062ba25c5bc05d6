#include "loader/runtime_archive.h"

namespace orvalesta {

RuntimeArchivePaths runtime_archive_paths(RuntimePlatform platform) {
  const ServedPlatform& served = served_platform(platform);
  return {served.jre_path, served.javafx_path};
}

RuntimePlatform built_runtime_platform() {
  return RuntimePlatform::ORVALESTA_RUNTIME_PLATFORM;
}

}  // namespace orvalesta
