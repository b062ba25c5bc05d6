// Any bytes as a versions document and as one version line, checked against a plain reading of
// the rules: a number that is parsed prints back to itself, an ASCII number within range is always
// accepted, and the document holds exactly what its first two lines hold.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "loader/loader.h"

namespace {

using orvalesta::fuzz::require;

std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The value of an optional sign and decimal digits that fit in 64 bits, nothing else.
std::optional<std::int64_t> plain_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void check_line(std::string_view line) {
  const auto parsed = orvalesta::parse_version_number(line);
  if (parsed) {
    const auto again = orvalesta::parse_version_number(std::to_string(*parsed));
    require(again && *again == *parsed, "a parsed number prints back to itself");
  } else {
    require(!parsed.error().text.empty(), "a refused line has an error text");
  }
  if (const auto expected = plain_number(trim_ascii_white_space(line))) {
    require(parsed.has_value(), "a plain number within range is accepted");
    require(*parsed == *expected, "a plain number keeps its value");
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

void check_document(std::string_view document) {
  const auto versions = orvalesta::parse_versions_document(document);
  const auto runtime = orvalesta::parse_version_number(line_at(document, 0));
  const bool has_second_line = document.find('\n') != std::string_view::npos;
  const auto launcher = orvalesta::parse_version_number(line_at(document, 1));
  require(versions.has_value() == (runtime && has_second_line && launcher),
          "a document is valid exactly when its first two lines are numbers");
  if (versions) {
    require(versions->runtime == *runtime, "the runtime version is line 1");
    require(versions->launcher == *launcher, "the launcher version is line 2");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orvalesta::fuzz::as_text(data, size);
  check_line(text);
  check_document(text);
  return 0;
}
