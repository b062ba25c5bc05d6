#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_helper/decoders.h"

namespace orvalesta::test {

constexpr std::uint16_t kZipUtf8NameFlag = 1u << 11;

struct ZipWriterEntry {
  std::string name;  // the raw bytes of the name
  std::string contents;
  std::uint16_t method = kZipStored;
  std::uint16_t flags = 0;
  // Compressed bytes to store as they are instead of compressing `contents`.
  std::optional<std::string> compressed = std::nullopt;
  // CRC-32 to record instead of the contents' own.
  std::optional<std::uint32_t> crc = std::nullopt;
  // Uncompressed size to record instead of the contents' own, for entries far larger than memory.
  std::optional<std::uint32_t> size = std::nullopt;
};

// `value` in its lowest `width` bytes, the lowest first, as ZIP records and the install's state
// files hold numbers.
std::string little_endian(std::uint64_t value, int width = 8);

std::uint32_t crc32_of(std::string_view contents);

// Compresses for stored, DEFLATE, bzip2, Zstandard and XZ entries.
std::string compress_for_zip(std::uint16_t method, std::string_view contents);

// A raw DEFLATE stream made by zlib at `level` (0 to 9) with `strategy` (zlib's Z_* value; 0 is
// its default).
std::string deflate_raw(std::string_view contents, int level = 6, int strategy = 0);

// Contents made of one piece repeated, for entries far larger than memory.
struct RepeatedPiece {
  std::string_view piece;
  std::uint64_t count = 1;
  std::uint64_t size() const { return piece.size() * count; }
};

// Compressed data that declares how much memory its decoder needs, whatever the contents: the
// data itself refers back no further than 256 KiB. Each frame or block holds `contents`, compressed
// once and repeated, so streams can be far larger than memory.
// Zstandard frames with a window of 2^window_log bytes and no recorded content size.
std::string zstandard_frames(const RepeatedPiece& contents, int window_log,
                             std::uint64_t frames = 1);
// An XZ stream whose blocks declare an LZMA2 dictionary of `dictionary_size` bytes.
std::string xz_blocks(const RepeatedPiece& contents, std::uint32_t dictionary_size,
                      std::uint64_t blocks = 1);
// A ZIP LZMA entry's data (version, properties and an LZMA stream with its end marker) declaring
// a dictionary of `dictionary_size` bytes.
std::string zip_lzma(const RepeatedPiece& contents, std::uint32_t dictionary_size);

// The CRC-32 of that many zero bytes, without making them.
std::uint32_t crc_of_zeros(std::uint64_t count);

// A raw DEFLATE stream of `mebibytes` MiB of zeros, about a KiB for each, made in an instant.
std::string deflate_zeros(std::uint64_t mebibytes);

// A bzip2 stream (900 KB blocks) of `blocks` full blocks of zeros, kBzip2ZerosPerBlock each.
constexpr std::uint64_t kBzip2ZerosPerBlock = 179997 * 255;
std::string bzip2_zeros(std::uint64_t blocks);

// How an archive is laid out around its entries, for archives that readers could read apart.
struct ZipLayout {
  std::string comment{};  // the end record's
  // The archive goes this far into a larger file: every offset it records counts from there.
  std::uint32_t base_offset = 0;
  // Local header offsets for the central directory to record instead of the true ones, by the
  // entry's index.
  std::map<std::size_t, std::uint32_t> recorded_offsets{};
};

// A plain (not ZIP64) archive with the entries in this order, for methods that no tool here
// writes into ZIP files and for deliberately broken entries.
std::string zip_bytes(const std::vector<ZipWriterEntry>& entries, const ZipLayout& layout = {});
void write_zip(const std::filesystem::path& path, const std::vector<ZipWriterEntry>& entries);

// Packs the fields of a DEFLATE stream as the format stores them: values from their lowest bit
// on, Huffman codes from their highest bit on.
class DeflateBitWriter {
 public:
  void put_bits(std::uint32_t value, int count);
  void put_code(std::uint32_t code, int length);
  // The stream so far, its last byte filled up with zero bits.
  std::string finish();

 private:
  std::string bytes_;
  std::uint64_t bit_buffer_ = 0;
  int bit_count_ = 0;
};

// Writes one final Deflate64 block with the fixed Huffman codes, so a test can choose exactly
// which lengths and distances appear (for instance length code 285, distance codes 30 and 31).
class Deflate64FixedBlock {
 public:
  Deflate64FixedBlock();
  void literals(std::string_view bytes);
  // Lengths above 258 or `force_code_285` use length code 285 with its 16 extra bits.
  void match(std::uint32_t length, std::uint32_t distance, bool force_code_285 = false);
  // Ends the block and returns the stream.
  std::string finish();

 private:
  void put_symbol(std::uint32_t symbol);

  DeflateBitWriter bits_;
};

// A Deflate64 stream with matches at distances beyond 32 KiB and up to 64 KiB, lengths up to
// 65538 through code 285, and the bytes it decodes to.
struct Deflate64Sample {
  std::string stream;
  std::string contents;
};
Deflate64Sample long_match_deflate64_sample();

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t count, unsigned stream);

}  // namespace orvalesta::test
