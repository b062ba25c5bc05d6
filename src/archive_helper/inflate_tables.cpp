#include "archive_helper/inflate_tables.h"

#include <algorithm>

namespace orvalesta::inflate {

namespace {

constexpr std::array<std::uint16_t, kLengthCodes> kLengthBase = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, kLengthCodes> kLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint32_t, kDistanceSymbols> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, kDistanceSymbols> kDistanceExtraBits = {
    0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
static_assert(kLengthBase.back() == kMaxDeflateMatchLength);
static_assert(std::ranges::max(kDistanceExtraBits) == kMaxDistanceExtraBits);

constexpr SymbolEntries make_symbol_entries(bool deflate64) {
  SymbolEntries entries;
  for (std::uint32_t byte = 0; byte < 256; ++byte)
    entries.literal_length[byte] = symbol_entry(kLiteral, 0, byte);
  entries.literal_length[256] = symbol_entry(kEndOfBlock, 0, 0);
  for (std::size_t i = 0; i < kLengthBase.size(); ++i)
    entries.literal_length[257 + i] = symbol_entry(kLength, kLengthExtraBits[i], kLengthBase[i]);
  if (deflate64) entries.literal_length[285] = symbol_entry(kLength, kMaxLengthExtraBits, 3);
  for (std::size_t i = kMaxLiteralLengthCodes; i < kLiteralLengthSymbols; ++i)
    entries.literal_length[i] = symbol_entry(kUnusedSymbol, 0, 0);
  for (std::size_t i = 0; i < kDistanceSymbols; ++i)
    entries.distance[i] = symbol_entry(kDistance, kDistanceExtraBits[i], kDistanceBase[i]);
  if (!deflate64)
    for (std::size_t i = kMaxDeflateDistanceCodes; i < kDistanceSymbols; ++i)
      entries.distance[i] = symbol_entry(kUnusedSymbol, 0, 0);
  return entries;
}

constexpr std::array<std::uint32_t, kCodeLengthSymbols> make_code_length_entries() {
  std::array<std::uint32_t, kCodeLengthSymbols> entries{};
  for (std::uint32_t symbol = 0; symbol < kCodeLengthSymbols; ++symbol)
    entries[symbol] = symbol_entry(kLiteral, 0, symbol);
  return entries;
}

constexpr std::array<std::uint32_t, kCodeLengthSymbols> kCodeLengthEntries =
    make_code_length_entries();

// Codes are read least significant bit first, so the tables are indexed by reversed codes.
std::uint32_t reverse_bits(std::uint32_t code, int length) {
  std::uint32_t reversed = 0;
  for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
  return reversed;
}

}  // namespace

constexpr SymbolEntries kDeflateSymbols = make_symbol_entries(false);
constexpr SymbolEntries kDeflate64Symbols = make_symbol_entries(true);

std::span<const std::uint32_t> code_length_entries() {
  return kCodeLengthEntries;
}

bool HuffmanTable::build(std::span<const std::uint8_t> lengths,
                         std::span<const std::uint32_t> symbols, Incomplete incomplete) {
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

void build_fixed_codes(const SymbolEntries& symbols, BlockCodes& codes) {
  std::array<std::uint8_t, kLiteralLengthSymbols> lengths{};
  std::fill(lengths.begin(), lengths.begin() + 144, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  std::fill(lengths.begin() + 280, lengths.end(), 8);
  codes.literal_length.build(lengths, symbols.literal_length);
  std::array<std::uint8_t, kDistanceSymbols> distance_lengths{};
  distance_lengths.fill(5);
  codes.distance.build(distance_lengths, symbols.distance);
}

}  // namespace orvalesta::inflate
