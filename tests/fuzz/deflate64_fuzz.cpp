// Any bytes as a Deflate64 stream. The same stream decoded in large and in small, odd-sized
// pieces must give the same outcome and the same bytes; after an error, bytes decoded but not yet
// handed out are lost, so then one output only has to begin the other.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "deflate64.h"
#include "fuzz_check.h"

namespace {

using orvalesta::fuzz::require;

// Past the 256 KiB the decoder keeps, so its ring wraps; a stream that expands further is cut
// off here.
constexpr std::size_t kOutputLimit = std::size_t{512} << 10;

struct Outcome {
  std::size_t size = 0;
  bool failed = false;
  std::string error;
};

// Decodes up to kOutputLimit bytes, reading `piece` compressed bytes and asking for
// `output_size` decoded bytes at a time; each decoded run goes to on_bytes(std::string_view).
template <class OnBytes>
Outcome decode(std::span<const std::uint8_t> stream, std::size_t piece, std::size_t output_size,
               OnBytes&& on_bytes) {
  std::size_t offset = 0;
  orvalesta::Deflate64Decoder decoder(
      [&](std::span<std::uint8_t> buffer) -> orvalesta::Result<std::size_t> {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  std::string whole_bytes;
  whole_bytes.reserve(kOutputLimit);
  const Outcome whole =
      decode(stream, size + 1, 8192, [&](std::string_view bytes) { whole_bytes.append(bytes); });

  const std::size_t small_piece = size == 0 ? 1 : 1 + data[0] % 13;
  const std::size_t small_output = size == 0 ? 1 : 1 + data[size - 1] * 7 % 509;
  std::size_t compared = 0;
  const Outcome pieces = decode(stream, small_piece, small_output, [&](std::string_view bytes) {
    const std::string_view rest =
        std::string_view(whole_bytes).substr(std::min(compared, whole_bytes.size()));
    const std::size_t common = std::min(bytes.size(), rest.size());
    require(rest.substr(0, common) == bytes.substr(0, common),
            "the same bytes whatever the pieces");
    compared += bytes.size();
  });

  require(whole.failed == pieces.failed, "same outcome whatever the pieces");
  require(whole.error == pieces.error, "same error whatever the pieces");
  require(whole.failed || whole.size == pieces.size, "all the bytes whatever the pieces");
  return 0;
}
