#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "archive_helper/inflate_tables.h"

// The DEFLATE decoder's output: the window of history that matches copy from, and the decoded
// bytes not yet handed out.
namespace orvalesta::inflate {

// Decoded bytes live in a ring that holds the 64 KiB history plus what has not been handed out
// yet; decoding pauses once that much is waiting, so one more match (at most 65538 bytes) always
// fits without overwriting anything still needed.
constexpr std::size_t kRingSize = std::size_t{1} << 18;
constexpr std::size_t kRingMask = kRingSize - 1;
constexpr std::size_t kPendingLimit = std::size_t{1} << 16;
// The farthest back a match reaches (Deflate64's window).
constexpr std::size_t kMaxHistory = std::size_t{1} << 16;

// The fast loop checks its room once per top-up of the bit buffer; in between it writes at most
// two literals and then a match.
constexpr std::size_t kMaxLiteralsBeforeMatch = 2;
// A match copied eight bytes at a time writes up to this far past its end.
constexpr std::size_t kWordCopyOverrun = sizeof(std::uint64_t);

// The fast loop stops this far before the end of the ring: room for two literals, a DEFLATE match
// and the overrun of the last word copied, twice over.
constexpr std::size_t kFastOutputMargin =
    kMaxLiteralsBeforeMatch + kMaxDeflateMatchLength + 2 * kWordCopyOverrun;

static_assert((kRingSize & kRingMask) == 0, "positions wrap with the mask");
static_assert(kMaxHistory + kPendingLimit + kMaxLiteralsBeforeMatch + kMaxDeflate64MatchLength <=
                  kRingSize,
              "what may still be needed and what one more step writes fit in the ring together");
static_assert(kFastOutputMargin >=
                  kMaxLiteralsBeforeMatch + kMaxDeflateMatchLength + kWordCopyOverrun,
              "a DEFLATE match after a top-up's literals never reaches the ring's end");
static_assert(kFastOutputMargin < kRingSize - kPendingLimit);

// Copies a match that lies whole before the end of the ring with room for eight more bytes after
// it: eight bytes at a time, the last word running past the match's end.
inline void copy_match_fast(std::uint8_t* target, std::uint32_t distance, std::uint32_t length) {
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

// Copies a match inside the ring, whatever its place: pieces of `distance` bytes at a time where
// neither end wraps (each piece lies before the one it fills, so a match longer than its distance
// repeats its pattern as it should), byte by byte through the mask otherwise.
inline void copy_match_in_ring(std::uint8_t* ring, std::size_t to, std::uint32_t distance,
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

// The fast loop's place in the ring. It writes without wrapping or checking up to `limit`, which
// leaves kFastOutputMargin bytes before the ring's end.
struct RingCursor {
  std::uint8_t* ring;
  std::uint8_t* ring_end;
  std::uint8_t* start;
  std::uint8_t* next;
  std::uint8_t* limit;
  std::uint64_t written_before;

  bool has_room() const { return next < limit; }

  void put(std::uint8_t byte) { *next++ = byte; }

  // Whether `distance` bytes have been decoded before this point.
  bool reaches_back(std::uint32_t distance) const {
    return distance <= written_before + std::size_t(next - start);
  }

  // Whether the match can be copied with copy_match(): neither its source nor its target
  // reaching across the ring's end.
  bool fits_unwrapped(std::uint32_t distance, std::uint32_t length) const {
    return distance <= std::size_t(next - ring) &&
           std::size_t(ring_end - next) >= length + kWordCopyOverrun;
  }

  void copy_match(std::uint32_t distance, std::uint32_t length) {
    copy_match_fast(next, distance, length);
    next += length;
  }
};

// The ring of decoded bytes: the history that matches copy from, and behind it the bytes
// waiting to be handed out.
class Window {
 public:
  Window() : ring_(kRingSize) {}

  // How many decoded bytes wait to be handed out.
  std::size_t pending() const { return pending_; }

  // Whether `distance` bytes have been decoded so far.
  bool reaches_back(std::uint32_t distance) const { return distance <= written_; }

  void put_byte(std::uint8_t byte) {
    ring_[write_position_ & kRingMask] = byte;
    count_written(1);
  }

  // Appends `length` bytes copied from `distance` bytes back; reaches_back(distance) must hold.
  void copy_match(std::uint32_t distance, std::uint32_t length) {
    copy_match_in_ring(ring_.data(), write_position_ & kRingMask, distance, length);
    count_written(length);
  }

  // How many bytes append() takes in one piece: up to the end of the ring and the pending limit.
  std::size_t room_in_one_piece() const {
    return std::min(kRingSize - (write_position_ & kRingMask), kPendingLimit - pending_);
  }

  // Appends at most room_in_one_piece() bytes.
  void append(std::span<const std::uint8_t> bytes) {
    std::memcpy(ring_.data() + (write_position_ & kRingMask), bytes.data(), bytes.size());
    count_written(bytes.size());
  }

  // Moves the oldest pending bytes into `output` and returns how many.
  std::size_t hand_out(std::span<std::uint8_t> output) {
    const std::size_t count = std::min(pending_, output.size());
    const std::size_t start = (write_position_ - pending_) & kRingMask;
    const std::size_t first_part = std::min(count, kRingSize - start);
    std::memcpy(output.data(), ring_.data() + start, first_part);
    std::memcpy(output.data() + first_part, ring_.data(), count - first_part);
    pending_ -= count;
    return count;
  }

  // A cursor for the fast loop at the write position; its limit is where it is, when the ring
  // has no more than kFastOutputMargin bytes of room before its end.
  RingCursor fast_cursor() {
    std::uint8_t* const ring = ring_.data();
    std::uint8_t* const ring_end = ring + kRingSize;
    std::uint8_t* const next = ring + (write_position_ & kRingMask);
    const auto room = std::size_t(ring_end - next);
    std::uint8_t* const limit =
        room <= kFastOutputMargin
            ? next
            : next + std::min(room - kFastOutputMargin, kPendingLimit - pending_);
    return {ring, ring_end, next, next, limit, written_};
  }

  // Counts what the fast loop wrote through `cursor`.
  void commit(const RingCursor& cursor) { count_written(std::size_t(cursor.next - cursor.start)); }

 private:
  void count_written(std::size_t count) {
    write_position_ += count;
    pending_ += count;
    written_ += count;
  }

  std::vector<std::uint8_t> ring_;
  std::size_t write_position_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace orvalesta::inflate
