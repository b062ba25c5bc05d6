#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvalesta {

// The records of the ZIP container as the application note lays them out, read from raw bytes.
// Only what is needed to follow an archive front to back and to compare its local headers with
// its central directory.

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
// The end record's comment is at most this long, so the record lies within the archive's last
// kEndRecordSize + kMaxCommentSize bytes.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
// How far from the end another end record would be seen. libzip 1.7.3 looks at the last
// kEndRecordSize + kMaxCommentSize + kZip64LocatorSize bytes and takes the first record there that
// it can read; other readers take the last one. Twice that reach leaves room for a reader that
// looks a little further back.
constexpr std::size_t kEndRecordSearchSize =
    2 * (kEndRecordSize + kMaxCommentSize + kZip64LocatorSize);

constexpr std::uint16_t kEncryptedFlag = 1u << 0;
// LZMA entries only: the data ends with an end marker.
constexpr std::uint16_t kLzmaEndMarkerFlag = 1u << 1;
constexpr std::uint16_t kDataDescriptorFlag = 1u << 3;

// What a local header or a central directory header says of one entry.
struct ZipEntryRecord {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;  // central directory only
  std::string raw_name;
  bool operator==(const ZipEntryRecord&) const = default;
};

// The fixed part of a local header: the entry's fields and how long its name and extra field are.
struct LocalHeaderStart {
  ZipEntryRecord entry;
  std::uint16_t name_size = 0;
  std::uint16_t extra_size = 0;
};

// Whether the next record is a local header, which begins an entry.
bool is_local_header_signature(std::span<const std::uint8_t, 4> bytes);

// Nothing when the bytes do not begin with a local header's signature.
std::optional<LocalHeaderStart> parse_local_header_start(
    std::span<const std::uint8_t, kLocalHeaderSize> bytes);

// Applies a local header's ZIP64 extra field, when the sizes ask for one; false when they ask for
// one that is missing or short.
bool apply_local_zip64(ZipEntryRecord& entry, std::span<const std::uint8_t> extra);

// Where the central directory lies and how many entries it lists.
struct CentralDirectoryPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
  std::uint64_t end = 0;  // where the records after it (ZIP64 end record or end record) begin
};

// Exactly `length` bytes of the archive from `offset`; nothing when the archive is shorter.
using ReadAt = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t offset,
                                                                      std::size_t length)>;

// Where the central directory of an archive `file_size` bytes long lies; an error (its reason)
// when the archive is not laid out plainly: no end record, another end record's signature within
// kEndRecordSearchSize of the end (so that another reader could pick another), a comment that does
// not reach exactly the end, a split archive, or ZIP64 records that disagree with it.
Result<CentralDirectoryPlace> find_central_directory(std::uint64_t file_size,
                                                     const ReadAt& read_at);

// The entries of a central directory whose bytes are `directory`; nothing when they do not make
// exactly `entries` headers that fill it.
std::optional<std::vector<ZipEntryRecord>> parse_central_directory(
    std::span<const std::uint8_t> directory, std::uint64_t entries);

// The entries of an archive that every reader reads alike, in the order of its central directory;
// otherwise an error (its reason, which names an entry where one is at fault). Beyond
// find_central_directory: the directory lies right before its end records and is at most
// `max_directory_size` bytes, and every byte before it belongs to one entry, listed in the order
// of the archive: its local header, which agrees with the directory in every field, its data and
// its data descriptor. So nothing lies hidden in front of an entry, between two or inside another.
Result<std::vector<ZipEntryRecord>> read_plain_entries(std::uint64_t file_size,
                                                       const ReadAt& read_at,
                                                       std::uint64_t max_directory_size);

}  // namespace orvalesta
