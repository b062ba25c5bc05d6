#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalesta::test {

// The lines of a text, each without its line feed; a last line without one counts too.
inline std::vector<std::string> lines_of_text(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// True when the text holds this whole line, its line feed included.
inline bool has_line(std::string_view text, std::string_view line) {
  for (std::size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1))
    if ((at == 0 || text[at - 1] == '\n') && text.substr(at + line.size()).starts_with('\n'))
      return true;
  return false;
}

// True when `merged` holds exactly the lines of `first` and of `second`, each in its own order,
// mixed in any way: what a log of two streams holds.
inline bool is_interleaving(const std::vector<std::string>& merged,
                            const std::vector<std::string>& first,
                            const std::vector<std::string>& second) {
  if (merged.size() != first.size() + second.size()) return false;
  // reachable[i][j]: the first i + j merged lines are the first i of `first` and j of `second`.
  const std::size_t width = second.size() + 1;
  std::vector<char> reachable((first.size() + 1) * width, 0);
  reachable[0] = 1;
  for (std::size_t i = 0; i <= first.size(); ++i)
    for (std::size_t j = 0; j <= second.size(); ++j) {
      if (!reachable[i * width + j] || i + j == merged.size()) continue;
      const std::string& next = merged[i + j];
      if (i < first.size() && first[i] == next) reachable[(i + 1) * width + j] = 1;
      if (j < second.size() && second[j] == next) reachable[i * width + j + 1] = 1;
    }
  return reachable.back() != 0;
}

// The first whole line of the file that starts with `prefix`, once one has been written; nothing
// when `limit` passes first.
std::optional<std::string> wait_for_line(
    const std::filesystem::path& file, std::string_view prefix,
    std::chrono::milliseconds limit = std::chrono::seconds(15));

// The number of line feeds in the file: how many lines a program appended to it, 0 when it has not
// been made.
std::size_t line_count(const std::filesystem::path& file);

}  // namespace orvalesta::test
