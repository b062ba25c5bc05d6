#pragma once

#include <expected>
#include <string>

namespace orvalesta {

// Most errors are only passed up and shown; a kind marks those that a caller treats apart.
enum class ErrorKind {
  kPlain,
  // The connection failed or went quiet while the body of the answer was being read.
  kBodyReadFailed,
  // The server answered that the file is not there (HTTP 404).
  kNotFound,
  // The server would not continue a download from the bytes kept of it (a status other than 200
  // or 206, or a range that does not fit): they are dropped and the file is fetched whole.
  kRangeRefused,
  // A patch that cannot be applied: not a frame this program decodes, cut off, or giving another
  // size than listed; or a delta that does not fit the files it was made against.
  kPatchInvalid,
  // The installed file that a patch is made against could not be read.
  kBaseUnreadable,
  // The patched file could not be written (a full disk, a folder that cannot be written).
  kWriteFailed,
};

// An error carries the text that is finally shown to the user; callers pass it up unchanged or
// with a fixed prefix.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kPlain;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::kPlain) {
  return std::unexpected(Error{std::move(text), kind});
}

// "No such file or directory (os error 2)": the operating system's message and its number.
std::string os_error_text(int error_number);

inline std::unexpected<Error> fail_os(int error_number) {
  return fail(os_error_text(error_number));
}

// The same error with a fixed prefix in front of its text.
inline Error prefixed(std::string_view prefix, const Error& error) {
  return Error{std::string(prefix) + error.text, error.kind};
}

}  // namespace orvalesta
