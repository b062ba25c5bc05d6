#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_io.h"

namespace orvalesta {

// Unpacks every entry of the ZIP archive below `destination` without the entry's first path
// component. Takes over the open archive and closes it whatever the outcome. On success every file
// written and every folder written into is on the disk. Blocks.
Result<> extract_archive(UniqueFd archive, const std::filesystem::path& destination);

// Where an entry lands below the destination: its name without the first "/"-separated
// component. Nothing for directory entries, names of one component, and anything that could
// reach outside the destination (a path starting with "/" or holding a ".." component).
std::optional<std::filesystem::path> archive_output_path(std::string_view entry_name);

// The file an entry names, for telling whether two entries name the same one: its name with empty
// and "." components dropped below the first. Nothing for directory entries.
std::optional<std::string> normalised_entry_name(std::string_view entry_name);

// What an archive holds as the reader lists it, without unpacking it.
struct ArchiveListingEntry {
  std::string name;
  std::uint16_t method = 0;  // its number in the ZIP application note
  std::uint64_t size = 0;    // unpacked, as recorded
};

// Every entry, in the order of the central directory.
using ArchiveListing = std::vector<ArchiveListingEntry>;

// Takes over the open archive and closes it.
Result<ArchiveListing> list_archive(UniqueFd archive);

// The contents of the entry of that name, decoded as extraction decodes it; an error when it is
// missing or longer than `max_bytes`. Takes over the open archive and closes it.
Result<std::string> read_archive_entry(UniqueFd archive, std::string_view name,
                                       std::size_t max_bytes);

// Decodes every entry to its end as extraction would, writing nothing: an archive whose entries
// do not decode, or whose bytes differ from their recorded CRC-32 ("Invalid checksum"), is an
// error. Takes over the open archive and closes it. Blocks.
Result<> check_archive_entries(UniqueFd archive);

}  // namespace orvalesta
