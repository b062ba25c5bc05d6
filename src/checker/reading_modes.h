#pragma once

#include <filesystem>

#include "tree_source.h"

namespace orvalesta::checker {

// What scripts/make-update-tree asks of the checker, so that it reads what it publishes and what
// is served as players' programs read them. Each prints one line on standard output and gives the
// exit status: 0, or 1 with the error a player's program would give on standard error.

// "RUNTIME LAUNCHER", or "RUNTIME LAUNCHER SERIAL" when the document names a signed manifest.
int print_versions_file(const std::filesystem::path& file);

// "SERIAL RUNTIME LAUNCHER FILES" of a manifest, read as players' programs read it once its
// signature holds.
int print_manifest_file(const std::filesystem::path& file);

// The highest serial the server or folder serves, in the manifest the versions document names and
// in the one at the fixed names, or "none" when it serves no manifest; 1 when it cannot tell. No
// signature is checked: this keeps the next publish above what is served, nothing more.
int print_served_serial(const TreeSource& source);

}  // namespace orvalesta::checker
