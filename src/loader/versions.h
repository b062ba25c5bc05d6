#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace orvalesta {

// The two numbers the update server announces.
struct ServerVersions {
  std::int64_t runtime = 0;
  std::int64_t launcher = 0;
};

// A version line: Unicode white space trimmed at both ends, then an optional sign and decimal
// digits within the signed 64-bit range.
Result<std::int64_t> parse_version_number(std::string_view line);

// Line 1 is the runtime version, line 2 the launcher version; further lines are ignored.
Result<ServerVersions> parse_versions_document(std::string_view document);

}  // namespace orvalesta
