#include "zip_writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <fstream>
#include <random>
#include <stdexcept>

namespace orvalesta::test {

namespace {

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string deflate_raw(std::string_view contents) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string output(deflateBound(&stream, uLong(contents.size())), '\0');
  stream.next_in = const_cast<Bytef*>(bytes_of(contents));
  stream.avail_in = uInt(contents.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = uInt(output.size());
  const int status = deflate(&stream, Z_FINISH);
  output.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return output;
}

std::string bzip2(std::string_view contents) {
  std::string output(contents.size() + contents.size() / 100 + 601, '\0');
  auto length = unsigned(output.size());
  if (BZ2_bzBuffToBuffCompress(output.data(), &length, const_cast<char*>(contents.data()),
                               unsigned(contents.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 compression failed");
  output.resize(length);
  return output;
}

std::string zstandard(std::string_view contents) {
  std::string output(ZSTD_compressBound(contents.size()), '\0');
  const std::size_t length =
      ZSTD_compress(output.data(), output.size(), contents.data(), contents.size(), 3);
  if (ZSTD_isError(length)) throw std::runtime_error("zstd compression failed");
  output.resize(length);
  return output;
}

std::string xz(std::string_view contents) {
  std::string output(lzma_stream_buffer_bound(contents.size()), '\0');
  std::size_t length = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, bytes_of(contents), contents.size(),
                              reinterpret_cast<std::uint8_t*>(output.data()), &length,
                              output.size()) != LZMA_OK)
    throw std::runtime_error("xz compression failed");
  output.resize(length);
  return output;
}

void put16(std::string& out, std::uint32_t value) {
  out.push_back(char(value & 0xFF));
  out.push_back(char((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

constexpr std::uint32_t kDosDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01

// The fields that the local header and the central directory record share.
void put_common_fields(std::string& out, const ZipWriterEntry& entry, std::uint32_t crc,
                       std::size_t compressed_size) {
  put16(out, entry.method > kZipDeflate64 ? 63 : 20);  // version needed
  put16(out, entry.flags);
  put16(out, entry.method);
  put16(out, 0);  // time
  put16(out, kDosDate);
  put32(out, crc);
  put32(out, std::uint32_t(compressed_size));
  put32(out, entry.size.value_or(std::uint32_t(entry.contents.size())));
  put16(out, std::uint32_t(entry.name.size()));
  put16(out, 0);  // extra field length
}

std::uint32_t crc_of(std::string_view contents) {
  return std::uint32_t(crc32(0, bytes_of(contents), uInt(contents.size())));
}

}  // namespace

std::string compress_for_zip(std::uint16_t method, std::string_view contents) {
  switch (method) {
    case kZipStored:
      return std::string(contents);
    case kZipDeflate:
      return deflate_raw(contents);
    case kZipBzip2:
      return bzip2(contents);
    case kZipZstandard:
      return zstandard(contents);
    case kZipXz:
      return xz(contents);
    default:
      throw std::invalid_argument("no compressor for this method");
  }
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipWriterEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const ZipWriterEntry& entry : entries) {
    const std::string data =
        entry.compressed ? *entry.compressed : compress_for_zip(entry.method, entry.contents);
    const std::uint32_t crc = entry.crc ? *entry.crc : crc_of(entry.contents);
    const auto offset = std::uint32_t(archive.size());
    put32(archive, 0x04034b50);
    put_common_fields(archive, entry, crc, data.size());
    archive += entry.name;
    archive += data;

    put32(directory, 0x02014b50);
    put16(directory, 3u << 8 | 63);  // made by: Unix
    put_common_fields(directory, entry, crc, data.size());
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0100644u << 16);
    put32(directory, offset);
    directory += entry.name;
  }
  const auto directory_offset = std::uint32_t(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, std::uint32_t(entries.size()));
  put16(archive, std::uint32_t(entries.size()));
  put32(archive, std::uint32_t(directory.size()));
  put32(archive, directory_offset);
  put16(archive, 0);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(archive.data(), std::streamsize(archive.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// DEFLATE's length codes 257 to 284 and Deflate64's 32 distance codes, computed from their
// extra-bit counts.
struct CodeRange {
  std::uint32_t base;
  int extra_bits;
};

std::array<CodeRange, 28> length_ranges() {
  std::array<CodeRange, 28> ranges{};
  std::uint32_t base = 3;
  for (int i = 0; i < 28; ++i) {
    const int extra = i < 8 ? 0 : (i - 4) / 4;
    ranges[i] = {base, extra};
    base += 1u << extra;
  }
  return ranges;
}

std::array<CodeRange, 32> distance_ranges() {
  std::array<CodeRange, 32> ranges{};
  std::uint32_t base = 1;
  for (int i = 0; i < 32; ++i) {
    const int extra = i < 4 ? 0 : i / 2 - 1;
    ranges[i] = {base, extra};
    base += 1u << extra;
  }
  return ranges;
}

template <std::size_t N>
std::size_t range_index(const std::array<CodeRange, N>& ranges, std::uint32_t value) {
  std::size_t index = 0;
  while (index + 1 < N && ranges[index + 1].base <= value) ++index;
  return index;
}

}  // namespace

Deflate64FixedBlock::Deflate64FixedBlock() {
  put_bits(1, 1);  // final block
  put_bits(1, 2);  // fixed Huffman codes
}

void Deflate64FixedBlock::put_bits(std::uint32_t value, int count) {
  bit_buffer_ |= std::uint64_t(value) << bit_count_;
  bit_count_ += count;
  while (bit_count_ >= 8) {
    bytes_.push_back(char(bit_buffer_ & 0xFF));
    bit_buffer_ >>= 8;
    bit_count_ -= 8;
  }
}

void Deflate64FixedBlock::put_code(std::uint32_t code, int length) {
  for (int bit = length - 1; bit >= 0; --bit) put_bits((code >> bit) & 1u, 1);
}

void Deflate64FixedBlock::put_symbol(std::uint32_t symbol) {
  if (symbol < 144) return put_code(0x30 + symbol, 8);
  if (symbol < 256) return put_code(0x190 + symbol - 144, 9);
  if (symbol < 280) return put_code(symbol - 256, 7);
  put_code(0xC0 + symbol - 280, 8);
}

void Deflate64FixedBlock::literals(std::string_view bytes) {
  for (const char byte : bytes) put_symbol(std::uint8_t(byte));
}

void Deflate64FixedBlock::match(std::uint32_t length, std::uint32_t distance, bool force_code_285) {
  if (length > 258 || force_code_285) {
    put_symbol(285);
    put_bits(length - 3, 16);
  } else {
    static const auto lengths = length_ranges();
    const std::size_t index = range_index(lengths, length);
    put_symbol(257 + std::uint32_t(index));
    put_bits(length - lengths[index].base, lengths[index].extra_bits);
  }
  static const auto distances = distance_ranges();
  const std::size_t index = range_index(distances, distance);
  put_code(std::uint32_t(index), 5);
  put_bits(distance - distances[index].base, distances[index].extra_bits);
}

std::string Deflate64FixedBlock::finish() {
  put_symbol(256);
  if (bit_count_ > 0) put_bits(0, 8 - bit_count_);
  return bytes_;
}

Deflate64Sample long_match_deflate64_sample() {
  Deflate64FixedBlock block;
  std::string contents;
  const auto add_match = [&](std::uint32_t length, std::uint32_t distance, bool force = false) {
    block.match(length, distance, force);
    for (std::uint32_t i = 0; i < length; ++i)
      contents.push_back(contents[contents.size() - distance]);
  };
  const std::string start = random_bytes(70000, 1);
  block.literals(start);
  contents += start;
  add_match(65538, 65536);  // longest length, farthest distance (code 31)
  add_match(300, 40000);    // distance code 30
  add_match(258, 50000);    // length code 284 at its top
  add_match(100, 33000, true);
  block.literals("a");
  contents += "a";
  add_match(65538, 1);  // a long run
  add_match(3, 65536);
  return {block.finish(), contents};
}

std::string random_bytes(std::size_t count, unsigned stream) {
  std::mt19937 generator(stream);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = char(generator() & 0xFF);
  return bytes;
}

}  // namespace orvalesta::test
