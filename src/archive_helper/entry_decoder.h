#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace orvalesta {

// Pulls the next compressed bytes of one entry into `buffer`; 0 means the compressed data ended.
using CompressedReader = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;

// How many compressed bytes a decoder asks its reader for at a time.
constexpr std::size_t kCompressedInputSize = std::size_t{1} << 16;

// The errors of a stream in `format` ("DEFLATE", "XZ", ...) that is damaged, or that ends before
// its end mark.
Error corrupt_stream(std::string_view format, std::string_view detail);
Error stream_ends_early(std::string_view format);

// Turns one entry's compressed bytes into its contents, whatever the compression method.
class EntryDecoder {
 public:
  virtual ~EntryDecoder() = default;
  // Fills `output` with the next decompressed bytes and returns how many; 0 once the stream has
  // ended. A corrupt or truncated stream gives the decompressor's error text. Blocks.
  virtual Result<std::size_t> read(std::span<std::uint8_t> output) = 0;
};

}  // namespace orvalesta
