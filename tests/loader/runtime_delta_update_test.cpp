// Runtime updates from signed deltas against a loopback server: small runtimes made here, deltas
// made by scripts/make-delta, manifests signed with throwaway minisign keys. What a delta installs
// must be what the full runtime installs, and every way the delta path fails must end in the full
// install in the same run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "child_process.h"
#include "lang_manager/lang_manager.h"
#include "loader/layout.h"
#include "loader/loader.h"
#include "loader/runtime_delta_update.h"
#include "loader/runtime_listing.h"
#include "loopback_server.h"
#include "minisign_keys.h"
#include "printed_lines.h"
#include "qt_app.h"
#include "recording_window.h"
#include "scoped_env.h"
#include "served_home.h"
#include "signing/sha256.h"
#include "temp_dir.h"
#include "tiny_release.h"
#include "update_server_paths.h"
#include "wait_until.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kMakeDelta = fs::path(ORVALESTA_TEST_SOURCE_DIR) / ".." / "scripts" / "make-delta";
constexpr std::string_view kFallbackLine = "Runtime delta not used, installing the full runtime: ";
const LoaderSettings kQuickSettings{.http = {.wait_limit = 5s},
                                    .launch = {.minimum_run_time = 0ms}};
const std::string kPlatform(served_platform(test::kTestRuntimePlatform).name);
const std::string kOtherPlatform(kPlatform == "linux-x64" ? "linux-aarch64" : "linux-x64");

#if defined(ORVALESTA_FILE_CALL_SHIM)
constexpr const char* kFileCallShim = ORVALESTA_FILE_CALL_SHIM;
#else
constexpr const char* kFileCallShim = nullptr;
#endif

bool have_commands() {
  return test::have_command("minisign") && test::have_command("zstd") &&
         test::have_command("python3");
}

using test::KeyPair;
using test::run_checked;

Sha256Digest sha256_of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

// A runtime as players have it installed: contents by path.
using Tree = std::map<std::string, std::string>;

std::string with_bytes_changed(std::string contents, std::size_t at, std::int64_t version) {
  for (std::size_t i = at; i < at + 16 && i < contents.size(); ++i) contents[i] ^= char(version);
  return contents;
}

// One runtime version's two archives: a changed, an added, a removed and unchanged files between
// versions, in both archives.
struct RuntimeRelease {
  std::int64_t version;
  test::ArchiveFiles jre;
  test::ArchiveFiles javafx;
};

const std::string kModules = test::random_bytes(256 * 1024, 1);
const std::string kJavafxBase = test::random_bytes(64 * 1024, 2);

RuntimeRelease runtime_release(std::int64_t version) {
  RuntimeRelease release{version,
                         {{"bin/java", "#!/bin/sh\nexit 0\n"},
                          {"lib/modules", with_bytes_changed(kModules, 100000, version)},
                          {"lib/unchanged.so", test::random_bytes(32 * 1024, 3)},
                          {"release", "JAVA_VERSION=\"17.0." + std::to_string(version) + "\"\n"}},
                         {{"lib/javafx.base.jar", with_bytes_changed(kJavafxBase, 2000, version)},
                          {"src.zip", "javafx sources"}}};
  if (version == 5) release.jre.emplace_back("lib/only-in-5.jar", "dropped after release 5");
  if (version > 5)
    release.javafx.emplace_back("lib/added-" + std::to_string(version) + ".jar",
                                test::random_bytes(8 * 1024, unsigned(version)));
  return release;
}

// What installing the release gives: both archives in one folder, without "src.zip".
Tree installed_tree(const RuntimeRelease& release) {
  Tree tree;
  for (const test::ArchiveFiles* files : {&release.jre, &release.javafx})
    for (const auto& [path, contents] : *files) tree[path] = contents;
  tree.erase("src.zip");
  return tree;
}

void write_tree(const fs::path& folder, const Tree& tree) {
  for (const auto& [path, contents] : tree) {
    fs::create_directories((folder / path).parent_path());
    test::write_file(folder / path, contents);
  }
}

std::string listing_text(std::int64_t version, const Tree& tree) {
  FileListing listing{ListingSubject::kRuntime, version, kPlatform, {}};
  for (const auto& [path, contents] : tree)
    listing.files.push_back({contents.size(), 0755, sha256_of(contents), path});
  return write_file_listing(listing);
}

// Every file below the folder with its contents; false in `all_755` when one has another mode.
Tree tree_below(const fs::path& folder, bool& all_755) {
  Tree tree;
  all_755 = true;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    tree[entry.path().lexically_relative(folder).generic_string()] = test::read_file(entry.path());
    struct stat status {};
    all_755 =
        all_755 && ::stat(entry.path().c_str(), &status) == 0 && (status.st_mode & 07777) == 0755;
  }
  return tree;
}

// Which chain of deltas a manifest offers from installed version 5 to 7, the full runtime being
// 1000 bytes; listings weigh 10 bytes each.
struct ChainCase {
  const char* name;
  // The deltas the manifest lists, by their versions, with their sizes.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> deltas;
  std::vector<std::int64_t> listed_versions;
  std::vector<std::int64_t> chosen;  // the versions the chain passes; empty: none
  std::string platform = kPlatform;
  friend void PrintTo(const ChainCase& chain, std::ostream* out) { *out << chain.name; }
};

class DeltaChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(DeltaChainTest, IsTheSmallestThatStartsAtTheInstalledVersion) {
  UpdateManifest manifest{.serial = 1, .runtime_version = 7, .launcher_version = 1, .files = {}};
  for (const auto& [from, to, size] : GetParam().deltas)
    manifest.files.push_back({size, {}, runtime_delta_path(GetParam().platform, from, to)});
  for (const std::int64_t version : GetParam().listed_versions)
    manifest.files.push_back({10, {}, runtime_listing_path(kPlatform, version)});
  const auto chain = choose_runtime_delta_chain(manifest, kPlatform, 5, 7, 1000);
  std::vector<std::int64_t> passed;
  if (chain) {
    passed.push_back(chain->front().from);
    for (const RuntimeDeltaStep& step : *chain) passed.push_back(step.to);
  }
  EXPECT_EQ(passed, GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, DeltaChainTest,
    ::testing::Values(
        ChainCase{"OneStep", {{5, 7, 100}}, {5, 7}, {5, 7}},
        ChainCase{"TwoSteps", {{5, 6, 100}, {6, 7, 100}}, {5, 6, 7}, {5, 6, 7}},
        ChainCase{
            "TheSmallerOfTwoWays", {{5, 7, 500}, {5, 6, 100}, {6, 7, 100}}, {5, 6, 7}, {5, 6, 7}},
        ChainCase{"NotBelowTheFullDownload", {{5, 7, 980}}, {5, 7}, {}},
        ChainCase{"FromAnotherVersion", {{6, 7, 100}}, {5, 6, 7}, {}},
        ChainCase{"AListingMissing", {{5, 6, 100}, {6, 7, 100}}, {5, 7}, {}},
        ChainCase{"AnotherPlatformsDelta", {{5, 7, 100}}, {5, 7}, {}, kOtherPlatform},
        ChainCase{"NegativeVersions", {{5, -3, 100}, {-3, 7, 100}}, {5, -3, 7}, {5, -3, 7}},
        ChainCase{
            "ACircleIsNotFollowed", {{5, 6, 10}, {6, 5, 10}, {6, 7, 100}}, {5, 6, 7}, {5, 6, 7}},
        ChainCase{"LongerThanFourSteps",
                  {{5, 1, 10}, {1, 2, 10}, {2, 3, 10}, {3, 4, 10}, {4, 7, 10}},
                  {5, 1, 2, 3, 4, 7},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

class RuntimeDeltaUpdateTest : public ::testing::Test, public test::ServedHome {
 public:
  void SetUp() override {
    if (!have_commands()) GTEST_SKIP() << "minisign, zstd or python3 is missing";
    key.emplace(dir.path(), "update");
    keys_env.emplace("ORVALESTA_UPDATE_PUBLIC_KEYS", key->public_key);
  }

  // Serves the release with the deltas given by their versions (and the listings of all), signed.
  void publish(std::int64_t version,
               const std::vector<std::pair<std::int64_t, std::int64_t>>& deltas = {}) {
    served.clear();
    const RuntimeRelease release = runtime_release(version);
    served[test::kJrePath] = test::zip_below("jre-17", release.jre);
    served[test::kJavafxPath] = test::zip_below("javafx-sdk-17", release.javafx);
    served[test::kJarPath] = kJar;
    served[runtime_listing_path(kPlatform, version)] =
        listing_text(version, installed_tree(release));
    for (const auto& [from, to] : deltas) {
      for (const std::int64_t end : {from, to})
        served[runtime_listing_path(kPlatform, end)] =
            listing_text(end, installed_tree(runtime_release(end)));
      served[runtime_delta_path(kPlatform, from, to)] = make_delta(from, to);
    }
    wanted = version;
    sign_and_serve();
  }

  std::string make_delta(std::int64_t from, std::int64_t to) const {
    const test::TempDir work;
    write_tree(work / "old", installed_tree(runtime_release(from)));
    write_tree(work / "new", installed_tree(runtime_release(to)));
    run_checked({kMakeDelta.string(), "--jobs", "2", (work / "old").string(),
                 (work / "new").string(), (work / "delta.zip").string()});
    return test::read_file(work / "delta.zip");
  }

  // A manifest for what `served` holds now, signed, and every file served as it is.
  void sign_and_serve() {
    ++serial;
    std::string manifest = "orvalesta-update-manifest 1\nserial " + std::to_string(serial) +
                           "\nruntime-version " + std::to_string(wanted) + "\nlauncher-version 7\n";
    for (const auto& [path, body] : served) {
      manifest +=
          "file " + std::to_string(body.size()) + " " + to_hex(sha256_of(body)) + " " + path + "\n";
      server.reply(path, {.body = body});
    }
    const fs::path file = dir / "manifest";
    test::write_file(file, manifest);
    run_checked({"minisign", "-S", "-s", key->secret_key.string(), "-m", file.string(), "-t",
                 "orvalesta manifest serial " + std::to_string(serial)});
    server.reply(kManifestPath.data(), {.body = manifest});
    server.reply(kManifestSignaturePath.data(),
                 {.body = test::read_file(dir / "manifest.minisig")});
    server.reply(test::kVersionsPath, {.body = std::to_string(wanted) + "\n7\n"});
  }

  // One run of the update sequence as the worker runs it; what it printed on standard error is
  // kept in `printed`.
  Result<LaunchEnd> run_once() {
    ::testing::internal::CaptureStderr();
    Result<LaunchEnd> outcome = run_loader_once(kQuickSettings, &statuses);
    printed = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  void install(std::int64_t version) {
    publish(version);
    const Result<LaunchEnd> outcome = run_once();
    ASSERT_TRUE(outcome) << outcome.error().text;
  }

  // The requests for the full archives since mark_requests().
  std::size_t full_archive_requests() const {
    return server.request_count(test::kJrePath) + server.request_count(test::kJavafxPath) -
           archive_requests_marked;
  }
  void mark_requests() { archive_requests_marked = full_archive_requests(); }

  std::size_t delta_requests(std::int64_t from, std::int64_t to) const {
    return server.request_count(runtime_delta_path(kPlatform, from, to));
  }

  // The runtime folder holds exactly what a fresh install of the version gives, recorded.
  void expect_installed(std::int64_t version) const {
    Tree expected = installed_tree(runtime_release(version));
    expected[".hash"] = test::little_endian(std::uint64_t(version));
    bool all_755 = false;
    EXPECT_EQ(tree_below(runtime, all_755), expected);
    EXPECT_TRUE(all_755);
    for (const std::string_view leftover :
         {".launcher-jre-updating", ".launcher-jre-updating-next", ".launcher-jre-old",
          ".launcher-jre-unpacking", "runtime-delta-1.zip", "runtime-delta-2.zip"})
      EXPECT_FALSE(fs::exists(project / leftover)) << leftover;
  }

  std::string printed;

  std::optional<KeyPair> key;
  std::optional<test::ScopedEnv> keys_env;
  std::map<std::string, std::string> served;
  std::int64_t wanted = 0;
  std::uint64_t serial = 0;
  std::size_t archive_requests_marked = 0;
  // Folders a case made unwritable, given back to the test once the run is over.
  std::vector<fs::path> locked_folders;
  QStringList statuses;
  const std::string kJar = test::launcher_jar("launcher jar bytes");
};

TEST_F(RuntimeDeltaUpdateTest, InstallsWhatTheFullRuntimeGivesFromTheDeltaAlone) {
  install(5);
  publish(6, {{5, 6}});
  mark_requests();
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  expect_installed(6);
  EXPECT_EQ(full_archive_requests(), 0u);
  EXPECT_EQ(delta_requests(5, 6), 1u);
  EXPECT_FALSE(printed.contains(kFallbackLine)) << printed;
  const QString download =
      QString::fromStdString(replace_placeholder(translate("download"), kJreDisplayName));
  const QString unpack =
      QString::fromStdString(replace_placeholder(translate("unpack"), kJreDisplayName));
  const auto download_at = statuses.indexOf(download);
  EXPECT_GE(download_at, 0) << statuses.join("\n").toStdString();
  EXPECT_GT(statuses.indexOf(unpack), download_at) << statuses.join("\n").toStdString();
}

TEST_F(RuntimeDeltaUpdateTest, TwoVersionsBehindAppliesTwoDeltasInTurn) {
  install(5);
  publish(7, {{5, 6}, {6, 7}});
  mark_requests();
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  expect_installed(7);
  EXPECT_EQ(full_archive_requests(), 0u);
  EXPECT_EQ(delta_requests(5, 6), 1u);
  EXPECT_EQ(delta_requests(6, 7), 1u);
  EXPECT_FALSE(printed.contains(kFallbackLine)) << printed;
}

TEST_F(RuntimeDeltaUpdateTest, NoDeltaFromTheInstalledVersionInstallsTheFullRuntimeQuietly) {
  install(5);
  publish(7, {{6, 7}});
  mark_requests();
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  expect_installed(7);
  EXPECT_EQ(delta_requests(6, 7), 0u);
  EXPECT_EQ(server.request_count(runtime_listing_path(kPlatform, 6)), 0u);
  EXPECT_EQ(full_archive_requests(), 2u);
  EXPECT_FALSE(printed.contains(kFallbackLine)) << printed;
}

// Each way the delta path can fail, done to the published release 6 or to the installed 5.
struct FallbackCase {
  const char* name;
  std::function<void(RuntimeDeltaUpdateTest&)> spoil;
  // Part of what the log line says failed.
  const char* reason;
  friend void PrintTo(const FallbackCase& fallback, std::ostream* out) { *out << fallback.name; }
};

class DeltaFallbackTest : public RuntimeDeltaUpdateTest,
                          public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(DeltaFallbackTest, InstallsTheFullRuntimeInTheSameRunAndSaysWhy) {
  install(5);
  publish(6, {{5, 6}});
  GetParam().spoil(*this);
  if (IsSkipped()) return;
  mark_requests();
  const Result<LaunchEnd> outcome = run_once();
  for (const fs::path& folder : locked_folders) {
    fs::permissions(folder, fs::perms::owner_all);
    fs::remove_all(folder);
  }
  ASSERT_TRUE(outcome) << outcome.error().text;
  expect_installed(6);
  EXPECT_EQ(full_archive_requests(), 2u);
  std::vector<std::string> fallbacks;
  for (const std::string& line : test::lines_of_text(printed))
    if (line.starts_with(kFallbackLine)) fallbacks.push_back(line);
  ASSERT_EQ(fallbacks.size(), 1u) << printed;
  EXPECT_TRUE(fallbacks[0].contains(GetParam().reason)) << fallbacks[0];
}

std::string delta_path() {
  return runtime_delta_path(kPlatform, 5, 6);
}
std::string old_listing_path() {
  return runtime_listing_path(kPlatform, 5);
}
std::string new_listing_path() {
  return runtime_listing_path(kPlatform, 6);
}

// Served other than the signed manifest lists it.
void serve_instead(RuntimeDeltaUpdateTest& test, const std::string& path, test::Reply reply) {
  test.server.reply(path, std::move(reply));
}

// Published so, and vouched for by the manifest.
void publish_instead(RuntimeDeltaUpdateTest& test, const std::string& path, std::string body) {
  test.served[path] = std::move(body);
  test.sign_and_serve();
}

std::string with_flipped_byte(std::string text, std::size_t at) {
  text.at(at) ^= 0x01;
  return text;
}

// The listing of release 6 with another hash for one file, as if the delta gave another result.
std::string listing_with_another_hash(const RuntimeDeltaUpdateTest& test) {
  std::string listing = test.served.at(new_listing_path());
  const std::size_t line = listing.find(" lib/modules\n");
  listing.at(line - 1) = listing.at(line - 1) == '0' ? '1' : '0';
  return listing;
}

// The delta with its patch of lib/modules in place of that of lib/javafx.base.jar: a frame that
// decodes against the wrong base, to bytes of the wrong size.
std::string delta_with_a_wrong_patch(const RuntimeDeltaUpdateTest& test) {
  const test::TempDir work;
  test::write_file(work / "delta.zip", test.served.at(delta_path()));
  const test::TempDir unpacked;
  run_checked({"unzip", "-q", (work / "delta.zip").string(), "-d", unpacked.path().string()});
  fs::copy_file(unpacked / "changed/lib/modules", unpacked / "changed/lib/javafx.base.jar",
                fs::copy_options::overwrite_existing);
  std::vector<test::ZipWriterEntry> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(unpacked.path()))
    if (entry.is_regular_file())
      entries.push_back({.name = entry.path().lexically_relative(unpacked.path()).generic_string(),
                         .contents = test::read_file(entry.path())});
  test::write_zip(work / "spoilt.zip", entries);
  return test::read_file(work / "spoilt.zip");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaFallbackTest,
    ::testing::Values(
        FallbackCase{"DeltaMissing",
                     [](RuntimeDeltaUpdateTest& test) {
                       serve_instead(test, delta_path(), {.status = 404, .body = "no"});
                     },
                     "5-6.zip: Cant download JRE 17 (x86_x64): web response 404 Not Found"},
        FallbackCase{"DeltaCutOff",
                     [](RuntimeDeltaUpdateTest& test) {
                       const std::string& delta = test.served.at(delta_path());
                       serve_instead(test, delta_path(),
                                     {.body = delta, .close_after = delta.size() / 2});
                     },
                     "transfer closed"},
        FallbackCase{"DeltaLongerThanListed",
                     [](RuntimeDeltaUpdateTest& test) {
                       serve_instead(test, delta_path(),
                                     {.body = test.served.at(delta_path()) + "more"});
                     },
                     "5-6.zip is longer than"},
        FallbackCase{"DeltaWithAnotherHash",
                     [](RuntimeDeltaUpdateTest& test) {
                       serve_instead(test, delta_path(),
                                     {.body = with_flipped_byte(test.served.at(delta_path()), 40)});
                     },
                     "5-6.zip has another SHA-256"},
        FallbackCase{"ListingMissing",
                     [](RuntimeDeltaUpdateTest& test) {
                       serve_instead(test, old_listing_path(), {.status = 404, .body = "no"});
                     },
                     "5.listing not used: web response 404 Not Found"},
        FallbackCase{"ListingWithAnotherHash",
                     [](RuntimeDeltaUpdateTest& test) {
                       serve_instead(test, new_listing_path(),
                                     {.body = listing_with_another_hash(test)});
                     },
                     "6.listing has another SHA-256"},
        FallbackCase{"ListingOfAnotherVersion",
                     [](RuntimeDeltaUpdateTest& test) {
                       publish_instead(test, old_listing_path(),
                                       test.served.at(new_listing_path()));
                     },
                     "5.listing not used: it lists another release (version 6"},
        FallbackCase{
            "BaseFileChangedByHand",
            [](RuntimeDeltaUpdateTest& test) {
              const fs::path modules = test.runtime / "lib/modules";
              test::write_file(modules, with_flipped_byte(test::read_file(modules), 7));
            },
            "the installed lib/modules is not the one runtime version 5 lists (its SHA-256)"},
        FallbackCase{"PatchThatDoesNotApply",
                     [](RuntimeDeltaUpdateTest& test) {
                       publish_instead(test, delta_path(), delta_with_a_wrong_patch(test));
                     },
                     "lib/javafx.base.jar: invalid patch"},
        FallbackCase{"ResultWithAnotherHash",
                     [](RuntimeDeltaUpdateTest& test) {
                       publish_instead(test, new_listing_path(), listing_with_another_hash(test));
                     },
                     "lib/modules: its SHA-256 is not the one listed"},
        FallbackCase{
            "UnchangedFileMissing",
            [](RuntimeDeltaUpdateTest& test) { fs::remove(test.runtime / "lib/unchanged.so"); },
            "does not hold exactly the files runtime version 6 lists"},
        FallbackCase{"StagingCannotBeWritten",
                     [](RuntimeDeltaUpdateTest& test) {
                       // A folder in the staging folder's place that cannot be emptied or written.
                       if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
                       const fs::path locked = test.project / ".launcher-jre-updating";
                       fs::create_directories(locked / "lib");
                       test::write_file(locked / "lib/in-the-way", "");
                       fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
                       test.locked_folders.push_back(locked);
                     },
                     "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// A base found to differ while the delta downloads stops that download: the delta is of no use,
// and the full install that follows has the link to itself.
TEST_F(RuntimeDeltaUpdateTest, ABaseThatDiffersStopsTheDeltasDownload) {
  install(5);
  publish(6, {{5, 6}});
  const fs::path modules = runtime / "lib/modules";
  test::write_file(modules, with_flipped_byte(test::read_file(modules), 7));
  const std::string delta = served.at(delta_path());
  test::Reply trickled{.body = delta};
  trickled.trickle_piece = 64;
  trickled.trickle_pause = 20ms;
  serve_instead(*this, delta_path(), std::move(trickled));
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  expect_installed(6);
  EXPECT_LT(server.body_bytes_sent(delta_path()), delta.size());
  EXPECT_TRUE(printed.contains("the installed lib/modules is not the one runtime version 5 lists"))
      << printed;
}

class KilledDeltaUpdateTestBase : public RuntimeDeltaUpdateTest {
 public:
  void SetUp() override {
    if (kFileCallShim == nullptr)
      GTEST_SKIP() << "the file-call shim is built only where LD_PRELOAD brings it in (Linux)";
    RuntimeDeltaUpdateTest::SetUp();
  }

  // A record, when there is one, vouches for exactly the runtime of its version.
  void expect_no_record_of_a_mixed_runtime() const {
    const std::optional<std::int64_t> recorded = read_version_file(runtime / ".hash");
    if (!recorded) return;
    ASSERT_TRUE(*recorded == 5 || *recorded == 6) << *recorded;
    Tree expected = installed_tree(runtime_release(*recorded));
    expected[".hash"] = test::little_endian(std::uint64_t(*recorded));
    bool all_755 = false;
    EXPECT_EQ(tree_below(runtime, all_755), expected) << "recorded as " << *recorded;
  }

  // The built program's environment, with the file-call shim preloaded and set as `shim` says.
  test::EnvironmentChanges program_environment(test::EnvironmentChanges shim) const {
    shim.insert({{"HOME", home.string()},
                 {"ORVALESTA_UPDATE_URL", server.url()},
                 {"ORVALESTA_UPDATE_PUBLIC_KEYS", key->public_key},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"FILE_CALL_SHIM_LOG", calls.string()},
                 {"LD_PRELOAD", kFileCallShim},
                 {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    return shim;
  }

  // Runs the built program, set up as `shim` says, until `there` holds, and kills it then.
  void run_program_until_killed(
      const test::EnvironmentChanges& shim,
      const std::function<bool(const KilledDeltaUpdateTestBase&)>& there) const {
    test::ChildProcess program({ORVALESTA_PROGRAM}, program_environment(shim),
                               {.standard_output = printed_by, .standard_error = {}});
    ASSERT_TRUE(test::wait_until([&] { return there(*this); }, 30s))
        << "the program never got there:\n"
        << test::read_file(printed_by);
    ::kill(program.pid(), SIGKILL);
    const std::optional<int> ended = program.wait_for_exit(10s);
    ASSERT_TRUE(ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
  }

  fs::path calls = dir / "calls";
  fs::path printed_by = dir / "killed.stdout";
};

// The built program killed at one point of an update from a delta, as a power cut would end it:
// held by the file-call shim before a rename onto the named file, or once the update is over with
// the old runtime's removal failing.
struct KillCase {
  const char* name;
  test::EnvironmentChanges shim;
  // What the program has done once it is there, to be seen from outside.
  std::function<bool(const KilledDeltaUpdateTestBase&)> there;
  const char* left;  // what the kill leaves in the project folder for the next start
  friend void PrintTo(const KillCase& kill, std::ostream* out) { *out << kill.name; }
};

class KilledDeltaUpdateTest : public KilledDeltaUpdateTestBase,
                              public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledDeltaUpdateTest, LeavesNoRecordOfAMixedRuntimeAndTheNextStartInstalls) {
  install(5);
  publish(6, {{5, 6}});
  ASSERT_NO_FATAL_FAILURE(run_program_until_killed(GetParam().shim, GetParam().there));
  expect_no_record_of_a_mixed_runtime();
  EXPECT_TRUE(fs::exists(project / GetParam().left)) << GetParam().left;
  const bool old_runtime_recorded = read_version_file(runtime / ".hash") == 5;

  mark_requests();
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  expect_installed(6);
  if (old_runtime_recorded) {
    EXPECT_EQ(full_archive_requests(), 0u) << "the runtime still recorded takes the delta again";
  }
}

bool rename_held(const KilledDeltaUpdateTestBase& test) {
  return fs::exists(test.calls) && test::read_file(test.calls).contains("held rename ");
}

KillCase held_before_rename_onto(const char* name, const char* target, const char* left) {
  return {name, {{"FILE_CALL_SHIM_HOLD_RENAME", target}}, rename_held, left};
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledDeltaUpdateTest,
    ::testing::Values(
        held_before_rename_onto("DeltaDownloaded", "runtime-delta-1.zip",
                                "runtime-delta-1.zip.partial"),
        held_before_rename_onto("RecordDroppedOldRuntimeInPlace", ".launcher-jre-old",
                                ".launcher-jre-updating"),
        held_before_rename_onto("OldRuntimeSetAside", ".launcher-jre", ".launcher-jre-old"),
        held_before_rename_onto("NewRuntimeInPlaceNotRecorded", ".hash", ".launcher-jre-old"),
        KillCase{"NewRuntimeRecordedOldOneNotRemoved",
                 {{"FILE_CALL_SHIM_FAIL_REMOVE", "modules"}},
                 [](const KilledDeltaUpdateTestBase& test) {
                   return test::read_file(test.printed_by).contains("Launcher JRE folder: ");
                 },
                 ".launcher-jre-old"}),
    [](const auto& info) { return std::string(info.param.name); });

using KilledDeltaUpdateWithRecordListedTest = KilledDeltaUpdateTestBase;

// A signed listing of the new runtime that names the runtime's record among its files, as one made
// from an installed runtime folder would: the record carried over from the old runtime would vouch
// for the old version over the new files until the new version is recorded. Such a listing is not
// used, and the full runtime is installed.
TEST_F(KilledDeltaUpdateWithRecordListedTest, LeavesNoRecordOfAnotherVersion) {
  install(5);
  publish(6, {{5, 6}});
  Tree listed = installed_tree(runtime_release(6));
  listed[".hash"] = test::little_endian(std::uint64_t{5});
  publish_instead(*this, new_listing_path(), listing_text(6, listed));
  ASSERT_NO_FATAL_FAILURE(
      run_program_until_killed({{"FILE_CALL_SHIM_HOLD_RENAME", ".hash"}}, rename_held));
  expect_no_record_of_a_mixed_runtime();
  const std::string logged = test::read_file(project / kLogName);
  EXPECT_TRUE(logged.contains(kFallbackLine)) << logged;

  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  expect_installed(6);
}

class DeltaUpdateWithoutThreadsTest : public KilledDeltaUpdateTestBase {
 public:
  // Runs the built program with threads refused as `shim` says, until it has ended or has started
  // the launcher, or the launch, which needs threads too, has ended in an error, which the program
  // shows and waits on. What it printed on standard error.
  std::string run_program_refusing_threads(const test::EnvironmentChanges& shim) const {
    const fs::path errors = dir / "program.stderr";
    test::ChildProcess program({ORVALESTA_PROGRAM}, program_environment(shim),
                               {.standard_output = printed_by, .standard_error = errors});
    const bool there = test::wait_until(
        [&] {
          return program.wait_for_exit(0ms) ||
                 (fs::exists(printed_by) &&
                  test::read_file(printed_by).contains("Launcher JRE folder: ")) ||
                 (fs::exists(errors) && test::read_file(errors).contains("failed to spawn thread"));
        },
        30s);
    const std::optional<int> ended = program.wait_for_exit(0ms);
    EXPECT_TRUE(there) << test::read_file(errors);
    EXPECT_FALSE(ended && WIFSIGNALED(*ended)) << test::describe(ended) << "\n"
                                               << test::read_file(errors);
    return test::read_file(errors);
  }
};

// With no more threads for the worker once it has read the runtime's record, the installed files
// are checked after the delta has arrived instead of meanwhile, and the update goes on.
TEST_F(DeltaUpdateWithoutThreadsTest, ChecksTheBaseAfterTheDownloadAndInstalls) {
  install(5);
  publish(6, {{5, 6}});
  const std::string errors =
      run_program_refusing_threads({{"FILE_CALL_SHIM_NO_THREADS_AFTER", ".hash"}});
  expect_installed(6);
  EXPECT_FALSE(errors.contains(kFallbackLine)) << errors;
}

// A delta's download cut off in an earlier run (which then could not drop the runtime's record for
// the full install) cannot be continued without a thread that reads the kept bytes back: the run
// ends that download with an error, and so the delta path, rather than the program.
TEST_F(DeltaUpdateWithoutThreadsTest, AKeptDownloadThatCannotBeContinuedFallsBack) {
  install(5);
  publish(6, {{5, 6}});
  const std::string delta = served.at(delta_path());
  server.reply(delta_path(), {.body = delta, .close_after = delta.size() / 2});
  ASSERT_NO_FATAL_FAILURE(run_program_until_killed(
      {{"FILE_CALL_SHIM_FAIL_REMOVE", ".hash"}}, [](const KilledDeltaUpdateTestBase& test) {
        return test::read_file(test.printed_by).contains("Error: ");
      }));
  ASSERT_TRUE(fs::exists(project / "runtime-delta-1.zip.partial-record"));
  server.reply(delta_path(), {.body = delta});
  const std::string errors = run_program_refusing_threads(
      {{"FILE_CALL_SHIM_NO_THREADS_AFTER", "runtime-delta-1.zip.partial-record"},
       {"FILE_CALL_SHIM_NO_THREADS_COUNT", "1"}});
  expect_installed(6);
  EXPECT_TRUE(errors.contains(kFallbackLine)) << errors;
}

}  // namespace
}  // namespace orvalesta
