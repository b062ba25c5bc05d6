#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "loader/continued_download.h"
#include "loader/server_layout.h"
#include "loader/update_manifest.h"
#include "utils/utils.h"

namespace orvalesta {

// The log's line when a delta fails and the whole jar is downloaded instead.
inline constexpr std::string_view kLauncherDeltaNotUsedPrefix =
    "Launcher delta not used, downloading the whole launcher: ";

// Whether the manifest lists the delta from launcher version `from` to `to` and the listing of
// `from` that its base must match, both together smaller than the whole jar it lists.
bool launcher_delta_listed(const UpdateManifest& manifest, std::int64_t from, std::int64_t to);

// What patching the installed jar needs.
struct LauncherPatch {
  const std::string& server_url;
  HttpClient& client;
  // Lists the delta, the listing of `from` and the whole jar the patch must give.
  const UpdateManifest& manifest;
  // The version that the installed jar is recorded as.
  std::int64_t from;
  std::filesystem::path installed_jar;
  // Where the new jar is written, beside the installed one.
  std::filesystem::path patched_jar;
};

// Writes the jar the manifest lists into `patched_jar` from the installed jar and the delta that
// `delta` fetches (to its target, which is removed again): the installed jar is first checked
// against the listing of its version (its size, then its SHA-256), and the result must be the
// listed jar's size and SHA-256; it is on the disk when this returns. The installed jar is not
// touched. On failure nothing is left of the attempt but a kept part of the delta's download.
// Blocks.
Result<> patch_launcher_jar(const LauncherPatch& patch, const ServedFileFetch& delta);

// Puts the patched jar in place of the installed one: the record `version_file` is dropped first,
// then the jar renamed over the old one and the folder synced, and only then `version` recorded.
Result<> replace_launcher_jar(const std::filesystem::path& patched_jar,
                              const std::filesystem::path& jar,
                              const std::filesystem::path& version_file, std::int64_t version);

}  // namespace orvalesta
