#pragma once

#include <memory>

#include "archive_helper/entry_decoder.h"

namespace orvalesta {

enum class DeflateVariant {
  // ZIP method 8: a 32 KiB window; length code 285 means 258; distance codes 30 and 31 unused.
  kDeflate,
  // ZIP method 9: a 64 KiB window, length code 285 carrying 16 extra bits, distance codes 30 and
  // 31 reaching 64 KiB back.
  kDeflate64,
};

// Streaming decoder for both DEFLATE variants. Its memory is fixed, whatever the size of the
// stream.
class InflateDecoder final : public EntryDecoder {
 public:
  InflateDecoder(DeflateVariant variant, CompressedReader reader);
  ~InflateDecoder() override;
  InflateDecoder(const InflateDecoder&) = delete;
  InflateDecoder& operator=(const InflateDecoder&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> output) override;

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace orvalesta
