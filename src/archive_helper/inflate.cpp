/*
 * Decodes DEFLATE and Deflate64 streams on demand. A read() runs decoding steps until the window
 * has enough bytes pending, then hands them out; the current stage decides whether a step reads a
 * block header, copies stored bytes or decodes symbols. Steps pause once enough output is pending
 * and resume from the members on the next call, so a block may span many reads. Bits are generally
 * taken first and the input asked afterwards whether it failed, which is why those checks follow a
 * group of takes.
 */
#include "archive_helper/inflate.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "archive_helper/inflate_fast.h"
#include "archive_helper/inflate_input.h"
#include "archive_helper/inflate_tables.h"
#include "archive_helper/inflate_window.h"

namespace orvalesta {

using inflate::BitInput;
using inflate::BlockCodes;
using inflate::FastStop;
using inflate::HuffmanTable;
using inflate::kPendingLimit;

// Reads the stream block by block: a block's header, then its stored bytes or its symbols. Most
// symbols are decoded by the fast loop; the careful one-symbol step takes over near the end of
// the input buffer and of the ring.
class InflateDecoder::State {
 public:
  State(DeflateVariant variant, CompressedReader reader)
      : variant_(variant),
        symbols_(variant == DeflateVariant::kDeflate ? inflate::kDeflateSymbols
                                                     : inflate::kDeflate64Symbols),
        input_(std::move(reader)) {}

  Result<std::size_t> read(std::span<std::uint8_t> output) {
    // Capped because the steps stop producing at kPendingLimit: waiting for more than that would
    // loop forever inside a Huffman block. A larger request may therefore come back partly filled.
    const std::size_t wanted = std::min(output.size(), kPendingLimit);
    while (window_.pending() < wanted && stage_ != Stage::kDone) {
      if (auto decoded = decode_some(); !decoded) return std::unexpected(decoded.error());
    }
    return window_.hand_out(output);
  }

 private:
  enum class Stage { kBlockHeader, kStored, kHuffman, kDone };

  std::string_view name() const {
    return variant_ == DeflateVariant::kDeflate ? "DEFLATE" : "Deflate64";
  }
  Error corrupt(std::string_view detail) const { return corrupt_stream(name(), detail); }
  Error ends_early() const { return stream_ends_early(name()); }

  // The error of an input that failed(): its failed read, or the data ending too early.
  Error input_error() const {
    if (input_.read_error()) return *input_.read_error();
    return ends_early();
  }

  // Bits that match no code: the data was cut off if the look-up reached past its end.
  Error invalid_code(std::string_view detail) const {
    // A failed read comes first, so that an I/O error is not blamed on the archive's data.
    if (input_.read_error()) return *input_.read_error();
    if (input_.looked_at_padding()) return ends_early();
    return corrupt(detail);
  }

  Result<> decode_some() {
    switch (stage_) {
      case Stage::kBlockHeader:
        return read_block_header();
      case Stage::kStored:
        return copy_stored();
      case Stage::kHuffman:
        return decode_symbols();
      case Stage::kDone:
        break;
    }
    return {};
  }

  // The entry of the next code, its bits consumed; 0 when the bits belong to no code.
  std::uint32_t decode_entry(const HuffmanTable& table) {
    // The code's length is known only after the look-up, so enough bits for the longest code are
    // requested beforehand and just the code's own length is dropped.
    input_.fill(inflate::kMaxCodeLength);
    const std::uint32_t entry = table.entry(input_.bits());
    input_.drop(inflate::code_length(entry));
    return entry;
  }

  Result<> read_block_header() {
    // Tested here and not where a block ends, because stored and Huffman blocks both return to
    // this stage; the last block is thus fully decoded before the stream counts as done.
    if (last_block_) {
      stage_ = Stage::kDone;
      return {};
    }
    last_block_ = input_.take(1) == 1;
    // With low header bits 101, the first bit taken is 1 (last block) and the next two give 2, a
    // block with its own codes.
    const std::uint32_t type = input_.take(2);
    if (type == 0) return read_stored_header();
    if (type == 1) {
      codes_ = variant_ == DeflateVariant::kDeflate ? &inflate::kFixedDeflateCodes
                                                    : &inflate::kFixedDeflate64Codes;
    } else if (type == 2) {
      if (auto read = read_dynamic_codes(); !read) return read;
    } else {
      // Input that ran out can look like a bad type, so truncation is ruled out before the data is
      // called corrupt.
      if (input_.failed()) return std::unexpected(input_error());
      return std::unexpected(corrupt("invalid block type"));
    }
    stage_ = Stage::kHuffman;
    if (input_.failed()) return std::unexpected(input_error());
    return {};
  }

  Result<> read_stored_header() {
    // The length fields start on a byte boundary; the bits left over from the header's byte carry
    // nothing.
    input_.skip_to_byte_boundary();
    const std::uint32_t length = input_.take(16);
    const std::uint32_t complement = input_.take(16);
    if (input_.failed()) return std::unexpected(input_error());
    // The mask removes the upper 16 bits that ~ sets in a 32-bit value. Length 5 comes with
    // 0xFFFA, whose masked complement is 5 again.
    if (length != (~complement & 0xFFFF))
      return std::unexpected(corrupt("invalid stored block lengths"));
    // Zero is valid: copy_stored() then copies nothing and goes straight back to the header stage.
    stored_left_ = length;
    stage_ = Stage::kStored;
    return {};
  }

  // A dynamic block's header: the code-length code, then with it the lengths of the block's two
  // codes.
  Result<> read_dynamic_codes() {
    // The fields hold counts less their minimum: five bits give 257 to 288 literal/length codes,
    // and four bits give 4 to 19 code lengths.
    const std::uint32_t literal_count = input_.take(5) + 257;
    const std::uint32_t distance_count = input_.take(5) + 1;
    const std::uint32_t code_length_count = input_.take(4) + 4;
    const std::uint32_t distance_limit = variant_ == DeflateVariant::kDeflate
                                             ? inflate::kMaxDeflateDistanceCodes
                                             : inflate::kMaxDeflate64DistanceCodes;
    if (literal_count > inflate::kMaxLiteralLengthCodes || distance_count > distance_limit)
      return std::unexpected(corrupt("too many length or distance symbols"));
    // Symbols whose length is not sent keep length 0, which means they are unused.
    std::array<std::uint8_t, inflate::kCodeLengthSymbols> code_length_lengths{};
    for (std::uint32_t i = 0; i < code_length_count; ++i)
      code_length_lengths[inflate::kCodeLengthOrder[i]] = std::uint8_t(input_.take(3));
    HuffmanTable code_length_table;
    if (!code_length_table.build(code_length_lengths, inflate::code_length_entries(),
                                 HuffmanTable::Incomplete::kRefused))
      return std::unexpected(corrupt("invalid code lengths set"));

    // Both codes' lengths share one array because a repeat may run from the first into the second.
    // With 260 literal/length codes and 257 lengths filled, symbol 17 with extra bits 4 writes 7
    // zeros: three end the first code, four begin the second.
    std::array<std::uint8_t, inflate::kLiteralLengthSymbols + inflate::kDistanceSymbols> lengths{};
    const std::uint32_t total = literal_count + distance_count;
    std::uint32_t filled = 0;
    while (filled < total) {
      const std::uint32_t entry = decode_entry(code_length_table);
      if (entry == 0) return std::unexpected(invalid_code("invalid code lengths set"));
      if (input_.failed()) return std::unexpected(input_error());
      const std::uint32_t symbol = inflate::value_of(entry);
      if (symbol < 16) {
        lengths[filled++] = std::uint8_t(symbol);
        continue;
      }
      std::uint8_t repeated = 0;
      std::uint32_t repeat = 0;
      // 16 repeats the previous length 3 to 6 times, so it cannot come first; 17 writes 3 to 10
      // zeros and 18 writes 11 to 138.
      if (symbol == 16) {
        if (filled == 0) return std::unexpected(corrupt("invalid bit length repeat"));
        repeated = lengths[filled - 1];
        repeat = 3 + input_.take(2);
      } else if (symbol == 17) {
        repeat = 3 + input_.take(3);
      } else {
        repeat = 11 + input_.take(7);
      }
      // Must precede the fill, which would otherwise write lengths beyond the two codes.
      if (filled + repeat > total) return std::unexpected(corrupt("invalid bit length repeat"));
      std::fill_n(lengths.begin() + filled, repeat, repeated);
      filled += repeat;
    }
    if (input_.failed()) return std::unexpected(input_error());
    // Symbol 256 ends a block; without a code for it the block could never finish.
    if (lengths[256] == 0) return std::unexpected(corrupt("missing end-of-block code"));
    const std::span<const std::uint8_t> all(lengths);
    // Points at tables rebuilt in place, so they hold only until the next dynamic block's header.
    codes_ = &dynamic_codes_;
    if (!dynamic_codes_.literal_length.build(all.first(literal_count), symbols_.literal_length))
      return std::unexpected(corrupt("invalid literal/lengths set"));
    if (!dynamic_codes_.distance.build(all.subspan(literal_count, distance_count),
                                       symbols_.distance))
      return std::unexpected(corrupt("invalid distances set"));
    return {};
  }

  // A stored block's bytes: first those already in the bit buffer, then straight from the input.
  Result<> copy_stored() {
    while (stored_left_ > 0 && window_.pending() < kPendingLimit) {
      // Bytes already moved into the bit buffer precede the unread ones in the stream, so they
      // have to be written first.
      if (input_.holds_whole_byte()) {
        window_.put_byte(std::uint8_t(input_.take(8)));
        --stored_left_;
        continue;
      }
      const std::span<const std::uint8_t> unread = input_.unread_bytes();
      if (unread.empty()) {
        if (!input_.ended()) input_.refill();
        if (input_.read_error()) return std::unexpected(*input_.read_error());
        if (input_.ended()) return std::unexpected(ends_early());
        continue;
      }
      // The ring's free space may wrap, so a copy stops at its end and the loop carries on. With
      // 1000 bytes left, 600 unread and room for 300, this pass copies 300.
      const std::size_t count =
          std::min({std::size_t(stored_left_), unread.size(), window_.room_in_one_piece()});
      window_.append(unread.first(count));
      input_.skip(count);
      stored_left_ -= std::uint32_t(count);
    }
    // If the pending limit stopped the loop instead, the stage stays and stored_left_ tells the
    // next call how much remains.
    if (stored_left_ == 0) stage_ = Stage::kBlockHeader;
    return {};
  }

  Result<> decode_symbols() {
    // The fast loop runs until it meets an edge, one careful symbol follows, and the fast loop is
    // tried again.
    while (window_.pending() < kPendingLimit && stage_ == Stage::kHuffman) {
      if (auto fast = decode_symbols_fast(); !fast) return fast;
      // The fast loop may have ended the block; a careful step now would read the next block's
      // header as a symbol.
      if (window_.pending() >= kPendingLimit || stage_ != Stage::kHuffman) break;
      if (auto step = decode_one_symbol(); !step) return step;
    }
    return {};
  }

  Result<> decode_symbols_fast() {
    switch (inflate::decode_fast(input_, window_, *codes_)) {
      // Not an error: decode_symbols() goes on with the careful step.
      case FastStop::kAtEdge:
        break;
      case FastStop::kEndOfBlock:
        stage_ = Stage::kBlockHeader;
        break;
      case FastStop::kInvalidLiteralLength:
        return std::unexpected(corrupt("invalid literal/length code"));
      case FastStop::kInvalidDistance:
        return std::unexpected(corrupt("invalid distance code"));
      case FastStop::kDistanceTooFarBack:
        return std::unexpected(corrupt("invalid distance too far back"));
    }
    return {};
  }

  // The careful one-symbol step: every bit taken and every byte written is checked.
  Result<> decode_one_symbol() {
    const std::uint32_t entry = decode_entry(codes_->literal_length);
    switch (inflate::kind_of(entry)) {
      case inflate::kLiteral:
        window_.put_byte(std::uint8_t(inflate::value_of(entry)));
        break;
      case inflate::kEndOfBlock:
        stage_ = Stage::kBlockHeader;
        break;
      case inflate::kLength:
        if (auto copied = copy_match(entry); !copied) return copied;
        break;
      case inflate::kNoCode:
        return std::unexpected(invalid_code("invalid literal/length code"));
      default:
        return std::unexpected(corrupt("invalid literal/length code"));
    }
    // A literal or end-of-block decoded from bits past the input's end is caught only here; read()
    // then returns the error and hands out nothing.
    if (input_.failed()) return std::unexpected(input_error());
    return {};
  }

  // The rest of a match whose length code gave `length_entry`: the length's extra bits, the
  // distance, and the copy.
  Result<> copy_match(std::uint32_t length_entry) {
    // The stream's order is length code, its extra bits, distance code, its extra bits. A base
    // length of 11 with one extra bit set gives 12.
    const std::uint32_t length =
        inflate::value_of(length_entry) + input_.take(inflate::extra_bits_of(length_entry));
    const std::uint32_t distance_entry = decode_entry(codes_->distance);
    if (distance_entry == 0) return std::unexpected(invalid_code("invalid distance code"));
    if (inflate::kind_of(distance_entry) != inflate::kDistance)
      return std::unexpected(corrupt("invalid distance code"));
    const std::uint32_t distance =
        inflate::value_of(distance_entry) + input_.take(inflate::extra_bits_of(distance_entry));
    // Checked before the distance is used, so that a cut-off stream is not reported as reaching
    // too far back.
    if (input_.failed()) return std::unexpected(input_error());
    if (!window_.reaches_back(distance))
      return std::unexpected(corrupt("invalid distance too far back"));
    // The distance may be shorter than the length: distance 1 with length 5 repeats the last byte
    // five times.
    window_.copy_match(distance, length);
    return {};
  }

  DeflateVariant variant_;
  const inflate::SymbolEntries& symbols_;
  BitInput input_;

  Stage stage_ = Stage::kBlockHeader;
  bool last_block_ = false;
  // At most 65535, as it comes from a 16-bit field.
  std::uint32_t stored_left_ = 0;
  // The current block's codes: the fixed ones, or the block's own in dynamic_codes_.
  const BlockCodes* codes_ = &dynamic_codes_;
  // codes_ may point into this member, so a State must stay where it was built; InflateDecoder
  // holds it through a pointer.
  BlockCodes dynamic_codes_;

  inflate::Window window_;
};

InflateDecoder::InflateDecoder(DeflateVariant variant, CompressedReader reader)
    : state_(std::make_unique<State>(variant, std::move(reader))) {}

// Defined here because destroying the unique_ptr needs the complete State.
InflateDecoder::~InflateDecoder() = default;

Result<std::size_t> InflateDecoder::read(std::span<std::uint8_t> output) {
  return state_->read(output);
}

}  // namespace orvalesta
