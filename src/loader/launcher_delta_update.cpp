#include "loader/launcher_delta_update.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <span>
#include <vector>

#include "archive_helper/zstd_patch.h"
#include "common/file_io.h"
#include "loader/layout.h"
#include "loader/runtime_listing.h"
#include "loader/served_listing.h"
#include "loader/server_layout.h"
#include "signing/sha256.h"

namespace orvalesta {

namespace {

// The jar the listing of the installed version describes: it holds that one file and no other.
Result<ListingFile> listed_base(const LauncherPatch& patch) {
  Result<FileListing> listing = fetch_served_listing(
      patch.server_url, patch.client, patch.manifest, launcher_listing_path(patch.from),
      ListingSubject::kLauncher, patch.from, kLauncherListingPlatform);
  if (!listing) return std::unexpected(listing.error());
  if (listing->files.size() != 1 || listing->files.front().path != kListedLauncherJarName)
    return fail("The listing of launcher " + std::to_string(patch.from) + " does not hold " +
                std::string(kListedLauncherJarName) + " alone");
  return std::move(listing->files.front());
}

// The installed jar, open, once it is the one listed: its size first, which costs nothing, then
// its SHA-256. A jar changed by hand or by a disk fault is no base for the patch.
Result<UniqueFd> checked_base(const LauncherPatch& patch, const ListingFile& listed) {
  Result<UniqueFd> jar = open_for_reading(patch.installed_jar);
  if (!jar) return jar;
  const Result<std::uint64_t> size = file_size(jar->get());
  if (!size) return std::unexpected(size.error());
  const std::string installed = "The installed launcher ";
  if (*size != listed.size)
    return fail(installed + "is " + std::to_string(*size) + " bytes, not the " +
                std::to_string(listed.size) + " listed for version " + std::to_string(patch.from));
  const Result<FileDigest> digest = sha256_of_file(jar->get());
  if (!digest) return std::unexpected(digest.error());
  if (digest->sha256 != listed.sha256)
    return fail(installed + "differs from the one listed for version " +
                std::to_string(patch.from) + " (another SHA-256)");
  return jar;
}

// The delta's bytes in order, each buffer filled unless the file ends: the patch reads the frame's
// header from the first one.
CompressedReader file_reader(int fd) {
  return [fd](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const Result<std::size_t> got = read_some(fd, buffer.data() + filled, buffer.size() - filled);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      filled += *got;
    }
    return filled;
  };
}

// Patches the base into the new jar. Only a patch the signed manifest lists may ask for the
// larger window.
Result<> apply_delta(const LauncherPatch& patch, int base, const std::filesystem::path& delta) {
  const ListedFile* whole = patch.manifest.find(kLauncherJarPath);
  if (whole == nullptr)
    return fail("The signed update information does not list " + std::string(kLauncherJarPath));
  Result<UniqueFd> patch_file = open_for_reading(delta);
  if (!patch_file) return std::unexpected(patch_file.error());
  Result<UniqueFd> output = open_file(patch.patched_jar, O_RDWR | O_CREAT | O_TRUNC);
  if (!output) return std::unexpected(output.error());
  return apply_zstd_patch(base, file_reader(patch_file->get()), output->get(), whole->size,
                          {.window_log_max = kDeltaWindowLogMax},
                          [whole](std::span<const std::uint8_t> contents) -> Result<> {
                            if (sha256_of(contents) == whole->sha256) return {};
                            return fail(
                                "The patched launcher is not the one the signed update "
                                "information lists (another SHA-256)");
                          });
}

Result<> patch_from_checked_base(const LauncherPatch& patch, const ServedFileFetch& delta) {
  Result<ListingFile> listed = listed_base(patch);
  if (!listed) return std::unexpected(listed.error());
  Result<UniqueFd> base = checked_base(patch, *listed);
  if (!base) return std::unexpected(base.error());
  if (delta.listed == nullptr)
    return fail("The signed update information does not list the launcher delta");
  if (Result<> fetched = fetch_served_file(delta, {}); !fetched) return fetched;
  Result<> applied = apply_delta(patch, base->get(), delta.target);
  remove_file(delta.target);
  return applied;
}

}  // namespace

bool launcher_delta_listed(const UpdateManifest& manifest, std::int64_t from, std::int64_t to) {
  const ListedFile* delta = manifest.find(launcher_delta_path(from, to));
  const ListedFile* listing = manifest.find(launcher_listing_path(from));
  const ListedFile* jar = manifest.find(kLauncherJarPath);
  if (from == to || delta == nullptr || listing == nullptr || jar == nullptr) return false;
  // Written so that no size, however large, wraps around.
  return delta->size < jar->size && listing->size < jar->size - delta->size;
}

Result<> patch_launcher_jar(const LauncherPatch& patch, const ServedFileFetch& delta) {
  Result<> patched = patch_from_checked_base(patch, delta);
  if (!patched) remove_file(patch.patched_jar);
  return patched;
}

Result<> replace_launcher_jar(const std::filesystem::path& patched_jar,
                              const std::filesystem::path& jar,
                              const std::filesystem::path& version_file, std::int64_t version) {
  if (Result<> dropped = drop_version_file(version_file); !dropped) return dropped;
  if (::rename(patched_jar.c_str(), jar.c_str()) != 0) return fail_os(errno);
  if (Result<> synced = sync_folder(jar.parent_path()); !synced) return synced;
  write_version_file(version_file, version);
  return {};
}

}  // namespace orvalesta
