#pragma once

#include <span>
#include <string>

#include "loader/update_manifest.h"
#include "report.h"
#include "tree_source.h"

namespace orvalesta::checker {

// Checks every delta the manifest lists, as a player's program would take it: a line with its size
// beside the full download it stands for and what a player would wait for each; its listings
// (signed, of the release and platform its name says); then, where a tree serves the release it
// starts from (one of `previous_trees`, each a URL or folder as the checked tree is given, or the
// checked tree itself), the delta applied to that release's runtime or jar, once that base is
// found to be what the listing it starts from says, and the result checked against the listing it
// must give. Without such a tree the report says the delta was not applied, and why. A previous
// tree that no delta starts from is a problem. Blocks.
void check_deltas(const TreeSource& source, Report& report, const UpdateManifest& manifest,
                  std::span<const std::string> previous_trees);

}  // namespace orvalesta::checker
