#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "loader/update_manifest.h"
#include "report.h"
#include "tree_source.h"

namespace orvalesta::checker {

// Checks the signed update information. Without keys, only says whether the server is signed.
// With keys (each a minisign.pub's base64 line or the file), verifies the signature as a player's
// program built with those keys does and checks the manifest against the versions document; gives
// the manifest, with which every later fetch is then checked, or nothing (reported).
std::optional<UpdateManifest> check_signature(const TreeSource& source, Report& report,
                                              const std::vector<std::string>& public_keys);

// Fetches and checks every file the manifest lists that no check has fetched yet (the archives of
// platforms not asked for, say), one at a time into `scratch`.
void check_remaining_listed_files(const TreeSource& source, Report& report,
                                  const UpdateManifest& manifest,
                                  const std::filesystem::path& scratch);

}  // namespace orvalesta::checker
