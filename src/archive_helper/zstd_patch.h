#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "archive_helper/decoders.h"
#include "archive_helper/entry_decoder.h"
#include "common/error.h"

namespace orvalesta {

// The window a patch made by scripts/make-delta (zstd --long=27) asks for: 128 MiB, as large as
// the runtime's largest file.
constexpr int kDeltaWindowLogMax = 27;

struct PatchLimits {
  // The largest window a frame may ask for, as a power of two. Memory does not grow with it (the
  // reference and the result are mapped files), but only a patch that something signed vouches
  // for may go beyond what an archive may ask.
  int window_log_max = kZstandardWindowLogMax;
};

// Looks at a patched file's contents while they are still mapped, before they are synced; its
// error stops the patch.
using ContentsCheck = std::function<Result<>(std::span<const std::uint8_t> contents)>;

// Writes into `output` (open for reading and writing, empty) the result of one Zstandard frame made
// with the whole of `base` as its reference (zstd --patch-from); with no base (-1), the frame is a
// plain compressed file. The result must be exactly `listed_size` bytes. Both files are mapped, so
// that memory stays small whatever their size; the output is given its full size on the disk first,
// so that a full disk fails here and not at a write through the mapping. On success the output is
// on the disk. Errors: kPatchInvalid (the frame, its length or its result's), kBaseUnreadable,
// kWriteFailed, or the check's own. The base must not change while the patch runs. Blocks.
Result<> apply_zstd_patch(int base, CompressedReader patch, int output, std::uint64_t listed_size,
                          const PatchLimits& limits, const ContentsCheck& check = {});

}  // namespace orvalesta
