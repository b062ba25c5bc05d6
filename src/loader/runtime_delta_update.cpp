#include "loader/runtime_delta_update.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "archive_helper/runtime_delta.h"
#include "archive_helper/zstd_patch.h"
#include "common/file_io.h"
#include "lang_manager/lang_manager.h"
#include "loader/continued_download.h"
#include "loader/layout.h"
#include "loader/partial_download.h"
#include "loader/runtime_listing.h"
#include "loader/served_listing.h"
#include "loader/server_layout.h"
#include "loader/versions.h"
#include "signing/sha256.h"

namespace orvalesta {

namespace fs = std::filesystem;

namespace {

// The versions a served path names when it is one of the platform's runtime deltas.
std::optional<std::pair<std::int64_t, std::int64_t>> delta_versions(std::string_view platform,
                                                                    std::string_view path) {
  const std::string any = runtime_delta_path(platform, 0, 0);
  const std::string_view prefix = std::string_view(any).substr(0, any.size() - 7);  // "0-0.zip"
  if (!path.starts_with(prefix) || !path.ends_with(".zip")) return std::nullopt;
  const std::string_view versions = path.substr(prefix.size(), path.size() - prefix.size() - 4);
  // A version may be negative, so every "-" is tried as the one between the two.
  for (std::size_t dash = versions.find('-', 1); dash != std::string_view::npos;
       dash = versions.find('-', dash + 1)) {
    const Result<std::int64_t> from = parse_version_number(versions.substr(0, dash));
    const Result<std::int64_t> to = parse_version_number(versions.substr(dash + 1));
    if (from && to && runtime_delta_path(platform, *from, *to) == path)
      return std::pair{*from, *to};
  }
  return std::nullopt;
}

std::uint64_t listed_size(const UpdateManifest& manifest, const std::string& path) {
  const ListedFile* listed = manifest.find(path);
  return listed == nullptr ? 0 : listed->size;
}

// The platform's deltas whose both listings the manifest lists too.
std::vector<RuntimeDeltaStep> usable_deltas(const UpdateManifest& manifest,
                                            std::string_view platform) {
  std::vector<RuntimeDeltaStep> deltas;
  for (const ListedFile& file : manifest.files) {
    const auto versions = delta_versions(platform, file.path);
    if (!versions || versions->first == versions->second) continue;
    if (manifest.find(runtime_listing_path(platform, versions->first)) == nullptr ||
        manifest.find(runtime_listing_path(platform, versions->second)) == nullptr)
      continue;
    deltas.push_back({versions->first, versions->second, &file});
  }
  return deltas;
}

// A search over the few deltas a manifest lists, for the smallest chain to the wanted version.
class ChainSearch {
 public:
  ChainSearch(const UpdateManifest& manifest, std::string_view platform, std::int64_t wanted)
      : manifest_(manifest),
        platform_(platform),
        deltas_(usable_deltas(manifest, platform)),
        wanted_(wanted) {}

  std::optional<std::vector<RuntimeDeltaStep>> from(std::int64_t installed) {
    chain_.clear();
    extend(installed, listed_size(manifest_, runtime_listing_path(platform_, installed)));
    return std::move(best_);
  }

  std::uint64_t best_size() const { return best_size_; }

 private:
  void extend(std::int64_t at, std::uint64_t size) {
    if (at == wanted_) {
      if (!best_ || size < best_size_) {
        best_ = chain_;
        best_size_ = size;
      }
      return;
    }
    if (chain_.size() == kLongestRuntimeDeltaChain) return;
    for (const RuntimeDeltaStep& step : deltas_) {
      if (step.from != at || passes(step.to)) continue;
      chain_.push_back(step);
      extend(step.to, size + step.delta->size +
                          listed_size(manifest_, runtime_listing_path(platform_, step.to)));
      chain_.pop_back();
    }
  }

  // Whether the chain so far has been at the version already.
  bool passes(std::int64_t version) const {
    return std::ranges::any_of(chain_, [version](const RuntimeDeltaStep& step) {
      return step.from == version || step.to == version;
    });
  }

  const UpdateManifest& manifest_;
  std::string_view platform_;
  std::vector<RuntimeDeltaStep> deltas_;
  std::int64_t wanted_;
  std::vector<RuntimeDeltaStep> chain_{};
  std::optional<std::vector<RuntimeDeltaStep>> best_{};
  std::uint64_t best_size_ = 0;
};

void post_translated(const RuntimeDeltaUpdate& update, std::string_view key) {
  post_status(update.handle, replace_placeholder(translate(key), kJreDisplayName));
}

std::string listing_path_of(const fs::path& relative) {
  return relative.lexically_normal().generic_string();
}

// An installed file as the listing has it: its size, then its SHA-256. Blocks.
Result<> check_installed_file(const fs::path& runtime, const FileListing& listing,
                              const std::string& path) {
  const std::string differs = "the installed " + path + " is not the one runtime version " +
                              std::to_string(listing.version) + " lists";
  const ListingFile* listed = listing.find(path);
  if (listed == nullptr) return fail(differs + " (it lists none)");
  Result<UniqueFd> file = open_for_reading(runtime / path);
  if (!file) return std::unexpected(prefixed(path + ": ", file.error()));
  Result<std::uint64_t> size = file_size(file->get());
  if (!size) return std::unexpected(prefixed(path + ": ", size.error()));
  if (*size != listed->size) return fail(differs + " (its size)");
  const Result<FileDigest> digest = sha256_of_file(file->get());
  if (!digest) return std::unexpected(prefixed(path + ": ", digest.error()));
  if (digest->sha256 != listed->sha256) return fail(differs + " (its SHA-256)");
  return {};
}

// The installed files that the delta from `from` to `to` patches: those both hold, changed.
std::vector<std::string> patched_files(const FileListing& from, const FileListing& to) {
  std::vector<std::string> patched;
  for (const ListingFile& file : to.files) {
    const ListingFile* old = from.find(file.path);
    if (old != nullptr && (old->size != file.size || old->sha256 != file.sha256))
      patched.push_back(file.path);
  }
  return patched;
}

// Each of the files checked against the listing; the first that differs is the error. Blocks.
Result<> check_installed_files(const fs::path& runtime, const FileListing& listing,
                               const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (Result<> checked = check_installed_file(runtime, listing, path); !checked) return checked;
  }
  return {};
}

// The delta's patched files that were not among those checked already, checked now. Blocks.
Result<> check_remaining_bases(const fs::path& delta, const fs::path& runtime,
                               const FileListing& listing,
                               const std::vector<std::string>& checked) {
  Result<UniqueFd> opened = open_for_reading(delta);
  if (!opened) return std::unexpected(opened.error());
  Result<RuntimeDeltaEntries> entries = list_runtime_delta(std::move(*opened));
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> remaining;
  for (const fs::path& changed : entries->changed) {
    const std::string path = listing_path_of(changed);
    if (std::ranges::find(checked, path) == checked.end()) remaining.push_back(path);
  }
  return check_installed_files(runtime, listing, remaining);
}

// The folder must hold exactly what the listing lists: nothing more, nothing less.
Result<> check_holds_listing(std::vector<fs::path> written, const FileListing& listing) {
  std::vector<std::string> paths;
  for (const fs::path& file : written) paths.push_back(listing_path_of(file));
  std::ranges::sort(paths);
  if (!std::ranges::equal(paths, listing.files, {}, {}, &ListingFile::path))
    return fail("the runtime built does not hold exactly the files runtime version " +
                std::to_string(listing.version) + " lists");
  return {};
}

// One step of a chain: the delta to fetch, the runtime it applies to and the listings of both.
struct DeltaStepWork {
  const RuntimeDeltaStep& step;
  std::size_t number;  // from 1
  const fs::path& base;
  const fs::path& staging;
  const FileListing& from;
  const FileListing& to;
};

Result<> fetch_delta(const RuntimeDeltaUpdate& update, const DeltaStepWork& work,
                     const fs::path& target, const FileConsumer& consumer = {}) {
  post_translated(update, "download");
  const std::string name = runtime_delta_download_name(work.number);
  const ServedFileFetch fetch{.url = update.server_url + work.step.delta->path,
                              .display_name = kJreDisplayName,
                              .listed = work.step.delta,
                              .partial = partial_download_files(update.project_folder, name),
                              .target = target,
                              .synced = false,
                              .download_error_prefix = {},
                              .handle = update.handle,
                              .client = update.client};
  const Result<> fetched = fetch_served_file(fetch, consumer);
  if (!fetched) return std::unexpected(prefixed(work.step.delta->path + ": ", fetched.error()));
  return {};
}

// The delta fetched, with the installed files it patches hashed meanwhile on a thread of their
// own (the first step's base is the installed runtime; a later step's was built and checked here).
// Where the system starts no thread, they are hashed once the delta is in.
Result<> fetch_delta_checking_base(const RuntimeDeltaUpdate& update, const DeltaStepWork& work,
                                   const fs::path& target) {
  if (work.number > 1) return fetch_delta(update, work, target);
  const std::vector<std::string> patched = patched_files(work.from, work.to);
  // A base that differs ends the delta's download too: the delta is of no use then, and the full
  // install that follows has the link to itself.
  std::atomic<bool> base_differs = false;
  const auto check_base = [&] {
    Result<> checked = check_installed_files(work.base, work.from, patched);
    if (!checked) base_differs = true;
    return checked;
  };
  std::future<Result<>> base;
  try {
    base = std::async(std::launch::async, check_base);
  } catch (const std::system_error&) {
  }
  const FileConsumer stop_once_base_differs{
      .start = [&base_differs]() -> DownloadCheck {
        return [&base_differs](std::string_view) -> Result<> {
          if (base_differs) return fail("stopped: the installed runtime is not the one it patches");
          return {};
        };
      },
      .finish = {}};
  const Result<> fetched = fetch_delta(update, work, target, stop_once_base_differs);
  if (Result<> checked = base.valid() ? base.get() : check_base(); !checked) return checked;
  if (!fetched) return fetched;
  return check_remaining_bases(target, work.base, work.from, patched);
}

// Builds the step's runtime in its staging folder from its base and its delta. Blocks.
Result<> apply_delta_step(const RuntimeDeltaUpdate& update, const DeltaStepWork& work) {
  const fs::path download = update.project_folder / runtime_delta_download_name(work.number);
  std::error_code ignored;
  fs::remove_all(work.staging, ignored);
  if (Result<> fetched = fetch_delta_checking_base(update, work, download); !fetched)
    return fetched;
  post_translated(update, "unpack");
  Result<UniqueFd> delta = open_for_reading(download);
  if (!delta) return std::unexpected(delta.error());
  Result<std::vector<fs::path>> written =
      apply_runtime_delta(std::move(*delta), work.base, work.staging, checks_of(work.to),
                          PatchLimits{kDeltaWindowLogMax});
  remove_file(download);
  if (!written) return std::unexpected(written.error());
  return check_holds_listing(std::move(*written), work.to);
}

// The listings of every version the chain passes, in its order, each checked against the manifest.
Result<std::vector<FileListing>> fetch_chain_listings(const RuntimeDeltaUpdate& update,
                                                      const std::vector<RuntimeDeltaStep>& chain) {
  std::vector<std::int64_t> versions{update.installed};
  for (const RuntimeDeltaStep& step : chain) versions.push_back(step.to);
  std::vector<FileListing> listings;
  for (const std::int64_t version : versions) {
    Result<FileListing> listing =
        fetch_served_listing(update.server_url, update.client, update.manifest,
                             runtime_listing_path(update.platform, version),
                             ListingSubject::kRuntime, version, update.platform);
    if (!listing) return std::unexpected(listing.error());
    if (lists_runtime_record(*listing))
      return fail("Listing " + runtime_listing_path(update.platform, version) +
                  " not used: it lists " + std::string(kRuntimeVersionFileName) +
                  ", the runtime's own record");
    listings.push_back(std::move(*listing));
  }
  return listings;
}

// Applies the chain step by step, each from the runtime the one before built; the staging folder
// of the last step is the answer.
Result<fs::path> build_from_chain(const RuntimeDeltaUpdate& update,
                                  const std::vector<RuntimeDeltaStep>& chain,
                                  const std::vector<FileListing>& listings) {
  fs::path base = update.runtime_folder;
  for (std::size_t at = 0; at < chain.size(); ++at) {
    const fs::path staging = update.project_folder / kDeltaStagingFolderNames[at % 2];
    const DeltaStepWork work{chain[at], at + 1, base, staging, listings[at], listings[at + 1]};
    if (Result<> applied = apply_delta_step(update, work); !applied)
      return std::unexpected(applied.error());
    std::error_code ignored;
    if (at > 0) fs::remove_all(base, ignored);
    base = staging;
  }
  return base;
}

Result<> rename_folder(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
  return {};
}

// The built runtime takes the old one's place. The record goes first, so that it never vouches
// for a folder that is half the one and half the other; it comes back once the new one is there.
Result<> put_in_place(const RuntimeDeltaUpdate& update, const fs::path& built) {
  const fs::path record = update.runtime_folder / kRuntimeVersionFileName;
  const fs::path aside = update.project_folder / kReplacedRuntimeFolderName;
  if (Result<> dropped = drop_version_file(record); !dropped) return dropped;
  std::error_code ignored;
  fs::remove_all(aside, ignored);
  if (Result<> moved = rename_folder(update.runtime_folder, aside); !moved) return moved;
  if (Result<> placed = rename_folder(built, update.runtime_folder); !placed) {
    (void)rename_folder(aside, update.runtime_folder);
    return placed;
  }
  if (Result<> synced = sync_folder(update.project_folder); !synced) return synced;
  write_version_file(record, update.wanted);
  fs::remove_all(aside, ignored);
  return {};
}

}  // namespace

std::optional<std::vector<RuntimeDeltaStep>> choose_runtime_delta_chain(
    const UpdateManifest& manifest, std::string_view platform, std::int64_t installed,
    std::int64_t wanted, std::uint64_t full_size) {
  ChainSearch search(manifest, platform, wanted);
  std::optional<std::vector<RuntimeDeltaStep>> chain = search.from(installed);
  if (!chain || chain->empty() || search.best_size() >= full_size) return std::nullopt;
  return chain;
}

Result<RuntimeDeltaOutcome> update_runtime_by_delta(const RuntimeDeltaUpdate& update) {
  const std::optional<std::vector<RuntimeDeltaStep>> chain = choose_runtime_delta_chain(
      update.manifest, update.platform, update.installed, update.wanted, update.full_size);
  if (!chain) return RuntimeDeltaOutcome::kNotOffered;
  Result<fs::path> built = [&]() -> Result<fs::path> {
    Result<std::vector<FileListing>> listings = fetch_chain_listings(update, *chain);
    if (!listings) return std::unexpected(listings.error());
    return build_from_chain(update, *chain, *listings);
  }();
  Result<> placed = built ? put_in_place(update, *built) : std::unexpected(built.error());
  remove_runtime_delta_leftovers(update.project_folder);
  if (!placed) return std::unexpected(placed.error());
  return RuntimeDeltaOutcome::kInstalled;
}

}  // namespace orvalesta
