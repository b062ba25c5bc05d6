// The launcher jar updated from a signed delta against the installed jar, and every way that can
// fail falling back to the whole jar in the same run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "lang_manager/lang_manager.h"
#include "loader/launcher_delta_update.h"
#include "loader/layout.h"
#include "loader/loader.h"
#include "loader/runtime_listing.h"
#include "loopback_server.h"
#include "minisign_keys.h"
#include "scoped_env.h"
#include "served_home.h"
#include "signing/sha256.h"
#include "temp_dir.h"
#include "tiny_release.h"
#include "update_server_paths.h"
#include "wait_until.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kInstalled = 7;
constexpr std::int64_t kNext = 8;
constexpr const char* kJavaStandIn = "#!/bin/sh\nexit 0\n";
const LoaderSettings kQuickSettings{.http = {.wait_limit = 5s},
                                    .launch = {.minimum_run_time = 0ms}};

const std::string kListingPath = launcher_listing_path(kInstalled);
const std::string kDeltaPath = launcher_delta_path(kInstalled, kNext);

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return to_hex(hash.finish());
}

// A jar of 64 KiB of random filler bytes; jars of one `filler` number differ only where `changed`
// is set.
std::string jar_of(unsigned filler_number, std::optional<std::size_t> changed = std::nullopt) {
  std::string filler = test::random_bytes(64 * 1024, filler_number);
  if (changed) filler.replace(*changed, 5, "CLASS");
  return test::launcher_jar(filler);
}

std::string with_flipped_byte(std::string bytes, std::size_t at) {
  bytes.at(at) ^= 0x01;
  return bytes;
}

std::string listing_of(std::int64_t version, const std::string& jar) {
  Sha256 hash;
  hash.update(jar);
  return write_file_listing(
      {ListingSubject::kLauncher,
       version,
       std::string(kLauncherListingPlatform),
       {{jar.size(), 0644, hash.finish(), std::string(kListedLauncherJarName)}}});
}

// The installed release (launcher 7) and the next one (launcher 8, one "class" changed), served
// with a manifest signed by a throwaway key; the next one with the listing of 7 and the delta from
// it, as the operator's tool publishes them.
class LauncherDeltaTest : public ::testing::Test, public test::ServedHome {
 public:
  void SetUp() override {
    if (!test::have_command("minisign") || !test::have_command("zstd"))
      GTEST_SKIP() << "minisign or zstd is missing";
    keys.emplace(dir.path(), "current");
    keys_env.emplace("ORVALESTA_UPDATE_PUBLIC_KEYS", keys->public_key);
    release = test::offer_tiny_release(server, kJavaStandIn);
    served[test::kJrePath] = release.jre_archive;
    served[test::kJavafxPath] = release.javafx_archive;
    served[test::kJarPath] = installed_jar;
    publish(1, "5\n7\n");
    const Result<LaunchEnd> installed = run_once();
    ASSERT_TRUE(installed) << installed.error().text;
    ASSERT_EQ(test::read_file(project / "Launcher.jar"), installed_jar);

    served[test::kJarPath] = next_jar;
    served[kListingPath] = listing_of(kInstalled, installed_jar);
    served[kDeltaPath] = patch_of(installed_jar, next_jar);
    publish(2, "5\n8\n");
  }

  // Serves every file and a manifest signed for them.
  void publish(std::uint64_t serial, const std::string& versions) {
    const std::vector<std::string> lines = test::lines_of(versions);
    std::string manifest = "orvalesta-update-manifest 1\nserial " + std::to_string(serial) +
                           "\nruntime-version " + lines.at(0) + "\nlauncher-version " +
                           lines.at(1) + "\n";
    for (const auto& [path, body] : served) {
      manifest +=
          "file " + std::to_string(body.size()) + " " + sha256_hex(body) + " " + path + "\n";
      server.reply(path, {.body = body});
    }
    test::write_file(dir / "manifest", manifest);
    test::run_checked({"minisign", "-S", "-s", keys->secret_key.string(), "-m",
                       (dir / "manifest").string(), "-t", "serial " + std::to_string(serial)});
    server.reply(kManifestPath.data(), {.body = manifest});
    server.reply(kManifestSignaturePath.data(),
                 {.body = test::read_file(dir / "manifest.minisig")});
    server.reply(test::kVersionsPath, {.body = versions});
  }

  // A patch as the operator's tool makes one; `checksum` false leaves out the frame's own check.
  std::string patch_of(const std::string& base, const std::string& next, bool checksum = true) {
    test::write_file(dir / "base", base);
    test::write_file(dir / "next", next);
    std::vector<std::string> command{"zstd",
                                     "-q",
                                     "-f",
                                     "-19",
                                     "--long=27",
                                     "--patch-from=" + (dir / "base").string(),
                                     (dir / "next").string(),
                                     "-o",
                                     (dir / "patch").string()};
    if (!checksum) command.push_back("--no-check");
    test::run_checked(command);
    return test::read_file(dir / "patch");
  }

  Result<LaunchEnd> run_once() { return run_loader_once(kQuickSettings, &statuses); }

  // A run that fetches neither the listing nor the delta and takes the whole jar without a word.
  void run_taking_the_whole_jar_quietly(const std::string& listing, const std::string& delta) {
    ::testing::internal::CaptureStderr();
    const Result<LaunchEnd> outcome = run_once();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error().text;
    expect_next_jar_recorded();
    EXPECT_EQ(server.request_count(listing) + server.request_count(delta), 0u);
    EXPECT_EQ(server.request_count(test::kJarPath), 2u);
    EXPECT_FALSE(errors.contains(kLauncherDeltaNotUsedPrefix)) << errors;
  }

  void expect_next_jar_recorded() const {
    EXPECT_TRUE(test::read_file(project / "Launcher.jar") == next_jar) << "not the served jar";
    EXPECT_EQ(test::read_file(project / ".launch-version"), test::little_endian(kNext));
  }

  // Nothing of the delta's way is left in the project folder.
  void expect_no_leftovers() const {
    for (const auto& entry : fs::directory_iterator(project)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(kLauncherDeltaDownloadName) ||
                   name.starts_with(kPatchedLauncherJarName) || name.ends_with(".new"))
          << name << " is left";
    }
  }

  QStringList statuses;  // the window's, in the last run
  std::optional<test::KeyPair> keys;
  std::optional<test::ScopedEnv> keys_env;
  test::TinyRelease release;
  std::map<std::string, std::string> served;
  const std::string installed_jar = jar_of(1);
  const std::string next_jar = jar_of(1, 40000);
};

TEST_F(LauncherDeltaTest, TheDeltaGivesTheServedJarWithoutTheWholeJar) {
  ASSERT_LT(served[kDeltaPath].size(), next_jar.size() / 100) << "one class changed";
  ::testing::internal::CaptureStderr();
  const Result<LaunchEnd> outcome = run_once();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error().text;
  expect_next_jar_recorded();
  EXPECT_EQ(server.request_count(test::kJarPath), 1u) << "only the first install's";
  EXPECT_EQ(server.request_count(kDeltaPath), 1u);
  EXPECT_EQ(server.request_count(kListingPath), 1u);
  EXPECT_FALSE(errors.contains(kLauncherDeltaNotUsedPrefix)) << errors;
  expect_no_leftovers();
  // As for the whole jar: the update's status, then the delta's progress under the launcher's name.
  const qsizetype updating = statuses.indexOf(QString::fromStdString(translate("update_launch")));
  ASSERT_GE(updating, 0) << statuses.join(" | ").toStdString();
  const QString progress =
      QString::fromStdString("Загрузка " + translate("launcher") + ": Скачано ");
  ASSERT_GT(statuses.size(), updating + 1);
  EXPECT_TRUE(statuses[updating + 1].startsWith(progress)) << statuses.join(" | ").toStdString();
}

// One way the delta cannot be used: the update then downloads the whole jar in the same run and
// says why in one line.
struct FallbackCase {
  const char* name;
  std::function<void(LauncherDeltaTest&)> spoil;
  const char* reason;  // a part of the logged line
  friend void PrintTo(const FallbackCase& fallback, std::ostream* out) { *out << fallback.name; }
};

class DeltaFallbackTest : public LauncherDeltaTest,
                          public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(DeltaFallbackTest, DownloadsTheWholeJarInTheSameRun) {
  GetParam().spoil(*this);
  ::testing::internal::CaptureStderr();
  const Result<LaunchEnd> outcome = run_once();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error().text;
  expect_next_jar_recorded();
  EXPECT_EQ(server.request_count(test::kJarPath), 2u) << "fetched whole after the first install";
  const std::vector<std::string> lines = test::lines_of(errors);
  const auto logged = std::ranges::find_if(
      lines, [](const std::string& line) { return line.starts_with(kLauncherDeltaNotUsedPrefix); });
  ASSERT_NE(logged, lines.end()) << errors;
  EXPECT_TRUE(logged->contains(GetParam().reason)) << *logged;
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaFallbackTest,
    ::testing::Values(
        FallbackCase{
            "DeltaMissing",
            [](LauncherDeltaTest& test) { test.server.reply(kDeltaPath, {.status = 404}); },
            "web response 404 Not Found"},
        FallbackCase{"DeltaCut",
                     [](LauncherDeltaTest& test) {
                       const std::string& delta = test.served[kDeltaPath];
                       test.server.reply(kDeltaPath,
                                         {.body = delta, .close_after = delta.size() / 2});
                     },
                     ""},
        FallbackCase{"DeltaLongerThanListed",
                     [](LauncherDeltaTest& test) {
                       test.server.reply(kDeltaPath, {.body = test.served[kDeltaPath] + "x"});
                     },
                     "is longer than"},
        FallbackCase{"DeltaWithAnotherHash",
                     [](LauncherDeltaTest& test) {
                       test.server.reply(kDeltaPath,
                                         {.body = with_flipped_byte(test.served[kDeltaPath], 20)});
                     },
                     "has another SHA-256"},
        FallbackCase{
            "ListingMissing",
            [](LauncherDeltaTest& test) { test.server.reply(kListingPath, {.status = 404}); },
            "web response 404 Not Found"},
        FallbackCase{"ListingWithAnotherHash",
                     [](LauncherDeltaTest& test) {
                       test.server.reply(kListingPath,
                                         {.body = with_flipped_byte(test.served[kListingPath], 3)});
                     },
                     "has another SHA-256"},
        FallbackCase{"ListingOfAnotherVersion",
                     [](LauncherDeltaTest& test) {
                       test.served[kListingPath] = listing_of(6, test.installed_jar);
                       test.publish(2, "5\n8\n");
                     },
                     "it lists another release (version 6, platform any)"},
        FallbackCase{"JarChangedByHand",
                     [](LauncherDeltaTest& test) {
                       test::write_file(test.project / "Launcher.jar",
                                        with_flipped_byte(test.installed_jar, 30000));
                     },
                     "differs from the one listed for version 7"},
        FallbackCase{"JarOfAnotherSize",
                     [](LauncherDeltaTest& test) {
                       test::write_file(test.project / "Launcher.jar", test.installed_jar + "x");
                     },
                     "bytes, not the"},
        FallbackCase{"PatchMadeAgainstAnotherBase",
                     [](LauncherDeltaTest& test) {
                       // A base of the same size that differs in one place the patch copies from:
                       // without its own checksum the frame decodes to wrong bytes, which only
                       // the hash tells.
                       test.served[kDeltaPath] =
                           test.patch_of(jar_of(1, 10000), test.next_jar, false);
                       test.publish(2, "5\n8\n");
                     },
                     "The patched launcher is not the one the signed update information lists"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherDeltaTest, ADeltaFromAnotherVersionIsNotUsed) {
  const std::string other_listing = launcher_listing_path(6);
  const std::string other_delta = launcher_delta_path(6, kNext);
  served[other_listing] = listing_of(6, installed_jar);
  served[other_delta] = served[kDeltaPath];
  served.erase(kListingPath);
  served.erase(kDeltaPath);
  publish(2, "5\n8\n");
  run_taking_the_whole_jar_quietly(other_listing, other_delta);
}

TEST_F(LauncherDeltaTest, ADeltaNoSmallerThanTheWholeJarIsNotUsed) {
  served[kDeltaPath] += std::string(next_jar.size(), '\0');
  publish(2, "5\n8\n");
  run_taking_the_whole_jar_quietly(kListingPath, kDeltaPath);
}

TEST_F(LauncherDeltaTest, WhenTheWholeJarFailsTooItsErrorIsShown) {
  server.reply(kDeltaPath, {.status = 404});
  server.reply(test::kJarPath, {.status = 404});
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Error while downloading launcher: Cant download " +
                                      translate("launcher") + ": web response 404 Not Found");
  EXPECT_FALSE(fs::exists(project / ".launch-version"));
  expect_no_leftovers();
}

#if defined(ORVALESTA_FILE_CALL_SHIM)
constexpr const char* kFileCallShim = ORVALESTA_FILE_CALL_SHIM;
#else
constexpr const char* kFileCallShim = nullptr;
#endif

// One point of the update by delta where the built program is killed, and what it must leave: the
// jar on the disk and the version recorded for it (none at all, at worst).
struct KillPoint {
  const char* name;
  // Makes the program stop there; gives what tells that it has.
  std::function<std::function<bool()>(LauncherDeltaTest&, test::EnvironmentChanges&)> hold;
  bool new_jar_left;
  std::optional<std::int64_t> recorded;
  friend void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }
};

class DeltaKillTest : public LauncherDeltaTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(DeltaKillTest, LeavesNoRecordForAnotherJarAndTheNextStartUpdates) {
  test::EnvironmentChanges environment{{"HOME", home.string()},
                                       {"ORVALESTA_UPDATE_URL", server.url()},
                                       {"ORVALESTA_UPDATE_PUBLIC_KEYS", keys->public_key},
                                       {"QT_QPA_PLATFORM", "offscreen"},
                                       {"LANGUAGE", "en_US"}};
  const std::function<bool()> held = GetParam().hold(*this, environment);
  if (!held) GTEST_SKIP() << "the file-call shim is built only where LD_PRELOAD brings it in";
  {
    test::ChildProcess program({ORVALESTA_PROGRAM}, environment);
    ASSERT_TRUE(test::wait_until(held)) << "the program never got there";
    ::kill(program.pid(), SIGKILL);
    const std::optional<int> status = program.wait_for_exit(5s);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
  EXPECT_EQ(server.request_count(test::kJarPath), 1u) << "killed on the delta's way";
  EXPECT_TRUE(test::read_file(project / "Launcher.jar") ==
              (GetParam().new_jar_left ? next_jar : installed_jar));
  const std::optional<std::int64_t> recorded = read_version_file(project / ".launch-version");
  EXPECT_EQ(recorded, GetParam().recorded);

  publish(2, "5\n8\n");
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  expect_next_jar_recorded();
  expect_no_leftovers();
}

// Held by the shim before the rename onto `name`; nothing where there is no shim.
std::function<bool()> held_before_rename_onto(LauncherDeltaTest& test,
                                              test::EnvironmentChanges& environment,
                                              const char* name) {
  if (kFileCallShim == nullptr) return {};
  const fs::path log = test.dir / "calls";
  environment["LD_PRELOAD"] = kFileCallShim;
  // The sanitizers' runtime would otherwise insist on coming first.
  environment["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  environment["FILE_CALL_SHIM_LOG"] = log.string();
  environment["FILE_CALL_SHIM_HOLD_RENAME"] = name;
  return [log] { return fs::exists(log) && test::read_file(log).contains("held rename "); };
}

INSTANTIATE_TEST_SUITE_P(
    Points, DeltaKillTest,
    ::testing::Values(
        KillPoint{"FetchingTheListing",
                  [](LauncherDeltaTest& test, test::EnvironmentChanges&) -> std::function<bool()> {
                    test.server.reply(kListingPath,
                                      {.body = test.served[kListingPath], .delay_head = 60s});
                    return [&test] { return test.server.request_count(kListingPath) > 0; };
                  },
                  false, kInstalled},
        KillPoint{"DownloadingTheDelta",
                  [](LauncherDeltaTest& test, test::EnvironmentChanges&) -> std::function<bool()> {
                    const std::string& delta = test.served[kDeltaPath];
                    test.server.reply(
                        kDeltaPath,
                        {.body = delta, .stall_after = delta.size() / 2, .stall_for = 60s});
                    const fs::path arriving =
                        test.project / (std::string(kLauncherDeltaDownloadName) + ".partial");
                    return [arriving, half = delta.size() / 2] {
                      std::error_code error;
                      return fs::file_size(arriving, error) == half && !error;
                    };
                  },
                  false, kInstalled},
        KillPoint{"BeforeTheNewJarReplacesTheOld",
                  [](LauncherDeltaTest& test, test::EnvironmentChanges& environment) {
                    return held_before_rename_onto(test, environment, "Launcher.jar");
                  },
                  false, std::nullopt},
        KillPoint{"BeforeTheNewJarIsRecorded",
                  [](LauncherDeltaTest& test, test::EnvironmentChanges& environment) {
                    return held_before_rename_onto(test, environment, ".launch-version");
                  },
                  true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalesta
