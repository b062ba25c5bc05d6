#include "common/utf8.h"

#include <cstdint>

namespace orvalesta {
namespace {

// The length of the sequence that starts with this byte and the range its second byte must lie
// in; that range is what rules out overlong forms, surrogates and code points above U+10FFFF.
struct SequenceStart {
  std::size_t length = 0;
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
};

SequenceStart sequence_start(std::uint8_t lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead >= 0xE1 && lead <= 0xEC) return {3};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xEE && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0};
}

// The code point of one sequence already known to be valid.
char32_t decode_sequence(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return char32_t(std::uint8_t(sequence[i])); };
  switch (sequence.size()) {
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

bool is_continuation_byte(char byte) {
  return (std::uint8_t(byte) & 0xC0) == 0x80;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const SequenceStart start = sequence_start(std::uint8_t(bytes[i]));
    if (start.length == 0) return Utf8Error{i, 1};
    for (std::size_t k = 1; k < start.length; ++k) {
      if (i + k == bytes.size()) return Utf8Error{i, std::nullopt};
      const auto byte = std::uint8_t(bytes[i + k]);
      const std::uint8_t min = k == 1 ? start.second_min : 0x80;
      const std::uint8_t max = k == 1 ? start.second_max : 0xBF;
      if (byte < min || byte > max) return Utf8Error{i, k};
    }
    i += start.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
  return !find_utf8_error(bytes).has_value();
}

std::optional<CodePoint> first_code_point(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t length = sequence_start(std::uint8_t(bytes.front())).length;
  if (length == 0 || length > bytes.size()) return std::nullopt;
  const std::string_view sequence = bytes.substr(0, length);
  if (find_utf8_error(sequence)) return std::nullopt;
  return CodePoint{decode_sequence(sequence), length};
}

std::optional<CodePoint> last_code_point(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  std::size_t start = bytes.size() - 1;
  while (start > 0 && is_continuation_byte(bytes[start])) --start;
  const std::optional<CodePoint> last = first_code_point(bytes.substr(start));
  if (!last || last->length != bytes.size() - start) return std::nullopt;
  return last;
}

std::string describe_utf8_error(const Utf8Error& error) {
  const std::string index = std::to_string(error.valid_up_to);
  if (!error.invalid_length) return "incomplete utf-8 byte sequence from index " + index;
  return "invalid utf-8 sequence of " + std::to_string(*error.invalid_length) +
         " bytes from index " + index;
}

}  // namespace orvalesta
