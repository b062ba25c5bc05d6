#pragma once

#include <optional>
#include <string_view>

// The line format of the records and manifests the loader reads: ASCII lines ending in LF, each a
// key, one space and its value.
namespace orvalesta::record_lines {

// Splits off the next line, which must end in LF.
inline std::optional<std::string_view> next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

// "KEY VALUE" with this key; the value as it stands.
inline std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ')
    return std::nullopt;
  return line.substr(key.size() + 1);
}

}  // namespace orvalesta::record_lines
