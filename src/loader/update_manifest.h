#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "signing/sha256.h"

namespace orvalesta {

// One file the update server serves, as the signed manifest vouches for it.
struct ListedFile {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  std::string path;  // below the base URL, beginning with "/"
};

// The signed update manifest: which publish it is, the versions it goes with, and every served
// file's size and SHA-256.
struct UpdateManifest {
  // Raised by the operator's tool at every publish; a lower one than already accepted is a
  // rollback to older files.
  std::uint64_t serial = 0;
  std::int64_t runtime_version = 0;
  std::int64_t launcher_version = 0;
  std::vector<ListedFile> files;

  // The entry for a path; nullptr when the manifest does not list it.
  const ListedFile* find(std::string_view path) const;
};

// Reads the manifest's line format, refusing the whole of it at anything unexpected:
//   orvalesta-update-manifest 1
//   serial N
//   runtime-version V
//   launcher-version V
//   file SIZE SHA256 PATH      (one line per served file)
// ASCII, every line ending in LF, fields separated by one space.
Result<UpdateManifest> parse_update_manifest(std::string_view text);

}  // namespace orvalesta
