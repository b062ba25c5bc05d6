#pragma once

#include "archive_helper/inflate_input.h"
#include "archive_helper/inflate_tables.h"
#include "archive_helper/inflate_window.h"

namespace orvalesta::inflate {

// Why the fast loop stopped.
enum class FastStop {
  // Near the end of the input, of the ring or of the pending limit, or just after a match that
  // reached across the ring's end: the careful one-symbol step goes on.
  kAtEdge,
  kEndOfBlock,
  kInvalidLiteralLength,
  kInvalidDistance,
  kDistanceTooFarBack,
};

// The hot loop: decodes the symbols of a Huffman block for as long as the input holds
// kFastInputMargin bytes and the ring has kFastOutputMargin bytes of room, so that neither needs
// checking symbol by symbol. On every stop the input and the window are left where it got to.
FastStop decode_fast(BitInput& input, Window& window, const BlockCodes& codes);

}  // namespace orvalesta::inflate
