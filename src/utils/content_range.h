#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The parts of an answer's head that continuing a cut download depends on.
namespace orvalesta::http {

// A Content-Range header of one satisfied range, "bytes FIRST-LAST/TOTAL", with FIRST <= LAST <
// TOTAL.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

// Reads the header's value strictly: the unit "bytes" in any case, one space, then decimal digits
// only. Nothing for anything else, the unsatisfied form "bytes */TOTAL" and an unknown total "*"
// included, since none of those says which bytes of which length follow.
std::optional<ContentRange> parse_content_range(std::string_view value);

// Whether an ETag may vouch that two answers hold the same bytes (If-Range takes only these): a
// strong entity tag, a quoted string without the weak "W/" in front.
bool is_strong_etag(std::string_view tag);

}  // namespace orvalesta::http
