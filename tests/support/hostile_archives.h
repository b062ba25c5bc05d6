#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace orvalesta::test {

// An archive made to fill a disk or to be read apart by two readers, and how a player's program
// refuses it. No file unpacked from it holds the text "evil".
struct HostileArchive {
  std::string name;  // as a test's name
  std::string bytes;
  std::string error;
  // The entry at fault's path below the top folder, and how many bytes of it may land there.
  std::string entry;
  std::uint64_t recorded_size = 0;
  friend void PrintTo(const HostileArchive& archive, std::ostream* out) { *out << archive.name; }
};

// Each below one top folder, "jre", beside a sound bin/java: bombs of zeros recorded as 1 byte
// (bzip2 and DEFLATE, 256 MiB each), an entry recorded as 10 bytes that inflates to 64 MiB with
// the CRC-32 of the 64 MiB, a second end record 65,558 bytes before the end, and a directory
// that points bin/java at a local header hidden inside another entry's data.
std::vector<HostileArchive> hostile_archives();

// Two top folders whose bin/java land on one file: "jre-17/bin/java" then "jre-18/bin/java".
std::string two_top_folders_zip();

}  // namespace orvalesta::test
