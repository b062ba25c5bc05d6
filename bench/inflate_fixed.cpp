// What a block with fixed codes costs the DEFLATE decoder: many small streams of one fixed block
// each (as small files in a jar are often stored), and one stream cut into many fixed blocks,
// decoded by our decoder and by zlib's inflate on the same bytes.
//   orvalesta-inflate-fixed [STREAMS] [BYTES_EACH]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "archive_helper/inflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Text that compresses as source code does, different in every stream.
Bytes sample_text(std::size_t size, std::size_t variant) {
  Bytes text;
  std::size_t state = variant * 2654435761u + 1;
  while (text.size() < size) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const std::string word = "token" + std::to_string(state >> 58) + (state >> 57 & 1 ? " " : "\n");
    text.insert(text.end(), word.begin(), word.end());
  }
  text.resize(size);
  return text;
}

// Raw DEFLATE with fixed codes only; a partial flush every `block_bytes` ends a block there.
Bytes deflate_fixed(const Bytes& data, std::size_t block_bytes) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_FIXED);
  Bytes out(deflateBound(&stream, uLong(data.size())) + data.size() / block_bytes * 16 + 64);
  stream.next_out = out.data();
  stream.avail_out = uInt(out.size());
  for (std::size_t at = 0; at < data.size(); at += block_bytes) {
    const std::size_t count = std::min(block_bytes, data.size() - at);
    stream.next_in = const_cast<Bytes::value_type*>(data.data() + at);
    stream.avail_in = uInt(count);
    deflate(&stream, at + count < data.size() ? Z_PARTIAL_FLUSH : Z_FINISH);
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::size_t decode_ours(const Bytes& compressed, Bytes& output) {
  std::size_t given = 0;
  orvalesta::InflateDecoder decoder(
      orvalesta::DeflateVariant::kDeflate,
      [&](std::span<std::uint8_t> buffer) -> orvalesta::Result<std::size_t> {
        const std::size_t count = std::min(buffer.size(), compressed.size() - given);
        std::copy_n(compressed.begin() + std::ptrdiff_t(given), count, buffer.begin());
        given += count;
        return count;
      });
  std::size_t total = 0;
  while (true) {
    auto count = decoder.read(output);
    if (!count || *count == 0) return total;
    total += *count;
  }
}

std::size_t decode_zlib(z_stream& stream, const Bytes& compressed, Bytes& output) {
  inflateReset(&stream);
  stream.next_in = const_cast<Bytes::value_type*>(compressed.data());
  stream.avail_in = uInt(compressed.size());
  std::size_t total = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = output.data();
    stream.avail_out = uInt(output.size());
    status = inflate(&stream, Z_NO_FLUSH);
    total += output.size() - stream.avail_out;
  }
  return total;
}

template <class Decode>
double best_ms(const std::vector<Bytes>& streams, std::size_t expected, Decode decode) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (const Bytes& stream : streams) total += decode(stream);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (total != expected) std::fprintf(stderr, "decoded %zu bytes, not %zu\n", total, expected);
    best = std::min(best, ms);
  }
  return best;
}

void measure(const char* what, const std::vector<Bytes>& streams, std::size_t expected,
             std::size_t blocks) {
  Bytes output(std::size_t{1} << 16);
  z_stream zlib{};
  inflateInit2(&zlib, -15);
  const double ours =
      best_ms(streams, expected, [&](const Bytes& s) { return decode_ours(s, output); });
  const double theirs =
      best_ms(streams, expected, [&](const Bytes& s) { return decode_zlib(zlib, s, output); });
  inflateEnd(&zlib);
  std::printf("%s: ours %.1f ms (%.2f us a block), zlib %.1f ms (%.2f us a block), %.2fx zlib\n",
              what, ours, ours * 1e3 / double(blocks), theirs, theirs * 1e3 / double(blocks),
              ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 20000;
  const std::size_t each = argc > 2 ? std::stoul(argv[2]) : 600;
  std::vector<Bytes> small;
  for (std::size_t i = 0; i < count; ++i)
    small.push_back(deflate_fixed(sample_text(each, i), each));
  measure("streams of one fixed block", small, count * each, count);
  // zlib ends a partial flush with an empty fixed block, so each cut makes two blocks.
  const std::vector<Bytes> cut{deflate_fixed(sample_text(count * each, 0), each)};
  measure("one stream of fixed blocks", cut, count * each, count * 2);
  return 0;
}
