// Any bytes as a Content-Range header's value and as the record of a kept partial download.
// A value is accepted exactly when a plain reading of the rules accepts it: the unit "bytes" in any
// case, one space, then FIRST-LAST/TOTAL in decimal digits within 64 bits, FIRST <= LAST < TOTAL;
// the range it gives prints back to itself. A record is read exactly when it is the text the
// program writes for what it reads, byte for byte, so nothing else is ever trusted as one.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "loader/partial_download.h"
#include "utils/content_range.h"

namespace {

using orvalesta::fuzz::require;

// Decimal digits, nothing else, as a 64-bit number; nothing when empty or too large.
std::optional<std::uint64_t> plain_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = std::uint64_t(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<orvalesta::http::ContentRange> plain_reading(std::string_view value) {
  if (value.size() < 6) return std::nullopt;
  std::string unit(value.substr(0, 6));
  for (char& c : unit) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes ") return std::nullopt;
  const std::string_view range = value.substr(6);
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  const auto first = plain_number(range.substr(0, dash));
  const auto last = plain_number(range.substr(dash + 1, slash - dash - 1));
  const auto total = plain_number(range.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return orvalesta::http::ContentRange{*first, *last, *total};
}

void check_content_range(std::string_view value) {
  const auto parsed = orvalesta::http::parse_content_range(value);
  require(parsed == plain_reading(value), "a range is read exactly as the rules read it");
  if (!parsed) return;
  const std::string printed = "bytes " + std::to_string(parsed->first) + "-" +
                              std::to_string(parsed->last) + "/" + std::to_string(parsed->total);
  require(orvalesta::http::parse_content_range(printed) == parsed, "a range prints back");
}

void check_record(std::string_view text) {
  const auto parsed = orvalesta::parse_partial_download_record(text);
  if (!parsed) return;
  require(orvalesta::partial_download_record(*parsed) == text,
          "a record is read only when it is the text written for it");
  require(parsed->kept > 0 && parsed->kept <= parsed->binding.full_length,
          "a record keeps some bytes and no more than the file has");
  require(parsed->binding.sha256 || orvalesta::http::is_strong_etag(parsed->binding.etag),
          "an unsigned record's tag is strong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orvalesta::fuzz::as_text(data, size);
  check_content_range(text);
  check_record(text);
  return 0;
}
