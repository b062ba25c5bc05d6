/*
 * Feeds Deflate64Decoder with small streams and checks either the decoded text or the exact error
 * message. Helpers build stored and fixed blocks, string_reader serves a stream in pieces, and
 * decode_all reads until the decoder reports the end or an error. One test runs a table of sound
 * and broken streams under three pairs of input and output sizes; another checks an error that
 * comes from the reader itself.
 */
#include "deflate64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zip_writer.h"

namespace orvalesta {
namespace {

using test::Deflate64FixedBlock;

// Hands out the stream in pieces of `piece` bytes, so symbols straddle read boundaries.
CompressedReader string_reader(std::string stream, std::size_t piece) {
  // The position lives inside the closure, so a reader serves its stream once. When the stream is
  // used up, count is 0, which tells the decoder that no input is left.
  return [stream = std::move(stream), piece, position = std::size_t{0}](
             std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
    const std::size_t count = std::min({piece, buffer.size(), stream.size() - position});
    std::memcpy(buffer.data(), stream.data() + position, count);
    position += count;
    return count;
  };
}

Result<std::string> decode_all(std::string stream, std::size_t piece, std::size_t output_size) {
  Deflate64Decoder decoder(string_reader(std::move(stream), piece));
  std::vector<std::uint8_t> buffer(output_size);
  std::string contents;
  for (;;) {
    auto count = decoder.read(buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return contents;
    contents.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

// A block may hold at most 65535 bytes, since its length is cut to 16 bits below.
std::string stored_blocks(const std::vector<std::string>& blocks) {
  std::string stream;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    stream.push_back(i + 1 == blocks.size() ? 1 : 0);  // final flag, type 0, then byte-aligned
    const auto length = std::uint16_t(blocks[i].size());
    // The length goes out low byte first, then its complement: for "abc" the four bytes are 03 00
    // FC FF.
    for (const std::uint16_t value : {length, std::uint16_t(~length)}) {
      stream.push_back(char(value & 0xFF));
      stream.push_back(char(value >> 8));
    }
    stream += blocks[i];
  }
  return stream;
}

std::string fixed_block(std::string_view literals) {
  Deflate64FixedBlock block;
  block.literals(literals);
  return block.finish();
}

// A match may be longer than its distance, and then copies bytes it has itself produced: "abc"
// with length 6 and distance 3 gives "abcabcabc".
std::string fixed_block_with_match(std::string_view literals, std::uint32_t length,
                                   std::uint32_t distance) {
  Deflate64FixedBlock block;
  block.literals(literals);
  block.match(length, distance);
  return block.finish();
}

struct DecodeCase {
  const char* label;
  std::string stream;
  std::string contents;  // when decoding succeeds
  std::string error;     // otherwise
};

std::vector<DecodeCase> decode_cases() {
  const test::Deflate64Sample sample = test::long_match_deflate64_sample();
  // The longest contents that a stored block's 16-bit length can express.
  const std::string big = test::random_bytes(65535, 7);
  std::string truncated = sample.stream;
  truncated.resize(truncated.size() / 2);
  // The one-byte stream 07 has its three lowest bits set: the final flag and block type 3. In the
  // last case the length 3 is followed by 0, where its complement FFFC belongs.
  return {
      {"empty stored block", stored_blocks({""}), "", ""},
      {"stored blocks", stored_blocks({"abc", big, "xyz"}), "abc" + big + "xyz", ""},
      {"fixed literals", fixed_block("hello, world"), "hello, world", ""},
      {"short match", fixed_block_with_match("abc", 6, 3), "abcabcabc", ""},
      {"long matches beyond 32 KiB", sample.stream, sample.contents, ""},
      {"cut in half", truncated, "", "Deflate64 stream ends early"},
      {"no data", "", "", "Deflate64 stream ends early"},
      {"stored block cut short", stored_blocks({"abcdef"}).substr(0, 8), "",
       "Deflate64 stream ends early"},
      {"distance before the start", fixed_block_with_match("ab", 4, 3), "",
       "Deflate64 stream is corrupt: invalid distance too far back"},
      {"block type 3", std::string("\x07", 1), "",
       "Deflate64 stream is corrupt: invalid block type"},
      {"stored lengths disagree",
       std::string("\x01\x03\x00\x00\x00"
                   "abc",
                   8),
       "", "Deflate64 stream is corrupt: invalid stored block lengths"},
  };
}

TEST(Deflate64DecoderTest, DecodesOrReportsEveryCaseWhateverTheBufferSizes) {
  struct Sizes {
    std::size_t piece;
    std::size_t output;
  };
  for (const DecodeCase& item : decode_cases()) {
    // With one byte each way the decoder has to stop and resume in the middle of symbols and
    // matches; the other pairs let it take larger steps.
    for (const Sizes sizes : {Sizes{1, 1}, Sizes{7, 8192}, Sizes{65536, 300000}}) {
      SCOPED_TRACE(std::string(item.label) + ", pieces of " + std::to_string(sizes.piece) +
                   ", output of " + std::to_string(sizes.output));
      const auto decoded = decode_all(item.stream, sizes.piece, sizes.output);
      if (item.error.empty()) {
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_TRUE(*decoded == item.contents) << "decoded " << decoded->size() << " bytes";
      } else {
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().text, item.error);
      }
    }
  }
}

// The reader's own error must come out unchanged, without the "Deflate64 stream" wording that the
// decoder's own failures carry.
TEST(Deflate64DecoderTest, PassesOnAFailedRead) {
  Deflate64Decoder decoder(
      [](std::span<std::uint8_t>) -> Result<std::size_t> { return fail("Input/output error"); });
  std::array<std::uint8_t, 16> buffer{};
  const auto result = decoder.read(buffer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "Input/output error");
}

}  // namespace
}  // namespace orvalesta
