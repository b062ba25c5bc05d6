#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loader/server_layout.h"

namespace orvalesta::checker {

// A whole tree's check, or one of the readings scripts/make-update-tree asks for
// (reading_modes.h).
enum class CheckerMode {
  kCheckTree,
  kReadVersions,
  kReadManifest,
  kServedSerial,
  kRuntimeListing,
  kLauncherListing,
  kUnpackRuntime,
};

// What the operator asked the checker for.
struct CheckerArguments {
  CheckerMode mode = CheckerMode::kCheckTree;
  // An update server's base URL, or a folder read as a static server would serve it; the file read
  // by kReadVersions and kReadManifest.
  std::string location;
  // A reading's further operands, after the one in `location`.
  std::vector<std::string> operands;
  // The platforms that must be served; none: every platform the tree serves is checked.
  std::vector<const ServedPlatform*> platforms;
  // minisign public keys (a minisign.pub's base64 line or the file) that must have signed the
  // update information; none: the check only says whether the server is signed.
  std::vector<std::string> public_keys;
  // The trees of earlier releases (URLs or folders, as `location`), whose runtimes and jars the
  // served deltas are applied to.
  std::vector<std::string> previous_trees;
};

// The arguments after the program's name; nothing when they are wrong.
std::optional<CheckerArguments> parse_arguments(std::span<const char* const> arguments);

// "usage: orvalesta-check-update-tree URL|FOLDER [--platform ...]..." and the readings' line, on
// standard error.
void print_usage();

}  // namespace orvalesta::checker
