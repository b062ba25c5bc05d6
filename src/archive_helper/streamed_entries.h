#pragma once

#include <filesystem>
#include <vector>

#include "archive_helper/zip_records.h"
#include "common/error.h"

namespace orvalesta {

// Moves streamed files to where extract_archive would write them. Entry i of `streamed` was
// unpacked into the file named i (in decimal) in the folder `staging`, and it has been checked
// against the archive's central directory as read from its bytes. The ZIP reader must list the
// same entries, none of them refused by extraction, and every file must land where a plain file
// may replace what is there; otherwise nothing more is moved and the answer is false, so that the
// whole file is unpacked instead. Blocks.
Result<bool> place_streamed_entries(int archive, const std::vector<ZipEntryRecord>& streamed,
                                    int staging, const std::filesystem::path& destination);

// The entries of the open archive, read from its bytes as read_plain_entries reads them, or why
// they cannot be ("invalid Zip archive: " and the reason). Blocks.
Result<std::vector<ZipEntryRecord>> read_plain_archive(int archive);

// The name of an entry's file in the staging folder.
std::string staged_name(std::size_t index);

}  // namespace orvalesta
