/*
 * Finds the user's home folder and keeps the small on-disk records and folder tree of an install
 * under it. Both kinds of record, the 8-byte version and the decimal serial, are replaced through
 * one path: write a temporary file beside the record, sync it, rename it, sync the folder. Version
 * writes discard the result of that path, while serial writes return it. The cleanup functions
 * rebuild the same temporary and download names to delete what an interrupted run left, so names
 * must be changed where they are made, not where they are used.
 */
#include "loader/layout.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"

namespace orvalesta {

namespace {

constexpr std::size_t kVersionFileSize = 8;
constexpr long kFallbackPasswordBufferSize = 512;
// No real entry comes near this; a user database that keeps asking for more is given up on.
constexpr std::size_t kLargestPasswordBufferSize = 1024 * 1024;

std::optional<std::filesystem::path> home_from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

// The buffer holds the strings that the entry points into, so the path is copied out of it before
// it goes away.
std::optional<std::filesystem::path> home_from_user_database() {
  const long recommended = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(
      std::size_t(recommended > 0 ? recommended : kFallbackPasswordBufferSize));
  struct passwd entry {};
  struct passwd* found = nullptr;
  int error;
  // getpwuid_r returns its error instead of setting errno, and ERANGE means the buffer was too
  // small. The size is checked after the call, so the largest size still gets its try: from 512
  // bytes the buffer doubles 11 times to 1048576, and ERANGE there ends the loop as an error.
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < kLargestPasswordBufferSize) {
    buffer.resize(buffer.size() * 2);
  }
  // A user id without an entry is not an error: the call returns 0 and leaves the result null.
  if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// Lowest byte first, whatever the machine's own byte order: 258 becomes 02 01 and six zero bytes.
// The value is shifted as unsigned, so negative numbers keep their two's complement bits, and -1
// becomes eight FF bytes.
std::array<unsigned char, kVersionFileSize> little_endian_bytes(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  std::array<unsigned char, kVersionFileSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  return bytes;
}

std::int64_t from_little_endian(const std::array<unsigned char, kVersionFileSize>& bytes) {
  std::uint64_t bits = 0;
  // Each byte is widened before the shift; as a promoted int it could not be shifted by 32 or
  // more.
  for (std::size_t i = 0; i < bytes.size(); ++i) bits |= std::uint64_t(bytes[i]) << (8 * i);
  return static_cast<std::int64_t>(bits);
}

// Reads until the buffer is full; false at an early end of file or a failed read.
bool read_exactly(int fd, unsigned char* buffer, std::size_t size) {
  while (size > 0) {
    const Result<std::size_t> got = read_some(fd, buffer, size);
    // A read may return fewer bytes than asked for, so only zero bytes means the end of the file.
    if (!got || *got == 0) return false;
    buffer += *got;
    size -= *got;
  }
  return true;
}

// Creates or truncates the file, writes the bytes and syncs them.
Result<> write_synced_file(const std::filesystem::path& path, std::string_view bytes) {
  Result<UniqueFd> file = create_for_writing(path);
  if (!file) return std::unexpected(file.error());
  if (Result<> written = write_all(file->get(), bytes.data(), bytes.size()); !written)
    return written;
  return sync_file(file->get());
}

// The name a state file is written under before it is renamed into place.
std::filesystem::path temporary_state_file(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  // Appends to the file name without a separator, so ".hash" becomes ".hash.new" in the same
  // folder, where a rename can replace the record in one step.
  temporary += ".new";
  return temporary;
}

// Replaces a state file under a temporary name, synced and renamed into place, so that a power cut
// leaves the old record or the new one.
Result<> replace_state_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = temporary_state_file(path);
  Result<> written = write_synced_file(temporary, bytes);
  // errno is turned into the result here, before the cleanup below can overwrite it.
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail_os(errno);
  if (!written) {
    remove_file(temporary);
    return written;
  }
  // The rename is an entry in the folder, so it survives a power cut for sure only once the folder
  // is synced. A failure here is returned although the new record is already in place.
  return sync_folder(path.parent_path());
}

// The serial's file is tiny; anything longer is not one.
constexpr std::size_t kUpdateSerialFileLimit = 32;

bool is_folder(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};
using UniqueFolder = std::unique_ptr<DIR, FolderCloser>;

Result<> make_entries_executable(const std::filesystem::path& folder) {
  const UniqueFolder listing(::opendir(folder.c_str()));
  if (!listing) return fail_os(errno);
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno must be zero before each call to tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail_os(errno);
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Calls back into the public function, which descends again when the entry is a folder. The
    // listing stays open meanwhile, so each level of nesting holds one open folder.
    if (auto made = make_executable_recursive(folder / name); !made) return made;
  }
}

Result<> set_mode_755(const std::filesystem::path& path) {
  while (::chmod(path.c_str(), 0755) != 0) {
    if (errno != EINTR) return fail_os(errno);
  }
  return {};
}

}  // namespace

// Its failure only costs a download at the next start.
void replace_record_file(const std::filesystem::path& path, std::string_view bytes) {
  (void)replace_state_file(path, bytes);
}

void remove_record_leftover(const std::filesystem::path& path) {
  remove_file(temporary_state_file(path));
}

std::filesystem::path home_folder() {
  if (auto home = home_from_environment()) return *home;
  if (auto home = home_from_user_database()) return *home;
  return "/";
}

std::optional<std::int64_t> read_version_file(const std::filesystem::path& path) {
  if (!orvalesta::is_regular_file(path)) return std::nullopt;
  auto file = open_for_reading(path);
  if (!file) return std::nullopt;
  std::array<unsigned char, kVersionFileSize> bytes{};
  if (!read_exactly(file->get(), bytes.data(), bytes.size())) return std::nullopt;
  return from_little_endian(bytes);
}

void write_version_file(const std::filesystem::path& path, std::int64_t version) {
  const auto bytes = little_endian_bytes(version);
  // The length is passed explicitly because the bytes are not text: a version of 5 holds seven
  // zero bytes.
  replace_record_file(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::uint64_t> read_update_serial(const std::filesystem::path& path) {
  if (!orvalesta::is_regular_file(path)) return std::nullopt;
  auto file = open_for_reading(path);
  if (!file) return std::nullopt;
  // One byte more than the limit, so that a file that is too long fills 33 bytes and can be told
  // from one of exactly 32.
  std::array<char, kUpdateSerialFileLimit + 1> text{};
  std::size_t size = 0;
  while (size < text.size()) {
    const Result<std::size_t> got = read_some(file->get(), text.data() + size, text.size() - size);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    size += *got;
  }
  const std::string_view line(text.data(), size);
  // An empty file has no line feed and ends here, which keeps the size minus one below from
  // wrapping around.
  if (size > kUpdateSerialFileLimit || !line.ends_with('\n')) return std::nullopt;
  std::uint64_t serial = 0;
  // The number must reach exactly to the line feed: "42\n" gives 42, while "42x\n", "-1\n", a lone
  // line feed and a number beyond 64 bits give nothing.
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size() - 1, serial);
  if (error != std::errc() || end != line.data() + line.size() - 1) return std::nullopt;
  return serial;
}

Result<> record_update_serial(const std::filesystem::path& path, std::uint64_t serial) {
  return replace_state_file(path, std::to_string(serial) + "\n");
}

// The runtime folder, the installed jar and the records themselves stay; of the records only the
// temporary copies go. The error code overload of remove_all reports file system errors without
// throwing, so one failed removal does not stop the rest.
void remove_install_leftovers(const std::filesystem::path& project_folder) {
  const std::filesystem::path runtime = project_folder / kRuntimeFolderName;
  std::error_code ignored;
  std::filesystem::remove_all(project_folder / kUnpackingFolderName, ignored);
  remove_runtime_delta_leftovers(project_folder);
  for (const std::string_view name : {kJreDownloadName, kJavafxDownloadName, kJavaSourcesName})
    remove_file(runtime / name);
  for (const std::string_view name : {kLauncherDeltaDownloadName, kPatchedLauncherJarName})
    remove_file(project_folder / name);
  for (const std::filesystem::path& record :
       {runtime / kRuntimeVersionFileName, project_folder / kLauncherVersionFileName,
        project_folder / kUpdateSerialFileName})
    remove_record_leftover(record);
}

std::string runtime_delta_download_name(std::size_t step) {
  return "runtime-delta-" + std::to_string(step) + ".zip";
}

void remove_runtime_delta_leftovers(const std::filesystem::path& project_folder) {
  std::error_code ignored;
  for (const std::string_view name : kDeltaStagingFolderNames)
    std::filesystem::remove_all(project_folder / name, ignored);
  std::filesystem::remove_all(project_folder / kReplacedRuntimeFolderName, ignored);
  // Steps count from 1 and the last one is included, so with a longest chain of 4 this covers
  // "runtime-delta-1.zip" to "runtime-delta-4.zip".
  for (std::size_t step = 1; step <= kLongestRuntimeDeltaChain; ++step)
    remove_file(project_folder / runtime_delta_download_name(step));
}

Result<> drop_version_file(const std::filesystem::path& path) {
  // No folder, no record.
  if (!remove_file(path) && errno != ENOENT && errno != ENOTDIR) return fail_os(errno);
  // Synced even when the record was gone already: a run that ended right after removing it may
  // have left the removal in the system's cache only.
  if (!is_folder(path.parent_path())) return {};
  // A failed sync counts as a failure to drop the record, for the record could come back after a
  // power cut and vouch for files changed since.
  return sync_folder(path.parent_path());
}

std::filesystem::path java_executable_path(const std::filesystem::path& runtime_folder) {
  return runtime_folder / "bin" / "java";
}

Result<> make_executable_recursive(const std::filesystem::path& path) {
  // A path that cannot be examined counts as no folder, so a missing one goes on to chmod, whose
  // error is then returned.
  if (is_folder(path)) return make_entries_executable(path);
  return set_mode_755(path);
}

}  // namespace orvalesta
