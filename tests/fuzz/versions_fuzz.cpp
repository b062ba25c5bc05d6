// Any bytes as a versions document and as one version line, checked against a plain reading of
// the rules both ways: a line of text is accepted with the value it spells exactly when, without
// Unicode white space at either end, it is an optional sign and ASCII digits within range;
// otherwise it is refused with the text of the first problem from the left. (The parser is handed
// text: the HTTP client has turned invalid bytes into U+FFFD. Other bytes only have to be handled
// safely.) A number that is parsed prints back to itself, and the document holds exactly what its
// first two lines hold, and the serial its third line names: a blank line names none, "manifest N"
// (N without sign or leading zeros, within range) names N, and anything else is refused.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz_check.h"
#include "loader/versions.h"

namespace {

using orvalesta::fuzz::require;

// The code points with the Unicode White_Space property, as UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view without_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) text.remove_prefix(space.size()), trimmed = true;
      if (text.ends_with(space)) text.remove_suffix(space.size()), trimmed = true;
    }
  }
  return text;
}

// What the rules make of a line: its value, or the text of its refusal.
struct Verdict {
  bool accepted = false;
  std::int64_t value = 0;
  std::string refusal;
};

Verdict judge(std::string_view line) {
  std::string_view text = without_white_space(line);
  if (text.empty()) return {false, 0, "cannot parse integer from empty string"};
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return {false, 0, "invalid digit found in string"};
  __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return {false, 0, "invalid digit found in string"};
    value = value * 10 + (negative ? -(c - '0') : c - '0');
    if (value > std::numeric_limits<std::int64_t>::max())
      return {false, 0, "number too large to fit in target type"};
    if (value < std::numeric_limits<std::int64_t>::min())
      return {false, 0, "number too small to fit in target type"};
  }
  return {true, std::int64_t(value), {}};
}

void check_line(std::string_view line) {
  const auto parsed = orvalesta::parse_version_number(line);
  if (parsed) {
    const auto again = orvalesta::parse_version_number(std::to_string(*parsed));
    require(again && *again == *parsed, "a parsed number prints back to itself");
  }
  if (!orvalesta::is_valid_utf8(line)) return;
  const Verdict expected = judge(line);
  require(parsed.has_value() == expected.accepted,
          "a line is accepted exactly when the rules accept it");
  if (parsed) {
    require(*parsed == expected.value, "an accepted line keeps the value it spells");
  } else {
    require(parsed.error().text == expected.refusal, "a refused line names its first problem");
  }
}

std::string_view line_at(std::string_view document, int index) {
  for (; index > 0; --index) {
    const std::size_t end = document.find('\n');
    if (end == std::string_view::npos) return {};
    document.remove_prefix(end + 1);
  }
  return document.substr(0, document.find('\n'));
}

// The serial a line 3 names: only a line of the form "manifest N" names one; any other is
// ignored.
std::optional<std::uint64_t> named_serial(std::string_view text) {
  constexpr std::string_view kKey = "manifest ";
  if (!text.starts_with(kKey)) return std::nullopt;
  const std::string_view digits = text.substr(kKey.size());
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits.front() == '0'))
    return std::nullopt;
  unsigned __int128 value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return std::uint64_t(value);
}

void check_document(std::string_view document) {
  const auto versions = orvalesta::parse_versions_document(document);
  const auto runtime = orvalesta::parse_version_number(line_at(document, 0));
  const bool has_second_line = document.find('\n') != std::string_view::npos;
  const auto launcher = orvalesta::parse_version_number(line_at(document, 1));
  const bool versions_valid = runtime && has_second_line && launcher;
  require(versions.has_value() == versions_valid,
          "a document is valid exactly when its first two lines are numbers");
  const std::string_view third_line = line_at(document, 2);
  if (!versions || !orvalesta::is_valid_utf8(third_line)) return;
  require(versions->runtime == *runtime, "the runtime version is line 1");
  require(versions->launcher == *launcher, "the launcher version is line 2");
  const std::string_view text = without_white_space(third_line);
  const std::optional<std::uint64_t> serial = named_serial(text);
  require(versions->manifest_serial == serial, "the named manifest is line 3");
  require(versions->third_line_ignored == (!serial && !text.empty()),
          "a line 3 that names no manifest is ignored, and said to be");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orvalesta::fuzz::as_text(data, size);
  check_line(text);
  check_document(text);
  return 0;
}
