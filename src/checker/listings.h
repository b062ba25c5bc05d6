#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "loader/runtime_listing.h"
#include "loader/update_manifest.h"
#include "report.h"

namespace orvalesta::checker {

// The mode players' programs give every file of the runtime and the jar once installed.
inline constexpr unsigned kInstalledMode = 0755;

// A version as the operator's tool writes it (no "+", no leading zeros); nothing for any other
// text.
std::optional<std::int64_t> plain_version(std::string_view text);

// A file as a listing holds it, installed as `path`: its size, SHA-256 and kInstalledMode.
Result<ListingFile> listed_file(const std::filesystem::path& file, std::string path);

// The files of a runtime folder as players have it: every regular file below it but the sources
// archive at its top, which players remove. Errors name a file that is not a regular file or
// cannot be read.
Result<FileListing> list_runtime_folder(const std::filesystem::path& runtime, std::int64_t version,
                                        std::string_view platform);

// Unpacks a platform's two archives into `runtime` as players' programs do: the JRE, then JavaFX
// over it, each below its top folder; the sources archive removed and every file made 755.
Result<> unpack_runtime(const std::filesystem::path& jre, const std::filesystem::path& javafx,
                        const std::filesystem::path& runtime);

// Reports every file of `unpacked` that differs from the served listing, is missing from it or
// from the runtime; a line, and true, when they agree.
bool check_against_listing(Report& report, const std::string& subject, const FileListing& served,
                           const FileListing& unpacked);

// The readings scripts/make-update-tree asks for to publish listings and deltas; each gives the
// exit status, 1 with the error on standard error.
// The listing of a runtime folder, on standard output.
int print_runtime_listing(const std::filesystem::path& runtime, std::string_view version,
                          std::string_view platform);
// The one-file listing of a launcher jar, named as players install it, on standard output.
int print_launcher_listing(const std::filesystem::path& jar, std::string_view version);
// Unpacks two archives into a new folder (unpack_runtime).
int unpack_runtime_folder(const std::filesystem::path& jre, const std::filesystem::path& javafx,
                          const std::filesystem::path& runtime);

}  // namespace orvalesta::checker
