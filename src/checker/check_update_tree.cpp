// Checks an update server's files as a player's program reads them, with the program's own code:
//   orvalesta-check-update-tree URL|FOLDER [--platform NAME]... [--public-key KEY_OR_FILE]...
//       [--previous-tree URL|FOLDER]...
// A FOLDER is read as a static server would serve it. With a public key, the signed manifest is
// verified and every served file checked against it, and each delta applied to the release it
// starts from where a previous tree (or the tree itself) serves that release. Prints a line per
// platform and file and exits with 1 on any problem, 2 on wrong arguments.
//   orvalesta-check-update-tree --read-versions FILE | --read-manifest FILE
//       | --served-serial URL|FOLDER | --runtime-listing FOLDER VERSION PLATFORM
//       | --launcher-listing JAR VERSION | --unpack-runtime JRE_ZIP JAVAFX_ZIP FOLDER
// are the readings scripts/make-update-tree asks for (reading_modes.h, listings.h).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "arguments.h"
#include "common/console.h"
#include "common/file_io.h"
#include "deltas.h"
#include "lang_manager/lang_manager.h"
#include "listings.h"
#include "loader/loader.h"
#include "loader/runtime_listing.h"
#include "loader/server_layout.h"
#include "loader/server_url.h"
#include "reading_modes.h"
#include "report.h"
#include "signature.h"
#include "tree_source.h"
#include "unpacked_checks.h"
#include "unpacking.h"

namespace orvalesta::checker {
namespace {

namespace fs = std::filesystem;

std::string file_name_of(std::string_view server_path) {
  return std::string(server_path.substr(server_path.rfind('/') + 1));
}

bool is_not_found(const Result<>& fetched) {
  return !fetched && fetched.error().kind == ErrorKind::kNotFound;
}

// The listing of the runtime version served, against the runtime its archives unpack to; a tree
// published without listings serves none, and players then download the archives only.
void check_served_listing(const TreeSource& source, Report& report, const ServedPlatform& platform,
                          const fs::path& runtime, std::int64_t runtime_version) {
  const std::string path = runtime_listing_path(platform.name, runtime_version);
  const std::string subject = std::string(platform.name) + " " + file_name_of(path);
  const Result<std::string> text = source.read_document(path, kFileListingSizeLimit);
  if (!text && text.error().kind == ErrorKind::kNotFound) {
    report.line(subject + ": not served");
    return;
  }
  if (!text) return report.problem(subject, text.error().text);
  const Result<FileListing> served = parse_file_listing(*text);
  if (!served) return report.problem(subject, served.error().text);
  if (served->subject != ListingSubject::kRuntime || served->version != runtime_version ||
      served->platform != platform.name)
    return report.problem(subject, "lists another runtime version or platform");
  const Result<FileListing> unpacked = list_runtime_folder(runtime, runtime_version, platform.name);
  if (!unpacked) return report.problem(subject, unpacked.error().text);
  check_against_listing(report, subject, *served, *unpacked);
}

// Checks one platform's two archives; false when the tree serves neither of them. Its scratch
// folder goes when it ends: three real platforms' archives and runtimes held more than a gigabyte
// of the temporary folder at once.
bool check_platform(const TreeSource& source, Report& report, const ServedPlatform& platform,
                    bool asked_for, std::optional<std::int64_t> runtime_version) {
  const std::string name(platform.name);
  const ScratchFolder scratch;
  if (scratch.path().empty()) {
    report.problem(name, "cannot make a temporary folder");
    return true;
  }
  const fs::path& folder = scratch.path();
  const fs::path runtime = folder / "runtime";
  const fs::path jre_file = folder / "java.zip";
  const fs::path javafx_file = folder / "openjfx.zip";

  const Result<> jre_fetched = source.fetch(platform.jre_path, kJreDisplayName, jre_file);
  const Result<> javafx_fetched =
      source.fetch(platform.javafx_path, kJavafxDisplayName, javafx_file);
  // Unless asked for, a platform counts as served when either of its archives is there.
  if (!asked_for && is_not_found(jre_fetched) && is_not_found(javafx_fetched)) return false;
  const std::string jre_subject = name + " " + file_name_of(platform.jre_path);
  const std::string javafx_subject = name + " " + file_name_of(platform.javafx_path);
  const auto jre = list_fetched(report, jre_subject, jre_fetched, "", jre_file);
  const auto javafx = list_fetched(report, javafx_subject, javafx_fetched, "", javafx_file);
  // Both are judged, so that the report names every archive with more than one top folder.
  const bool jre_sound = jre && has_one_top_folder(report, jre_subject, *jre);
  const bool javafx_sound = javafx && has_one_top_folder(report, javafx_subject, *javafx);
  if (!jre_sound || !javafx_sound) return true;
  if (unpack_into(report, jre_subject, jre_file, runtime) &&
      unpack_into(report, javafx_subject, javafx_file, runtime)) {
    check_runtime(report, platform, runtime);
    if (runtime_version) check_served_listing(source, report, platform, runtime, *runtime_version);
  }
  return true;
}

void check_platforms(const TreeSource& source, Report& report, const CheckerArguments& arguments,
                     std::optional<std::int64_t> runtime_version) {
  int served = 0;
  for (const ServedPlatform& platform : kServedPlatforms) {
    const bool asked_for =
        std::ranges::find(arguments.platforms, &platform) != arguments.platforms.end();
    if (!arguments.platforms.empty() && !asked_for) continue;
    if (check_platform(source, report, platform, asked_for, runtime_version))
      ++served;
    else
      report.line(std::string(platform.name) + ": not served");
  }
  if (served == 0) report.problem("runtime", "no platform's archives are served");
}

void check_jar(const TreeSource& source, Report& report, const fs::path& scratch) {
  const std::string subject = file_name_of(kLauncherJarPath);
  const fs::path jar = scratch / "Launcher.jar";
  // What an English-speaking player's program calls the jar in its errors.
  const Result<> fetched = source.fetch(kLauncherJarPath, fallback_translation("launcher"), jar);
  if (const auto listing =
          list_fetched(report, subject, fetched, kLauncherDownloadErrorPrefix, jar))
    check_launcher_jar(report, subject, jar, *listing);
}

// The versions document, kept in `read`; false when nothing answers at the location at all.
bool check_versions(const TreeSource& source, Report& report, std::optional<ServerVersions>& read) {
  const Result<ServerVersions> versions = source.versions();
  if (versions) {
    read = *versions;
    report.line("versions: runtime " + std::to_string(versions->runtime) + ", launcher " +
                std::to_string(versions->launcher));
    // Most likely a hand-edited name: players then read the pair at the fixed names instead.
    if (versions->third_line_ignored)
      report.problem("versions",
                     "line 3 names no signed manifest (\"manifest N\"): players "
                     "ignore it and read manifest and manifest.minisig");
    return true;
  }
  report.problem("versions", versions.error().text);
  if (source.answers()) return true;
  report.line("no server answers at " + source.location());
  return false;
}

int check_tree(const CheckerArguments& arguments) {
  TreeSource source(arguments.location);
  Report report;
  // Players' programs take only https, and plain http for this machine itself.
  if (source.is_url()) {
    if (Result<std::string> url = checked_server_url(arguments.location); !url) {
      report.problem("address", url.error().text);
      return 1;
    }
  }
  const ScratchFolder scratch;
  if (scratch.path().empty()) {
    print_line(stderr, "orvalesta-check-update-tree: cannot make a temporary folder");
    return 1;
  }
  std::optional<ServerVersions> versions;
  if (!check_versions(source, report, versions)) return 1;
  const std::optional<UpdateManifest> manifest =
      check_signature(source, report, arguments.public_keys);
  if (manifest) source.check_against(*manifest);
  check_platforms(source, report, arguments,
                  versions ? std::optional(versions->runtime) : std::nullopt);
  check_jar(source, report, scratch.path());
  if (manifest) {
    check_deltas(source, report, *manifest, arguments.previous_trees);
    check_remaining_listed_files(source, report, *manifest, scratch.path());
  }
  return report.finish();
}

int run(std::span<const char* const> argument_list) {
  const std::optional<CheckerArguments> arguments = parse_arguments(argument_list);
  if (!arguments) {
    print_usage();
    return 2;
  }
  switch (arguments->mode) {
    case CheckerMode::kCheckTree:
      return check_tree(*arguments);
    case CheckerMode::kReadVersions:
      return print_versions_file(arguments->location);
    case CheckerMode::kReadManifest:
      return print_manifest_file(arguments->location);
    case CheckerMode::kServedSerial:
      return print_served_serial(TreeSource(arguments->location));
    case CheckerMode::kRuntimeListing:
      return print_runtime_listing(arguments->location, arguments->operands[0],
                                   arguments->operands[1]);
    case CheckerMode::kLauncherListing:
      return print_launcher_listing(arguments->location, arguments->operands[0]);
    case CheckerMode::kUnpackRuntime:
      return unpack_runtime_folder(arguments->location, arguments->operands[0],
                                   arguments->operands[1]);
  }
  std::unreachable();
}

}  // namespace
}  // namespace orvalesta::checker

int main(int argc, char** argv) {
  return orvalesta::checker::run(std::span<const char* const>(argv + 1, argv + argc));
}
