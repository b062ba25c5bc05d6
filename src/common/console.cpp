#include "common/console.h"

#include <string>

namespace orvalesta {

bool print_line(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  flockfile(stream);
  const bool written =
      std::fwrite(line.data(), 1, line.size(), stream) == line.size() && std::fflush(stream) == 0;
  funlockfile(stream);
  return written;
}

}  // namespace orvalesta
