/*
 * Polls or counts the lines of a text file that may still be growing, taking a line as written
 * only once its line feed is there.
 */
#include "printed_lines.h"

#include <algorithm>

#include "temp_dir.h"
#include "wait_until.h"

namespace orvalesta::test {

std::optional<std::string> wait_for_line(const std::filesystem::path& file, std::string_view prefix,
                                         std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  wait_until(
      [&] {
        // Each check rereads the file from its start, so a line that was cut off in one check is
        // found whole in a later one.
        const std::string text = read_file(file);
        // Only lines already ended by their line feed: the rest may still be being written.
        for (std::size_t at = 0; at < text.size() && !found;) {
          const std::size_t end = text.find('\n', at);
          if (end == std::string::npos) break;
          const std::string_view line(text.data() + at, end - at);
          if (line.starts_with(prefix)) found = std::string(line);
          at = end + 1;
        }
        return found.has_value();
      },
      limit);
  return found;
}

std::size_t line_count(const std::filesystem::path& file) {
  std::error_code error;
  const std::string text = std::filesystem::exists(file, error) ? read_file(file) : std::string();
  // An unfinished last line does not count: "a\nb" gives 1.
  return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace orvalesta::test
