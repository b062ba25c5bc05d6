#include "loader/loader.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "archive_helper/archive_helper.h"
#include "archive_helper/streaming_extractor.h"
#include "common/console.h"
#include "common/file_io.h"
#include "lang_manager/lang_manager.h"
#include "loader/continued_download.h"
#include "loader/folder_lock.h"
#include "loader/launch.h"
#include "loader/launcher_delta_update.h"
#include "loader/layout.h"
#include "loader/partial_download.h"
#include "loader/runtime_archive.h"
#include "loader/runtime_delta_update.h"
#include "loader/runtime_listing.h"
#include "loader/server_url.h"
#include "loader/signed_update.h"
#include "loader/update_manifest.h"
#include "loader/versions.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace orvalesta {

namespace fs = std::filesystem;

namespace {

// One runtime archive: where it comes from, what the user sees it called, where it is saved.
struct RuntimeArchive {
  std::string_view server_path;
  std::string_view display_name;
  std::string_view download_name;
};

// The display names are the same on every platform.
RuntimeArchive built_jre_archive() {
  return {runtime_archive_paths(built_runtime_platform()).jre, kJreDisplayName, kJreDownloadName};
}

RuntimeArchive built_javafx_archive() {
  return {runtime_archive_paths(built_runtime_platform()).javafx, kJavafxDisplayName,
          kJavafxDownloadName};
}

struct InstallPaths {
  fs::path project_folder;
  fs::path runtime_folder;
  fs::path launcher_jar;
};

InstallPaths install_paths(const fs::path& home) {
  const fs::path project = home / kGameFolderName / kProjectFolderName;
  return {project, project / kRuntimeFolderName, project / kLauncherJarName};
}

// Everything the steps share for one run.
struct UpdateRun {
  std::string server_url;
  InstallPaths paths;
  const WindowHandle& handle;
  const LoaderSettings& settings;
  // Every request of the run goes through it.
  HttpClient& client;
  // What vouches for every download, in a build with update keys.
  std::optional<UpdateManifest> manifest{};
};

void post_translated(const UpdateRun& run, std::string_view key, std::string_view value = {}) {
  post_status(run.handle, replace_placeholder(translate(key), value));
}

bool runtime_is_current(const UpdateRun& run, std::int64_t runtime_version) {
  return read_version_file(run.paths.runtime_folder / kRuntimeVersionFileName) == runtime_version;
}

// What the versions document asks for is on the disk: java and its record, the jar and its record.
bool runtime_is_installed(const UpdateRun& run, std::int64_t runtime_version) {
  return orvalesta::is_regular_file(java_executable_path(run.paths.runtime_folder)) &&
         runtime_is_current(run, runtime_version);
}

bool launcher_jar_is_installed(const UpdateRun& run, std::int64_t launcher_version) {
  return orvalesta::is_regular_file(run.paths.launcher_jar) &&
         read_version_file(run.paths.project_folder / kLauncherVersionFileName) == launcher_version;
}

Result<> remove_folder_tree(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) return fail_os(error.value());
  return {};
}

// A served file to fetch into `target`, continuing what an earlier run kept of it in the project
// folder under `download_name`.
ServedFileFetch served_file_fetch(const UpdateRun& run, std::string_view server_path,
                                  const fs::path& target, std::string_view display_name,
                                  std::string_view download_name, bool synced,
                                  std::string_view download_error_prefix = {}) {
  return {run.server_url + std::string(server_path),
          display_name,
          run.manifest ? run.manifest->find(server_path) : nullptr,
          partial_download_files(run.paths.project_folder, download_name),
          target,
          synced,
          download_error_prefix,
          run.handle,
          run.client};
}

// Once a file is current, nothing kept of an older download of it is of use.
void drop_partial_downloads(const UpdateRun& run, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names)
    drop_partial_download(partial_download_files(run.paths.project_folder, name));
}

// The archive is unpacked while it downloads, so that little is left to do once its last byte
// has arrived. What was streamed stays in a staging folder beside the runtime folder until the
// whole archive has been checked; a download that fails drops it with the extractor.
Result<> install_runtime_archive(const UpdateRun& run, const RuntimeArchive& archive) {
  const fs::path download = run.paths.runtime_folder / archive.download_name;
  post_translated(run, "download", archive.display_name);
  remove_file(download);
  std::optional<StreamingExtractor> extractor;
  const FileConsumer unpack{
      .start = [&]() -> DownloadCheck {
        // A file fetched whole again is unpacked from its first byte again.
        extractor.reset();
        extractor.emplace(run.paths.project_folder / kUnpackingFolderName);
        return [&extractor](std::string_view bytes) -> Result<> {
          extractor->feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
          return {};
        };
      },
      .finish = [&](bool) -> Result<> {
        post_translated(run, "unpack", archive.display_name);
        if (Result<> created = create_folders(run.paths.runtime_folder); !created) return created;
        Result<UniqueFd> opened = open_for_reading(download);
        if (!opened) return std::unexpected(opened.error());
        if (Result<Unpacked> extracted =
                extractor->finish(std::move(*opened), run.paths.runtime_folder);
            !extracted)
          return std::unexpected(extracted.error());
        return {};
      }};
  if (Result<> installed =
          fetch_served_file(served_file_fetch(run, archive.server_path, download,
                                              archive.display_name, archive.download_name, false),
                            unpack);
      !installed)
    return installed;
  remove_file(download);
  return {};
}

// Once the runtime is current, nothing kept of its deltas' downloads is of use either.
void drop_runtime_delta_downloads(const UpdateRun& run) {
  for (std::size_t step = 1; step <= kLongestRuntimeDeltaChain; ++step)
    drop_partial_download(
        partial_download_files(run.paths.project_folder, runtime_delta_download_name(step)));
}

// With a signed manifest that offers deltas from the recorded runtime, the runtime is built from
// them beside the installed one. Whatever fails on that way, the full runtime is installed instead
// in the same run; the log says why.
bool runtime_updated_by_delta(const UpdateRun& run, std::int64_t runtime_version) {
  const std::optional<std::int64_t> installed =
      read_version_file(run.paths.runtime_folder / kRuntimeVersionFileName);
  if (!run.manifest || !installed ||
      !orvalesta::is_regular_file(java_executable_path(run.paths.runtime_folder)))
    return false;
  const std::uint64_t full_size = run.manifest->find(built_jre_archive().server_path)->size +
                                  run.manifest->find(built_javafx_archive().server_path)->size;
  const Result<RuntimeDeltaOutcome> outcome = update_runtime_by_delta(
      {run.server_url, run.client, *run.manifest, run.handle, run.paths.project_folder,
       run.paths.runtime_folder, served_platform(built_runtime_platform()).name, *installed,
       runtime_version, full_size});
  if (!outcome) {
    print_line(stderr,
               "Runtime delta not used, installing the full runtime: " + outcome.error().text);
    return false;
  }
  return *outcome == RuntimeDeltaOutcome::kInstalled;
}

// The runtime is installed as a whole: both archives, then the record of its version. The old
// record goes first, whether the folder is removed or installed over, so that it never vouches
// for a folder that is half removed or half written should the run end early.
Result<> update_runtime(const UpdateRun& run, std::int64_t runtime_version) {
  const fs::path record = run.paths.runtime_folder / kRuntimeVersionFileName;
  if (runtime_is_installed(run, runtime_version)) {
    drop_partial_downloads(run, {kJreDownloadName, kJavafxDownloadName});
    drop_runtime_delta_downloads(run);
    return {};
  }
  if (runtime_updated_by_delta(run, runtime_version)) {
    drop_partial_downloads(run, {kJreDownloadName, kJavafxDownloadName});
    return {};
  }
  const bool java_present =
      orvalesta::is_regular_file(java_executable_path(run.paths.runtime_folder));
  if (Result<> dropped = drop_version_file(record); !dropped) return dropped;
  if (java_present) {
    if (Result<> removed = remove_folder_tree(run.paths.runtime_folder); !removed) return removed;
  }
  if (Result<> created = create_folders(run.paths.runtime_folder); !created) return created;

  if (Result<> jre = install_runtime_archive(run, built_jre_archive()); !jre) return jre;
  if (Result<> javafx = install_runtime_archive(run, built_javafx_archive()); !javafx)
    return javafx;
  remove_file(run.paths.runtime_folder / kJavaSourcesName);
  write_version_file(run.paths.runtime_folder / kRuntimeVersionFileName, runtime_version);
  return {};
}

// A jar is a ZIP archive with a manifest. One put together from bytes kept from an earlier run is
// also decoded whole, so that its CRCs show any of them that changed on the disk meanwhile.
Result<> check_is_jar(const fs::path& jar, bool continued) {
  constexpr std::string_view kJarManifest = "META-INF/MANIFEST.MF";
  Result<UniqueFd> opened = open_for_reading(jar);
  if (!opened) return std::unexpected(opened.error());
  Result<ArchiveListing> listing = list_archive(std::move(*opened));
  if (!listing)
    return fail("the file received is not a jar, not a readable ZIP archive: " +
                listing.error().text);
  if (std::ranges::find(*listing, kJarManifest, &ArchiveListingEntry::name) == listing->end())
    return fail("the file received is not a jar, it holds no " + std::string(kJarManifest));
  if (!continued) return {};
  Result<UniqueFd> reopened = open_for_reading(jar);
  if (!reopened) return std::unexpected(reopened.error());
  if (Result<> whole = check_archive_entries(std::move(*reopened)); !whole)
    return fail("the file received is not a whole jar: " + whole.error().text);
  return {};
}

// The new jar patched from the installed one, when the manifest lists a delta from the version
// recorded for it; the old jar stays until the new one is whole. True once both the jar and its
// record are in place. A failure leaves the old jar or none and is told in the log, for the whole
// jar is then downloaded as ever.
bool update_launcher_jar_from_delta(const UpdateRun& run, std::int64_t launcher_version) {
  const fs::path version_file = run.paths.project_folder / kLauncherVersionFileName;
  const std::optional<std::int64_t> installed = read_version_file(version_file);
  if (!run.manifest || !installed ||
      !launcher_delta_listed(*run.manifest, *installed, launcher_version))
    return false;
  const LauncherPatch patch{.server_url = run.server_url,
                            .client = run.client,
                            .manifest = *run.manifest,
                            .from = *installed,
                            .installed_jar = run.paths.launcher_jar,
                            .patched_jar = run.paths.project_folder / kPatchedLauncherJarName};
  Result<> updated = patch_launcher_jar(
      patch, served_file_fetch(run, launcher_delta_path(*installed, launcher_version),
                               run.paths.project_folder / kLauncherDeltaDownloadName,
                               translate("launcher"), kLauncherDeltaDownloadName, false));
  if (updated) updated = check_is_jar(patch.patched_jar, false);
  if (updated)
    updated = replace_launcher_jar(patch.patched_jar, run.paths.launcher_jar, version_file,
                                   launcher_version);
  if (updated) return true;
  remove_file(patch.patched_jar);
  print_line(stderr, std::string(kLauncherDeltaNotUsedPrefix) + updated.error().text);
  return false;
}

Result<> update_launcher_jar(const UpdateRun& run, std::int64_t launcher_version) {
  const fs::path& jar = run.paths.launcher_jar;
  const fs::path version_file = run.paths.project_folder / kLauncherVersionFileName;
  if (launcher_jar_is_installed(run, launcher_version)) {
    drop_partial_downloads(run, {kLauncherJarName, kLauncherDeltaDownloadName});
    return {};
  }
  const bool jar_present = orvalesta::is_regular_file(jar);
  post_translated(run, "update_launch");
  if (jar_present && update_launcher_jar_from_delta(run, launcher_version)) {
    drop_partial_downloads(run, {kLauncherJarName});
    return {};
  }
  // The record goes first, so that it never vouches for a jar that is only partly downloaded.
  if (Result<> dropped = drop_version_file(version_file); !dropped)
    return std::unexpected(prefixed("Cant remove old launcher: ", dropped.error()));
  if (jar_present && !remove_file(jar))
    return fail("Cant remove old launcher: " + os_error_text(errno));

  // A web server that answers a missing jar with a page of its own must not have that page
  // recorded as the launcher, to be run at every start.
  const FileConsumer check_jar{
      .start = {}, .finish = [&jar](bool continued) -> Result<> {
        if (Result<> jar_like = check_is_jar(jar, continued); !jar_like) {
          remove_file(jar);
          return std::unexpected(prefixed(kLauncherDownloadErrorPrefix, jar_like.error()));
        }
        return {};
      }};
  if (Result<> fetched =
          fetch_served_file(served_file_fetch(run, kLauncherJarPath, jar, translate("launcher"),
                                              kLauncherJarName, true, kLauncherDownloadErrorPrefix),
                            check_jar);
      !fetched)
    return fetched;
  write_version_file(version_file, launcher_version);
  // A delta's kept bytes are of no use once the jar is current.
  drop_partial_downloads(run, {kLauncherDeltaDownloadName});
  return {};
}

// Neither a rollback below what this machine has accepted nor below what this build accepts.
Result<> check_serial_accepted(const UpdateRun& run, const UpdateManifest& manifest) {
  const std::optional<std::uint64_t> recorded =
      read_update_serial(run.paths.project_folder / kUpdateSerialFileName);
  if (Result<> newer = check_not_rolled_back(manifest, recorded); !newer) return newer;
  Result<std::uint64_t> minimum = update_minimum_serial();
  if (!minimum) return std::unexpected(minimum.error());
  return check_built_minimum_serial(manifest, *minimum);
}

// The signed manifest, checked against the versions and against what this machine has accepted;
// nothing in a build without update keys. Nothing of the install has changed yet.
Result<std::optional<UpdateManifest>> fetch_checked_manifest(const UpdateRun& run,
                                                             const ServerVersions& versions) {
  Result<std::vector<MinisignPublicKey>> keys = update_public_keys();
  if (!keys) return std::unexpected(keys.error());
  if (keys->empty()) return std::nullopt;
  Result<UpdateManifest> manifest =
      fetch_signed_manifest(run.server_url, run.client, *keys, versions);
  if (!manifest) return std::unexpected(manifest.error());
  if (Result<> matching = check_manifest_versions(*manifest, versions); !matching)
    return std::unexpected(matching.error());
  if (Result<> accepted = check_serial_accepted(run, *manifest); !accepted)
    return std::unexpected(accepted.error());
  for (const std::string_view path :
       {built_jre_archive().server_path, built_javafx_archive().server_path, kLauncherJarPath}) {
    if (manifest->find(path) == nullptr)
      return fail("The signed update information does not list " + std::string(path));
  }
  return std::move(*manifest);
}

constexpr std::string_view kSerialNotRecordedPrefix =
    "Cannot record the serial of the signed update information: ";

// Recorded as soon as the manifest is accepted, before anything it vouches for replaces what is
// installed: a run cut short half way must not let an older manifest bring the old files back.
Result<> record_accepted_serial(const UpdateRun& run, const UpdateManifest& manifest) {
  const fs::path record = run.paths.project_folder / kUpdateSerialFileName;
  const std::optional<std::uint64_t> recorded = read_update_serial(record);
  if (recorded && manifest.serial <= *recorded) return {};
  if (Result<> written = record_update_serial(record, manifest.serial); !written)
    return std::unexpected(prefixed(kSerialNotRecordedPrefix, written.error()));
  return {};
}

// The manifest vouches only for downloads: a warm start, which has nothing to download, does not
// fetch it, and costs a signed build no more requests than an unsigned one.
Result<> accept_manifest_for_downloads(UpdateRun& run, const ServerVersions& versions) {
  if (runtime_is_installed(run, versions.runtime) &&
      launcher_jar_is_installed(run, versions.launcher))
    return {};
  Result<std::optional<UpdateManifest>> manifest = fetch_checked_manifest(run, versions);
  if (!manifest) return std::unexpected(manifest.error());
  if (*manifest) {
    if (Result<> recorded = record_accepted_serial(run, **manifest); !recorded) return recorded;
  }
  run.manifest = std::move(*manifest);
  return {};
}

// Only one copy of the program at a time changes the project folder: another one started meanwhile
// waits here, showing the last status, and then finds everything current. The lock is released
// before the launcher starts, so that a player may still start a second launcher on purpose.
Result<> bring_install_up_to_date(UpdateRun& run) {
  // A file system without such locks (some network ones) is worked on as before, and the log says
  // so, for whoever later finds two copies' work mixed up.
  const Result<FolderLock> lock = FolderLock::wait_for(run.paths.project_folder);
  if (!lock) print_line(stderr, std::string(kFolderNotLockedPrefix) + lock.error().text);
  // Without the lock, another copy may be unpacking into them now.
  if (lock) remove_install_leftovers(run.paths.project_folder);
  program_log().write_into(run.paths.project_folder / kLogName,
                           run.paths.project_folder / kPreviousLogName);
  Result<ServerVersions> versions = fetch_server_versions(run.server_url, run.client);
  if (!versions) return std::unexpected(versions.error());
  if (Result<> accepted = accept_manifest_for_downloads(run, *versions); !accepted) return accepted;

  if (Result<> runtime = update_runtime(run, versions->runtime); !runtime) return runtime;
  if (Result<> launcher = update_launcher_jar(run, versions->launcher); !launcher) return launcher;
  return make_executable_recursive(run.paths.runtime_folder);
}

// The run's updates and the one HTTP client they share, which goes with them: no connection to the
// server stays open for the hours the launcher runs.
Result<> update_install(std::string server_url, const InstallPaths& paths,
                        const WindowHandle& handle, const LoaderSettings& settings) {
  HttpClient client(settings.http);
  UpdateRun run{std::move(server_url), paths, handle, settings, client};
  if (Result<> created = create_folders(run.paths.project_folder); !created) return created;
  post_translated(run, "check_updates");
  return bring_install_up_to_date(run);
}

}  // namespace

Result<ServerVersions> fetch_server_versions(const std::string& server_url, HttpClient& client) {
  Result<TextResponse> response =
      fetch_text(server_url + std::string(kVersionsPath), client, kVersionsSizeLimit);
  if (!response) return std::unexpected(response.error());
  if (!http::is_success_status(response->status)) return fail("Cant fetch version");
  return parse_versions_document(response->text);
}

Result<LaunchEnd> run_loader(const WindowHandle& handle, const LoaderSettings& settings) {
  Result<std::string> server_url = update_server_url();
  if (!server_url) return std::unexpected(server_url.error());
  const InstallPaths paths = install_paths(home_folder());
  if (Result<> current = update_install(std::move(*server_url), paths, handle, settings); !current)
    return std::unexpected(current.error());
  return start_launcher(java_executable_path(paths.runtime_folder), paths.launcher_jar, handle,
                        settings.launch);
}

}  // namespace orvalesta
