#pragma once

#include <array>
#include <cstdint>
#include <span>

// The code tables of the DEFLATE decoder: what each symbol of a block stands for, and the Huffman
// tables that turn the block's codes into those symbols.
namespace orvalesta::inflate {

constexpr int kMaxCodeLength = 15;
constexpr int kLiteralLengthSymbols = 288;
constexpr int kDistanceSymbols = 32;
constexpr int kCodeLengthSymbols = 19;

// How many codes a dynamic block may announce. Its header could count up to 288 literal/length
// and 32 distance codes, but only 256 literals, the end of block and 29 lengths exist, and
// DEFLATE has 30 distances where Deflate64 uses all 32.
constexpr std::uint32_t kLiteralCount = 256;
constexpr std::uint32_t kLengthCodes = 29;
constexpr std::uint32_t kMaxLiteralLengthCodes = kLiteralCount + 1 + kLengthCodes;
constexpr std::uint32_t kMaxDeflateDistanceCodes = 30;
constexpr std::uint32_t kMaxDeflate64DistanceCodes = 32;
static_assert(kMaxLiteralLengthCodes == 286);
static_assert(kMaxLiteralLengthCodes <= kLiteralLengthSymbols);
static_assert(kMaxDeflateDistanceCodes < kMaxDeflate64DistanceCodes);
static_assert(kMaxDeflate64DistanceCodes == kDistanceSymbols);

// The longest match each variant can copy: DEFLATE's length code 285 means 258; Deflate64's
// carries 16 extra bits on top of 3.
constexpr std::uint32_t kMaxDeflateMatchLength = 258;
constexpr std::uint32_t kMaxDeflate64MatchLength = 3 + 0xFFFF;
// The most extra bits a length or a distance carries (Deflate64's length code 285, distance
// codes 30 and 31).
constexpr int kMaxLengthExtraBits = 16;
constexpr int kMaxDistanceExtraBits = 14;

// The order in which a dynamic block gives the lengths of the code-length code.
constexpr std::array<std::uint8_t, kCodeLengthSymbols> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A code's table entry says what the code stands for and how many bits it takes:
//   bits 0-4    the code's length (0: no code, or one too long for the fast table)
//   bits 5-7    its kind
//   bits 8-12   how many extra bits follow it
//   bits 16-31  its value: a literal byte, a length or distance base, a code-length symbol
enum Kind : std::uint32_t {
  kNoCode = 0,
  kLiteral = 1,
  kLength = 2,
  kEndOfBlock = 3,
  kUnusedSymbol = 4,
  kDistance = 5,
};

constexpr std::uint32_t symbol_entry(Kind kind, std::uint32_t extra_bits, std::uint32_t value) {
  return kind << 5 | extra_bits << 8 | value << 16;
}
constexpr int code_length(std::uint32_t entry) {
  return int(entry & 31);
}
constexpr Kind kind_of(std::uint32_t entry) {
  return Kind(entry >> 5 & 7);
}
constexpr int extra_bits_of(std::uint32_t entry) {
  return int(entry >> 8 & 31);
}
constexpr std::uint32_t value_of(std::uint32_t entry) {
  return entry >> 16;
}

// The entries, without code lengths, of the symbols of a block's two alphabets.
struct SymbolEntries {
  std::array<std::uint32_t, kLiteralLengthSymbols> literal_length{};
  std::array<std::uint32_t, kDistanceSymbols> distance{};
};

// DEFLATE: length code 285 means 258, distance codes 30 and 31 are unused. Deflate64: length code
// 285 carries 16 extra bits, distance codes 30 and 31 reach 64 KiB back.
extern const SymbolEntries kDeflateSymbols;
extern const SymbolEntries kDeflate64Symbols;

// The entries of the code-length alphabet: literals standing for the symbols 0 to 18.
std::span<const std::uint32_t> code_length_entries();

// Codes are read least significant bit first, so the tables are indexed by reversed codes.
constexpr std::uint32_t reverse_bits(std::uint32_t code, int length) {
  std::uint32_t reversed = 0;
  for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
  return reversed;
}

// Decoding table of a canonical Huffman code. Codes up to kFastBits long are found with one table
// look-up; the rare longer ones are found by counting through the code lengths.
class HuffmanTable {
 public:
  static constexpr int kFastBits = 11;

  // Which incomplete sets of lengths a code may have, as zlib decides: an empty set always (a
  // missing code is reported when it is met), and otherwise only what the code's kind allows.
  enum class Incomplete {
    kRefused,              // the code-length code
    kOnlyOneCodeOfOneBit,  // literal/length and distance codes
  };

  // Builds the table for the code with these lengths (0: the symbol is unused); `symbols` gives
  // each symbol's entry. Over-subscribed sets of lengths are refused, and incomplete ones as
  // `incomplete` says.
  constexpr bool build(std::span<const std::uint8_t> lengths,
                       std::span<const std::uint32_t> symbols,
                       Incomplete incomplete = Incomplete::kOnlyOneCodeOfOneBit) {
    counts_.fill(0);
    for (const std::uint8_t length : lengths) ++counts_[length];
    counts_[0] = 0;
    int left = 1;
    int longest = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      left = (left << 1) - counts_[length];
      if (left < 0) return false;
      if (counts_[length] != 0) longest = length;
    }
    // A code that is neither complete nor empty leaves bit patterns that mean nothing; a stream
    // that has one is damaged, except for the single one-bit code a distance code may be.
    if (left > 0 && longest != 0 && (incomplete == Incomplete::kRefused || longest != 1))
      return false;
    std::array<std::uint16_t, kMaxCodeLength + 2> offsets{};
    std::array<std::uint32_t, kMaxCodeLength + 1> next_code{};
    std::uint32_t code = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      offsets[length + 1] = std::uint16_t(offsets[length] + counts_[length]);
      code = (code + counts_[length - 1]) << 1;
      next_code[length] = code;
    }
    fast_.fill(0);
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      const int length = lengths[symbol];
      if (length == 0) continue;
      const std::uint32_t entry = symbols[symbol] | std::uint32_t(length);
      by_code_[offsets[length]++] = entry;
      const std::uint32_t reversed = reverse_bits(next_code[length]++, length);
      if (length > kFastBits) continue;
      for (std::uint32_t index = reversed; index < fast_.size(); index += 1u << length)
        fast_[index] = entry;
    }
    return true;
  }

  // The entry of the code in the low kFastBits bits; 0 when the code is longer (or missing).
  std::uint32_t fast_entry(std::uint64_t bits) const { return fast_[bits & (fast_.size() - 1)]; }

  // Finds a code longer than kFastBits bit by bit; 0 when the bits belong to no code.
  std::uint32_t slow_entry(std::uint64_t bits) const {
    std::uint32_t code = 0;
    std::uint32_t first = 0;
    std::uint32_t index = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      code |= std::uint32_t(bits >> (length - 1)) & 1u;
      const std::uint32_t count = counts_[length];
      if (code - first < count) return by_code_[index + code - first];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return 0;
  }

  // The entry of the code in the low bits, whatever its length; 0 when they belong to no code.
  std::uint32_t entry(std::uint64_t bits) const {
    const std::uint32_t fast = fast_entry(bits);
    return code_length(fast) != 0 ? fast : slow_entry(bits);
  }

 private:
  std::array<std::uint32_t, 1u << kFastBits> fast_{};
  std::array<std::uint16_t, kMaxCodeLength + 1> counts_{};
  std::array<std::uint32_t, kLiteralLengthSymbols> by_code_{};
};

// The two codes of a block.
struct BlockCodes {
  HuffmanTable literal_length;
  HuffmanTable distance;
};

// The codes of a block with fixed codes, built when the decoder is compiled, so that no fixed block
// pays for building them.
extern const BlockCodes kFixedDeflateCodes;
extern const BlockCodes kFixedDeflate64Codes;

}  // namespace orvalesta::inflate
