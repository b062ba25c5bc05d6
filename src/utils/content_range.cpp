#include "utils/content_range.h"

#include <algorithm>
#include <charconv>

#include "utils/ascii.h"

namespace orvalesta::http {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Splits off the digits before `end` (which must follow them) as a number that fits 64 bits.
std::optional<std::uint64_t> take_number(std::string_view& text, char end) {
  const std::size_t stop = end == '\0' ? text.size() : text.find(end);
  if (stop == 0 || stop == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(0, stop);
  if (!std::ranges::all_of(digits, is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [parsed_end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || parsed_end != digits.data() + digits.size()) return std::nullopt;
  text.remove_prefix(end == '\0' ? stop : stop + 1);
  return value;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!ascii::starts_with_ignoring_case(value, kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto first = take_number(value, '-');
  const auto last = first ? take_number(value, '/') : std::nullopt;
  const auto total = last ? take_number(value, '\0') : std::nullopt;
  if (!total || !value.empty() || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

bool is_strong_etag(std::string_view tag) {
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  const std::string_view opaque = tag.substr(1, tag.size() - 2);
  return std::ranges::all_of(opaque, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x21 || (byte >= 0x23 && byte != 0x7F);
  });
}

}  // namespace orvalesta::http
