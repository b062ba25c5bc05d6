#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include "archive_helper/runtime_delta.h"
#include "signing/sha256.h"

namespace orvalesta::test {

// A runtime's files as scripts/make-delta --listing writes them: one line per file, its SHA-256
// in hex, its size and its path, separated by one space.
struct ListedFile {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};
using ListedFiles = std::map<std::filesystem::path, ListedFile>;

// Nothing when the file cannot be read or a line is not one of the listing's.
std::optional<ListedFiles> read_runtime_listing(const std::filesystem::path& file);

// The listing as apply_runtime_delta checks against it: sizes, and each file's SHA-256 (a file of
// another hash is kPatchInvalid). The files must outlive the answer.
RuntimeListing checked_against(const ListedFiles& files);

}  // namespace orvalesta::test
