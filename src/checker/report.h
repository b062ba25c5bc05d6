#pragma once

#include <cstdint>
#include <string>

#include "archive_helper/archive_helper.h"

namespace orvalesta::checker {

// Prints the findings on standard output, a line each, and counts the problems among them.
class Report {
 public:
  void line(const std::string& text);
  void problem(const std::string& subject, const std::string& text);
  int problems() const { return problems_; }
  // Prints the closing line and gives the checker's exit status: 1 after any problem, else 0.
  int finish();

 private:
  int problems_ = 0;
};

// "48318228 bytes (46.08 MiB), zstd, 512 entries, 193937408 bytes unpacked, a player waits
// 15.5 s at 25 Mbit/s, 3.9 s at 100 Mbit/s"
std::string describe_archive_file(std::uintmax_t bytes, const ArchiveListing& listing);

// "a player waits 15.5 s at 25 Mbit/s, 3.9 s at 100 Mbit/s" for a download of that size.
std::string describe_wait(std::uintmax_t bytes);

}  // namespace orvalesta::checker
