#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "archive_helper/entry_decoder.h"

namespace orvalesta {

// An archive's Zstandard frames may use windows of up to 16 MiB: the zstd tool's levels 1 to 19 use
// at most 8 MiB, --ultra and --long more.
constexpr int kZstandardWindowLogMax = 24;

// ZIP compression methods by their numbers in the ZIP application note.
enum ZipMethod : std::uint16_t {
  kZipStored = 0,
  kZipDeflate = 8,
  kZipDeflate64 = 9,
  kZipBzip2 = 12,
  kZipLzma = 14,
  kZipZstandard = 93,
  kZipXz = 95,
};

// A method's short name, as the update-tree checker reports it. scripts/pack-zip (Python) keeps
// its own spelling of its arguments ("store" for stored).
constexpr std::string_view zip_method_name(std::uint16_t method) {
  switch (method) {
    case kZipStored:
      return "stored";
    case kZipDeflate:
      return "deflate";
    case kZipDeflate64:
      return "deflate64";
    case kZipBzip2:
      return "bzip2";
    case kZipLzma:
      return "lzma";
    case kZipZstandard:
      return "zstd";
    case kZipXz:
      return "xz";
    default:
      return "unknown method";
  }
}

// The ZIP compression methods that can be decoded: stored, DEFLATE, Deflate64, bzip2, LZMA,
// Zstandard and XZ.
bool is_supported_method(std::uint16_t method);

// What a decoder is told of its entry, as the archive records it.
struct RecordedEntry {
  std::string_view name;  // for its errors
  std::uint16_t method = kZipStored;
  std::uint16_t flags = 0;
  std::uint64_t size = 0;  // unpacked
};

// A decoder for an entry of a supported method. It hands out no more than the entry's recorded
// size: data past it, or an end before it, is an error ("invalid Zip archive: " and a reason that
// names the entry), so an entry never unpacks to more than it records, whatever its data holds.
Result<std::unique_ptr<EntryDecoder>> make_entry_decoder(const RecordedEntry& entry,
                                                         CompressedReader reader);

}  // namespace orvalesta
