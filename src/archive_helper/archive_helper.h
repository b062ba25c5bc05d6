#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/file_io.h"

namespace orvalesta {

// Unpacks every entry of the ZIP archive below `destination` without the entry's first path
// component. Takes over the open archive and closes it whatever the outcome. Blocks.
Result<> extract_archive(UniqueFd archive, const std::filesystem::path& destination);

// Where an entry lands below the destination: its name without the first "/"-separated
// component. Nothing for directory entries, names of one component, and anything that could
// reach outside the destination (a path starting with "/" or holding a ".." component).
std::optional<std::filesystem::path> archive_output_path(std::string_view entry_name);

}  // namespace orvalesta
