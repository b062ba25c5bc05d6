#include "hostile_archives.h"

#include <stdexcept>

#include "zip_writer.h"

namespace orvalesta::test {

namespace {

constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;
const std::string kJava = "#!/bin/sh\necho java\n";
const std::string kOtherJava = "#!/bin/sh\necho evil\n";

ZipWriterEntry sound_java() {
  return {.name = "jre/bin/java", .contents = kJava};
}

// Zeros that unpack to `actual` bytes, recorded as `recorded` bytes with the CRC-32 of
// `crc_of` zeros.
ZipWriterEntry zeros(std::uint16_t method, std::string compressed, std::uint32_t recorded,
                     std::uint64_t crc_of) {
  return {.name = "jre/lib/modules",
          .contents = {},
          .method = method,
          .compressed = std::move(compressed),
          .crc = crc_of_zeros(crc_of),
          .size = recorded};
}

HostileArchive bomb(const std::string& name, ZipWriterEntry entry, std::string error) {
  const std::uint64_t recorded = *entry.size;
  return {name, zip_bytes({sound_java(), std::move(entry)}), std::move(error), "lib/modules",
          recorded};
}

// libzip 1.7.3 searches the last 65,557 bytes and more for an end record; a reader that searches
// exactly those finds only the true one. The other lies inside the first entry's stored data,
// with a directory of its own that names bin/java too.
HostileArchive two_end_records() {
  const std::string padding_name = "jre/padding.bin";
  const std::string inner = zip_bytes({{.name = "jre/bin/java", .contents = kOtherJava}},
                                      {.base_offset = std::uint32_t(30 + padding_name.size())});
  const std::vector<ZipWriterEntry> entries{{.name = padding_name, .contents = inner},
                                            sound_java()};
  const std::string plain = zip_bytes(entries);
  const std::size_t inner_end_record = 30 + padding_name.size() + inner.size() - 22;
  constexpr std::size_t kDistanceFromEnd = 65558;
  const std::size_t comment = kDistanceFromEnd - (plain.size() - inner_end_record);
  if (comment > 0xFFFF) throw std::logic_error("the second end record lies too far back");
  return {"SecondEndRecord", zip_bytes(entries, {.comment = std::string(comment, ' ')}),
          "invalid Zip archive: more than one end of central directory record", "bin/java", 0};
}

// The directory lists bin/java at a local header inside the first entry's stored data: a reader
// that follows the directory unpacks another bin/java than one that reads the entries in order.
// Both headers record the hidden file's checksum and size, so only the offset differs.
HostileArchive directory_points_into_an_entry() {
  const std::string padding_name = "jre/padding.bin";
  const ZipWriterEntry hidden{.name = "jre/bin/java", .contents = kOtherJava};
  // Its local header and data alone, without a directory and an end record of its own.
  const std::string hidden_header =
      zip_bytes({hidden}).substr(0, 30 + hidden.name.size() + hidden.contents.size());
  const std::string visible_java = std::string(kOtherJava.size(), 'j');
  const std::vector<ZipWriterEntry> entries{
      {.name = padding_name, .contents = hidden_header},
      {.name = "jre/bin/java", .contents = visible_java, .crc = crc32_of(kOtherJava)}};
  const auto hidden_offset = std::uint32_t(30 + padding_name.size());
  return {"DirectoryPointsIntoAnEntry",
          zip_bytes(entries, {.recorded_offsets = {{1, hidden_offset}}}),
          "invalid Zip archive: jre/bin/java lies inside the entry before it", "bin/java", 0};
}

}  // namespace

std::vector<HostileArchive> hostile_archives() {
  constexpr std::uint64_t kBzip2Blocks = 6;  // a little over 256 MiB
  constexpr std::uint64_t kBombMebibytes = 256;
  constexpr std::uint64_t kOverLongMebibytes = 64;
  return {
      bomb("Bzip2BombRecordedAsOneByte",
           zeros(kZipBzip2, bzip2_zeros(kBzip2Blocks), 1, kBzip2Blocks * kBzip2ZerosPerBlock),
           "invalid Zip archive: jre/lib/modules holds more than the 1 byte it records"),
      bomb("DeflateBombRecordedAsOneByte",
           zeros(kZipDeflate, deflate_zeros(kBombMebibytes), 1, kBombMebibytes * kMebibyte),
           "invalid Zip archive: jre/lib/modules holds more than the 1 byte it records"),
      bomb(
          "EntryRecordedAsTenBytesInflatingTo64Mib",
          zeros(kZipDeflate, deflate_zeros(kOverLongMebibytes), 10, kOverLongMebibytes * kMebibyte),
          "invalid Zip archive: jre/lib/modules holds more than the 10 bytes it records"),
      two_end_records(),
      directory_points_into_an_entry(),
  };
}

std::string two_top_folders_zip() {
  return zip_bytes({{.name = "jre-17/bin/java", .contents = kJava},
                    {.name = "jre-18/bin/java", .contents = kOtherJava}});
}

}  // namespace orvalesta::test
