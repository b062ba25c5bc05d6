#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "common/error.h"
#include "common/file_io.h"

namespace orvalesta {

// How an archive ended up unpacked.
enum class Unpacked {
  kWhileArriving,  // from what was streamed, which agreed with the central directory
  kFromWholeFile,  // as extract_archive does, what was streamed dropped
};

// Unpacks a ZIP archive while its bytes arrive, entry by entry in the order the archive stores
// them, each file synced as it is closed, into a staging folder. Once the archive is whole its
// central directory decides: what agrees with it is moved to where extract_archive would write it;
// anything else (a disagreement, or what cannot be streamed) drops what was streamed and the whole
// file is unpacked by extract_archive. Either way the files are those extract_archive gives.
class StreamingExtractor {
 public:
  // `staging` is a folder of its own beside the destination (on the same file system): emptied
  // first and removed when done. Starts a thread that unpacks what is fed.
  explicit StreamingExtractor(std::filesystem::path staging);
  StreamingExtractor(const StreamingExtractor&) = delete;
  StreamingExtractor& operator=(const StreamingExtractor&) = delete;
  // Drops whatever was streamed and not yet placed.
  ~StreamingExtractor();

  // The archive's next bytes, in order. Blocks while the unpacking is far behind, so that memory
  // stays bounded.
  void feed(std::span<const std::uint8_t> bytes);

  // Once every byte was fed and `archive` holds the whole archive: unpacks it into `destination`,
  // with extract_archive's outcome. Takes over the archive and closes it. Blocks.
  Result<Unpacked> finish(UniqueFd archive, const std::filesystem::path& destination);

  // Drops everything streamed, for an archive that is not to be unpacked at all. Blocks until the
  // unpacking thread has stopped.
  void abandon();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace orvalesta
