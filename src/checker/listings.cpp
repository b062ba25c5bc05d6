/*
 * Turns runtime folders, launcher jars and archives into file listings, and compares a served
 * listing with what the archives unpack to. The print functions validate their text arguments,
 * build a FileListing through listed_file and pass it to print_listing, which writes it out once
 * it has parsed back. Unpacking and listing are separate steps: unpack_runtime fills a folder, and
 * list_runtime_folder walks a folder and hashes what it finds. The command functions turn Result
 * errors into exit status 1 through print_error, while check_against_listing puts its findings
 * into a Report.
 */
#include "listings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "archive_helper/archive_helper.h"
#include "common/console.h"
#include "common/file_io.h"
#include "loader/layout.h"
#include "loader/server_layout.h"
#include "loader/versions.h"
#include "signing/sha256.h"
#include "utils/utils.h"

namespace orvalesta::checker {

namespace fs = std::filesystem;

Result<ListingFile> listed_file(const fs::path& file, std::string path) {
  Result<UniqueFd> opened = open_for_reading(file);
  if (!opened) return std::unexpected(prefixed(path + ": ", opened.error()));
  // Size and hash both come from this one call on the open descriptor, so the size is not asked of
  // the file system separately.
  const Result<FileDigest> digest = sha256_of_file(opened->get());
  if (!digest) return std::unexpected(prefixed(path + ": ", digest.error()));
  return ListingFile{digest->size, kInstalledMode, digest->sha256, std::move(path)};
}

namespace {

// The listing's own reading of what was listed, so that nothing is published that players refuse.
int print_listing(const FileListing& listing) {
  const std::string text = write_file_listing(listing);
  if (Result<FileListing> read = parse_file_listing(text); !read) {
    print_line(stderr, "orvalesta-check-update-tree: " + read.error().text);
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  // Output is buffered, so a write error such as a full disk may show only at the flush; its
  // result becomes the exit status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int print_error(const Error& error) {
  print_line(stderr, "orvalesta-check-update-tree: " + error.text);
  return 1;
}

}  // namespace

std::optional<std::int64_t> plain_version(std::string_view text) {
  const Result<std::int64_t> version = parse_version_number(text);
  // Printing the number back must give the same text: even if the parser took "007" as 7, that
  // prints as "7" and the text is turned away.
  if (!version || std::to_string(*version) != text) return std::nullopt;
  return *version;
}

Result<FileListing> list_runtime_folder(const fs::path& runtime, std::int64_t version,
                                        std::string_view platform) {
  FileListing listing{ListingSubject::kRuntime, version, std::string(platform), {}};
  std::error_code error;
  for (fs::recursive_directory_iterator entry(runtime, error), end; !error && entry != end;
       entry.increment(error)) {
    // Folders are passed over, as a listing holds files alone. is_directory follows symbolic
    // links, so a link to a folder needs the second test; it then falls through to the refusal
    // below instead of being skipped unnoticed.
    if (entry->is_directory(error) && !entry->is_symlink(error)) continue;
    std::string path = entry->path().lexically_relative(runtime).generic_string();
    if (path == kJavaSourcesName) continue;
    if (!entry->is_regular_file(error) || entry->is_symlink(error))
      return fail(path + ": not a regular file, which players' programs do not unpack");
    Result<ListingFile> file = listed_file(entry->path(), std::move(path));
    if (!file) return std::unexpected(file.error());
    listing.files.push_back(std::move(*file));
  }
  // The loop also ends when a step of the iterator fails, so a walk cut short becomes an error
  // here and not a shorter listing.
  if (error) return fail(runtime.string() + ": " + error.message());
  // Directory iteration has no fixed order; sorting by path makes the same files give the same
  // listing.
  std::ranges::sort(listing.files, {}, &ListingFile::path);
  return listing;
}

Result<> unpack_runtime(const fs::path& jre, const fs::path& javafx, const fs::path& runtime) {
  // The order matters, as both archives go into the same folder. A failure returns at once and
  // leaves there whatever was unpacked before it.
  for (const fs::path& archive : {jre, javafx}) {
    Result<UniqueFd> opened = open_for_reading(archive);
    if (!opened) return std::unexpected(prefixed(archive.string() + ": ", opened.error()));
    if (Result<> extracted = extract_archive(std::move(*opened), runtime); !extracted)
      return std::unexpected(prefixed(archive.string() + ": ", extracted.error()));
  }
  // The result is not looked at, so archives without the sources are no error here.
  remove_file(runtime / kJavaSourcesName);
  return make_executable_recursive(runtime);
}

bool check_against_listing(Report& report, const std::string& subject, const FileListing& served,
                           const FileListing& unpacked) {
  // The report may already hold problems from other checks. Comparing counts tells this check's
  // own apart: 2 before and 3 after gives false, 2 and 2 gives true.
  const int problems_before = report.problems();
  for (const ListingFile& file : unpacked.files) {
    // A file gets at most one problem, the first that applies: not listed, other size, other hash.
    // Modes, versions and platforms are not compared.
    const ListingFile* listed = served.find(file.path);
    if (listed == nullptr)
      report.problem(subject, file.path + " is in the archives but not in the listing");
    else if (listed->size != file.size)
      report.problem(subject, file.path + " is " + std::to_string(file.size) +
                                  " bytes unpacked, the listing says " +
                                  std::to_string(listed->size));
    else if (listed->sha256 != file.sha256)
      report.problem(subject, file.path + " unpacked has another SHA-256 than listed");
  }
  for (const ListingFile& file : served.files)
    if (unpacked.find(file.path) == nullptr)
      report.problem(subject, file.path + " is listed but not in the archives");
  if (report.problems() != problems_before) return false;
  report.line(subject + ": " + std::to_string(served.files.size()) +
              " files, each as the archives unpack it");
  return true;
}

int print_runtime_listing(const fs::path& runtime, std::string_view version,
                          std::string_view platform) {
  // Version and platform are checked before the folder is walked, so a mistyped argument fails
  // without hashing a whole runtime.
  const std::optional<std::int64_t> number = plain_version(version);
  if (!number) return print_error(Error{"not a version: " + std::string(version)});
  if (served_platform_named(platform) == nullptr)
    return print_error(Error{"not a platform: " + std::string(platform)});
  Result<FileListing> listing = list_runtime_folder(runtime, *number, platform);
  return listing ? print_listing(*listing) : print_error(listing.error());
}

int print_launcher_listing(const fs::path& jar, std::string_view version) {
  const std::optional<std::int64_t> number = plain_version(version);
  if (!number) return print_error(Error{"not a version: " + std::string(version)});
  // The part after the last slash: "/a/b.jar" would give "b.jar". Without a slash, npos + 1 wraps
  // to 0 and the whole path is kept.
  const std::string name(kLauncherJarPath.substr(kLauncherJarPath.rfind('/') + 1));
  Result<ListingFile> file = listed_file(jar, name);
  if (!file) return print_error(file.error());
  return print_listing(FileListing{ListingSubject::kLauncher,
                                   *number,
                                   std::string(kLauncherListingPlatform),
                                   {std::move(*file)}});
}

int unpack_runtime_folder(const fs::path& jre, const fs::path& javafx, const fs::path& runtime) {
  const Result<> unpacked = unpack_runtime(jre, javafx, runtime);
  return unpacked ? 0 : print_error(unpacked.error());
}

}  // namespace orvalesta::checker
