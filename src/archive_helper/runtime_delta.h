#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "archive_helper/zstd_patch.h"
#include "common/error.h"
#include "common/file_io.h"

namespace orvalesta {

// A runtime delta (docs/deltas.md) is a ZIP archive of stored entries that turns one runtime into
// the next: "changed/PATH" holds a Zstandard patch of PATH against the old runtime's PATH,
// "added/PATH" the new file compressed, and an empty "removed/PATH" drops PATH. Every other file
// of the old runtime is the same in the new one.
struct RuntimeDeltaEntries {
  std::vector<std::filesystem::path> changed;
  std::vector<std::filesystem::path> added;
  std::vector<std::filesystem::path> removed;
};

// What the delta holds; kPatchInvalid for anything that is not a delta. Takes over the open file.
Result<RuntimeDeltaEntries> list_runtime_delta(UniqueFd delta);

// What the new runtime must hold, as the caller's listing says.
struct RuntimeListing {
  // A file's listed size by its path relative to the runtime; nothing when it is not listed.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& relative)> size_of;
  // Checks a file's contents (its hash) before it counts as written; its error stops the delta.
  std::function<Result<>(const std::filesystem::path& relative,
                         std::span<const std::uint8_t> contents)>
      check;
};

// Builds the new runtime in `staging` (created; it must hold none of the files) from the old
// runtime, which stays as it is, and the delta: patched and added files are written new, the
// unchanged ones linked (or copied where links cannot be made). Every file is checked against the
// listing as it is written; a file of the old runtime that the new one does not list is left out.
// On success every file is on the disk, and the answer is every file written, relative to
// `staging`; whether that is all the listing holds is the caller's to judge. Errors: kPatchInvalid
// (the delta, or a delta that does not fit the old runtime), kBaseUnreadable, kWriteFailed, or the
// check's own. Takes over the open delta. Blocks.
Result<std::vector<std::filesystem::path>> apply_runtime_delta(
    UniqueFd delta, const std::filesystem::path& old_runtime, const std::filesystem::path& staging,
    const RuntimeListing& listing, const PatchLimits& limits);

}  // namespace orvalesta
