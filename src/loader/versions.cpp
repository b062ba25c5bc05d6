#include "loader/versions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "common/utf8.h"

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

std::string_view trim_leading_white_space(std::string_view text) {
  while (const std::optional<CodePoint> first = first_code_point(text)) {
    if (!is_white_space(first->value)) break;
    text.remove_prefix(first->length);
  }
  return text;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  while (const std::optional<CodePoint> last = last_code_point(text)) {
    if (!is_white_space(last->value)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_trailing_white_space(trim_leading_white_space(text));
}

constexpr std::string_view kManifestLineKey = "manifest ";

// Line 3: the serial of the manifest the document names, or nothing. Any other line is ignored,
// as every line after the second always was: the pair at the fixed names is signed and checked
// all the same, and the operator's checker reports such a line.
std::optional<std::uint64_t> named_manifest_serial(std::string_view line) {
  const std::string_view text = trim_white_space(line);
  if (!text.starts_with(kManifestLineKey)) return std::nullopt;
  return parse_whole_number(text.substr(kManifestLineKey.size()));
}

}  // namespace

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() ||
      value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return value;
}

Result<std::int64_t> parse_version_number(std::string_view line) {
  std::string_view digits = trim_white_space(line);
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
  const std::size_t second_line_end = rest.find('\n');
  const std::string_view second_line = rest.substr(0, second_line_end);
  const std::string_view after_second =
      second_line_end == std::string_view::npos ? "" : rest.substr(second_line_end + 1);
  const std::string_view third_line = after_second.substr(0, after_second.find('\n'));

  Result<std::int64_t> runtime = parse_version_number(document.substr(0, first_line_end));
  if (!runtime) return std::unexpected(runtime.error());
  Result<std::int64_t> launcher = parse_version_number(second_line);
  if (!launcher) return std::unexpected(launcher.error());
  const std::optional<std::uint64_t> manifest_serial = named_manifest_serial(third_line);
  const bool third_line_ignored = !manifest_serial && !trim_white_space(third_line).empty();
  return ServerVersions{*runtime, *launcher, manifest_serial, third_line_ignored};
}

}  // namespace orvalesta
