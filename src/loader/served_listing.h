#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "loader/runtime_listing.h"
#include "loader/update_manifest.h"
#include "utils/utils.h"

namespace orvalesta {

// The listing served at `path`, fetched with kFileListingSizeLimit and checked against the
// manifest's size and SHA-256 for it before it is parsed; its subject, version and platform must be
// those given. Errors name the path.
Result<FileListing> fetch_served_listing(const std::string& server_url, HttpClient& client,
                                         const UpdateManifest& manifest, std::string_view path,
                                         ListingSubject subject, std::int64_t version,
                                         std::string_view platform);

}  // namespace orvalesta
