#pragma once

#include <memory>

#include "zip_decoders.h"

namespace orvalesta {

// Streaming decoder for Deflate64 (ZIP method 9): DEFLATE with a 64 KiB window, length code 285
// carrying 16 extra bits, and distance codes 30 and 31. Its memory is fixed, whatever the size of
// the stream.
class Deflate64Decoder final : public EntryDecoder {
 public:
  explicit Deflate64Decoder(CompressedReader reader);
  ~Deflate64Decoder() override;
  Deflate64Decoder(const Deflate64Decoder&) = delete;
  Deflate64Decoder& operator=(const Deflate64Decoder&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> output) override;

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace orvalesta
