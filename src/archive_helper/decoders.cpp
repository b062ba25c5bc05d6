#include "archive_helper/decoders.h"

#include <bzlib.h>
#include <lzma.h>
#include <sys/mman.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "archive_helper/inflate.h"
#include "archive_helper/zip_records.h"

namespace orvalesta {

namespace {

// LZMA and XZ dictionaries, and Zstandard windows, are chosen by whoever made the archive; these
// caps keep what one entry may make us allocate within the program's memory budget. A 32 MiB
// dictionary (xz -8, 7-Zip's default level 5) needs a little over 32 MiB; 64 MiB is refused.
constexpr std::uint64_t kLzmaMemoryLimitMib = 33;
constexpr std::uint64_t kLzmaMemoryLimit = kLzmaMemoryLimitMib << 20;
std::string size_text(std::uint64_t size) {
  return std::to_string(size) + (size == 1 ? " byte" : " bytes");
}

std::string data_past_recorded_size(std::string_view name, std::uint64_t size) {
  return "invalid Zip archive: " + std::string(name) + " holds more than the " + size_text(size) +
         " it records";
}

class StoredDecoder final : public EntryDecoder {
 public:
  explicit StoredDecoder(CompressedReader reader) : reader_(std::move(reader)) {}
  Result<std::size_t> read(std::span<std::uint8_t> output) override { return reader_(output); }

 private:
  CompressedReader reader_;
};

// How far one call into a decompression library got.
struct Step {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;
};

// Keeps a buffer of compressed bytes and feeds it to a library decoder until the output is full
// or the stream has ended.
class BufferedDecoder : public EntryDecoder {
 public:
  BufferedDecoder(std::string_view format, CompressedReader reader)
      : format_(format), reader_(std::move(reader)), input_(kCompressedInputSize) {}

  Result<std::size_t> read(std::span<std::uint8_t> output) final {
    std::size_t produced = 0;
    while (produced < output.size() && !finished_) {
      if (position_ == length_ && !input_ended_) {
        auto count = reader_(input_);
        if (!count) return std::unexpected(count.error());
        position_ = 0;
        length_ = *count;
        input_ended_ = *count == 0;
      }
      const std::span<const std::uint8_t> input(input_.data() + position_, length_ - position_);
      auto step = decode(input, output.subspan(produced), input_ended_);
      if (!step) return std::unexpected(step.error());
      position_ += step->consumed;
      produced += step->produced;
      finished_ = step->finished;
      const bool stalled = !finished_ && step->consumed == 0 && step->produced == 0;
      if (stalled && input_ended_) return std::unexpected(stream_ends_early(format_));
      if (stalled && position_ < length_)
        return std::unexpected(corrupt_stream(format_, "no progress"));
    }
    return produced;
  }

 protected:
  const std::string& format() const { return format_; }

  // Decodes from `input` into `output`; `input_ended` says that no input follows what is given.
  virtual Result<Step> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                              bool input_ended) = 0;

 private:
  std::string format_;
  CompressedReader reader_;
  std::vector<std::uint8_t> input_;
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  bool input_ended_ = false;
  bool finished_ = false;
};

class Bzip2Decoder final : public BufferedDecoder {
 public:
  explicit Bzip2Decoder(CompressedReader reader) : BufferedDecoder("bzip2", std::move(reader)) {}
  ~Bzip2Decoder() override {
    if (initialised_) BZ2_bzDecompressEnd(&stream_);
  }

  Result<> start() {
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) return fail("Cannot start bzip2 decoder");
    initialised_ = true;
    return {};
  }

 protected:
  Result<Step> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                      bool) override {
    stream_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
    stream_.avail_in = unsigned(input.size());
    stream_.next_out = reinterpret_cast<char*>(output.data());
    stream_.avail_out = unsigned(output.size());
    const int status = BZ2_bzDecompress(&stream_);
    if (status == BZ_DATA_ERROR_MAGIC)
      return std::unexpected(corrupt_stream(format(), "not bzip2 data"));
    if (status == BZ_MEM_ERROR) return std::unexpected(corrupt_stream(format(), "out of memory"));
    if (status != BZ_OK && status != BZ_STREAM_END)
      return std::unexpected(corrupt_stream(format(), "data error"));
    return Step{input.size() - stream_.avail_in, output.size() - stream_.avail_out,
                status == BZ_STREAM_END};
  }

 private:
  bz_stream stream_{};
  bool initialised_ = false;
};

std::string_view lzma_error_detail(lzma_ret status) {
  switch (status) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_FORMAT_ERROR:
      return "not in the expected format";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    default:
      return "data error";
  }
}

// liblzma's dictionary comes and goes with every entry, in a size the archive chose for that entry.
// Taken from malloc, a freed one raises glibc's threshold for mapping blocks of their own, so that
// later dictionaries stay in the heap and keep their pages after their entry ends: a whole
// dictionary more at the peak. Large blocks are therefore mapped here and unmapped when freed.
// Each block starts with a header that records how it was made.
constexpr std::size_t kMappedBlockMinimum = std::size_t{1} << 20;
constexpr std::size_t kBlockHeaderSize = 16;  // keeps the block as aligned as malloc's

void* allocate_block(void* /*opaque*/, std::size_t count, std::size_t size) {
  if (size != 0 && count > (SIZE_MAX - kBlockHeaderSize) / size) return nullptr;
  const std::size_t total = count * size + kBlockHeaderSize;
  void* base = nullptr;
  if (total >= kMappedBlockMinimum) {
    base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
  } else {
    base = std::malloc(total);
    if (base == nullptr) return nullptr;
  }
  *static_cast<std::size_t*>(base) = total;
  return static_cast<std::uint8_t*>(base) + kBlockHeaderSize;
}

void free_block(void* /*opaque*/, void* block) {
  if (block == nullptr) return;
  void* base = static_cast<std::uint8_t*>(block) - kBlockHeaderSize;
  const std::size_t total = *static_cast<std::size_t*>(base);
  if (total >= kMappedBlockMinimum) {
    ::munmap(base, total);
  } else {
    std::free(base);
  }
}

constexpr lzma_allocator kBlockAllocator{allocate_block, free_block, nullptr};

// liblzma for both XZ streams and ZIP's LZMA entries.
class LzmaFamilyDecoder : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;
  ~LzmaFamilyDecoder() override { lzma_end(&stream_); }

 protected:
  Result<Step> run(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                   bool input_ended) {
    stream_.next_in = input.data();
    stream_.avail_in = input.size();
    stream_.next_out = output.data();
    stream_.avail_out = output.size();
    const lzma_ret status = lzma_code(&stream_, input_ended ? LZMA_FINISH : LZMA_RUN);
    if (status == LZMA_MEMLIMIT_ERROR)
      return std::unexpected(Error{format() + " stream needs more memory than the " +
                                   std::to_string(kLzmaMemoryLimitMib) + " MiB allowed"});
    if (status != LZMA_OK && status != LZMA_STREAM_END && status != LZMA_BUF_ERROR)
      return std::unexpected(corrupt_stream(format(), lzma_error_detail(status)));
    return Step{input.size() - stream_.avail_in, output.size() - stream_.avail_out,
                status == LZMA_STREAM_END};
  }

  lzma_stream stream_ = blocks_mapped_alone();

 private:
  static lzma_stream blocks_mapped_alone() {
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &kBlockAllocator;
    return stream;
  }
};

class XzDecoder final : public LzmaFamilyDecoder {
 public:
  explicit XzDecoder(CompressedReader reader) : LzmaFamilyDecoder("XZ", std::move(reader)) {}

  Result<> start() {
    if (lzma_stream_decoder(&stream_, kLzmaMemoryLimit, 0) != LZMA_OK)
      return fail("Cannot start XZ decoder");
    return {};
  }

 protected:
  Result<Step> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                      bool input_ended) override {
    return run(input, output, input_ended);
  }
};

// ZIP's LZMA entries start with a version (2 bytes), the size of the properties (2 bytes, always
// 5) and the properties. liblzma reads them as the header of an .lzma file of unknown size. An
// entry flagged as ending with an end marker is decoded to that marker, so that data past its
// recorded size shows. One without is given room for no more than its recorded size, where it
// stops; what is left of its data then shows whether more would follow. (Told the size, liblzma
// 5.4 takes an end marker that arrives split across two reads for corrupt data.)
class LzmaDecoder final : public LzmaFamilyDecoder {
 public:
  LzmaDecoder(CompressedReader reader, const RecordedEntry& entry)
      : LzmaFamilyDecoder("LZMA", std::move(reader)),
        name_(entry.name),
        uncompressed_size_(entry.size),
        ends_with_marker_((entry.flags & kLzmaEndMarkerFlag) != 0) {}

  Result<> start() {
    if (lzma_alone_decoder(&stream_, kLzmaMemoryLimit) != LZMA_OK)
      return fail("Cannot start LZMA decoder");
    return {};
  }

 protected:
  Result<Step> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                      bool input_ended) override {
    if (header_length_ < kLzmaHeaderSize) return collect_header(input, input_ended);
    if (ends_with_marker_) return run(input, output, input_ended);
    const std::uint64_t remaining = uncompressed_size_ - produced_;
    if (remaining == 0) return take_tail(input, input_ended);
    Result<Step> step =
        run(input, output.first(std::size_t(std::min<std::uint64_t>(output.size(), remaining))),
            input_ended);
    if (!step) return step;
    produced_ += step->produced;
    return step;
  }

 private:
  static constexpr std::size_t kLzmaHeaderSize = 9;
  static constexpr std::size_t kPropertiesSize = 5;
  // An end marker takes at most 9 bytes with the range coder's last ones; its first 5 bytes are
  // left of an empty entry.
  static constexpr std::size_t kMaxTailSize = 16;

  // Once the recorded size is out, the stream has used up its data, but for an end marker that
  // was not announced or the range coder's first bytes of an empty entry. More is data past the
  // recorded size, which is never decoded.
  Result<Step> take_tail(std::span<const std::uint8_t> input, bool input_ended) {
    tail_size_ += input.size();
    if (tail_size_ > kMaxTailSize)
      return std::unexpected(Error{data_past_recorded_size(name_, uncompressed_size_)});
    return Step{input.size(), 0, input_ended};
  }

  Result<Step> collect_header(std::span<const std::uint8_t> input, bool input_ended) {
    const std::size_t count = std::min(kLzmaHeaderSize - header_length_, input.size());
    std::copy_n(input.begin(), count, header_.begin() + header_length_);
    header_length_ += count;
    if (header_length_ < kLzmaHeaderSize) {
      if (input_ended) return std::unexpected(stream_ends_early(format()));
      return Step{count, 0, false};
    }
    if (header_[2] != kPropertiesSize || header_[3] != 0)
      return std::unexpected(corrupt_stream(format(), "unexpected properties size"));
    // The size field of all ones says that the size is unknown.
    std::array<std::uint8_t, kPropertiesSize + 8> alone_header{};
    alone_header.fill(0xFF);
    std::copy_n(header_.begin() + 4, kPropertiesSize, alone_header.begin());
    // liblzma may take a call or two before it consumes the header, and does nothing without
    // room for output (the header alone produces none).
    std::array<std::uint8_t, 1> no_output{};
    std::size_t fed = 0;
    for (int attempt = 0; fed < alone_header.size() && attempt < 3; ++attempt) {
      auto step = run(std::span(alone_header).subspan(fed), no_output, false);
      if (!step) return std::unexpected(step.error());
      fed += step->consumed;
    }
    if (fed < alone_header.size())
      return std::unexpected(corrupt_stream(format(), "header not accepted"));
    return Step{count, 0, false};
  }

  std::string name_;
  std::uint64_t uncompressed_size_;
  bool ends_with_marker_;
  std::uint64_t produced_ = 0;
  std::uint64_t tail_size_ = 0;
  std::array<std::uint8_t, kLzmaHeaderSize> header_{};
  std::size_t header_length_ = 0;
};

class ZstandardDecoder final : public BufferedDecoder {
 public:
  explicit ZstandardDecoder(CompressedReader reader)
      : BufferedDecoder("Zstandard", std::move(reader)) {}
  ~ZstandardDecoder() override { ZSTD_freeDStream(stream_); }

  Result<> start() {
    stream_ = ZSTD_createDStream();
    if (stream_ == nullptr) return fail("Cannot start Zstandard decoder");
    if (ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kZstandardWindowLogMax)))
      return fail("Cannot start Zstandard decoder");
    return {};
  }

 protected:
  Result<Step> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                      bool input_ended) override {
    // An entry may hold several frames; it is complete when its data ends on a frame's end.
    if (input.empty() && input_ended) return Step{0, 0, frame_complete_};
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    const std::size_t status = ZSTD_decompressStream(stream_, &out, &in);
    if (ZSTD_getErrorCode(status) == ZSTD_error_frameParameter_windowTooLarge)
      return std::unexpected(Error{format() + " stream needs a window larger than the " +
                                   std::to_string(1u << (kZstandardWindowLogMax - 20)) +
                                   " MiB allowed"});
    if (ZSTD_isError(status))
      return std::unexpected(corrupt_stream(format(), ZSTD_getErrorName(status)));
    frame_complete_ = status == 0;
    return Step{in.pos, out.pos, false};
  }

 private:
  ZSTD_DStream* stream_ = nullptr;
  bool frame_complete_ = false;
};

// Stops the entry at its recorded size, and makes sure that its data ends there too.
class RecordedSizeDecoder final : public EntryDecoder {
 public:
  RecordedSizeDecoder(std::unique_ptr<EntryDecoder> decoder, const RecordedEntry& entry)
      : decoder_(std::move(decoder)),
        name_(entry.name),
        size_(entry.size),
        remaining_(entry.size) {}

  Result<std::size_t> read(std::span<std::uint8_t> output) override {
    if (output.empty()) return 0;
    // One byte more than recorded is enough to tell, and all that is decoded of what lies past.
    if (remaining_ == 0) {
      std::array<std::uint8_t, 1> past{};
      auto count = decoder_->read(past);
      if (!count) return count;
      if (*count != 0) return fail(data_past_recorded_size(name_, size_));
      return 0;
    }
    auto count = decoder_->read(
        output.first(std::size_t(std::min<std::uint64_t>(output.size(), remaining_))));
    if (!count) return count;
    if (*count == 0)
      return fail("invalid Zip archive: " + name_ + " ends before the " + size_text(size_) +
                  " it records");
    remaining_ -= *count;
    return count;
  }

 private:
  std::unique_ptr<EntryDecoder> decoder_;
  std::string name_;
  std::uint64_t size_;
  std::uint64_t remaining_;
};

template <class Decoder, class... Arguments>
Result<std::unique_ptr<EntryDecoder>> started(Arguments&&... arguments) {
  auto decoder = std::make_unique<Decoder>(std::forward<Arguments>(arguments)...);
  if (auto result = decoder->start(); !result) return std::unexpected(result.error());
  return decoder;
}

Result<std::unique_ptr<EntryDecoder>> method_decoder(const RecordedEntry& entry,
                                                     CompressedReader reader) {
  switch (entry.method) {
    case kZipStored:
      return std::make_unique<StoredDecoder>(std::move(reader));
    case kZipDeflate:
      return std::make_unique<InflateDecoder>(DeflateVariant::kDeflate, std::move(reader));
    case kZipDeflate64:
      return std::make_unique<InflateDecoder>(DeflateVariant::kDeflate64, std::move(reader));
    case kZipBzip2:
      return started<Bzip2Decoder>(std::move(reader));
    case kZipLzma:
      return started<LzmaDecoder>(std::move(reader), entry);
    case kZipZstandard:
      return started<ZstandardDecoder>(std::move(reader));
    case kZipXz:
      return started<XzDecoder>(std::move(reader));
    default:
      return fail("unsupported Zip archive: Compression method not supported");
  }
}

}  // namespace

bool is_supported_method(std::uint16_t method) {
  switch (method) {
    case kZipStored:
    case kZipDeflate:
    case kZipDeflate64:
    case kZipBzip2:
    case kZipLzma:
    case kZipZstandard:
    case kZipXz:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<EntryDecoder>> make_entry_decoder(const RecordedEntry& entry,
                                                         CompressedReader reader) {
  auto decoder = method_decoder(entry, std::move(reader));
  if (!decoder) return decoder;
  return std::make_unique<RecordedSizeDecoder>(std::move(*decoder), entry);
}

}  // namespace orvalesta
