#include "jar_manifest.h"

#include <algorithm>
#include <cctype>

namespace orvalesta::checker {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::vector<std::string> manifest_lines(std::string_view manifest) {
  std::vector<std::string> lines;
  while (!manifest.empty()) {
    const std::size_t end = std::min(manifest.find_first_of("\r\n"), manifest.size());
    const std::string_view line = manifest.substr(0, end);
    if (line.starts_with(' ') && !lines.empty() && !lines.back().empty())
      lines.back().append(line.substr(1));
    else
      lines.emplace_back(line);
    std::size_t next = end;
    if (next < manifest.size() && manifest[next] == '\r') ++next;
    if (next < manifest.size() && manifest[next] == '\n') ++next;
    manifest.remove_prefix(next);
  }
  return lines;
}

std::optional<std::string> main_attribute(std::string_view manifest, std::string_view name) {
  for (const std::string& line : manifest_lines(manifest)) {
    if (line.empty()) break;  // the end of the main section
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !same_ignoring_case(line.substr(0, colon), name)) continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::string class_entry_name(std::string_view class_name) {
  std::string entry(class_name);
  std::ranges::replace(entry, '.', '/');
  return entry + ".class";
}

}  // namespace orvalesta::checker
