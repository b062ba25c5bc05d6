#include "archive_helper/inflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace orvalesta {

namespace {

constexpr int kMaxCodeLength = 15;
constexpr int kLiteralLengthSymbols = 288;
constexpr int kDistanceSymbols = 32;
constexpr int kCodeLengthSymbols = 19;

// Decoded bytes live in a ring that holds the 64 KiB history plus what has not been handed out
// yet; decoding pauses once that much is waiting, so one more match (at most 65538 bytes) always
// fits without overwriting anything still needed.
constexpr std::size_t kRingSize = std::size_t{1} << 18;
constexpr std::size_t kRingMask = kRingSize - 1;
constexpr std::size_t kPendingLimit = std::size_t{1} << 16;

// The fast loop needs this much input left (two refills of eight bytes) and this much room before
// the end of the ring (two literals, a match of 258 bytes and the overrun of the last word copied).
constexpr std::ptrdiff_t kFastInputMargin = 16;
constexpr std::size_t kFastOutputMargin = 2 + 258 + 16;
constexpr std::size_t kWordCopyOverrun = sizeof(std::uint64_t);

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint32_t, kDistanceSymbols> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, kDistanceSymbols> kDistanceExtraBits = {
    0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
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

struct SymbolEntries {
  std::array<std::uint32_t, kLiteralLengthSymbols> literal_length{};
  std::array<std::uint32_t, kDistanceSymbols> distance{};
};

constexpr SymbolEntries make_symbol_entries(DeflateVariant variant) {
  SymbolEntries entries;
  for (std::uint32_t byte = 0; byte < 256; ++byte)
    entries.literal_length[byte] = symbol_entry(kLiteral, 0, byte);
  entries.literal_length[256] = symbol_entry(kEndOfBlock, 0, 0);
  for (std::size_t i = 0; i < kLengthBase.size(); ++i)
    entries.literal_length[257 + i] = symbol_entry(kLength, kLengthExtraBits[i], kLengthBase[i]);
  if (variant == DeflateVariant::kDeflate64)
    entries.literal_length[285] = symbol_entry(kLength, 16, 3);
  entries.literal_length[286] = entries.literal_length[287] = symbol_entry(kUnusedSymbol, 0, 0);
  for (std::size_t i = 0; i < kDistanceSymbols; ++i)
    entries.distance[i] = symbol_entry(kDistance, kDistanceExtraBits[i], kDistanceBase[i]);
  if (variant == DeflateVariant::kDeflate)
    entries.distance[30] = entries.distance[31] = symbol_entry(kUnusedSymbol, 0, 0);
  return entries;
}

constexpr SymbolEntries kDeflateEntries = make_symbol_entries(DeflateVariant::kDeflate);
constexpr SymbolEntries kDeflate64Entries = make_symbol_entries(DeflateVariant::kDeflate64);

constexpr std::array<std::uint32_t, kCodeLengthSymbols> make_code_length_entries() {
  std::array<std::uint32_t, kCodeLengthSymbols> entries{};
  for (std::uint32_t symbol = 0; symbol < kCodeLengthSymbols; ++symbol)
    entries[symbol] = symbol_entry(kLiteral, 0, symbol);
  return entries;
}

constexpr std::array<std::uint32_t, kCodeLengthSymbols> kCodeLengthEntries =
    make_code_length_entries();

std::uint64_t load_little_endian_64(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// Canonical Huffman code. Codes up to kFastBits long are found with one table look-up; the rare
// longer ones are found by counting through the code lengths.
class HuffmanCode {
 public:
  static constexpr int kFastBits = 11;

  // An unused length is 0. Over-subscribed sets of lengths are refused; incomplete ones are
  // accepted, and a missing code is reported when it is met.
  bool build(std::span<const std::uint8_t> lengths, std::span<const std::uint32_t> symbols) {
    counts_.fill(0);
    for (const std::uint8_t length : lengths) ++counts_[length];
    counts_[0] = 0;
    int left = 1;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      left = (left << 1) - counts_[length];
      if (left < 0) return false;
    }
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

  std::uint32_t entry(std::uint64_t bits) const {
    const std::uint32_t fast = fast_entry(bits);
    return code_length(fast) != 0 ? fast : slow_entry(bits);
  }

 private:
  static std::uint32_t reverse_bits(std::uint32_t code, int length) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
    return reversed;
  }

  std::array<std::uint32_t, 1u << kFastBits> fast_{};
  std::array<std::uint16_t, kMaxCodeLength + 1> counts_{};
  std::array<std::uint32_t, kLiteralLengthSymbols> by_code_{};
};

// Copies a match inside the ring, whatever its place: pieces of `distance` bytes at a time where
// neither end wraps (each piece lies before the one it fills, so a match longer than its distance
// repeats its pattern as it should), byte by byte through the mask otherwise.
void copy_match_in_ring(std::uint8_t* ring, std::size_t to, std::uint32_t distance,
                        std::uint32_t length) {
  const std::size_t from = (to - distance) & kRingMask;
  if (to + length <= kRingSize && from + length <= kRingSize) {
    std::uint8_t* target = ring + to;
    const std::uint8_t* source = ring + from;
    if (distance == 1) {
      std::memset(target, *source, length);
      return;
    }
    for (std::uint32_t done = 0; done < length; done += distance)
      std::memcpy(target + done, source + done, std::min(distance, length - done));
    return;
  }
  for (std::uint32_t i = 0; i < length; ++i)
    ring[(to + i) & kRingMask] = ring[(from + i) & kRingMask];
}

// The same for a match that lies whole before the end of the ring with room for eight more bytes
// after it: eight bytes at a time, the last word running past the match's end.
void copy_match_fast(std::uint8_t* target, std::uint32_t distance, std::uint32_t length) {
  const std::uint8_t* source = target - distance;
  if (distance >= kWordCopyOverrun) {
    std::uint8_t* const end = target + length;
    do {
      std::memcpy(target, source, kWordCopyOverrun);
      target += kWordCopyOverrun;
      source += kWordCopyOverrun;
    } while (target < end);
  } else if (distance == 1) {
    std::memset(target, *source, length);
  } else {
    for (std::uint32_t i = 0; i < length; ++i) target[i] = source[i];
  }
}

}  // namespace

class InflateDecoder::State {
 public:
  State(DeflateVariant variant, CompressedReader reader)
      : variant_(variant),
        symbols_(variant == DeflateVariant::kDeflate ? kDeflateEntries : kDeflate64Entries),
        reader_(std::move(reader)),
        input_(kCompressedInputSize),
        ring_(kRingSize) {}

  Result<std::size_t> read(std::span<std::uint8_t> output) {
    const std::size_t wanted = std::min(output.size(), kPendingLimit);
    while (pending_ < wanted && stage_ != Stage::kDone) {
      if (auto decoded = decode_some(); !decoded) return std::unexpected(decoded.error());
    }
    const std::size_t count = std::min(pending_, output.size());
    const std::size_t start = (write_position_ - pending_) & kRingMask;
    const std::size_t first_part = std::min(count, kRingSize - start);
    std::memcpy(output.data(), ring_.data() + start, first_part);
    std::memcpy(output.data() + first_part, ring_.data(), count - first_part);
    pending_ -= count;
    return count;
  }

 private:
  enum class Stage { kBlockHeader, kStored, kHuffman, kDone };

  std::string_view name() const {
    return variant_ == DeflateVariant::kDeflate ? "DEFLATE" : "Deflate64";
  }
  Error corrupt(std::string_view detail) const { return corrupt_stream(name(), detail); }
  Error ends_early() const { return stream_ends_early(name()); }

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

  // Bits come least significant first. Past the end of the compressed data zero bits are
  // supplied so that look-ups can peek ahead; consuming one of them means the stream was cut.
  // Bits above bit_count_ are always zero.
  void fill_bits(int wanted) {
    if (bit_count_ >= wanted) return;
    if (input_length_ - input_position_ >= sizeof(std::uint64_t)) {
      fill_whole_bytes();
      return;
    }
    while (bit_count_ < wanted) {
      if (input_position_ == input_length_ && !input_ended_) refill_input();
      std::uint64_t byte = 0;
      if (input_position_ < input_length_) {
        byte = input_[input_position_++];
      } else {
        padding_bits_ += 8;
      }
      bit_buffer_ |= byte << bit_count_;
      bit_count_ += 8;
    }
  }

  // Tops the bit buffer up to at least 56 bits with one load while the input holds eight bytes.
  void fill_whole_bytes() {
    const std::uint64_t word = load_little_endian_64(input_.data() + input_position_);
    const int bytes = (63 - bit_count_) / 8;
    bit_buffer_ |= (word & ((std::uint64_t{1} << (8 * bytes)) - 1)) << bit_count_;
    bit_count_ += 8 * bytes;
    input_position_ += std::size_t(bytes);
  }

  void refill_input() {
    auto count = reader_(input_);
    if (!count) {
      read_error_ = count.error();
      input_ended_ = true;
      input_length_ = input_position_ = 0;
      return;
    }
    input_position_ = 0;
    input_length_ = *count;
    input_ended_ = *count == 0;
  }

  void drop_bits(int count) {
    bit_buffer_ >>= count;
    bit_count_ -= count;
  }

  std::uint32_t take_bits(int count) {
    if (count == 0) return 0;
    fill_bits(count);
    const auto value = std::uint32_t(bit_buffer_ & ((std::uint64_t{1} << count) - 1));
    drop_bits(count);
    return value;
  }

  // The error of the read so far: a failed read, or bits used beyond the end of the data.
  std::optional<Error> stream_error() const {
    if (read_error_) return read_error_;
    if (bit_count_ < padding_bits_) return ends_early();
    return std::nullopt;
  }

  // Bits that match no code: the data was cut off if the look-up reached past its end.
  Error invalid_code(std::string_view detail) const {
    if (read_error_) return *read_error_;
    if (padding_bits_ > 0) return ends_early();
    return corrupt(detail);
  }

  // The entry of the next code, its bits consumed; 0 when the bits belong to no code.
  std::uint32_t decode_entry(const HuffmanCode& code) {
    fill_bits(kMaxCodeLength);
    const std::uint32_t entry = code.entry(bit_buffer_);
    drop_bits(code_length(entry));
    return entry;
  }

  Result<> read_block_header() {
    if (last_block_) {
      stage_ = Stage::kDone;
      return {};
    }
    last_block_ = take_bits(1) == 1;
    const std::uint32_t type = take_bits(2);
    if (type == 0) {
      drop_bits(bit_count_ % 8);
      const std::uint32_t length = take_bits(16);
      const std::uint32_t complement = take_bits(16);
      if (auto error = stream_error()) return std::unexpected(*error);
      if (length != (~complement & 0xFFFF))
        return std::unexpected(corrupt("invalid stored block lengths"));
      stored_left_ = length;
      stage_ = Stage::kStored;
      return {};
    }
    if (type == 1) {
      use_fixed_codes();
    } else if (type == 2) {
      if (auto read = read_dynamic_codes(); !read) return read;
    } else {
      if (auto error = stream_error()) return std::unexpected(*error);
      return std::unexpected(corrupt("invalid block type"));
    }
    stage_ = Stage::kHuffman;
    if (auto error = stream_error()) return std::unexpected(*error);
    return {};
  }

  void use_fixed_codes() {
    std::array<std::uint8_t, kLiteralLengthSymbols> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    literal_length_code_.build(lengths, symbols_.literal_length);
    std::array<std::uint8_t, kDistanceSymbols> distance_lengths{};
    distance_lengths.fill(5);
    distance_code_.build(distance_lengths, symbols_.distance);
  }

  Result<> read_dynamic_codes() {
    const std::uint32_t literal_count = take_bits(5) + 257;
    const std::uint32_t distance_count = take_bits(5) + 1;
    const std::uint32_t code_length_count = take_bits(4) + 4;
    const std::uint32_t distance_limit = variant_ == DeflateVariant::kDeflate ? 30 : 32;
    if (literal_count > 286 || distance_count > distance_limit)
      return std::unexpected(corrupt("too many length or distance symbols"));
    std::array<std::uint8_t, kCodeLengthSymbols> code_length_lengths{};
    for (std::uint32_t i = 0; i < code_length_count; ++i)
      code_length_lengths[kCodeLengthOrder[i]] = std::uint8_t(take_bits(3));
    HuffmanCode code_length_code;
    if (!code_length_code.build(code_length_lengths, kCodeLengthEntries))
      return std::unexpected(corrupt("invalid code lengths set"));

    std::array<std::uint8_t, kLiteralLengthSymbols + kDistanceSymbols> lengths{};
    const std::uint32_t total = literal_count + distance_count;
    std::uint32_t filled = 0;
    while (filled < total) {
      const std::uint32_t entry = decode_entry(code_length_code);
      if (entry == 0) return std::unexpected(invalid_code("invalid code lengths set"));
      if (auto error = stream_error()) return std::unexpected(*error);
      const std::uint32_t symbol = value_of(entry);
      if (symbol < 16) {
        lengths[filled++] = std::uint8_t(symbol);
        continue;
      }
      std::uint8_t repeated = 0;
      std::uint32_t repeat = 0;
      if (symbol == 16) {
        if (filled == 0) return std::unexpected(corrupt("invalid bit length repeat"));
        repeated = lengths[filled - 1];
        repeat = 3 + take_bits(2);
      } else if (symbol == 17) {
        repeat = 3 + take_bits(3);
      } else {
        repeat = 11 + take_bits(7);
      }
      if (filled + repeat > total) return std::unexpected(corrupt("invalid bit length repeat"));
      std::fill_n(lengths.begin() + filled, repeat, repeated);
      filled += repeat;
    }
    if (auto error = stream_error()) return std::unexpected(*error);
    if (lengths[256] == 0) return std::unexpected(corrupt("missing end-of-block code"));
    const std::span<const std::uint8_t> all(lengths);
    if (!literal_length_code_.build(all.first(literal_count), symbols_.literal_length))
      return std::unexpected(corrupt("invalid literal/lengths set"));
    if (!distance_code_.build(all.subspan(literal_count, distance_count), symbols_.distance))
      return std::unexpected(corrupt("invalid distances set"));
    return {};
  }

  void put_byte(std::uint8_t byte) {
    ring_[write_position_++ & kRingMask] = byte;
    ++pending_;
    ++total_written_;
  }

  Result<> copy_stored() {
    while (stored_left_ > 0 && pending_ < kPendingLimit) {
      if (bit_count_ - padding_bits_ >= 8) {
        put_byte(std::uint8_t(take_bits(8)));
        --stored_left_;
        continue;
      }
      if (input_position_ == input_length_) {
        if (!input_ended_) refill_input();
        if (read_error_) return std::unexpected(*read_error_);
        if (input_ended_) return std::unexpected(ends_early());
        continue;
      }
      const std::size_t start = write_position_ & kRingMask;
      const std::size_t count =
          std::min({std::size_t(stored_left_), input_length_ - input_position_, kRingSize - start,
                    kPendingLimit - pending_});
      std::memcpy(ring_.data() + start, input_.data() + input_position_, count);
      input_position_ += count;
      write_position_ += count;
      pending_ += count;
      total_written_ += count;
      stored_left_ -= std::uint32_t(count);
    }
    if (stored_left_ == 0) stage_ = Stage::kBlockHeader;
    return {};
  }

  // Most symbols are decoded by the fast loop; the careful one-symbol step takes over near the end
  // of the input buffer and of the ring.
  Result<> decode_symbols() {
    while (pending_ < kPendingLimit && stage_ == Stage::kHuffman) {
      if (auto fast = decode_symbols_fast(); !fast) return fast;
      if (pending_ >= kPendingLimit || stage_ != Stage::kHuffman) break;
      if (auto step = decode_one_symbol(); !step) return step;
    }
    return {};
  }

  Result<> decode_one_symbol() {
    const std::uint32_t entry = decode_entry(literal_length_code_);
    switch (kind_of(entry)) {
      case kLiteral:
        put_byte(std::uint8_t(value_of(entry)));
        break;
      case kEndOfBlock:
        stage_ = Stage::kBlockHeader;
        break;
      case kLength: {
        const std::uint32_t length = value_of(entry) + take_bits(extra_bits_of(entry));
        const std::uint32_t distance_entry = decode_entry(distance_code_);
        if (distance_entry == 0) return std::unexpected(invalid_code("invalid distance code"));
        if (kind_of(distance_entry) != kDistance)
          return std::unexpected(corrupt("invalid distance code"));
        const std::uint32_t distance =
            value_of(distance_entry) + take_bits(extra_bits_of(distance_entry));
        if (auto error = stream_error()) return std::unexpected(*error);
        if (distance > total_written_)
          return std::unexpected(corrupt("invalid distance too far back"));
        copy_match_in_ring(ring_.data(), write_position_ & kRingMask, distance, length);
        write_position_ += length;
        pending_ += length;
        total_written_ += length;
        break;
      }
      case kNoCode:
        return std::unexpected(invalid_code("invalid literal/length code"));
      default:
        return std::unexpected(corrupt("invalid literal/length code"));
    }
    if (auto error = stream_error()) return std::unexpected(*error);
    return {};
  }

  // The hot loop, on local copies of the bit buffer and both positions. It runs while the input
  // holds kFastInputMargin bytes and the ring has kFastOutputMargin bytes of room, so that neither
  // needs checking symbol by symbol. The bit buffer is topped up eight bytes at a time without
  // counting exactly: bits above the count are the input's next bits, which the next load puts
  // in the same places again.
  Result<> decode_symbols_fast() {
    const std::uint8_t* in = input_.data() + input_position_;
    const std::uint8_t* const in_end = input_.data() + input_length_;
    std::uint8_t* const ring = ring_.data();
    std::uint8_t* const ring_end = ring + kRingSize;
    std::uint8_t* out = ring + (write_position_ & kRingMask);
    std::uint8_t* const out_start = out;
    const std::size_t room = std::size_t(ring_end - out);
    if (room <= kFastOutputMargin) return {};
    std::uint8_t* const out_limit =
        out + std::min(room - kFastOutputMargin, kPendingLimit - pending_);
    std::uint64_t bits = bit_buffer_;
    unsigned bit_count = unsigned(bit_count_);

    const auto top_up = [&] {
      bits |= load_little_endian_64(in) << bit_count;
      in += (63 - bit_count) >> 3;
      bit_count |= 56;
    };
    const auto take = [&](int count) {
      const auto value = std::uint32_t(bits & ((std::uint64_t{1} << count) - 1));
      bits >>= count;
      bit_count -= unsigned(count);
      return value;
    };
    const auto save = [&] {
      const auto produced = std::size_t(out - out_start);
      write_position_ += produced;
      pending_ += produced;
      total_written_ += produced;
      input_position_ = std::size_t(in - input_.data());
      bit_buffer_ = bits & ((std::uint64_t{1} << bit_count) - 1);
      bit_count_ = int(bit_count);
    };

    while (out < out_limit && in_end - in >= kFastInputMargin) {
      top_up();
      std::uint32_t entry = literal_length_code_.fast_entry(bits);
      // Up to three literals per top-up: 56 bits hold three codes of the fast table's length.
      if (kind_of(entry) == kLiteral) {
        take(code_length(entry));
        *out++ = std::uint8_t(value_of(entry));
        entry = literal_length_code_.fast_entry(bits);
        if (kind_of(entry) == kLiteral) {
          take(code_length(entry));
          *out++ = std::uint8_t(value_of(entry));
          entry = literal_length_code_.fast_entry(bits);
          if (kind_of(entry) == kLiteral) {
            take(code_length(entry));
            *out++ = std::uint8_t(value_of(entry));
            continue;
          }
        }
      }
      // At least 34 bits are left: enough for any code and the extra bits of a length.
      if (code_length(entry) == 0) entry = literal_length_code_.slow_entry(bits);
      const Kind kind = kind_of(entry);
      if (kind == kLiteral) {
        take(code_length(entry));
        *out++ = std::uint8_t(value_of(entry));
        continue;
      }
      if (kind == kEndOfBlock) {
        take(code_length(entry));
        stage_ = Stage::kBlockHeader;
        break;
      }
      if (kind != kLength) {
        save();
        return std::unexpected(corrupt("invalid literal/length code"));
      }
      take(code_length(entry));
      const std::uint32_t length = value_of(entry) + take(extra_bits_of(entry));

      top_up();
      const std::uint32_t distance_entry = distance_code_.entry(bits);
      if (kind_of(distance_entry) != kDistance) {
        save();
        return std::unexpected(corrupt("invalid distance code"));
      }
      take(code_length(distance_entry));
      const std::uint32_t distance = value_of(distance_entry) + take(extra_bits_of(distance_entry));
      const auto position = std::size_t(out - ring);
      if (distance > total_written_ + std::size_t(out - out_start)) {
        save();
        return std::unexpected(corrupt("invalid distance too far back"));
      }
      if (distance <= position && std::size_t(ring_end - out) >= length + kWordCopyOverrun) {
        copy_match_fast(out, distance, length);
        out += length;
        continue;
      }
      // The match reaches across the ring's end.
      save();
      copy_match_in_ring(ring, position, distance, length);
      write_position_ += length;
      pending_ += length;
      total_written_ += length;
      return {};
    }
    save();
    return {};
  }

  DeflateVariant variant_;
  const SymbolEntries& symbols_;
  CompressedReader reader_;
  std::vector<std::uint8_t> input_;
  std::size_t input_position_ = 0;
  std::size_t input_length_ = 0;
  bool input_ended_ = false;
  std::optional<Error> read_error_;

  std::uint64_t bit_buffer_ = 0;
  int bit_count_ = 0;
  int padding_bits_ = 0;

  Stage stage_ = Stage::kBlockHeader;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  HuffmanCode literal_length_code_;
  HuffmanCode distance_code_;

  std::vector<std::uint8_t> ring_;
  std::size_t write_position_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t total_written_ = 0;
};

InflateDecoder::InflateDecoder(DeflateVariant variant, CompressedReader reader)
    : state_(std::make_unique<State>(variant, std::move(reader))) {}

InflateDecoder::~InflateDecoder() = default;

Result<std::size_t> InflateDecoder::read(std::span<std::uint8_t> output) {
  return state_->read(output);
}

}  // namespace orvalesta
