// Unpacks one ZIP archive the way the program does, for timing and profiling the extraction alone:
//   orvalesta-extract ARCHIVE DESTINATION
#include <cstdio>
#include <string>

#include "archive_helper/archive_helper.h"
#include "common/console.h"
#include "common/file_io.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    orvalesta::print_line(stderr, "usage: orvalesta-extract ARCHIVE DESTINATION");
    return 2;
  }
  auto archive = orvalesta::open_for_reading(argv[1]);
  if (!archive) {
    orvalesta::print_line(stderr, std::string(argv[1]) + ": " + archive.error().text);
    return 1;
  }
  auto extracted = orvalesta::extract_archive(std::move(*archive), argv[2]);
  if (!extracted) {
    orvalesta::print_line(stderr, extracted.error().text);
    return 1;
  }
  return 0;
}
