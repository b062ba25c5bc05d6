#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "loader/server_layout.h"
#include "signing/sha256.h"

namespace orvalesta {

struct RuntimeListing;

// The largest listing read: a runtime of about 600 files is some 60 KiB.
inline constexpr std::size_t kFileListingSizeLimit = std::size_t{1} << 20;

// What a listing describes: one platform's runtime of a runtime version, or the launcher jar of a
// launcher version (platform "any").
enum class ListingSubject { kRuntime, kLauncher };

// The platform a launcher listing names: the jar is the same everywhere.
inline constexpr std::string_view kLauncherListingPlatform = "any";

// The one file a launcher listing holds: the served jar's file name, as the operator's tool lists
// it.
inline constexpr std::string_view kListedLauncherJarName =
    kLauncherJarPath.substr(kLauncherJarPath.rfind('/') + 1);
static_assert(kListedLauncherJarName == "OrvalestaLauncher.jar");

// One file as players have it once it is installed.
struct ListingFile {
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits, as octal digits in the listing
  Sha256Digest sha256{};
  std::string path;  // relative, "/"-separated
};

// The files of a runtime or of the launcher as a release installs them, which a delta's base must
// match and its result must give.
struct FileListing {
  ListingSubject subject = ListingSubject::kRuntime;
  std::int64_t version = 0;
  std::string platform;
  std::vector<ListingFile> files;  // sorted by path, bytewise; each path once

  // The entry for a path; nullptr when the listing does not hold it.
  const ListingFile* find(std::string_view path) const;
};

// Reads the listing's line format, refusing the whole of it at anything unexpected:
//   orvalesta-runtime-listing 1
//   runtime-version V           (or launcher-version V)
//   platform NAME               (linux-x64, linux-aarch64, macos-x64; "any" for the launcher)
//   file SIZE MODE SHA256 PATH  (one line per file, sorted by path)
// ASCII, every line ending in LF, fields separated by one space; at most kFileListingSizeLimit.
Result<FileListing> parse_file_listing(std::string_view text);

// The listing's text, which parse_file_listing reads back as `listing`.
std::string write_file_listing(const FileListing& listing);

// The listing as apply_runtime_delta checks a new runtime against it
// (archive_helper/runtime_delta.h, which the caller includes): each file's size, and its SHA-256
// (another is kPatchInvalid). The listing must outlive the answer.
RuntimeListing checks_of(const FileListing& listing);

// Whether the listing holds the runtime folder's own record of its version (".hash"), as one made
// from an installed runtime folder does. Carried into a runtime built from deltas, that record
// would vouch for the old version over the new files, so players' programs do not use such a
// listing.
bool lists_runtime_record(const FileListing& listing);

// Where the update server serves the listings and deltas, below its base URL: a platform's runtime
// of a version, the delta from one runtime version to another, the launcher jar of a version (the
// base of a launcher delta) and the launcher delta from one version to another.
std::string runtime_listing_path(std::string_view platform, std::int64_t version);
std::string runtime_delta_path(std::string_view platform, std::int64_t from, std::int64_t to);
std::string launcher_listing_path(std::int64_t version);
std::string launcher_delta_path(std::int64_t from, std::int64_t to);

}  // namespace orvalesta
