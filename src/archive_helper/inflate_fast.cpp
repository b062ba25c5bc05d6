#include "archive_helper/inflate_fast.h"

namespace orvalesta::inflate {

static_assert(3 * HuffmanTable::kFastBits <= kBitsAfterTopUp,
              "one top-up holds three codes of the fast table's length");
static_assert(kBitsAfterTopUp - kMaxLiteralsBeforeMatch * HuffmanTable::kFastBits >=
                  kMaxCodeLength + kMaxLengthExtraBits,
              "after two literals, one top-up still holds any length code and its extra bits");
static_assert(kMaxCodeLength + kMaxDistanceExtraBits <= kBitsAfterTopUp,
              "one top-up holds any distance code and its extra bits");

// Works on local copies of the bit buffer and of both positions, which stay in registers.
FastStop decode_fast(BitInput& input, Window& window, const BlockCodes& codes) {
  FastBits in = input.fast_bits();
  RingCursor out = window.fast_cursor();
  const auto stop = [&](FastStop why) {
    input.resume(in);
    window.commit(out);
    return why;
  };
  const HuffmanTable& literal_length = codes.literal_length;

  while (out.has_room() && in.has_margin()) {
    in.top_up();
    std::uint32_t entry = literal_length.fast_entry(in.bits);
    // Up to three literals per top-up: its bits hold three codes of the fast table's length.
    if (kind_of(entry) == kLiteral) {
      in.take(code_length(entry));
      out.put(std::uint8_t(value_of(entry)));
      entry = literal_length.fast_entry(in.bits);
      if (kind_of(entry) == kLiteral) {
        in.take(code_length(entry));
        out.put(std::uint8_t(value_of(entry)));
        entry = literal_length.fast_entry(in.bits);
        if (kind_of(entry) == kLiteral) {
          in.take(code_length(entry));
          out.put(std::uint8_t(value_of(entry)));
          continue;
        }
      }
    }
    // At least 34 bits are left: enough for any code and the extra bits of a length.
    if (code_length(entry) == 0) entry = literal_length.slow_entry(in.bits);
    const Kind kind = kind_of(entry);
    if (kind == kLiteral) {
      in.take(code_length(entry));
      out.put(std::uint8_t(value_of(entry)));
      continue;
    }
    if (kind == kEndOfBlock) {
      in.take(code_length(entry));
      return stop(FastStop::kEndOfBlock);
    }
    if (kind != kLength) return stop(FastStop::kInvalidLiteralLength);
    in.take(code_length(entry));
    const std::uint32_t length = value_of(entry) + in.take(extra_bits_of(entry));

    in.top_up();
    const std::uint32_t distance_entry = codes.distance.entry(in.bits);
    if (kind_of(distance_entry) != kDistance) return stop(FastStop::kInvalidDistance);
    in.take(code_length(distance_entry));
    const std::uint32_t distance =
        value_of(distance_entry) + in.take(extra_bits_of(distance_entry));
    if (!out.reaches_back(distance)) return stop(FastStop::kDistanceTooFarBack);
    if (out.fits_unwrapped(distance, length)) {
      out.copy_match(distance, length);
      continue;
    }
    // The match reaches across the ring's end.
    stop(FastStop::kAtEdge);
    window.copy_match(distance, length);
    return FastStop::kAtEdge;
  }
  return stop(FastStop::kAtEdge);
}

}  // namespace orvalesta::inflate
