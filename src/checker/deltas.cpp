/*
 * Proves that each delta listed in the manifest really turns its starting release into the release
 * it promises. check_deltas gathers the candidate trees once, then takes the listed files in
 * order: the name is parsed into a ServedDelta, its size is set beside the full download, and a
 * DeltaCheck carries it through either the runtime or the launcher path. Both paths need the
 * listings first, then a tree serving the starting release, then the delta, then a base that
 * matches its listing, and only then apply the delta. The trees are shared by all deltas, and
 * their `used` marks are read after the last one. A failure ends only the delta it concerns, so
 * the rest are still checked.
 */
#include "deltas.h"

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_helper/runtime_delta.h"
#include "archive_helper/zstd_patch.h"
#include "common/file_io.h"
#include "listings.h"
#include "loader/runtime_listing.h"
#include "loader/server_layout.h"
#include "unpacking.h"
#include "utils/utils.h"

namespace orvalesta::checker {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRuntimeDeltaFolder = "/updates/LauncherLoader/deltas/";
constexpr std::string_view kLauncherDeltaFolder = "/updates/deltas/";
// Must begin with kLauncherDeltaFolder: is_delta_path lets a path through by its folder before
// served_delta looks for this longer beginning.
constexpr std::string_view kLauncherDeltaPrefix = "/updates/deltas/OrvalestaLauncher-";

// Looser than served_delta on purpose of order: a file in a delta folder with the right ending but
// an unreadable version pair passes here, and check_deltas then reports it instead of skipping it
// as an ordinary file.
bool is_delta_path(std::string_view path) {
  return (path.starts_with(kRuntimeDeltaFolder) && path.ends_with(".zip")) ||
         (path.starts_with(kLauncherDeltaFolder) && path.ends_with(".jar.zst"));
}

// A delta as its served name says: of which platform's runtime (none: the launcher's), from which
// release to which.
struct ServedDelta {
  // Refers into the manifest's own file list, so the manifest must outlive the delta.
  const ListedFile& file;
  const ServedPlatform* platform;
  std::int64_t from;
  std::int64_t to;
};

using DeltaSpelling = std::function<std::string(std::int64_t from, std::int64_t to)>;

// The versions in a delta's path "PREFIX" "F-T" "SUFFIX", when `spelled` writes them so.
std::optional<std::pair<std::int64_t, std::int64_t>> delta_versions(std::string_view path,
                                                                    std::string_view prefix,
                                                                    const DeltaSpelling& spelled) {
  // Besides refusing other names, this makes the substr below start within the path.
  if (!path.starts_with(prefix)) return std::nullopt;
  // With "12-15.zip" left after the prefix, the dash is found at 2, giving "12" before it and "15"
  // after it, cut at the dot. With "-3--5.zip" the search from index 1 passes over the leading
  // sign, finds the dash at 2 and gives "-3" and "-5".
  const std::string_view rest = path.substr(prefix.size());
  // A version may begin with "-": the one between them is at neither end.
  for (std::size_t dash = rest.find('-', 1); dash != std::string_view::npos;
       dash = rest.find('-', dash + 1)) {
    const std::string_view after = rest.substr(dash + 1);
    const std::optional<std::int64_t> from = plain_version(rest.substr(0, dash));
    // The cut keeps digits and dashes, so a second version's own sign survives; when nothing
    // follows the number, find_first_not_of gives npos and substr keeps the whole rest.
    const std::optional<std::int64_t> to =
        plain_version(after.substr(0, after.find_first_not_of("-0123456789")));
    // Writing the pair back and comparing it with the whole path settles which dash was the
    // separator. It also refuses a wrong suffix or any other spelling of the same numbers, so a
    // path is accepted only in the exact form the path function builds.
    if (from && to && spelled(*from, *to) == path) return std::pair(*from, *to);
  }
  return std::nullopt;
}

// Tries the launcher's spelling first, then each platform's. An empty result means the name fits
// none of them, which check_deltas treats as a problem.
std::optional<ServedDelta> served_delta(const ListedFile& file) {
  if (const auto versions = delta_versions(file.path, kLauncherDeltaPrefix, launcher_delta_path))
    return ServedDelta{file, nullptr, versions->first, versions->second};
  for (const ServedPlatform& platform : kServedPlatforms) {
    const std::string prefix =
        std::string(kRuntimeDeltaFolder) + "java17-" + std::string(platform.name) + "-";
    const auto versions =
        delta_versions(file.path, prefix, [&](std::int64_t from, std::int64_t to) {
          return runtime_delta_path(platform.name, from, to);
        });
    // The address of the element in kServedPlatforms is kept, so the loop must go on binding by
    // reference; a copy would leave the pointer dangling.
    if (versions) return ServedDelta{file, &platform, versions->first, versions->second};
  }
  return std::nullopt;
}

// The full download a delta stands for: both archives of its platform, or the jar.
std::optional<std::uint64_t> full_download_of(const UpdateManifest& manifest,
                                              const ServedDelta& delta) {
  if (delta.platform == nullptr) {
    const ListedFile* jar = manifest.find(kLauncherJarPath);
    return jar ? std::optional(jar->size) : std::nullopt;
  }
  const ListedFile* jre = manifest.find(delta.platform->jre_path);
  const ListedFile* javafx = manifest.find(delta.platform->javafx_path);
  // A player without the delta needs both archives, so one missing entry leaves no full download
  // to compare with, and check_deltas reports the delta.
  return jre && javafx ? std::optional(jre->size + javafx->size) : std::nullopt;
}

// Gives one decimal, as in "12.5 %" for 25 of 200. A whole of 0 gives "0.0 %" instead of a
// division by zero.
std::string percent_of(std::uint64_t part, std::uint64_t whole) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f %%",
                whole == 0 ? 0.0 : 100.0 * double(part) / double(whole));
  return text.data();
}

void report_size(Report& report, const ServedDelta& delta, std::uint64_t full) {
  // This is the size the manifest states; the delta itself has not been fetched yet, so the line
  // appears even for a delta that cannot be applied later.
  const std::uint64_t size = delta.file.size;
  report.line(delta.file.path + ": delta of " + std::to_string(size) + " bytes (" +
              format_megabytes(double(size)) + " MiB), " + percent_of(size, full) +
              " of the full download's " + std::to_string(full) + " bytes; " + describe_wait(size) +
              " (for the full download: " + describe_wait(full) + ")");
}

// A tree a delta's base may come from: one the operator gave, or the checked tree itself.
struct ReleaseTree {
  std::unique_ptr<TreeSource> owned;  // none for the checked tree
  const TreeSource* source = nullptr;
  // Empty when the tree's versions document could not be read; such a tree is never chosen as a
  // base.
  std::optional<ServerVersions> versions;
  // Set by tree_serving_base and read at the end of check_deltas to find previous trees that
  // served no purpose.
  bool used = false;
};

// The operator's trees come first and the checked tree last, so tree_serving_base prefers a given
// tree when both serve the same release.
std::vector<ReleaseTree> release_trees(const TreeSource& checked, Report& report,
                                       std::span<const std::string> previous_trees) {
  std::vector<ReleaseTree> trees;
  for (const std::string& location : previous_trees) {
    auto owned = std::make_unique<TreeSource>(location);
    Result<ServerVersions> versions = owned->versions();
    if (!versions) report.problem("--previous-tree " + location, versions.error().text);
    // Taken before the move: the braces below are evaluated left to right, so owned.get() there
    // would already be null. The pointer stays good when the vector grows, because only the
    // unique_ptr moves, not the TreeSource.
    const TreeSource* source = owned.get();
    trees.push_back({std::move(owned), source, versions ? std::optional(*versions) : std::nullopt});
  }
  const Result<ServerVersions> versions = checked.versions();
  // A failure to read the checked tree's versions is not reported here, since check_tree reads and
  // reports them before it calls check_deltas.
  trees.push_back({nullptr, &checked, versions ? std::optional(*versions) : std::nullopt});
  return trees;
}

// The first tree that serves the release the delta starts from; every such tree counts as used.
ReleaseTree* tree_serving_base(std::vector<ReleaseTree>& trees, const ServedDelta& delta) {
  // The pointer returned goes into `trees`, so the vector must not grow while a delta is being
  // checked.
  ReleaseTree* first = nullptr;
  for (ReleaseTree& tree : trees) {
    if (!tree.versions) continue;
    const std::int64_t served = delta.platform ? tree.versions->runtime : tree.versions->launcher;
    if (served != delta.from) continue;
    // Marked even when an earlier tree was already found. Otherwise two given trees of the same
    // release would leave the second reported as one from which no delta starts.
    tree.used = true;
    if (first == nullptr) first = &tree;
  }
  return first;
}

// What one delta's check works with; its files go into `scratch`, which is its own.
struct DeltaCheck {
  // The members are references, so a DeltaCheck must not outlive the pass of the loop in
  // check_deltas that makes it.
  const TreeSource& source;
  Report& report;
  const UpdateManifest& manifest;
  const ServedDelta& delta;
  const fs::path& scratch;

  // This is also the path prepare_to_apply fetches, so it must stay the full served path and not
  // be shortened for the report.
  const std::string& subject() const { return delta.file.path; }
  std::string release(std::int64_t version) const {
    return (delta.platform ? "runtime " : "launcher ") + std::to_string(version);
  }
  std::string listing_path(std::int64_t version) const {
    return delta.platform ? runtime_listing_path(delta.platform->name, version)
                          : launcher_listing_path(version);
  }
  std::string_view platform_name() const {
    return delta.platform ? delta.platform->name : kLauncherListingPlatform;
  }
};

// The listing of one of the delta's releases, fetched and hashed against the manifest as every
// served file is, and of the release and platform the delta's name says.
Result<FileListing> fetch_listing(const DeltaCheck& check, std::int64_t version) {
  const std::string path = check.listing_path(version);
  const fs::path file = check.scratch / "listing";
  if (Result<> fetched = check.source.fetch(path, path, file); !fetched)
    return std::unexpected(fetched.error());
  Result<std::string> text = read_file_up_to(file, kFileListingSizeLimit);
  // Removed before the read's result is looked at, so it goes on failure too. The listings of both
  // releases use this one name, one after the other.
  remove_file(file);
  if (!text) return std::unexpected(prefixed(path + ": ", text.error()));
  Result<FileListing> listing = parse_file_listing(*text);
  if (!listing) return std::unexpected(prefixed(path + ": ", listing.error()));
  const ListingSubject subject =
      check.delta.platform ? ListingSubject::kRuntime : ListingSubject::kLauncher;
  // A matching hash only shows that the file is the one the manifest lists; this shows that it
  // also describes the release and platform its name promises.
  if (listing->subject != subject || listing->version != version ||
      listing->platform != check.platform_name())
    return fail(path + ": lists another release or platform than its name says");
  if (subject == ListingSubject::kRuntime && lists_runtime_record(*listing))
    return fail(path +
                ": lists .hash, the record of an installed runtime, so players do not use it");
  // The count is tested before files[0] is touched. fetch_jar_base and patch_jar rely on this rule
  // when they take files[0] without a test of their own.
  if (subject == ListingSubject::kLauncher &&
      (listing->files.size() != 1 || listing->files[0].path != kListedLauncherJarName))
    return fail(path + ": lists other files than the launcher's one, " +
                std::string(kListedLauncherJarName));
  return listing;
}

// Written as a line and not as a problem, so an older release that nobody supplied does not count
// against the tree. It is reached only once both listings are at hand.
void say_not_applied(const DeltaCheck& check) {
  check.report.line(check.subject() + ": not applied: no tree given serves " +
                    check.release(check.delta.from) +
                    ", which it starts from (give that release's tree with --previous-tree); "
                    "its listings are signed and as its name says");
}

// The tree's release is not the one the delta starts from, though its versions document says so.
void say_base_not_listed(const DeltaCheck& check, const ReleaseTree& tree, std::int64_t version) {
  check.report.line(check.subject() + ": not applied: its base is not what " +
                    check.listing_path(version) + " lists (is " + tree.source->location() +
                    " that release's tree?)");
}

// The tree the delta's base comes from, with the delta fetched into `delta`, once the listings it
// starts from and must give are at hand; nothing (said or reported) when it cannot be applied.
const ReleaseTree* prepare_to_apply(const DeltaCheck& check, std::vector<ReleaseTree>& trees,
                                    const Result<FileListing>& from, const Result<FileListing>& to,
                                    const fs::path& delta) {
  // Goes over both before returning, so one run names each listing that fails.
  for (const Result<FileListing>* listing : {&from, &to})
    if (!*listing) check.report.problem(check.subject(), listing->error().text);
  if (!from || !to) return nullptr;
  const ReleaseTree* tree = tree_serving_base(trees, check.delta);
  if (tree == nullptr) {
    say_not_applied(check);
    return nullptr;
  }
  // Fetched last, so nothing is downloaded for a delta that has no base to be applied to.
  if (Result<> fetched = check.source.fetch(check.subject(), check.subject(), delta); !fetched) {
    check.report.problem(check.subject(), fetched.error().text);
    return nullptr;
  }
  return tree;
}

// The runtime of the tree's release unpacked into `base` as players install it, and found to be
// what the listing it starts from says; false when it is not (reported).
bool unpack_runtime_base(const DeltaCheck& check, const ReleaseTree& tree, const FileListing& from,
                         const fs::path& base) {
  // Only check_runtime_delta comes here, and check_deltas chooses that path only when the platform
  // is not null.
  const ServedPlatform& platform = *check.delta.platform;
  const std::string subject = std::string(platform.name) + " " + check.release(from.version) +
                              " of " + tree.source->location();
  const fs::path jre = check.scratch / "java.zip";
  const fs::path javafx = check.scratch / "openjfx.zip";
  Result<> unpacked = tree.source->fetch(platform.jre_path, kJreDisplayName, jre);
  // Each step runs only if the one before it succeeded, so `unpacked` ends up holding the first
  // error and later steps cannot overwrite it.
  if (unpacked) unpacked = tree.source->fetch(platform.javafx_path, kJavafxDisplayName, javafx);
  if (unpacked) unpacked = unpack_runtime(jre, javafx, base);
  // Both archives go whatever the outcome; once unpacked they are not needed, and the delta's
  // staging folder still has to fit beside the base.
  remove_file(jre);
  remove_file(javafx);
  const Result<FileListing> listed = unpacked
                                         ? list_runtime_folder(base, from.version, platform.name)
                                         : Result<FileListing>(std::unexpected(unpacked.error()));
  if (!listed) {
    check.report.problem(subject, listed.error().text);
    return false;
  }
  // The base is compared before the delta is applied, so a wrong base is reported as such and not
  // as a broken delta.
  if (check_against_listing(check.report, subject, from, *listed)) return true;
  say_base_not_listed(check, tree, from.version);
  return false;
}

void check_runtime_delta(const DeltaCheck& check, std::vector<ReleaseTree>& trees) {
  const Result<FileListing> from = fetch_listing(check, check.delta.from);
  const Result<FileListing> to = fetch_listing(check, check.delta.to);
  const fs::path delta = check.scratch / "delta.zip";
  const ReleaseTree* tree = prepare_to_apply(check, trees, from, to, delta);
  if (tree == nullptr) return;
  const fs::path base = check.scratch / "base";
  if (!unpack_runtime_base(check, *tree, *from, base)) return;

  Result<UniqueFd> opened = open_for_reading(delta);
  // The new files go to a staging folder apart from the base, and the checks made from `to` are
  // handed over with them. A failure to open the delta takes the same error path as a failure to
  // apply it.
  const Result<std::vector<fs::path>> written =
      opened ? apply_runtime_delta(std::move(*opened), base, check.scratch / "staging",
                                   checks_of(*to), {.window_log_max = kDeltaWindowLogMax})
             : Result<std::vector<fs::path>>(std::unexpected(opened.error()));
  if (!written)
    return check.report.problem(
        check.subject(),
        "does not apply to " + check.release(check.delta.from) + ": " + written.error().text);
  // Paths are normalised to forward slashes without "." parts, so that "bin/./java" would match a
  // listing's "bin/java".
  std::set<std::string> files;
  for (const fs::path& file : *written) files.insert(file.lexically_normal().generic_string());
  // The count covers the whole report, so only its change tells about this delta: with 2 before
  // and 2 after the success line is written, with 3 after it is not, and problems of earlier
  // deltas do not matter.
  const int problems_before = check.report.problems();
  for (const ListingFile& file : to->files)
    if (!files.contains(file.path))
      check.report.problem(check.subject(), file.path + " is listed for " +
                                                check.release(check.delta.to) +
                                                ", but the delta does not give it");
  if (check.report.problems() == problems_before)
    check.report.line(check.subject() + ": applied to " + check.release(check.delta.from) + " of " +
                      tree->source->location() + ": gives the " + std::to_string(to->files.size()) +
                      " files of " + check.listing_path(check.delta.to) + ", each as listed");
}

// The jar a launcher delta must give: the one the manifest lists, or an older release's, as its
// listing says.
Result<FileListing> launcher_result(const DeltaCheck& check) {
  // For the release now served, the manifest's entry for the jar already gives size and hash, so
  // no listing is fetched; a one-file listing is built from it to let patch_jar treat both cases
  // alike.
  if (check.delta.to != check.manifest.launcher_version)
    return fetch_listing(check, check.delta.to);
  const ListedFile* jar = check.manifest.find(kLauncherJarPath);
  if (jar == nullptr) return fail("the manifest lists no jar");
  return FileListing{
      ListingSubject::kLauncher,
      check.delta.to,
      std::string(kLauncherListingPlatform),
      {{jar->size, kInstalledMode, jar->sha256, std::string(kListedLauncherJarName)}}};
}

// The patch applied as a player's program applies it: the base mapped as its reference, and the
// result, which must be `result`'s one file, checked while it is mapped.
Result<> patch_jar(const fs::path& base, const fs::path& delta, const fs::path& output,
                   const FileListing& result) {
  Result<UniqueFd> reference = open_for_reading(base);
  if (!reference) return std::unexpected(reference.error());
  Result<UniqueFd> patch = open_for_reading(delta);
  if (!patch) return std::unexpected(patch.error());
  // Opened for reading as well as writing, because the check reads the result back from the
  // mapping. Truncating leaves nothing of an earlier file behind.
  Result<UniqueFd> patched = open_file(output, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (!patched) return std::unexpected(patched.error());
  // The callback borrows the plain descriptor while `patch` keeps ownership; `patch` lives until
  // this function returns, so the descriptor stays open throughout the call.
  const int patch_fd = patch->get();
  const RuntimeListing checks = checks_of(result);
  const ListingFile& jar = result.files[0];
  return apply_zstd_patch(
      reference->get(),
      [patch_fd](std::span<std::uint8_t> buffer) {
        return read_some(patch_fd, buffer.data(), buffer.size());
      },
      patched->get(), jar.size, {.window_log_max = kDeltaWindowLogMax},
      [&](std::span<const std::uint8_t> contents) { return checks.check(jar.path, contents); });
}

// The jar of the tree's release, found to be what the listing it starts from says; false when it
// is not (reported).
bool fetch_jar_base(const DeltaCheck& check, const ReleaseTree& tree, const FileListing& from,
                    const fs::path& base) {
  const std::string subject = check.release(from.version) + "'s jar of " + tree.source->location();
  Result<> fetched = tree.source->fetch(kLauncherJarPath, kLauncherJarPath, base);
  const Result<ListingFile> listed = fetched
                                         ? listed_file(base, std::string(kListedLauncherJarName))
                                         : Result<ListingFile>(std::unexpected(fetched.error()));
  if (!listed) {
    check.report.problem(subject, listed.error().text);
    return false;
  }
  const ListingFile& expected = from.files[0];
  // Both must agree. When they do not, the size is named first, as a wrong size already explains a
  // different hash.
  if (listed->size == expected.size && listed->sha256 == expected.sha256) return true;
  check.report.problem(
      subject, listed->size != expected.size
                   ? "is " + std::to_string(listed->size) + " bytes, " +
                         check.listing_path(from.version) + " says " + std::to_string(expected.size)
                   : "has another SHA-256 than " + check.listing_path(from.version) + " lists");
  say_base_not_listed(check, tree, from.version);
  return false;
}

// Follows check_runtime_delta's order, but needs no comparison of file names afterwards: the
// result is a single jar, checked inside patch_jar.
void check_launcher_delta(const DeltaCheck& check, std::vector<ReleaseTree>& trees) {
  const Result<FileListing> from = fetch_listing(check, check.delta.from);
  const Result<FileListing> result = launcher_result(check);
  const fs::path delta = check.scratch / "delta.jar.zst";
  const ReleaseTree* tree = prepare_to_apply(check, trees, from, result, delta);
  if (tree == nullptr) return;
  const fs::path base = check.scratch / "base.jar";
  if (!fetch_jar_base(check, *tree, *from, base)) return;
  if (Result<> patched = patch_jar(base, delta, check.scratch / "patched.jar", *result); !patched)
    return check.report.problem(
        check.subject(),
        "does not apply to " + check.release(check.delta.from) + "'s jar: " + patched.error().text);
  check.report.line(check.subject() + ": applied to " + check.release(check.delta.from) +
                    "'s jar of " + tree->source->location() + ": gives " +
                    check.release(check.delta.to) + "'s jar, as signed");
}

}  // namespace

void check_deltas(const TreeSource& source, Report& report, const UpdateManifest& manifest,
                  std::span<const std::string> previous_trees) {
  // Built once, before the loop, so the versions are read once per tree and the `used` marks add
  // up over all deltas.
  std::vector<ReleaseTree> trees = release_trees(source, report, previous_trees);
  for (const ListedFile& file : manifest.files) {
    if (!is_delta_path(file.path)) continue;
    const std::optional<ServedDelta> delta = served_delta(file);
    const std::optional<std::uint64_t> full =
        delta ? full_download_of(manifest, *delta) : std::nullopt;
    // Covers both an unreadable name and a full download the manifest does not list, since `full`
    // is empty in either case.
    if (!full) {
      report.problem(file.path, "a delta for nothing this tree serves in full");
      continue;
    }
    report_size(report, *delta, *full);
    // Each delta's files go when its check ends: two unpacked runtimes at a time at most.
    const ScratchFolder scratch;
    if (scratch.path().empty()) {
      report.problem(file.path, "cannot make a temporary folder");
      continue;
    }
    // Holds a reference to the ServedDelta inside the optional, which lives as long as this pass.
    const DeltaCheck check{source, report, manifest, *delta, scratch.path()};
    if (delta->platform)
      check_runtime_delta(check, trees);
    else
      check_launcher_delta(check, trees);
  }
  // Must wait for the loop to end, as the last delta may be the one that uses a tree. The checked
  // tree owns no source and is left out, and a tree with unreadable versions was already reported
  // by release_trees.
  for (const ReleaseTree& tree : trees)
    if (tree.owned && tree.versions && !tree.used)
      report.problem("--previous-tree " + tree.source->location(),
                     "serves runtime " + std::to_string(tree.versions->runtime) + " and launcher " +
                         std::to_string(tree.versions->launcher) +
                         ", from which no delta served here starts");
}

}  // namespace orvalesta::checker
