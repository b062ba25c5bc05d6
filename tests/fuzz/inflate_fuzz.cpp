// Any bytes as a DEFLATE or Deflate64 stream (the first byte picks the variant). The same stream
// decoded in large and in small, odd-sized pieces must give the same outcome and the same bytes;
// after an error, bytes decoded but not yet handed out are lost, so then one output only has to
// begin the other. DEFLATE streams must decode to the bytes zlib gives, as far as both get; be
// decoded completely wherever zlib decodes them completely; and be refused, with no byte beyond
// those zlib gave, wherever zlib refuses them or finds them cut short.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive_helper/inflate.h"
#include "fuzz_check.h"

namespace {

using orvalesta::DeflateVariant;
using orvalesta::fuzz::require;

// Past the 256 KiB the decoder keeps, so its ring wraps; a stream that expands further is cut
// off here.
constexpr std::size_t kOutputLimit = std::size_t{512} << 10;
// How far the decoder may run ahead of what it has handed out: its 64 KiB of pending bytes, one
// more match and one read's worth.
constexpr std::size_t kDecodedAhead = std::size_t{192} << 10;

struct Outcome {
  std::size_t size = 0;
  bool failed = false;
  std::string error;
};

// Decodes up to kOutputLimit bytes, reading `piece` compressed bytes and asking for
// `output_size` decoded bytes at a time; each decoded run goes to on_bytes(std::string_view).
template <class OnBytes>
Outcome decode(DeflateVariant variant, std::span<const std::uint8_t> stream, std::size_t piece,
               std::size_t output_size, OnBytes&& on_bytes) {
  std::size_t offset = 0;
  orvalesta::InflateDecoder decoder(
      variant, [&](std::span<std::uint8_t> buffer) -> orvalesta::Result<std::size_t> {
        const std::size_t count = std::min({piece, buffer.size(), stream.size() - offset});
        std::copy_n(stream.begin() + offset, count, buffer.begin());
        offset += count;
        return count;
      });
  Outcome outcome;
  std::vector<std::uint8_t> output(output_size);
  while (outcome.size < kOutputLimit) {
    const std::size_t wanted = std::min(output.size(), kOutputLimit - outcome.size);
    auto count = decoder.read(std::span(output).first(wanted));
    if (!count) {
      outcome.failed = true;
      outcome.error = count.error().text;
      break;
    }
    require(*count <= wanted, "never more bytes than asked for");
    if (*count == 0) break;
    on_bytes(std::string_view(reinterpret_cast<const char*>(output.data()), *count));
    outcome.size += *count;
  }
  return outcome;
}

// zlib's decoding of a raw DEFLATE stream, up to kOutputLimit bytes: `complete` when the stream
// ended properly within that, `stopped` when zlib refused it or its data ran out first.
struct ZlibOutcome {
  std::string bytes;
  bool complete = false;
  bool stopped = false;
};

ZlibOutcome inflate_with_zlib(std::span<const std::uint8_t> stream) {
  ZlibOutcome outcome;
  z_stream zlib{};
  if (inflateInit2(&zlib, -MAX_WBITS) != Z_OK) return outcome;
  outcome.bytes.resize(kOutputLimit);
  zlib.next_in = const_cast<Bytef*>(stream.data());
  zlib.avail_in = uInt(stream.size());
  zlib.next_out = reinterpret_cast<Bytef*>(outcome.bytes.data());
  zlib.avail_out = uInt(outcome.bytes.size());
  const int status = inflate(&zlib, Z_FINISH);
  outcome.complete = status == Z_STREAM_END;
  // With room left for output, anything but the end means a refusal or data that ran out.
  outcome.stopped = !outcome.complete && zlib.avail_out > 0;
  outcome.bytes.resize(zlib.total_out);
  inflateEnd(&zlib);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const DeflateVariant variant =
      data[0] & 1 ? DeflateVariant::kDeflate64 : DeflateVariant::kDeflate;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  std::string whole_bytes;
  whole_bytes.reserve(kOutputLimit);
  const Outcome whole = decode(variant, stream, stream.size() + 1, 8192,
                               [&](std::string_view bytes) { whole_bytes.append(bytes); });

  const std::size_t small_piece = 1 + data[0] / 2 % 13;
  const std::size_t small_output = 1 + data[size - 1] * 7 % 509;
  std::size_t compared = 0;
  const Outcome pieces =
      decode(variant, stream, small_piece, small_output, [&](std::string_view bytes) {
        const std::string_view rest =
            std::string_view(whole_bytes).substr(std::min(compared, whole_bytes.size()));
        const std::size_t common = std::min(bytes.size(), rest.size());
        require(rest.substr(0, common) == bytes.substr(0, common),
                "the same bytes whatever the pieces");
        compared += bytes.size();
      });

  // A decode cut off at the limit may not have met an error that the other, decoding ahead in
  // other steps, met just past it.
  const bool whole_cut = !whole.failed && whole.size == kOutputLimit;
  const bool pieces_cut = !pieces.failed && pieces.size == kOutputLimit;
  if (whole_cut || pieces_cut) {
    for (const Outcome* outcome : {&whole, &pieces})
      require(!outcome->failed || outcome->size + kDecodedAhead >= kOutputLimit,
              "an error only near the limit when the other decode reached it");
  } else {
    require(whole.failed == pieces.failed, "same outcome whatever the pieces");
    require(whole.error == pieces.error, "same error whatever the pieces");
    require(whole.failed || whole.size == pieces.size, "all the bytes whatever the pieces");
  }

  if (variant == DeflateVariant::kDeflate) {
    const ZlibOutcome zlib = inflate_with_zlib(stream);
    const std::size_t common = std::min(whole_bytes.size(), zlib.bytes.size());
    require(std::string_view(whole_bytes).substr(0, common) ==
                std::string_view(zlib.bytes).substr(0, common),
            "the bytes zlib decodes");
    require(!zlib.complete || (!whole.failed && whole_bytes.size() == zlib.bytes.size()),
            "whatever zlib decodes whole is decoded whole");
    require(!zlib.stopped || (whole.failed && whole_bytes.size() <= zlib.bytes.size()),
            "whatever zlib refuses or finds cut short is refused, with no bytes beyond zlib's");
  }
  return 0;
}
