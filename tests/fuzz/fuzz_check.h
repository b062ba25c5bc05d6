#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/console.h"

namespace orvalesta::fuzz {

// Ends the run with a crash that libFuzzer records, after naming the property that failed.
inline void require(bool holds, std::string_view property) {
  if (holds) return;
  print_line(stderr, "fuzz check failed: " + std::string(property));
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace orvalesta::fuzz
