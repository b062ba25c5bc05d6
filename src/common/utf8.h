#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalesta {

// Where a text stops being strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Utf8Error {
  // The bytes before this index are valid.
  std::size_t valid_up_to = 0;
  // How many bytes from there form the invalid sequence; none when the text ends in the middle of
  // an otherwise valid sequence.
  std::optional<std::size_t> invalid_length;
};

// The first place where the text is not strict UTF-8, or nothing when all of it is.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// A code point and the length of its UTF-8 sequence in bytes.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// The code point the text starts with, or nothing when it does not start with a strict UTF-8
// sequence.
std::optional<CodePoint> first_code_point(std::string_view bytes);

// The code point the text ends with, or nothing when it does not end with a strict UTF-8 sequence.
std::optional<CodePoint> last_code_point(std::string_view bytes);

// "invalid utf-8 sequence of 1 bytes from index 5", "incomplete utf-8 byte sequence from index 7".
std::string describe_utf8_error(const Utf8Error& error);

}  // namespace orvalesta
