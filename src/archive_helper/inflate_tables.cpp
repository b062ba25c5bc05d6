#include "archive_helper/inflate_tables.h"

#include <algorithm>
#include <optional>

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

}  // namespace

constexpr SymbolEntries kDeflateSymbols = make_symbol_entries(false);
constexpr SymbolEntries kDeflate64Symbols = make_symbol_entries(true);

std::span<const std::uint32_t> code_length_entries() {
  return kCodeLengthEntries;
}

namespace {

// Nothing when a build refuses its lengths, which a complete code never is.
constexpr std::optional<BlockCodes> make_fixed_codes(const SymbolEntries& symbols) {
  std::array<std::uint8_t, kLiteralLengthSymbols> lengths{};
  std::fill(lengths.begin(), lengths.begin() + 144, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  std::fill(lengths.begin() + 280, lengths.end(), 8);
  std::array<std::uint8_t, kDistanceSymbols> distance_lengths{};
  distance_lengths.fill(5);
  BlockCodes codes;
  if (!codes.literal_length.build(lengths, symbols.literal_length) ||
      !codes.distance.build(distance_lengths, symbols.distance))
    return std::nullopt;
  return codes;
}

}  // namespace

// value() of nothing would throw, which stops the compilation.
constexpr BlockCodes kFixedDeflateCodes = make_fixed_codes(kDeflateSymbols).value();
constexpr BlockCodes kFixedDeflate64Codes = make_fixed_codes(kDeflate64Symbols).value();

}  // namespace orvalesta::inflate
