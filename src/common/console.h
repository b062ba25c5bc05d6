#pragma once

#include <cstdio>
#include <string_view>

namespace orvalesta {

// Writes the text and a line feed with one locked write and flushes, so that a line never mixes
// with another thread's and a reader on a pipe sees it at once. Safe on any thread. Returns false
// when the stream could not be written.
bool print_line(std::FILE* stream, std::string_view text);

}  // namespace orvalesta
