#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvalesta {

// The names of the folder tree under the home folder; each is appended as one path component.
inline constexpr std::string_view kGameFolderName = "minecraft";
inline constexpr std::string_view kProjectFolderName = "Orvalesta";
inline constexpr std::string_view kRuntimeFolderName = ".launcher-jre";
inline constexpr std::string_view kLauncherJarName = "Launcher.jar";
inline constexpr std::string_view kLauncherVersionFileName = ".launch-version";
inline constexpr std::string_view kRuntimeVersionFileName = ".hash";
// The highest serial of signed update information that this machine has accepted.
inline constexpr std::string_view kUpdateSerialFileName = ".update-serial";
inline constexpr std::string_view kJreDownloadName = "java.zip";
inline constexpr std::string_view kJavafxDownloadName = "openjfx.zip";
inline constexpr std::string_view kJavaSourcesName = "src.zip";
// Where a runtime archive's files wait, beside the runtime folder, until the archive is whole.
inline constexpr std::string_view kUnpackingFolderName = ".launcher-jre-unpacking";
// A launcher delta's download, and the jar patched from it, which waits beside the installed jar
// (in the project folder) until it is whole.
inline constexpr std::string_view kLauncherDeltaDownloadName = "launcher-delta.jar.zst";
inline constexpr std::string_view kPatchedLauncherJarName = "Launcher.jar.patching";
// Where a runtime is built from deltas, beside the runtime folder, until it takes that folder's
// place; a chain of deltas builds each step from the one before, so it takes both in turn.
inline constexpr std::array<std::string_view, 2> kDeltaStagingFolderNames{
    ".launcher-jre-updating", ".launcher-jre-updating-next"};
// Where the old runtime waits while the one built from deltas takes its place.
inline constexpr std::string_view kReplacedRuntimeFolderName = ".launcher-jre-old";
// The most deltas applied in turn in one update; a player further behind installs the full runtime.
inline constexpr std::size_t kLongestRuntimeDeltaChain = 4;
// The program's printed lines of this run and of the one before (in the project folder).
inline constexpr std::string_view kLogName = "bootstrap.log";
inline constexpr std::string_view kPreviousLogName = "bootstrap.previous.log";

// "HOME" when set and not empty; else the user database's home of the real user id when not
// empty; else "/". Used as it is: not checked, not made absolute.
std::filesystem::path home_folder();

// The version recorded in a state file: its first 8 bytes as a little-endian signed number.
// Nothing when the path is not a regular file (following links), cannot be read, or is shorter.
std::optional<std::int64_t> read_version_file(const std::filesystem::path& path);

// Replaces the state file with the 8 little-endian bytes of the version, written under a
// temporary name, synced and renamed into place, so that a power cut leaves the old record or the
// new one. Call it only once what the record vouches for is on the disk. Every failure is
// swallowed: a missing or stale state file only means the next start downloads again.
void write_version_file(const std::filesystem::path& path, std::int64_t version);

// Replaces a small record file with these bytes as write_version_file does: under a temporary
// name, synced and renamed into place, the folder synced; failures swallowed.
void replace_record_file(const std::filesystem::path& path, std::string_view bytes);

// Removes what replace_record_file may have left under its temporary name when the process was
// killed while it wrote.
void remove_record_leftover(const std::filesystem::path& path);

// The serial recorded in ".update-serial": its decimal number and a line feed. Nothing when the
// file is missing or holds anything else.
std::optional<std::uint64_t> read_update_serial(const std::filesystem::path& path);

// Records the serial as write_version_file records a version, synced before it returns; fails
// when it may not be on the disk, for then a later run could not refuse what it rules out.
Result<> record_update_serial(const std::filesystem::path& path, std::uint64_t serial);

// Removes the state file for good (a missing one is fine), before anything it vouches for changes.
// Fails when it may still be there, for then nothing it vouches for may be touched.
Result<> drop_version_file(const std::filesystem::path& path);

// Removes what only an install that failed or was killed leaves behind in the project folder: the
// unpacking's staging folder, what building a runtime from deltas leaves, the archives' download
// files, "src.zip", the launcher delta and the jar patched from it, and state files not yet renamed
// into place. Call it only while holding the folder's lock, for another copy of the program may be
// unpacking into them. Failures are ignored; the next start tries again.
void remove_install_leftovers(const std::filesystem::path& project_folder);

// The download name in the project folder of the runtime delta applied at `step` (from 1) of a
// chain: "runtime-delta-1.zip".
std::string runtime_delta_download_name(std::size_t step);

// Removes what building a runtime from deltas leaves when it fails or is killed: the staging
// folders, the old runtime set aside and the deltas' downloads (not their kept partial bytes).
// Call it only while holding the folder's lock or from the run that made them.
void remove_runtime_delta_leftovers(const std::filesystem::path& project_folder);

// "bin/java" in the runtime folder.
std::filesystem::path java_executable_path(const std::filesystem::path& runtime_folder);

// Sets every non-folder below the path (or the path itself) to exactly 0755, following symbolic
// links; folders keep their modes. Stops at the first error and returns it.
Result<> make_executable_recursive(const std::filesystem::path& path);

}  // namespace orvalesta
