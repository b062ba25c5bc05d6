#include "deflate64.h"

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
constexpr int kEndOfBlock = 256;
constexpr std::size_t kInputBufferSize = std::size_t{1} << 16;

// Decoded bytes live in a ring that holds the 64 KiB history plus what has not been handed out
// yet; decoding pauses once that much is waiting, so one more match (at most 65538 bytes) always
// fits without overwriting anything still needed.
constexpr std::size_t kRingSize = std::size_t{1} << 18;
constexpr std::size_t kRingMask = kRingSize - 1;
constexpr std::size_t kPendingLimit = std::size_t{1} << 16;
constexpr std::uint32_t kWindowSize = 65536;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, kDistanceSymbols> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, kDistanceSymbols> kDistanceExtraBits = {
    0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

Error corrupt(std::string_view detail) {
  return Error{"Deflate64 stream is corrupt: " + std::string(detail)};
}

// Canonical Huffman code. Codes up to kFastBits long are found with one table look-up; the rare
// longer ones are found by counting through the code lengths.
class HuffmanCode {
 public:
  static constexpr int kFastBits = 11;

  // An unused length is 0. Over-subscribed sets of lengths are refused; incomplete ones are
  // accepted, and a missing code is reported when it is met.
  bool build(std::span<const std::uint8_t> lengths) {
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
      symbols_[offsets[length]++] = std::uint16_t(symbol);
      const std::uint32_t reversed = reverse_bits(next_code[length]++, length);
      if (length > kFastBits) continue;
      for (std::uint32_t index = reversed; index < fast_.size(); index += 1u << length)
        fast_[index] = std::uint16_t(symbol << 4 | length);
    }
    return true;
  }

  // Fast-table entry for the next kFastBits bits: symbol << 4 | length, or 0 when the code is
  // longer (or missing).
  std::uint16_t fast_entry(std::uint64_t bits) const { return fast_[bits & (fast_.size() - 1)]; }

  // Finds a code longer than kFastBits bit by bit; returns symbol << 4 | length, or 0 when the
  // bits belong to no code.
  std::uint32_t slow_entry(std::uint64_t bits) const {
    std::uint32_t code = 0;
    std::uint32_t first = 0;
    std::uint32_t index = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      code |= std::uint32_t(bits >> (length - 1)) & 1u;
      const std::uint32_t count = counts_[length];
      if (code - first < count) return std::uint32_t(symbols_[index + code - first]) << 4 | length;
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return 0;
  }

 private:
  static std::uint32_t reverse_bits(std::uint32_t code, int length) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
    return reversed;
  }

  std::array<std::uint16_t, 1u << kFastBits> fast_{};
  std::array<std::uint16_t, kMaxCodeLength + 1> counts_{};
  std::array<std::uint16_t, kLiteralLengthSymbols> symbols_{};
};

}  // namespace

class Deflate64Decoder::State {
 public:
  explicit State(CompressedReader reader)
      : reader_(std::move(reader)), input_(kInputBufferSize), ring_(kRingSize) {}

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
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < sizeof(word); ++i)
      word |= std::uint64_t(input_[input_position_ + i]) << (8 * i);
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
    if (bit_count_ < padding_bits_) return Error{"Deflate64 stream ends early"};
    return std::nullopt;
  }

  // Bits that match no code: the data was cut off if the look-up reached past its end.
  Error invalid_code(std::string_view detail) const {
    if (read_error_) return *read_error_;
    if (padding_bits_ > 0) return Error{"Deflate64 stream ends early"};
    return corrupt(detail);
  }

  // Returns the decoded symbol, or -1 when the bits belong to no code.
  int decode_symbol(const HuffmanCode& code) {
    fill_bits(kMaxCodeLength);
    std::uint32_t entry = code.fast_entry(bit_buffer_);
    if (entry == 0) entry = code.slow_entry(bit_buffer_);
    if (entry == 0) return -1;
    drop_bits(int(entry & 15));
    return int(entry >> 4);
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
    literal_length_code_.build(lengths);
    std::array<std::uint8_t, kDistanceSymbols> distance_lengths{};
    distance_lengths.fill(5);
    distance_code_.build(distance_lengths);
  }

  Result<> read_dynamic_codes() {
    const std::uint32_t literal_count = take_bits(5) + 257;
    const std::uint32_t distance_count = take_bits(5) + 1;
    const std::uint32_t code_length_count = take_bits(4) + 4;
    if (literal_count > 286) return std::unexpected(corrupt("too many length or distance symbols"));
    std::array<std::uint8_t, 19> code_length_lengths{};
    for (std::uint32_t i = 0; i < code_length_count; ++i)
      code_length_lengths[kCodeLengthOrder[i]] = std::uint8_t(take_bits(3));
    HuffmanCode code_length_code;
    if (!code_length_code.build(code_length_lengths))
      return std::unexpected(corrupt("invalid code lengths set"));

    std::array<std::uint8_t, kLiteralLengthSymbols + kDistanceSymbols> lengths{};
    const std::uint32_t total = literal_count + distance_count;
    std::uint32_t filled = 0;
    while (filled < total) {
      const int symbol = decode_symbol(code_length_code);
      if (symbol < 0) return std::unexpected(invalid_code("invalid code lengths set"));
      if (auto error = stream_error()) return std::unexpected(*error);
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
    if (lengths[kEndOfBlock] == 0) return std::unexpected(corrupt("missing end-of-block code"));
    const std::span<const std::uint8_t> all(lengths);
    if (!literal_length_code_.build(all.first(literal_count)))
      return std::unexpected(corrupt("invalid literal/lengths set"));
    if (!distance_code_.build(all.subspan(literal_count, distance_count)))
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
        if (input_ended_) return std::unexpected(Error{"Deflate64 stream ends early"});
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

  Result<> decode_symbols() {
    while (pending_ < kPendingLimit) {
      const int symbol = decode_symbol(literal_length_code_);
      if (symbol < 0) return std::unexpected(invalid_code("invalid literal/length code"));
      if (symbol < 256) {
        put_byte(std::uint8_t(symbol));
        continue;
      }
      if (symbol == kEndOfBlock) {
        stage_ = Stage::kBlockHeader;
        break;
      }
      const std::size_t length_index = std::size_t(symbol) - 257;
      if (length_index >= kLengthBase.size())
        return std::unexpected(corrupt("invalid literal/length code"));
      const std::uint32_t length =
          kLengthBase[length_index] + take_bits(kLengthExtraBits[length_index]);
      const int distance_symbol = decode_symbol(distance_code_);
      if (distance_symbol < 0) return std::unexpected(invalid_code("invalid distance code"));
      const std::uint32_t distance =
          kDistanceBase[distance_symbol] + take_bits(kDistanceExtraBits[distance_symbol]);
      if (auto error = stream_error()) return std::unexpected(*error);
      if (distance > total_written_ || distance > kWindowSize)
        return std::unexpected(corrupt("invalid distance too far back"));
      copy_match(length, distance);
    }
    if (auto error = stream_error()) return std::unexpected(*error);
    return {};
  }

  // Whole pieces of `distance` bytes at a time: each piece lies before the one it fills, so a
  // match longer than its distance repeats its pattern as it should.
  void copy_match(std::uint32_t length, std::uint32_t distance) {
    const std::size_t to = write_position_ & kRingMask;
    const std::size_t from = (write_position_ - distance) & kRingMask;
    if (to + length <= kRingSize && from + length <= kRingSize) {
      std::uint8_t* target = ring_.data() + to;
      const std::uint8_t* source = ring_.data() + from;
      if (distance == 1) {
        std::memset(target, *source, length);
      } else {
        for (std::uint32_t done = 0; done < length; done += distance)
          std::memcpy(target + done, source + done, std::min(distance, length - done));
      }
    } else {
      for (std::uint32_t i = 0; i < length; ++i)
        ring_[(to + i) & kRingMask] = ring_[(from + i) & kRingMask];
    }
    write_position_ += length;
    pending_ += length;
    total_written_ += length;
  }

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

Deflate64Decoder::Deflate64Decoder(CompressedReader reader)
    : state_(std::make_unique<State>(std::move(reader))) {}

Deflate64Decoder::~Deflate64Decoder() = default;

Result<std::size_t> Deflate64Decoder::read(std::span<std::uint8_t> output) {
  return state_->read(output);
}

}  // namespace orvalesta
