#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace orvalesta {

// The two numbers the update server announces, and the signed manifest it names.
struct ServerVersions {
  std::int64_t runtime = 0;
  std::int64_t launcher = 0;
  // The serial of the signed manifest published under a name of its own (line 3, "manifest N");
  // none when the server names none and serves only the pair at the fixed names.
  std::optional<std::uint64_t> manifest_serial;
  // Line 3 held something else, which players ignore; the operator's checker reports it.
  bool third_line_ignored = false;
};

// A version line: Unicode white space trimmed at both ends, then an optional sign and decimal
// digits within the signed 64-bit range.
Result<std::int64_t> parse_version_number(std::string_view line);

// A decimal whole number as the operator's tool writes serials and sizes: no sign, no leading
// zeros, at most 2^63-1.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

// Line 1 is the runtime version, line 2 the launcher version, an optional line 3 "manifest N"
// names the signed manifest (white space trimmed at both ends as for the versions); a line 3 of
// any other form names none, and further lines are ignored. Programs released before line 3
// ignore it.
Result<ServerVersions> parse_versions_document(std::string_view document);

}  // namespace orvalesta
