#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "archive_helper/entry_decoder.h"

// The DEFLATE decoder's input: compressed bytes, and the bits taken from them.
namespace orvalesta::inflate {

// The fast loop needs this much input left: two top-ups of eight bytes.
constexpr std::ptrdiff_t kFastInputMargin = 2 * sizeof(std::uint64_t);
// A top-up leaves at least this many bits in the buffer: whole bytes of one eight-byte load, so
// from 56 to 63.
constexpr int kBitsAfterTopUp = 56;
static_assert(kBitsAfterTopUp == 64 - 8 && (kBitsAfterTopUp & 7) == 0);

inline std::uint64_t load_little_endian_64(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// The fast loop's own copy of the bit buffer and of its place in the input, used while the input
// holds kFastInputMargin bytes so that no load needs checking.
struct FastBits {
  const std::uint8_t* next;
  const std::uint8_t* end;
  std::uint64_t bits;
  unsigned count;

  bool has_margin() const { return end - next >= kFastInputMargin; }

  // Tops the buffer up to at least 56 bits with one eight-byte load, without counting exactly:
  // bits above the count are the input's next bits, which the next load puts in the same places
  // again.
  void top_up() {
    bits |= load_little_endian_64(next) << count;
    next += (63 - count) >> 3;
    count |= kBitsAfterTopUp;
  }

  std::uint32_t take(int wanted) {
    const auto value = std::uint32_t(bits & ((std::uint64_t{1} << wanted) - 1));
    bits >>= wanted;
    count -= unsigned(wanted);
    return value;
  }
};

// Reads an entry's compressed bytes kCompressedInputSize at a time and hands out their bits,
// least significant first. Past the end of the compressed data zero bits are supplied so that
// look-ups can peek ahead; taking one of them means the stream was cut. Bits above count_ are
// always zero.
class BitInput {
 public:
  explicit BitInput(CompressedReader reader)
      : reader_(std::move(reader)), buffer_(kCompressedInputSize) {}

  // Makes at least `wanted` bits (at most 56) available to bits().
  void fill(int wanted) {
    if (count_ >= wanted) return;
    if (length_ - position_ >= sizeof(std::uint64_t)) {
      fill_whole_bytes();
      return;
    }
    while (count_ < wanted) {
      if (position_ == length_ && !ended_) refill();
      std::uint64_t byte = 0;
      if (position_ < length_) {
        byte = buffer_[position_++];
      } else {
        padding_ += 8;
      }
      bits_ |= byte << count_;
      count_ += 8;
    }
  }

  std::uint64_t bits() const { return bits_; }

  void drop(int count) {
    bits_ >>= count;
    count_ -= count;
  }

  std::uint32_t take(int count) {
    if (count == 0) return 0;
    fill(count);
    const auto value = std::uint32_t(bits_ & ((std::uint64_t{1} << count) - 1));
    drop(count);
    return value;
  }

  void skip_to_byte_boundary() { drop(count_ % 8); }

  // Whether a whole byte of the data (not of the padding) is in the bit buffer.
  bool holds_whole_byte() const { return count_ - padding_ >= 8; }

  // The bytes read but not yet taken into the bit buffer; skip() passes over them.
  std::span<const std::uint8_t> unread_bytes() const {
    return std::span(buffer_).subspan(position_, length_ - position_);
  }
  void skip(std::size_t count) { position_ += count; }

  // Reads the next piece of compressed data over the unread bytes. A failed read ends the input
  // and is kept as read_error().
  void refill() {
    auto count = reader_(buffer_);
    if (!count) {
      read_error_ = count.error();
      ended_ = true;
      length_ = position_ = 0;
      return;
    }
    position_ = 0;
    length_ = *count;
    ended_ = *count == 0;
  }

  bool ended() const { return ended_; }
  const std::optional<Error>& read_error() const { return read_error_; }
  // Whether a read failed or bits of the padding past the end of the data were taken.
  bool failed() const { return read_error_ || count_ < padding_; }
  // Whether bits of the padding were looked at.
  bool looked_at_padding() const { return padding_ > 0; }

  FastBits fast_bits() const {
    return {buffer_.data() + position_, buffer_.data() + length_, bits_, unsigned(count_)};
  }

  // Goes on from where the fast loop left off.
  void resume(const FastBits& fast) {
    position_ = std::size_t(fast.next - buffer_.data());
    bits_ = fast.bits & ((std::uint64_t{1} << fast.count) - 1);
    count_ = int(fast.count);
  }

 private:
  // Tops the bit buffer up to at least 56 bits with one load while the input holds eight bytes.
  void fill_whole_bytes() {
    const std::uint64_t word = load_little_endian_64(buffer_.data() + position_);
    const int bytes = (63 - count_) / 8;
    bits_ |= (word & ((std::uint64_t{1} << (8 * bytes)) - 1)) << count_;
    count_ += 8 * bytes;
    position_ += std::size_t(bytes);
  }

  CompressedReader reader_;
  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  bool ended_ = false;
  std::optional<Error> read_error_;

  std::uint64_t bits_ = 0;
  int count_ = 0;
  int padding_ = 0;
};

}  // namespace orvalesta::inflate
