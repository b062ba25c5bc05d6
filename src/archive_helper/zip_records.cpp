#include "archive_helper/zip_records.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace orvalesta {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;

// Little-endian fields read front to back; reading past the end marks the reader as short.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t take(std::size_t width) {
    if (bytes_.size() - position_ < width) {
      short_ = true;
      position_ = bytes_.size();
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value |= std::uint64_t(bytes_[position_ + i]) << (8 * i);
    position_ += width;
    return value;
  }
  std::uint16_t u16() { return std::uint16_t(take(2)); }
  std::uint32_t u32() { return std::uint32_t(take(4)); }
  std::uint64_t u64() { return take(8); }
  std::span<const std::uint8_t> bytes(std::size_t length) {
    if (bytes_.size() - position_ < length) {
      short_ = true;
      position_ = bytes_.size();
      return {};
    }
    const auto taken = bytes_.subspan(position_, length);
    position_ += length;
    return taken;
  }
  void skip(std::size_t length) { (void)bytes(length); }
  bool is_short() const { return short_; }
  std::size_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool short_ = false;
};

// The data of the ZIP64 extra field among the extra fields; nothing when there is none, and when
// the fields themselves run past their end.
std::optional<std::span<const std::uint8_t>> zip64_extra(std::span<const std::uint8_t> extra) {
  FieldReader fields(extra);
  while (fields.position() < extra.size()) {
    const std::uint16_t id = fields.u16();
    const std::uint16_t size = fields.u16();
    const auto data = fields.bytes(size);
    if (fields.is_short()) return std::nullopt;
    if (id == kZip64ExtraId) return data;
  }
  return std::nullopt;
}

// Replaces each field that holds its maximum with the next 64-bit value of the ZIP64 extra field,
// in the order given; false when that is missing.
bool apply_zip64(std::span<const std::uint8_t> extra,
                 std::initializer_list<std::uint64_t*> fields_in_order,
                 std::initializer_list<bool> maxed) {
  const bool needed = std::ranges::any_of(maxed, [](bool is_max) { return is_max; });
  if (!needed) return true;
  const auto data = zip64_extra(extra);
  if (!data) return false;
  FieldReader values(*data);
  auto is_max = maxed.begin();
  for (std::uint64_t* field : fields_in_order) {
    if (*is_max++) *field = values.u64();
  }
  return !values.is_short();
}

std::span<const std::uint8_t> as_bytes_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.data(), bytes.size()};
}

struct EndRecord {
  std::uint16_t disk = 0;
  std::uint16_t directory_disk = 0;
  std::uint16_t disk_entries = 0;
  std::uint16_t entries = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
};

// The one place in `tail` where an end record's signature lies; nothing for none or several.
std::optional<std::size_t> only_end_record(std::span<const std::uint8_t> tail) {
  std::optional<std::size_t> found;
  if (tail.size() < kEndRecordSize) return std::nullopt;
  for (std::size_t at = 0; at + 4 <= tail.size(); ++at) {
    if (FieldReader(tail.subspan(at, 4)).u32() != kEndRecordSignature) continue;
    if (found) return std::nullopt;
    found = at;
  }
  if (found && tail.size() - *found < kEndRecordSize) return std::nullopt;
  return found;
}

EndRecord parse_end_record(std::span<const std::uint8_t> bytes) {
  FieldReader fields(bytes);
  fields.skip(4);
  EndRecord record;
  record.disk = fields.u16();
  record.directory_disk = fields.u16();
  record.disk_entries = fields.u16();
  record.entries = fields.u16();
  record.directory_size = fields.u32();
  record.directory_offset = fields.u32();
  return record;
}

// The ZIP64 end record that the locator before `end_record_offset` points to, when there is one.
std::optional<CentralDirectoryPlace> zip64_place(const EndRecord& record,
                                                 std::uint64_t end_record_offset,
                                                 const ReadAt& read_at, bool& has_locator) {
  has_locator = false;
  if (end_record_offset < kZip64LocatorSize) return std::nullopt;
  const auto locator = read_at(end_record_offset - kZip64LocatorSize, kZip64LocatorSize);
  if (!locator) return std::nullopt;
  FieldReader fields(as_bytes_of(*locator));
  if (fields.u32() != kZip64LocatorSignature) return std::nullopt;
  has_locator = true;
  const std::uint32_t disk = fields.u32();
  const std::uint64_t offset = fields.u64();
  const std::uint32_t disks = fields.u32();
  if (disk != 0 || disks > 1 || offset > end_record_offset - kZip64LocatorSize) return std::nullopt;
  const auto end = read_at(offset, kZip64EndRecordSize);
  if (!end) return std::nullopt;
  FieldReader zip64(as_bytes_of(*end));
  if (zip64.u32() != kZip64EndRecordSignature) return std::nullopt;
  const std::uint64_t record_size = zip64.u64();
  zip64.skip(4);  // versions
  const std::uint32_t this_disk = zip64.u32();
  const std::uint32_t directory_disk = zip64.u32();
  const std::uint64_t disk_entries = zip64.u64();
  CentralDirectoryPlace place;
  place.entries = zip64.u64();
  place.size = zip64.u64();
  place.offset = zip64.u64();
  place.end = offset;
  if (this_disk != 0 || directory_disk != 0 || disk_entries != place.entries) return std::nullopt;
  // Nothing may lie between the ZIP64 end record and its locator.
  if (record_size + 12 != end_record_offset - kZip64LocatorSize - offset) return std::nullopt;
  const auto agrees = [](std::uint64_t narrow, std::uint64_t max, std::uint64_t wide) {
    return narrow == max || narrow == wide;
  };
  if (!agrees(record.entries, kMax16, place.entries) ||
      !agrees(record.disk_entries, kMax16, place.entries) ||
      !agrees(record.directory_size, kMax32, place.size) ||
      !agrees(record.directory_offset, kMax32, place.offset))
    return std::nullopt;
  return place;
}

}  // namespace

bool is_local_header_signature(std::span<const std::uint8_t, 4> bytes) {
  return FieldReader(bytes).u32() == kLocalHeaderSignature;
}

std::optional<LocalHeaderStart> parse_local_header_start(
    std::span<const std::uint8_t, kLocalHeaderSize> bytes) {
  FieldReader fields(bytes);
  if (fields.u32() != kLocalHeaderSignature) return std::nullopt;
  LocalHeaderStart header;
  fields.skip(2);  // version needed
  header.entry.flags = fields.u16();
  header.entry.method = fields.u16();
  fields.skip(4);  // time and date
  header.entry.crc = fields.u32();
  header.entry.compressed_size = fields.u32();
  header.entry.size = fields.u32();
  header.name_size = fields.u16();
  header.extra_size = fields.u16();
  return header;
}

bool apply_local_zip64(ZipEntryRecord& entry, std::span<const std::uint8_t> extra) {
  // A local ZIP64 field holds both sizes whenever either needs it.
  const bool needed = entry.size == kMax32 || entry.compressed_size == kMax32;
  return apply_zip64(extra, {&entry.size, &entry.compressed_size}, {needed, needed});
}

std::optional<CentralDirectoryPlace> find_central_directory(std::uint64_t file_size,
                                                            const ReadAt& read_at) {
  const std::uint64_t tail_size =
      std::min<std::uint64_t>(file_size, kEndRecordSize + kMaxCommentSize);
  const auto tail = read_at(file_size - tail_size, std::size_t(tail_size));
  if (!tail) return std::nullopt;
  const auto at = only_end_record(as_bytes_of(*tail));
  if (!at) return std::nullopt;
  const std::uint64_t end_record_offset = file_size - tail_size + *at;
  const EndRecord record = parse_end_record(as_bytes_of(*tail).subspan(*at, kEndRecordSize));
  if (record.disk != 0 || record.directory_disk != 0) return std::nullopt;
  bool has_locator = false;
  auto place = zip64_place(record, end_record_offset, read_at, has_locator);
  if (has_locator) return place;
  if (record.disk_entries != record.entries) return std::nullopt;
  return CentralDirectoryPlace{.offset = record.directory_offset,
                               .size = record.directory_size,
                               .entries = record.entries,
                               .end = end_record_offset};
}

std::optional<std::vector<ZipEntryRecord>> parse_central_directory(
    std::span<const std::uint8_t> directory, std::uint64_t entries) {
  std::vector<ZipEntryRecord> records;
  FieldReader fields(directory);
  for (std::uint64_t index = 0; index < entries; ++index) {
    if (fields.u32() != kCentralHeaderSignature) return std::nullopt;
    ZipEntryRecord entry;
    fields.skip(4);  // versions
    entry.flags = fields.u16();
    entry.method = fields.u16();
    fields.skip(4);  // time and date
    entry.crc = fields.u32();
    entry.compressed_size = fields.u32();
    entry.size = fields.u32();
    const std::uint16_t name_size = fields.u16();
    const std::uint16_t extra_size = fields.u16();
    const std::uint16_t comment_size = fields.u16();
    const std::uint16_t disk = fields.u16();
    fields.skip(6);  // attributes
    entry.local_header_offset = fields.u32();
    const auto name = fields.bytes(name_size);
    const auto extra = fields.bytes(extra_size);
    fields.skip(comment_size);
    if (fields.is_short()) return std::nullopt;
    entry.raw_name.assign(name.begin(), name.end());
    // Entries on another disk of a split archive are not read.
    if (disk != 0) return std::nullopt;
    if (!apply_zip64(extra, {&entry.size, &entry.compressed_size, &entry.local_header_offset},
                     {entry.size == kMax32, entry.compressed_size == kMax32,
                      entry.local_header_offset == kMax32}))
      return std::nullopt;
    records.push_back(std::move(entry));
  }
  if (fields.position() != directory.size()) return std::nullopt;
  return records;
}

}  // namespace orvalesta
