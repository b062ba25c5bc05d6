#include "loader/versions.h"

#include <array>
#include <limits>

namespace orvalesta {

namespace {

// The code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kUnicodeWhiteSpace{
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t code_point) {
  for (char32_t space : kUnicodeWhiteSpace)
    if (code_point == space) return true;
  return false;
}

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for anything unexpected, so
// that trimming never steps past a byte it does not understand).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) {
    return char32_t(static_cast<unsigned char>(text[at + i]));
  };
  switch (length) {
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    case 4:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
             (byte(3) & 0x3F);
    default:
      return byte(0);
  }
}

std::string_view trim_leading_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text.front()));
    if (length > text.size() || !is_white_space(decode_at(text, 0, length))) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = text.size() - start;
    if (sequence_length(static_cast<unsigned char>(text[start])) != length ||
        !is_white_space(decode_at(text, start, length)))
      break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace

Result<std::int64_t> parse_version_number(std::string_view line) {
  std::string_view digits = trim_trailing_white_space(trim_leading_white_space(line));
  if (digits.empty()) return fail("cannot parse integer from empty string");
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");

  // Accumulate toward the sign so that the most negative value fits; the first problem from the
  // left decides the error, as in the standard integer parsers.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
        return fail("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
        return fail("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return value;
}

Result<ServerVersions> parse_versions_document(std::string_view document) {
  const std::size_t first_line_end = document.find('\n');
  if (first_line_end == std::string_view::npos)
    return fail(
        "Invalid versions document: expected the runtime and the launcher version on two lines");
  const std::string_view rest = document.substr(first_line_end + 1);
  const std::string_view second_line = rest.substr(0, rest.find('\n'));

  Result<std::int64_t> runtime = parse_version_number(document.substr(0, first_line_end));
  if (!runtime) return std::unexpected(runtime.error());
  Result<std::int64_t> launcher = parse_version_number(second_line);
  if (!launcher) return std::unexpected(launcher.error());
  return ServerVersions{*runtime, *launcher};
}

}  // namespace orvalesta
