// Any bytes as a relayed stream, fed to the line splitter in pieces whose sizes come from the
// input itself. The lines must be the same as from the whole stream at once and as from a plain
// split, and a consumer that stops early must get exactly the lines before its stop.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz_check.h"
#include "loader/launch.h"

namespace {

using orvalesta::fuzz::require;
using Lines = std::vector<std::string>;

// The lines of the stream by the rule itself, for comparison.
Lines plain_split(std::string_view stream) {
  Lines lines;
  while (!stream.empty()) {
    const std::size_t end = stream.find('\n');
    std::string_view line = stream.substr(0, end);
    if (end == std::string_view::npos) {
      stream = {};
    } else {
      if (line.ends_with('\r')) line.remove_suffix(1);
      stream.remove_prefix(end + 1);
    }
    if (orvalesta::is_valid_utf8(line)) lines.emplace_back(line);
  }
  return lines;
}

// Splits the pieces in order; `stop_after` lines are accepted, then the consumer refuses.
Lines split_pieces(const std::vector<std::string_view>& pieces, std::size_t stop_after,
                   bool& stopped) {
  orvalesta::LineSplitter splitter;
  Lines lines;
  const auto take = [&](std::string_view line) {
    lines.emplace_back(line);
    return lines.size() <= stop_after;
  };
  stopped = false;
  for (const std::string_view piece : pieces) {
    if (!splitter.feed(piece, take)) {
      stopped = true;
      return lines;
    }
  }
  stopped = !splitter.finish(take);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::size_t stop_after = provider.ConsumeIntegralInRange<std::size_t>(0, 64);
  std::vector<std::size_t> sizes;
  for (int i = provider.ConsumeIntegralInRange(0, 16); i > 0; --i)
    sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string stream = provider.ConsumeRemainingBytesAsString();
  // Empty pieces are fed too, but only between pieces that move on.
  if (std::all_of(sizes.begin(), sizes.end(), [](std::size_t s) { return s == 0; })) sizes.clear();

  std::vector<std::string_view> pieces;
  std::string_view rest = stream;
  for (std::size_t i = 0; !rest.empty(); ++i) {
    const std::size_t length = sizes.empty() ? rest.size() : sizes[i % sizes.size()];
    pieces.push_back(rest.substr(0, length));
    rest.remove_prefix(std::min(length, rest.size()));
  }

  const Lines expected = plain_split(stream);
  bool stopped = false;
  const Lines whole = split_pieces({stream}, expected.size(), stopped);
  require(!stopped && whole == expected, "the whole stream gives the plain lines");
  const Lines chunked = split_pieces(pieces, expected.size(), stopped);
  require(!stopped && chunked == expected, "pieces give the same lines as the whole stream");

  const Lines early = split_pieces(pieces, stop_after, stopped);
  const bool expect_stop = stop_after < expected.size();
  require(stopped == expect_stop, "feeding stops exactly when the consumer refuses");
  const Lines prefix(expected.begin(),
                     expected.begin() + std::min(expected.size(), stop_after + 1));
  require(early == prefix, "nothing is delivered after the consumer refuses");
  return 0;
}
