#include "archive_helper/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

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
  return [stream = std::move(stream), piece, position = std::size_t{0}](
             std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
    const std::size_t count = std::min({piece, buffer.size(), stream.size() - position});
    std::memcpy(buffer.data(), stream.data() + position, count);
    position += count;
    return count;
  };
}

Result<std::string> decode_all(DeflateVariant variant, std::string stream, std::size_t piece,
                               std::size_t output_size) {
  InflateDecoder decoder(variant, string_reader(std::move(stream), piece));
  std::vector<std::uint8_t> buffer(output_size);
  std::string contents;
  for (;;) {
    auto count = decoder.read(buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return contents;
    contents.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

std::string stored_blocks(const std::vector<std::string>& blocks) {
  std::string stream;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    stream.push_back(i + 1 == blocks.size() ? 1 : 0);  // final flag, type 0, then byte-aligned
    const auto length = std::uint16_t(blocks[i].size());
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

std::string fixed_block_with_match(std::string_view literals, std::uint32_t length,
                                   std::uint32_t distance) {
  Deflate64FixedBlock block;
  block.literals(literals);
  block.match(length, distance);
  return block.finish();
}

// The start of a final block with dynamic Huffman codes: the counts of literal/length and of
// distance code lengths, then the lengths of the code-length code in the format's order (16, 17,
// 18, 0, 8, ...). The coded lengths follow.
test::DeflateBitWriter dynamic_header(std::uint32_t literal_count, std::uint32_t distance_count,
                                      const std::vector<std::uint32_t>& code_length_lengths) {
  test::DeflateBitWriter bits;
  bits.put_bits(1, 1);  // final block
  bits.put_bits(2, 2);  // dynamic Huffman codes
  bits.put_bits(literal_count - 257, 5);
  bits.put_bits(distance_count - 1, 5);
  bits.put_bits(std::uint32_t(code_length_lengths.size()) - 4, 4);
  for (const std::uint32_t length : code_length_lengths) bits.put_bits(length, 3);
  return bits;
}

// Symbol 18 of a code-length code, which is coded as the one bit `code` in these headers: `count`
// zero lengths.
void put_zero_run(test::DeflateBitWriter& bits, std::uint32_t count, std::uint32_t code = 1) {
  bits.put_code(code, 1);
  bits.put_bits(count - 11, 7);
}

// Dynamic block headers that zlib refuses too, each with the reason our decoder gives.
struct BrokenHeader {
  const char* label;
  std::string stream;
  std::string reason;
};

std::vector<BrokenHeader> broken_dynamic_headers() {
  // Code-length codes: 0 as "0" and 18 as "1"; 0 as "0" and 16 as "1".
  const std::vector<std::uint32_t> zero_and_18 = {0, 0, 1, 1};
  const std::vector<std::uint32_t> zero_and_16 = {1, 0, 0, 1};

  test::DeflateBitWriter repeat_first = dynamic_header(257, 1, zero_and_16);
  repeat_first.put_code(1, 1);

  test::DeflateBitWriter repeat_past_end = dynamic_header(257, 1, zero_and_18);
  put_zero_run(repeat_past_end, 138);
  put_zero_run(repeat_past_end, 138);

  test::DeflateBitWriter no_end_of_block = dynamic_header(257, 1, zero_and_18);
  put_zero_run(no_end_of_block, 138);
  put_zero_run(no_end_of_block, 120);

  // 18 as "0", 0 as "10" and 1 as "11": literals 0 and 1 and the end of block all get one bit.
  test::DeflateBitWriter three_one_bit_codes =
      dynamic_header(257, 1, {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  three_one_bit_codes.put_code(3, 2);
  three_one_bit_codes.put_code(3, 2);
  put_zero_run(three_one_bit_codes, 138, 0);
  put_zero_run(three_one_bit_codes, 116, 0);
  three_one_bit_codes.put_code(3, 2);
  three_one_bit_codes.put_code(2, 2);

  // 18 as "0", 1 as "10" and 2 as "11": literal 0 gets one bit and the end of block two, so the
  // literal/length code leaves "11" unused; the one distance code gets one bit, which is allowed.
  test::DeflateBitWriter incomplete_literals =
      dynamic_header(257, 1, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2});
  incomplete_literals.put_code(2, 2);
  put_zero_run(incomplete_literals, 138, 0);
  put_zero_run(incomplete_literals, 117, 0);
  incomplete_literals.put_code(3, 2);
  incomplete_literals.put_code(2, 2);

  return {
      {"code-length code over-subscribed", dynamic_header(257, 1, {1, 1, 1, 1}).finish(),
       "invalid code lengths set"},
      {"code-length code incomplete", dynamic_header(257, 1, {0, 0, 1, 0}).finish(),
       "invalid code lengths set"},
      {"literal/length code incomplete", incomplete_literals.finish(),
       "invalid literal/lengths set"},
      {"repeat with nothing before it", repeat_first.finish(), "invalid bit length repeat"},
      {"repeat past the last length", repeat_past_end.finish(), "invalid bit length repeat"},
      {"no end-of-block code", no_end_of_block.finish(), "missing end-of-block code"},
      {"literal/length code over-subscribed", three_one_bit_codes.finish(),
       "invalid literal/lengths set"},
  };
}

struct DecodeCase {
  const char* label;
  DeflateVariant variant;
  std::string stream;
  std::string contents;  // when decoding succeeds
  std::string error;     // otherwise
};

constexpr DeflateVariant kDeflate = DeflateVariant::kDeflate;
constexpr DeflateVariant kDeflate64 = DeflateVariant::kDeflate64;

std::vector<DecodeCase> decode_cases() {
  const test::Deflate64Sample sample = test::long_match_deflate64_sample();
  const std::string big = test::random_bytes(65535, 7);
  std::string truncated = sample.stream;
  truncated.resize(truncated.size() / 2);
  // A fixed-code block holding literal/length symbol 286, which no variant uses.
  const std::string symbol_286("\x1b\x03", 2);
  // A dynamic block header announcing 32 distance codes: Deflate64 has them, DEFLATE only 30.
  const std::string thirty_two_distance_codes("\x05\x1f\x00", 3);
  std::vector<DecodeCase> cases = {
      {"empty stored block", kDeflate64, stored_blocks({""}), "", ""},
      {"stored blocks", kDeflate64, stored_blocks({"abc", big, "xyz"}), "abc" + big + "xyz", ""},
      {"stored blocks", kDeflate, stored_blocks({"abc", big, "xyz"}), "abc" + big + "xyz", ""},
      {"fixed literals", kDeflate64, fixed_block("hello, world"), "hello, world", ""},
      {"short match", kDeflate64, fixed_block_with_match("abc", 6, 3), "abcabcabc", ""},
      {"short match", kDeflate, fixed_block_with_match("abc", 6, 3), "abcabcabc", ""},
      {"long matches beyond 32 KiB", kDeflate64, sample.stream, sample.contents, ""},
      {"cut in half", kDeflate64, truncated, "", "Deflate64 stream ends early"},
      {"no data", kDeflate64, "", "", "Deflate64 stream ends early"},
      {"no data", kDeflate, "", "", "DEFLATE stream ends early"},
      {"stored block cut short", kDeflate64, stored_blocks({"abcdef"}).substr(0, 8), "",
       "Deflate64 stream ends early"},
      {"distance before the start", kDeflate64, fixed_block_with_match("ab", 4, 3), "",
       "Deflate64 stream is corrupt: invalid distance too far back"},
      {"distance before the start", kDeflate, fixed_block_with_match("ab", 4, 3), "",
       "DEFLATE stream is corrupt: invalid distance too far back"},
      {"distance code 30", kDeflate, fixed_block_with_match("ab", 3, 40000), "",
       "DEFLATE stream is corrupt: invalid distance code"},
      {"literal/length symbol 286", kDeflate64, symbol_286, "",
       "Deflate64 stream is corrupt: invalid literal/length code"},
      {"literal/length symbol 286", kDeflate, symbol_286, "",
       "DEFLATE stream is corrupt: invalid literal/length code"},
      {"32 distance codes", kDeflate, thirty_two_distance_codes, "",
       "DEFLATE stream is corrupt: too many length or distance symbols"},
      {"32 distance codes", kDeflate64, thirty_two_distance_codes, "",
       "Deflate64 stream ends early"},
      {"block type 3", kDeflate64, std::string("\x07", 1), "",
       "Deflate64 stream is corrupt: invalid block type"},
      {"stored lengths disagree", kDeflate64,
       std::string("\x01\x03\x00\x00\x00"
                   "abc",
                   8),
       "", "Deflate64 stream is corrupt: invalid stored block lengths"},
  };
  for (const BrokenHeader& header : broken_dynamic_headers()) {
    cases.push_back(
        {header.label, kDeflate, header.stream, "", "DEFLATE stream is corrupt: " + header.reason});
    cases.push_back({header.label, kDeflate64, header.stream, "",
                     "Deflate64 stream is corrupt: " + header.reason});
  }
  return cases;
}

struct Sizes {
  std::size_t piece;
  std::size_t output;
};

TEST(InflateDecoderTest, DecodesOrReportsEveryCaseWhateverTheBufferSizes) {
  for (const DecodeCase& item : decode_cases()) {
    for (const Sizes sizes : {Sizes{1, 1}, Sizes{7, 8192}, Sizes{65536, 300000}}) {
      SCOPED_TRACE(std::string(item.label) + (item.variant == kDeflate ? ", DEFLATE" : "") +
                   ", pieces of " + std::to_string(sizes.piece) + ", output of " +
                   std::to_string(sizes.output));
      const auto decoded = decode_all(item.variant, item.stream, sizes.piece, sizes.output);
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

// Text-like bytes: words repeated at every distance up to the whole window, with runs and some
// noise, long enough for the decoder's ring to wrap several times.
std::string mixed_contents() {
  const std::string noise = test::random_bytes(40000, 11);
  std::string contents;
  std::size_t step = 0;
  while (contents.size() < 900000) {
    const std::size_t choice = std::uint8_t(noise[step % noise.size()]) % 5;
    const std::size_t offset = (step * 7919) % noise.size();
    if (choice == 0) contents.append(noise, offset, 1 + offset % 300);
    if (choice == 1) contents.append(1 + offset % 600, noise[offset]);
    if (choice == 2 && contents.size() > 33000)
      contents.append(contents, contents.size() - 32768 + offset % 1000, 258 + offset % 40);
    if (choice >= 3) contents += "the runtime folder " + std::to_string(step % 97) + ", ";
    ++step;
  }
  return contents;
}

TEST(InflateDecoderTest, DecodesWhatZlibCompresses) {
  struct Contents {
    const char* label;
    std::string bytes;
  };
  const Contents all_contents[] = {
      {"mixed", mixed_contents()},
      {"random", test::random_bytes(300000, 3)},
      {"zeros", std::string(2000000, '\0')},
  };
  struct Setting {
    const char* label;
    int level;
    int strategy;
  };
  const Setting settings[] = {
      {"level 1", 1, Z_DEFAULT_STRATEGY},  {"level 6", 6, Z_DEFAULT_STRATEGY},
      {"level 9", 9, Z_DEFAULT_STRATEGY},  {"fixed codes", 6, Z_FIXED},
      {"Huffman only", 6, Z_HUFFMAN_ONLY}, {"runs only", 6, Z_RLE},
      {"stored", 0, Z_DEFAULT_STRATEGY},
  };
  for (const Contents& contents : all_contents) {
    for (const Setting& setting : settings) {
      const std::string stream = test::deflate_raw(contents.bytes, setting.level, setting.strategy);
      for (const Sizes sizes : {Sizes{13, 4096}, Sizes{65536, 262144}}) {
        SCOPED_TRACE(std::string(contents.label) + ", " + setting.label + ", pieces of " +
                     std::to_string(sizes.piece));
        const auto decoded = decode_all(kDeflate, stream, sizes.piece, sizes.output);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_TRUE(*decoded == contents.bytes) << "decoded " << decoded->size() << " bytes";
      }
    }
  }
}

// zlib's verdict on a raw DEFLATE stream.
int zlib_status(const std::string& stream) {
  z_stream zlib{};
  if (inflateInit2(&zlib, -MAX_WBITS) != Z_OK) return Z_STREAM_ERROR;
  std::vector<Bytef> output(1 << 20);
  zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zlib.avail_in = uInt(stream.size());
  zlib.next_out = output.data();
  zlib.avail_out = uInt(output.size());
  const int status = inflate(&zlib, Z_FINISH);
  inflateEnd(&zlib);
  return status;
}

TEST(InflateDecoderTest, CorruptDeflateCasesAreTheOnesZlibRefuses) {
  for (const DecodeCase& item : decode_cases()) {
    if (item.variant != kDeflate) continue;
    const bool corrupt = item.error.find(" is corrupt: ") != std::string::npos;
    EXPECT_EQ(zlib_status(item.stream) == Z_DATA_ERROR, corrupt) << item.label;
  }
}

TEST(InflateDecoderTest, PassesOnAFailedRead) {
  InflateDecoder decoder(
      DeflateVariant::kDeflate,
      [](std::span<std::uint8_t>) -> Result<std::size_t> { return fail("Input/output error"); });
  std::array<std::uint8_t, 16> buffer{};
  const auto result = decoder.read(buffer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "Input/output error");
}

}  // namespace
}  // namespace orvalesta
