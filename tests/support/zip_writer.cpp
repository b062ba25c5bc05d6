#include "zip_writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <fstream>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

namespace orvalesta::test {

namespace {

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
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

// Unix mode in the high half and the MS-DOS folder bit: unzip creates a folder entry with the
// mode given here, and one without the search bit is closed to everyone but root.
std::uint32_t external_attributes(const ZipWriterEntry& entry) {
  constexpr std::uint32_t kDosFolder = 0x10;
  if (entry.name.ends_with('/')) return 040755u << 16 | kDosFolder;
  return 0100644u << 16;
}

}  // namespace

std::uint32_t crc32_of(std::string_view contents) {
  return std::uint32_t(crc32(0, bytes_of(contents), uInt(contents.size())));
}

std::string deflate_raw(std::string_view contents, int level, int strategy) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK)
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

std::string zip_bytes(const std::vector<ZipWriterEntry>& entries, const ZipLayout& layout) {
  std::string archive;
  std::string directory;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const ZipWriterEntry& entry = entries[index];
    const std::string data =
        entry.compressed ? *entry.compressed : compress_for_zip(entry.method, entry.contents);
    const std::uint32_t crc = entry.crc ? *entry.crc : crc32_of(entry.contents);
    const auto recorded = layout.recorded_offsets.find(index);
    const std::uint32_t offset = recorded != layout.recorded_offsets.end()
                                     ? recorded->second
                                     : layout.base_offset + std::uint32_t(archive.size());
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
    put32(directory, external_attributes(entry));
    put32(directory, offset);
    directory += entry.name;
  }
  const auto directory_offset = layout.base_offset + std::uint32_t(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, std::uint32_t(entries.size()));
  put16(archive, std::uint32_t(entries.size()));
  put32(archive, std::uint32_t(directory.size()));
  put32(archive, directory_offset);
  put16(archive, std::uint32_t(layout.comment.size()));
  archive += layout.comment;
  return archive;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipWriterEntry>& entries) {
  const std::string archive = zip_bytes(entries);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(archive.data(), std::streamsize(archive.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string little_endian(std::uint64_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes.push_back(char(value >> (8 * i) & 0xFF));
  return bytes;
}

namespace {

std::uint32_t crc_of(const RepeatedPiece& contents) {
  const uLong piece_crc = crc32_of(contents.piece);
  uLong crc = 0;
  for (std::uint64_t i = 0; i < contents.count; ++i)
    crc = crc32_combine(crc, piece_crc, z_off_t(contents.piece.size()));
  return std::uint32_t(crc);
}

template <class Library, auto end>
struct Owned {
  Library* pointer;
  ~Owned() { end(pointer); }
};

std::string zstandard_frame(const RepeatedPiece& contents, int window_log) {
  const Owned<ZSTD_CCtx, ZSTD_freeCCtx> context{ZSTD_createCCtx()};
  ZSTD_CCtx_setParameter(context.pointer, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context.pointer, ZSTD_c_windowLog, window_log);
  std::string frame;
  std::array<char, 64 * 1024> buffer;
  // Fed in parts, the compressor does not know the size and keeps the whole window.
  const auto compress = [&](std::string_view input, ZSTD_EndDirective directive) {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::size_t remaining = 0;
    do {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      remaining = ZSTD_compressStream2(context.pointer, &out, &in, directive);
      if (ZSTD_isError(remaining)) throw std::runtime_error("zstd compression failed");
      frame.append(buffer.data(), out.pos);
    } while (in.pos < in.size || (directive == ZSTD_e_end && remaining != 0));
  };
  for (std::uint64_t i = 0; i < contents.count; ++i) compress(contents.piece, ZSTD_e_continue);
  compress({}, ZSTD_e_end);
  return frame;
}

struct LzmaStream {
  lzma_stream stream = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&stream); }
};

// Raw LZMA or LZMA2 data with a 256 KiB dictionary.
std::string raw_lzma(lzma_vli filter, const RepeatedPiece& contents) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  options.nice_len = 273;  // runs in fewer, longer matches
  const lzma_filter filters[] = {{filter, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  LzmaStream encoder;
  if (lzma_raw_encoder(&encoder.stream, filters) != LZMA_OK)
    throw std::runtime_error("lzma_raw_encoder failed");
  std::string data;
  std::array<std::uint8_t, 64 * 1024> buffer;
  const auto compress = [&](std::string_view input, lzma_action action) {
    encoder.stream.next_in = bytes_of(input);
    encoder.stream.avail_in = input.size();
    lzma_ret status = LZMA_OK;
    do {
      encoder.stream.next_out = buffer.data();
      encoder.stream.avail_out = buffer.size();
      status = lzma_code(&encoder.stream, action);
      if (status != LZMA_OK && status != LZMA_STREAM_END)
        throw std::runtime_error("lzma compression failed");
      data.append(reinterpret_cast<const char*>(buffer.data()),
                  buffer.size() - encoder.stream.avail_out);
    } while (encoder.stream.avail_in > 0 || (action == LZMA_FINISH && status != LZMA_STREAM_END));
  };
  for (std::uint64_t i = 0; i < contents.count; ++i) compress(contents.piece, LZMA_RUN);
  compress({}, LZMA_FINISH);
  return data;
}

lzma_options_lzma lzma_options_declaring(std::uint32_t dictionary_size) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  options.dict_size = dictionary_size;
  return options;
}

// A bzip2 stream of zeros, fed to the compressor a mebibyte at a time.
std::string bzip2_of_zeros(std::uint64_t count) {
  bz_stream stream{};
  if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init failed");
  const Owned<bz_stream, BZ2_bzCompressEnd> owned{&stream};
  std::vector<char> zeros(1024 * 1024);
  std::array<char, 64 * 1024> buffer;
  std::string data;
  int status = BZ_RUN_OK;
  while (status != BZ_STREAM_END) {
    if (stream.avail_in == 0 && count > 0) {
      stream.next_in = zeros.data();
      stream.avail_in = unsigned(std::min<std::uint64_t>(count, zeros.size()));
      count -= stream.avail_in;
    }
    stream.next_out = buffer.data();
    stream.avail_out = unsigned(buffer.size());
    // Finishing with input left would put a last short run into a full block.
    const bool all_taken = count == 0 && stream.avail_in == 0;
    status = BZ2_bzCompress(&stream, all_taken ? BZ_FINISH : BZ_RUN);
    if (status < 0) throw std::runtime_error("bzip2 compression failed");
    data.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  return data;
}

std::uint64_t bits_at(std::string_view bytes, std::size_t position, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i, ++position)
    value = value << 1 | (std::uint8_t(bytes[position / 8]) >> (7 - position % 8) & 1u);
  return value;
}

// bzip2 packs bits from the most significant down, and its blocks are not byte-aligned.
class MsbFirstBits {
 public:
  explicit MsbFirstBits(std::string start) : bytes_(std::move(start)) {}
  void put(std::uint64_t value, int count) {
    for (int bit = count - 1; bit >= 0; --bit) {
      if (count_ % 8 == 0) bytes_.push_back('\0');
      bytes_.back() = char(bytes_.back() | (value >> bit & 1u) << (7 - count_ % 8));
      ++count_;
    }
  }
  std::string finish() { return std::move(bytes_); }

 private:
  std::string bytes_;
  std::uint64_t count_ = 0;
};

}  // namespace

std::string zstandard_frames(const RepeatedPiece& contents, int window_log, std::uint64_t frames) {
  const std::string frame = zstandard_frame(contents, window_log);
  std::string data;
  for (std::uint64_t i = 0; i < frames; ++i) data += frame;
  return data;
}

std::string xz_blocks(const RepeatedPiece& contents, std::uint32_t dictionary_size,
                      std::uint64_t blocks) {
  const std::string compressed = raw_lzma(LZMA_FILTER_LZMA2, contents);
  lzma_options_lzma declared = lzma_options_declaring(dictionary_size);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &declared}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block{};
  block.check = LZMA_CHECK_CRC32;
  block.filters = filters;
  block.compressed_size = compressed.size();
  block.uncompressed_size = contents.size();
  std::string one_block(LZMA_BLOCK_HEADER_SIZE_MAX, '\0');
  if (lzma_block_header_size(&block) != LZMA_OK ||
      lzma_block_header_encode(&block, reinterpret_cast<std::uint8_t*>(one_block.data())) !=
          LZMA_OK)
    throw std::runtime_error("cannot encode an XZ block header");
  one_block.resize(block.header_size);
  one_block += compressed;
  one_block.append((4 - compressed.size() % 4) % 4, '\0');
  one_block += little_endian(crc_of(contents), 4);

  const Owned<lzma_index, [](lzma_index* index) { lzma_index_end(index, nullptr); }> index{
      lzma_index_init(nullptr)};
  std::string data(LZMA_STREAM_HEADER_SIZE, '\0');
  for (std::uint64_t i = 0; i < blocks; ++i) {
    data += one_block;
    if (lzma_index_append(index.pointer, nullptr, lzma_block_unpadded_size(&block),
                          block.uncompressed_size) != LZMA_OK)
      throw std::runtime_error("cannot index an XZ block");
  }
  lzma_stream_flags flags{};
  flags.check = LZMA_CHECK_CRC32;
  flags.backward_size = lzma_index_size(index.pointer);
  std::string index_and_footer(flags.backward_size + LZMA_STREAM_HEADER_SIZE, '\0');
  auto* footer = reinterpret_cast<std::uint8_t*>(index_and_footer.data());
  std::size_t index_length = 0;
  if (lzma_stream_header_encode(&flags, reinterpret_cast<std::uint8_t*>(data.data())) != LZMA_OK ||
      lzma_index_buffer_encode(index.pointer, footer, &index_length, flags.backward_size) !=
          LZMA_OK ||
      lzma_stream_footer_encode(&flags, footer + index_length) != LZMA_OK)
    throw std::runtime_error("cannot encode an XZ index");
  return data + index_and_footer;
}

std::string zip_lzma(const RepeatedPiece& contents, std::uint32_t dictionary_size) {
  const lzma_options_lzma declared = lzma_options_declaring(dictionary_size);
  std::string data{'\x09', '\x14', '\x05', '\x00'};  // LZMA SDK 9.20, 5 bytes of properties
  data.push_back(char((declared.pb * 5 + declared.lp) * 9 + declared.lc));
  data += little_endian(dictionary_size, 4);
  return data + raw_lzma(LZMA_FILTER_LZMA1, contents);
}

// Every full block of zeros compresses to the same bits: one is made, then repeated with the
// stream's end and combined CRC worked out here.
namespace {

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// Compresses `input` onto the end of `output`, flushing as `flush` asks.
void deflate_into(z_stream& stream, std::span<const Bytef> input, int flush, std::string& output) {
  std::array<Bytef, 64 * 1024> buffer;
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = uInt(input.size());
  do {
    stream.next_out = buffer.data();
    stream.avail_out = uInt(buffer.size());
    deflate(&stream, flush);
    output.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
  } while (stream.avail_out == 0);
}

}  // namespace

std::uint32_t crc_of_zeros(std::uint64_t count) {
  const std::vector<Bytef> zeros(kMebibyte);
  const uLong mebibyte_crc = crc32(0, zeros.data(), uInt(zeros.size()));
  uLong crc = 0;
  for (; count >= kMebibyte; count -= kMebibyte)
    crc = crc32_combine(crc, mebibyte_crc, z_off_t(kMebibyte));
  return std::uint32_t(crc32(crc, zeros.data(), uInt(count)));
}

// Each mebibyte of zeros, compressed and then fully flushed, leaves the compressor as it began, so
// the same bytes follow for every mebibyte.
std::string deflate_zeros(std::uint64_t mebibytes) {
  const std::vector<Bytef> zeros(kMebibyte);
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_RLE);
  std::string mebibyte_compressed;
  deflate_into(stream, zeros, Z_FULL_FLUSH, mebibyte_compressed);
  std::string end;
  deflate_into(stream, {}, Z_FINISH, end);
  deflateEnd(&stream);
  std::string compressed;
  for (std::uint64_t i = 0; i < mebibytes; ++i) compressed += mebibyte_compressed;
  return compressed + end;
}

std::string bzip2_zeros(std::uint64_t blocks) {
  constexpr std::uint64_t kBlockMagic = 0x314159265359;
  constexpr std::uint64_t kEndMagic = 0x177245385090;
  constexpr std::size_t kFirstBlock = 32;  // after "BZh9"
  // The zero that does not fit into the full block starts a second one.
  const std::string sample = bzip2_of_zeros(kBzip2ZerosPerBlock + 1);
  std::size_t second_block = kFirstBlock + 48;
  while (bits_at(sample, second_block, 48) != kBlockMagic)
    if (++second_block + 48 > sample.size() * 8) throw std::runtime_error("no second bzip2 block");
  const auto block_crc = std::uint32_t(bits_at(sample, kFirstBlock + 48, 32));

  MsbFirstBits stream(sample.substr(0, kFirstBlock / 8));
  std::uint32_t combined_crc = 0;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    for (std::size_t position = kFirstBlock; position < second_block; position += 32) {
      const int count = int(std::min<std::size_t>(32, second_block - position));
      stream.put(bits_at(sample, position, count), count);
    }
    combined_crc = (combined_crc << 1 | combined_crc >> 31) ^ block_crc;
  }
  stream.put(kEndMagic, 48);
  stream.put(combined_crc, 32);
  return stream.finish();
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

void DeflateBitWriter::put_bits(std::uint32_t value, int count) {
  bit_buffer_ |= std::uint64_t(value) << bit_count_;
  bit_count_ += count;
  while (bit_count_ >= 8) {
    bytes_.push_back(char(bit_buffer_ & 0xFF));
    bit_buffer_ >>= 8;
    bit_count_ -= 8;
  }
}

void DeflateBitWriter::put_code(std::uint32_t code, int length) {
  for (int bit = length - 1; bit >= 0; --bit) put_bits((code >> bit) & 1u, 1);
}

std::string DeflateBitWriter::finish() {
  if (bit_count_ > 0) put_bits(0, 8 - bit_count_);
  return bytes_;
}

Deflate64FixedBlock::Deflate64FixedBlock() {
  bits_.put_bits(1, 1);  // final block
  bits_.put_bits(1, 2);  // fixed Huffman codes
}

void Deflate64FixedBlock::put_symbol(std::uint32_t symbol) {
  if (symbol < 144) return bits_.put_code(0x30 + symbol, 8);
  if (symbol < 256) return bits_.put_code(0x190 + symbol - 144, 9);
  if (symbol < 280) return bits_.put_code(symbol - 256, 7);
  bits_.put_code(0xC0 + symbol - 280, 8);
}

void Deflate64FixedBlock::literals(std::string_view bytes) {
  for (const char byte : bytes) put_symbol(std::uint8_t(byte));
}

void Deflate64FixedBlock::match(std::uint32_t length, std::uint32_t distance, bool force_code_285) {
  if (length > 258 || force_code_285) {
    put_symbol(285);
    bits_.put_bits(length - 3, 16);
  } else {
    static const auto lengths = length_ranges();
    const std::size_t index = range_index(lengths, length);
    put_symbol(257 + std::uint32_t(index));
    bits_.put_bits(length - lengths[index].base, lengths[index].extra_bits);
  }
  static const auto distances = distance_ranges();
  const std::size_t index = range_index(distances, distance);
  bits_.put_code(std::uint32_t(index), 5);
  bits_.put_bits(distance - distances[index].base, distances[index].extra_bits);
}

std::string Deflate64FixedBlock::finish() {
  put_symbol(256);
  return bits_.finish();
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
