#include "archive_helper/zip_records.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace orvalesta {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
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

// Whether the end record whose signature lies at `at` in `tail` (the file's last bytes, from
// `tail_offset` on) is one a reader could take for the archive's: it fits in the file and names a
// directory before it that begins with a central header. A ZIP file stored inside an entry (a
// JavaFX SDK's src.zip, an archive's last entry) has an end record of its own whose directory
// offset counts from that inner file's start, so it names no directory of this file.
bool could_end_the_archive(std::span<const std::uint8_t> tail, std::size_t at,
                           std::uint64_t tail_offset, const ReadAt& read_at) {
  if (tail.size() - at < kEndRecordSize) return false;
  const EndRecord record = parse_end_record(tail.subspan(at, kEndRecordSize));
  // A ZIP64 archive's directory is named by the records before this one: counted as a reading.
  if (record.directory_offset == kMax32 || record.directory_size == kMax32 ||
      record.entries == kMax16)
    return true;
  if (std::uint64_t(record.directory_offset) + record.directory_size > tail_offset + at)
    return false;
  if (record.entries == 0) return true;
  const auto signature = read_at(record.directory_offset, 4);
  return signature && signature->size() == 4 &&
         FieldReader(as_bytes_of(*signature)).u32() == kCentralHeaderSignature;
}

// Where in `tail` the end record lies: the last place that holds its signature with a comment
// that reaches exactly the end. Any other record there that a reader could take for the archive's
// end is a second reading of the archive, and refused.
Result<std::size_t> only_end_record(std::span<const std::uint8_t> tail, std::uint64_t tail_offset,
                                    const ReadAt& read_at) {
  std::vector<std::size_t> signatures;
  for (std::size_t at = 0; at + 4 <= tail.size(); ++at) {
    if (FieldReader(tail.subspan(at, 4)).u32() == kEndRecordSignature) signatures.push_back(at);
  }
  if (signatures.empty()) return fail("no end of central directory record");
  const auto reaches_the_end = [&tail](std::size_t at) {
    if (tail.size() - at < kEndRecordSize) return false;
    FieldReader comment(tail.subspan(at + kEndRecordSize - 2, 2));
    return tail.size() - at == kEndRecordSize + comment.u16();
  };
  const auto last = std::ranges::find_if(signatures.rbegin(), signatures.rend(), reaches_the_end);
  if (last == signatures.rend())
    return fail("the end of central directory record's comment does not reach the end of the file");
  for (const std::size_t at : signatures) {
    if (at != *last && could_end_the_archive(tail, at, tail_offset, read_at))
      return fail("more than one end of central directory record");
  }
  return *last;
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

Result<CentralDirectoryPlace> find_central_directory(std::uint64_t file_size,
                                                     const ReadAt& read_at) {
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndRecordSearchSize);
  const auto tail = read_at(file_size - tail_size, std::size_t(tail_size));
  if (!tail) return fail("the end of the file cannot be read");
  const auto at = only_end_record(as_bytes_of(*tail), file_size - tail_size, read_at);
  if (!at) return std::unexpected(at.error());
  const std::uint64_t end_record_offset = file_size - tail_size + *at;
  const EndRecord record = parse_end_record(as_bytes_of(*tail).subspan(*at, kEndRecordSize));
  if (record.disk != 0 || record.directory_disk != 0) return fail("a split archive");
  bool has_locator = false;
  auto place = zip64_place(record, end_record_offset, read_at, has_locator);
  if (has_locator) {
    if (!place) return fail("the ZIP64 end records disagree with the end record");
    return *place;
  }
  if (record.disk_entries != record.entries) return fail("a split archive");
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

namespace {

std::string entry_label(const ZipEntryRecord& entry) {
  return entry.raw_name.empty() ? std::string("an entry without a name") : entry.raw_name;
}

// The local header at `offset` as a record, with where its data begins; nothing when there is
// none. `wide_descriptor` tells whether a data descriptor would hold 8-byte sizes.
struct LocalEntry {
  ZipEntryRecord entry;
  std::uint64_t data_offset = 0;
  bool wide_descriptor = false;
};

std::optional<LocalEntry> read_local_entry(std::uint64_t offset, const ReadAt& read_at) {
  const auto fixed = read_at(offset, kLocalHeaderSize);
  if (!fixed) return std::nullopt;
  auto header = parse_local_header_start(
      std::span<const std::uint8_t, kLocalHeaderSize>(fixed->data(), kLocalHeaderSize));
  if (!header) return std::nullopt;
  const std::size_t variable = std::size_t(header->name_size) + header->extra_size;
  const auto name_and_extra = read_at(offset + kLocalHeaderSize, variable);
  if (!name_and_extra) return std::nullopt;
  LocalEntry local{.entry = std::move(header->entry),
                   .data_offset = offset + kLocalHeaderSize + variable};
  local.entry.local_header_offset = offset;
  local.entry.raw_name.assign(name_and_extra->begin(), name_and_extra->begin() + header->name_size);
  const auto extra = as_bytes_of(*name_and_extra).subspan(header->name_size);
  if (!apply_local_zip64(local.entry, extra)) return std::nullopt;
  local.wide_descriptor = zip64_extra(extra).has_value();
  return local;
}

// The length of the data descriptor at `offset`, when it repeats the directory's checksum and
// sizes; nothing otherwise.
std::optional<std::uint64_t> descriptor_size(const ZipEntryRecord& listed, bool wide,
                                             std::uint64_t offset, const ReadAt& read_at) {
  const std::size_t size_width = wide ? 8 : 4;
  // The directory and the end record follow, so these bytes are there whatever the signature.
  const auto bytes = read_at(offset, 4 + 4 + 2 * size_width);
  if (!bytes) return std::nullopt;
  FieldReader fields(as_bytes_of(*bytes));
  // The signature is optional; a checksum of the same value is taken for it.
  if (fields.u32() != kDataDescriptorSignature) fields = FieldReader(as_bytes_of(*bytes));
  const std::uint32_t crc = fields.u32();
  const std::uint64_t compressed_size = fields.take(size_width);
  const std::uint64_t size = fields.take(size_width);
  if (fields.is_short() || crc != listed.crc || compressed_size != listed.compressed_size ||
      size != listed.size)
    return std::nullopt;
  return fields.position();
}

// A local header of an entry with a data descriptor may leave its checksum and sizes at zero.
bool agrees_with_directory(ZipEntryRecord local, const ZipEntryRecord& listed) {
  if ((local.flags & kDataDescriptorFlag) != 0) {
    if (local.crc == 0) local.crc = listed.crc;
    if (local.compressed_size == 0) local.compressed_size = listed.compressed_size;
    if (local.size == 0) local.size = listed.size;
  }
  return local == listed;
}

// Where the entry that the directory lists ends, local header, data and descriptor; an error when
// its local header is not there or does not agree with the directory.
Result<std::uint64_t> entry_end(const ZipEntryRecord& listed, std::uint64_t file_size,
                                const ReadAt& read_at) {
  const auto local = read_local_entry(listed.local_header_offset, read_at);
  if (!local) return fail(entry_label(listed) + " has no local header where the directory says");
  if (!agrees_with_directory(local->entry, listed))
    return fail(entry_label(listed) + " has a local header that disagrees with the directory");
  if (listed.compressed_size > file_size - local->data_offset)
    return fail(entry_label(listed) + " runs past the end of the file");
  const std::uint64_t data_end = local->data_offset + listed.compressed_size;
  if ((listed.flags & kDataDescriptorFlag) == 0) return data_end;
  const auto descriptor = descriptor_size(listed, local->wide_descriptor, data_end, read_at);
  if (!descriptor)
    return fail(entry_label(listed) + " has a data descriptor that disagrees with the directory");
  return data_end + *descriptor;
}

// Every byte in front of the directory belongs to one entry, in the directory's order.
Result<> entries_fill_archive(const std::vector<ZipEntryRecord>& entries,
                              const CentralDirectoryPlace& place, std::uint64_t file_size,
                              const ReadAt& read_at) {
  const auto out_of_order =
      std::ranges::adjacent_find(entries, std::greater{}, &ZipEntryRecord::local_header_offset);
  if (out_of_order != entries.end())
    return fail(
        "the central directory lists its entries in another order than the archive holds "
        "them");
  std::uint64_t expected = 0;
  for (const ZipEntryRecord& entry : entries) {
    if (entry.local_header_offset < expected)
      return fail(entry_label(entry) + " lies inside the entry before it");
    if (entry.local_header_offset > expected)
      return fail("bytes that no entry holds lie in front of " + entry_label(entry));
    const auto end = entry_end(entry, file_size, read_at);
    if (!end) return std::unexpected(end.error());
    expected = *end;
  }
  if (expected != place.offset)
    return fail(expected < place.offset
                    ? "bytes that no entry holds lie before the central directory"
                    : "the last entry runs into the central directory");
  return {};
}

}  // namespace

Result<std::vector<ZipEntryRecord>> read_plain_entries(std::uint64_t file_size,
                                                       const ReadAt& read_at,
                                                       std::uint64_t max_directory_size) {
  const auto place = find_central_directory(file_size, read_at);
  if (!place) return std::unexpected(place.error());
  if (place->offset > place->end || place->end - place->offset != place->size)
    return fail("the central directory does not lie right before its end record");
  if (place->size > max_directory_size)
    return fail("the central directory is larger than " + std::to_string(max_directory_size >> 20) +
                " MiB");
  const auto bytes = read_at(place->offset, std::size_t(place->size));
  if (!bytes) return fail("the central directory cannot be read");
  auto listed = parse_central_directory(*bytes, place->entries);
  if (!listed) return fail("the central directory is damaged");
  if (Result<> filled = entries_fill_archive(*listed, *place, file_size, read_at); !filled)
    return std::unexpected(filled.error());
  return std::move(*listed);
}

}  // namespace orvalesta
