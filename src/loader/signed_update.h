#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "loader/server_layout.h"
#include "loader/update_manifest.h"
#include "loader/versions.h"
#include "signing/minisign.h"
#include "signing/sha256.h"
#include "utils/utils.h"

namespace orvalesta {

// How much of each is read: a body without end must not fill the memory.
inline constexpr std::size_t kManifestSizeLimit = 64 * 1024;
inline constexpr std::size_t kManifestSignatureSizeLimit = 4 * 1024;

// Every error about the signature begins with this.
inline constexpr std::string_view kNotSignedErrorPrefix =
    "Update information is not signed with this launcher's key: ";

// The keys that must sign the update information: in a build with the address override, the
// environment variable ORVALESTA_UPDATE_PUBLIC_KEYS when set and not empty; else those built in.
// None means unsigned updates: the server's files are taken as they come.
Result<std::vector<MinisignPublicKey>> update_public_keys();

// The lowest serial this build accepts, whatever ".update-serial" holds (0: any): in a build with
// the address override, the environment variable ORVALESTA_UPDATE_MINIMUM_SERIAL when set and not
// empty; else the one built in.
Result<std::uint64_t> update_minimum_serial();

// The pair the versions document names, or the one at the fixed names when it names none.
SignedManifestPaths signed_manifest_paths(const ServerVersions& versions);

// Fetches the manifest and its signature that `versions` names, asked for together, from the
// server at `server_url`, verifies the signature with the keys and only then reads the manifest.
// Blocks.
Result<UpdateManifest> fetch_signed_manifest(const std::string& server_url, HttpClient& client,
                                             std::span<const MinisignPublicKey> keys,
                                             const ServerVersions& versions);

// The manifest must be the one the versions document names, and for the versions it announces:
// when the versions differ, the server is in the middle of a publish.
Result<> check_manifest_versions(const UpdateManifest& manifest, const ServerVersions& versions);

// Refuses a manifest older than the newest this machine has accepted (`accepted`), which would
// bring back files with known holes.
Result<> check_not_rolled_back(const UpdateManifest& manifest,
                               std::optional<std::uint64_t> accepted);

// Refuses a manifest older than this build accepts (`minimum`): a fresh install, which has
// accepted nothing yet, then still refuses the signed publishes from before the build.
Result<> check_built_minimum_serial(const UpdateManifest& manifest, std::uint64_t minimum);

// Counts and hashes one download as it arrives against what the manifest lists for it.
class ListedFileCheck {
 public:
  explicit ListedFileCheck(const ListedFile& listed) : listed_(listed) {}

  // Takes the next piece; fails as soon as the download passes its listed size.
  Result<> take(std::string_view bytes);
  // After the last piece: the whole size and the SHA-256 must be those listed.
  Result<> finish();

 private:
  const ListedFile& listed_;
  std::uint64_t received_ = 0;
  Sha256 hash_;
};

}  // namespace orvalesta
