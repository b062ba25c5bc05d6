#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loader/server_layout.h"

namespace orvalesta::checker {

// What the operator asked the checker for.
struct CheckerArguments {
  // An update server's base URL, or a folder read as a static server would serve it.
  std::string location;
  // The platforms that must be served; none: every platform the tree serves is checked.
  std::vector<const ServedPlatform*> platforms;
};

// The arguments after the program's name; nothing when they are wrong.
std::optional<CheckerArguments> parse_arguments(std::span<const char* const> arguments);

// "usage: orvalesta-check-update-tree URL|FOLDER [--platform ...]...", on standard error.
void print_usage();

}  // namespace orvalesta::checker
