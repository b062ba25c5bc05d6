#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "lang_manager/lang_manager.h"
#include "loader/layout.h"
#include "loader/loader.h"
#include "loader/signed_update.h"
#include "loader/update_manifest.h"
#include "loopback_server.h"
#include "minisign_keys.h"
#include "scoped_env.h"
#include "served_home.h"
#include "signing/minisign.h"
#include "temp_dir.h"
#include "tiny_release.h"
#include "update_server_paths.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kManifest = kManifestPath.data();
constexpr const char* kSignature = kManifestSignaturePath.data();
constexpr const char* kJavaStandIn = "#!/bin/sh\nexit 0\n";

// A launcher that ends at once counts as a run long enough; waits are short.
const LoaderSettings kQuickSettings{.http = {.wait_limit = 5s},
                                    .launch = {.minimum_run_time = 0ms}};

using test::have_command;
using test::KeyPair;
using test::run_checked;

std::string sha256_of(const fs::path& file) {
  return run_checked({"sha256sum", file.string()}).substr(0, 64);
}

// One sound install at the tiny release's paths, and the run of the update sequence in this
// process as the worker runs it.
class ServedUpdateTest : public ::testing::Test, public test::ServedHome {
 public:
  void SetUp() override { release = test::offer_tiny_release(server, kJavaStandIn); }

  Result<LaunchEnd> run_once() { return run_loader_once(kQuickSettings); }

  std::size_t downloads_requested() const {
    return server.request_count(test::kJrePath) + server.request_count(test::kJavafxPath) +
           server.request_count(test::kJarPath);
  }

  test::ScopedEnv keys_env{"ORVALESTA_UPDATE_PUBLIC_KEYS", std::nullopt};
  test::TinyRelease release;
};

TEST_F(ServedUpdateTest, WithoutKeysNeitherManifestNorSignatureIsRequested) {
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(server.request_count(kManifest), 0u);
  EXPECT_EQ(server.request_count(kSignature), 0u);
  EXPECT_FALSE(fs::exists(project / ".update-serial"));
}

struct JarBodyCase {
  const char* name;
  std::string body;
  const char* error_part;
  friend void PrintTo(const JarBodyCase& body, std::ostream* out) { *out << body.name; }
};

class NotAJarTest : public ServedUpdateTest, public ::testing::WithParamInterface<JarBodyCase> {};

TEST_P(NotAJarTest, IsRemovedAndNotRecorded) {
  server.reply(test::kJarPath, {.body = GetParam().body, .content_type = "text/html"});
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().text.starts_with(
      "Error while downloading launcher: the file received is not a jar"))
      << outcome.error().text;
  EXPECT_TRUE(outcome.error().text.contains(GetParam().error_part)) << outcome.error().text;
  EXPECT_FALSE(fs::exists(project / "Launcher.jar"));
  EXPECT_FALSE(fs::exists(project / ".launch-version"));
}

const std::string kSoundJar = test::launcher_jar(std::string(4096, 'x'));

INSTANTIATE_TEST_SUITE_P(
    BodiesServedWith200, NotAJarTest,
    ::testing::Values(
        JarBodyCase{"HtmlIndexPage", "<html><body><h1>Index of /updates</h1></body></html>\n",
                    "Not a zip archive"},
        JarBodyCase{"EmptyBody", "", "Not a zip archive"},
        // libzip's own words for a cut archive differ between its versions ("Not a zip archive"
        // in 1.7, "Possibly truncated or corrupted zip archive" in 1.11).
        JarBodyCase{"TruncatedJar", kSoundJar.substr(0, kSoundJar.size() / 2),
                    "not a readable ZIP archive: invalid Zip archive: "},
        JarBodyCase{"ZipWithoutManifest", test::zip_below("x", {{"Launcher.class", "cafe"}}),
                    "it holds no META-INF/MANIFEST.MF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServedUpdateTest, EndlessVersionsDocumentIsCutAtItsLimit) {
  // Far more than the limit, sent slowly: a client that read it all would outwait the test.
  server.reply(test::kVersionsPath, {.body = std::string(64 * 1024 * 1024, '7'),
                                     .trickle_piece = 64 * 1024,
                                     .trickle_pause = 50ms});
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Response from the update server is longer than 4096 bytes: " +
                                      server.url(test::kVersionsPath));
  EXPECT_FALSE(fs::exists(runtime));
}

// The tiny release, published with a manifest signed by a throwaway key.
class SignedUpdateTest : public ServedUpdateTest {
 public:
  void SetUp() override {
    if (!have_command("minisign") || !have_command("sha256sum"))
      GTEST_SKIP() << "minisign or sha256sum is missing";
    ServedUpdateTest::SetUp();
    place_files(release);
    keys_env.emplace("ORVALESTA_UPDATE_PUBLIC_KEYS", other.public_key + ";" + key.public_key);
  }

  // The release's files in the published tree and on the server, in place of those before.
  void place_files(const test::TinyRelease& files) {
    for (const auto& [path, body] : {std::pair{test::kJrePath, files.jre_archive},
                                     std::pair{test::kJavafxPath, files.javafx_archive},
                                     std::pair{test::kJarPath, files.jar}}) {
      fs::create_directories(published(path).parent_path());
      test::write_file(published(path), body);
      server.reply(path, {.body = body});
    }
  }

  // A whole signed publish: the files, the versions document and the manifest signed for them.
  void publish_release(std::uint64_t serial, const test::TinyRelease& files,
                       const std::string& versions) {
    place_files(files);
    server.reply(test::kVersionsPath, {.body = versions});
    publish(manifest_text(serial, versions), key, false, serial);
  }

  std::string manifest_text(std::uint64_t serial, std::string_view versions = "5\n7\n") const {
    const auto lines = test::lines_of(std::string(versions));
    std::string text = "orvalesta-update-manifest 1\nserial " + std::to_string(serial) +
                       "\nruntime-version " + lines.at(0) + "\nlauncher-version " + lines.at(1) +
                       "\n";
    for (const char* path : {test::kJrePath, test::kJavafxPath, test::kJarPath})
      text += "file " + std::to_string(fs::file_size(published(path))) + " " +
              sha256_of(published(path)) + " " + path + "\n";
    return text;
  }

  // Signs the text as the operator's tool does and serves both files.
  void publish(const std::string& manifest, const KeyPair& signer, bool legacy = false,
               std::uint64_t serial = 0) {
    const fs::path file = dir / "manifest";
    test::write_file(file, manifest);
    std::vector<std::string> command{
        "minisign", "-S",          "-s", signer.secret_key.string(),
        "-m",       file.string(), "-t", "orvalesta manifest serial " + std::to_string(serial)};
    if (legacy) command.push_back("-l");
    run_checked(command);
    serve(manifest, test::read_file(dir / "manifest.minisig"));
  }

  void serve(const std::string& manifest, const std::string& signature) {
    server.reply(kManifest, {.body = manifest});
    server.reply(kSignature, {.body = signature});
  }

  void publish_sound(std::uint64_t serial) { publish(manifest_text(serial), key, false, serial); }

  // Serves the manifest, signed as the operator's tool signs it, also under the name of the
  // publish `named` and a versions document that names that one.
  void publish_named(const std::string& manifest, std::uint64_t serial, std::uint64_t named) {
    publish(manifest, key, false, serial);
    const SignedManifestPaths paths = named_manifest_paths(named);
    server.reply(paths.manifest, {.body = manifest});
    server.reply(paths.signature, {.body = test::read_file(dir / "manifest.minisig")});
    server.reply(test::kVersionsPath, {.body = "5\n7\nmanifest " + std::to_string(named) + "\n"});
  }

  std::optional<std::string> accepted_serial() const {
    if (!fs::exists(project / ".update-serial")) return std::nullopt;
    return test::read_file(project / ".update-serial");
  }

  fs::path published(std::string_view server_path) const {
    return test::served_file(tree, server_path);
  }

  fs::path tree = dir / "tree";
  KeyPair key{dir.path(), "current"};
  KeyPair other{dir.path(), "backup"};
  std::optional<test::ScopedEnv> keys_env;
};

TEST_F(SignedUpdateTest, SoundPublishIsInstalledAndItsSerialRecorded) {
  publish_sound(7);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(test::read_file(project / "Launcher.jar"), release.jar);
  EXPECT_EQ(test::read_file(runtime / "lib/modules"), release.modules);
  EXPECT_EQ(accepted_serial(), "7\n");
}

TEST_F(SignedUpdateTest, ASignedInstallTakesOneConnection) {
  publish_sound(7);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(server.connection_count(), 1u)
      << "the versions, the manifest with its signature, two archives and the jar";
}

// A download cut off is kept against the manifest's size and hash, and continued without a tag:
// its kept bytes are hashed again from the disk, so that bytes changed there meanwhile make the
// hash fail and the archive is fetched whole in the same run.
class SignedContinuedTest : public SignedUpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SignedContinuedTest, KeptBytesAreHashedAgainAndOnlyTheRestIsAskedFor) {
  const bool changed_on_the_disk = GetParam();
  publish_sound(7);
  const std::size_t half = release.jre_archive.size() / 2;
  server.reply(test::kJrePath, {.body = release.jre_archive, .close_after = half});
  ASSERT_FALSE(run_once());
  const fs::path kept = project / "java.zip.partial";
  std::string kept_bytes = test::read_file(kept);
  ASSERT_EQ(kept_bytes, release.jre_archive.substr(0, half));
  if (changed_on_the_disk) {
    kept_bytes[half / 2] = char(kept_bytes[half / 2] ^ 0x01);
    test::write_file(kept, kept_bytes);
  }

  server.reply(test::kJrePath, {.body = release.jre_archive});
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(test::read_file(runtime / "lib/modules"), release.modules);
  const std::vector<test::RangeRequest> asked = server.range_requests(test::kJrePath);
  ASSERT_EQ(asked.size(), changed_on_the_disk ? 3u : 2u);
  EXPECT_EQ(asked[1].range, "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(asked[1].if_range, "") << "the manifest vouches for the bytes, not a tag";
  if (changed_on_the_disk) {
    EXPECT_EQ(asked[2].range, "") << "fetched whole once more";
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(project / "java.zip.partial-record"));
}

INSTANTIATE_TEST_SUITE_P(KeptBytes, SignedContinuedTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ChangedOnTheDisk" : "AsTheyArrived");
});

// A signature that does not hold: nothing is downloaded and nothing is touched.
struct UnsignedCase {
  const char* name;
  std::function<void(SignedUpdateTest&)> publish;
  const char* reason;
  friend void PrintTo(const UnsignedCase& unsigned_case, std::ostream* out) {
    *out << unsigned_case.name;
  }
};

class RefusedSignatureTest : public SignedUpdateTest,
                             public ::testing::WithParamInterface<UnsignedCase> {};

TEST_P(RefusedSignatureTest, NothingIsDownloaded) {
  GetParam().publish(*this);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().text.starts_with(
      std::string("Update information is not signed with this launcher's key: ") +
      GetParam().reason))
      << outcome.error().text;
  EXPECT_EQ(downloads_requested(), 0u);
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_FALSE(fs::exists(project / "Launcher.jar"));
  EXPECT_FALSE(accepted_serial());
}

std::string with_flipped_byte(std::string text, std::size_t at) {
  text.at(at) ^= 0x01;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSignatureTest,
    ::testing::Values(
        UnsignedCase{"OneFlippedByteInTheManifest",
                     [](SignedUpdateTest& test) {
                       test.publish_sound(7);
                       const std::string manifest = test.manifest_text(7);
                       test.serve(with_flipped_byte(manifest, manifest.size() - 10),
                                  test::read_file(test.dir / "manifest.minisig"));
                     },
                     "the signature does not match the file"},
        UnsignedCase{"EditedTrustedComment",
                     [](SignedUpdateTest& test) {
                       test.publish_sound(7);
                       std::string signature = test::read_file(test.dir / "manifest.minisig");
                       const std::size_t at = signature.find("serial 7");
                       signature.replace(at, 8, "serial 9");
                       test.serve(test.manifest_text(7), signature);
                     },
                     "the signature of the trusted comment does not match"},
        UnsignedCase{"UnknownKey",
                     [](SignedUpdateTest& test) {
                       const KeyPair stranger(test.dir.path(), "stranger");
                       test.publish(test.manifest_text(7), stranger);
                     },
                     "signed with an unknown key"},
        UnsignedCase{
            "LegacySignatureOverTheFileItself",
            [](SignedUpdateTest& test) { test.publish(test.manifest_text(7), test.key, true); },
            "a legacy signature, not over the file's BLAKE2b-512 hash, is refused"},
        UnsignedCase{"MissingSignature",
                     [](SignedUpdateTest& test) {
                       test.publish_sound(7);
                       test.server.reply(kSignature, {.status = 404});
                     },
                     "/updates/LauncherLoader/manifest.minisig: web response 404 Not Found"},
        UnsignedCase{"MissingManifest",
                     [](SignedUpdateTest& test) {
                       test.publish_sound(7);
                       test.server.reply(kManifest, {.status = 404});
                     },
                     "/updates/LauncherLoader/manifest: web response 404 Not Found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedUpdateTest, UnknownKeyIsNamedByItsId) {
  const KeyPair stranger(dir.path(), "stranger");
  publish(manifest_text(7), stranger);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  // minisign.pub's comment line names the key ID as the error does; minisign 0.11 leaves out its
  // leading zeros, and one ID in sixteen has one.
  const std::string comment = test::lines_of(test::read_file(stranger.public_key_file)).at(0);
  std::string id = comment.substr(comment.rfind(' ') + 1);
  id.insert(0, 16 - std::min<std::size_t>(id.size(), 16), '0');
  EXPECT_TRUE(outcome.error().text.ends_with("(key ID " + id + ")")) << outcome.error().text;
}

struct SerialCase {
  const char* name;
  std::uint64_t served;
  bool accepted;
  const char* recorded_after;
  friend void PrintTo(const SerialCase& serial, std::ostream* out) { *out << serial.name; }
};

class SerialTest : public SignedUpdateTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialTest, LowerThanAcceptedIsARollback) {
  fs::create_directories(project);
  test::write_file(project / ".update-serial", "8\n");
  publish_sound(GetParam().served);
  const Result<LaunchEnd> outcome = run_once();
  if (GetParam().accepted) {
    ASSERT_TRUE(outcome) << outcome.error().text;
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text,
              "The signed update information is older than what this launcher has installed "
              "already: serial 7, installed 8");
    EXPECT_EQ(downloads_requested(), 0u);
  }
  EXPECT_EQ(accepted_serial(), GetParam().recorded_after);
}

INSTANTIATE_TEST_SUITE_P(AgainstAccepted8, SerialTest,
                         ::testing::Values(SerialCase{"Lower", 7, false, "8\n"},
                                           SerialCase{"Equal", 8, true, "8\n"},
                                           SerialCase{"Higher", 9, true, "9\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedUpdateTest, ACutJarAfterAnAcceptedManifestLeavesNoWayBackToTheOlderTree) {
  publish_release(1, release, "5\n7\n");
  ASSERT_TRUE(run_once());
  const std::string old_manifest = manifest_text(1);
  const std::string old_signature = test::read_file(dir / "manifest.minisig");

  test::TinyRelease next = release;
  next.modules = "modules of runtime 6";
  next.jre_archive =
      test::zip_below("jre-17", {{"bin/java", kJavaStandIn}, {"lib/modules", next.modules}});
  next.jar = test::launcher_jar("launcher 8");
  publish_release(2, next, "6\n8\n");
  server.reply(test::kJarPath, {.body = next.jar.substr(0, next.jar.size() / 2)});
  const Result<LaunchEnd> cut = run_once();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text.starts_with("Error while downloading launcher: "))
      << cut.error().text;
  EXPECT_EQ(test::read_file(runtime / ".hash"), test::little_endian(6));
  EXPECT_EQ(accepted_serial(), "2\n");

  // The old signed tree, replayed by a mirror.
  place_files(release);
  server.reply(test::kVersionsPath, {.body = "5\n7\n"});
  serve(old_manifest, old_signature);
  const std::size_t downloads_before = downloads_requested();
  const Result<LaunchEnd> replayed = run_once();
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().text,
            "The signed update information is older than what this launcher has installed "
            "already: serial 1, installed 2");
  EXPECT_EQ(downloads_requested(), downloads_before);
  EXPECT_EQ(test::read_file(runtime / "lib/modules"), next.modules);
  EXPECT_EQ(accepted_serial(), "2\n");
}

TEST_F(SignedUpdateTest, ASerialThatCannotBeRecordedStopsTheRunBeforeAnyDownload) {
  fs::create_directories(project / ".update-serial");
  publish_sound(7);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text,
            "Cannot record the serial of the signed update information: Is a directory (os error "
            "21)");
  EXPECT_EQ(downloads_requested(), 0u);
  EXPECT_FALSE(fs::exists(runtime));
}

// The lowest serial a build accepts holds where this machine has accepted none, or a lower one.
struct MinimumSerialCase {
  const char* name;
  std::optional<std::string> recorded;
  const char* minimum;
  std::uint64_t served;
  std::optional<std::string> error;
  friend void PrintTo(const MinimumSerialCase& serial, std::ostream* out) { *out << serial.name; }
};

class MinimumSerialTest : public SignedUpdateTest,
                          public ::testing::WithParamInterface<MinimumSerialCase> {};

TEST_P(MinimumSerialTest, IsTheFloorBelowTheRecordedSerial) {
  const test::ScopedEnv minimum{"ORVALESTA_UPDATE_MINIMUM_SERIAL", GetParam().minimum};
  if (GetParam().recorded) {
    fs::create_directories(project);
    test::write_file(project / ".update-serial", *GetParam().recorded);
  }
  publish_sound(GetParam().served);
  const Result<LaunchEnd> outcome = run_once();
  if (!GetParam().error) {
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(accepted_serial(), std::to_string(GetParam().served) + "\n");
    return;
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, *GetParam().error);
  EXPECT_EQ(downloads_requested(), 0u);
  EXPECT_EQ(accepted_serial(), GetParam().recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinimumSerialTest,
    ::testing::Values(
        MinimumSerialCase{"FreshInstallBelowTheMinimum", std::nullopt, "3", 2,
                          "The signed update information is older than this launcher accepts: "
                          "serial 2, at least 3"},
        MinimumSerialCase{"FreshInstallAtTheMinimum", std::nullopt, "3", 3, std::nullopt},
        MinimumSerialCase{"FreshInstallWithoutMinimum", std::nullopt, "0", 1, std::nullopt},
        MinimumSerialCase{"RecordedBelowTheMinimum", "1\n", "3", 2,
                          "The signed update information is older than this launcher accepts: "
                          "serial 2, at least 3"},
        MinimumSerialCase{"RecordedAboveTheMinimum", "5\n", "3", 4,
                          "The signed update information is older than what this launcher has "
                          "installed already: serial 4, installed 5"}),
    [](const auto& info) { return std::string(info.param.name); });

// The manifest vouches for downloads only: fetched when something is to be downloaded, not at a
// warm start, which then costs a signed build the versions document alone.
struct WarmStartCase {
  const char* name;
  std::function<void(SignedUpdateTest&)> change_install;
  std::size_t requests;
  bool manifest_fetched;
  friend void PrintTo(const WarmStartCase& start, std::ostream* out) { *out << start.name; }
};

class SignedWarmStartTest : public SignedUpdateTest,
                            public ::testing::WithParamInterface<WarmStartCase> {};

TEST_P(SignedWarmStartTest, FetchesTheManifestOnlyForADownload) {
  publish_sound(7);
  ASSERT_TRUE(run_once());
  // A later publish of the same files.
  publish_sound(8);
  GetParam().change_install(*this);
  const std::size_t before = server.request_count();
  const std::size_t manifests_before = server.request_count(kManifest);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(server.request_count() - before, GetParam().requests);
  EXPECT_EQ(server.request_count(kManifest) - manifests_before,
            GetParam().manifest_fetched ? 1u : 0u);
  EXPECT_EQ(accepted_serial(), GetParam().manifest_fetched ? "8\n" : "7\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignedWarmStartTest,
    ::testing::Values(
        WarmStartCase{"BothCurrent", [](SignedUpdateTest&) {}, 1, false},
        WarmStartCase{"JarMissing",
                      [](SignedUpdateTest& test) { fs::remove(test.project / "Launcher.jar"); }, 4,
                      true},
        WarmStartCase{"RuntimeRecordMissing",
                      [](SignedUpdateTest& test) { fs::remove(test.runtime / ".hash"); }, 5, true},
        WarmStartCase{"JavaMissing",
                      [](SignedUpdateTest& test) { fs::remove(test.runtime / "bin/java"); }, 5,
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedUpdateTest, TheManifestTheVersionsDocumentNamesIsTheOneRead) {
  publish_named(manifest_text(9), 9, 9);
  // The pair at the fixed names, which programs released before read, is another one.
  publish_sound(3);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(accepted_serial(), "9\n");
  EXPECT_EQ(server.request_count(kManifest), 0u);
  EXPECT_EQ(server.request_count(kSignature), 0u);
  EXPECT_EQ(server.request_count(named_manifest_paths(9).signature), 1u);
}

// A named manifest that is not the one named: nothing is downloaded and nothing recorded.
struct NamedCase {
  const char* name;
  std::function<void(SignedUpdateTest&)> publish;
  const char* error;
  friend void PrintTo(const NamedCase& named, std::ostream* out) { *out << named.name; }
};

class RefusedNamedManifestTest : public SignedUpdateTest,
                                 public ::testing::WithParamInterface<NamedCase> {};

TEST_P(RefusedNamedManifestTest, NothingIsDownloaded) {
  GetParam().publish(*this);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, GetParam().error);
  EXPECT_EQ(downloads_requested(), 0u);
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_FALSE(accepted_serial());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedNamedManifestTest,
    ::testing::Values(
        NamedCase{"AnotherSerialUnderTheName",
                  [](SignedUpdateTest& test) { test.publish_named(test.manifest_text(8), 8, 9); },
                  "The signed update information is serial 8, the versions document names "
                  "manifest 9"},
        NamedCase{"NamedPairNotServed",
                  [](SignedUpdateTest& test) {
                    test.publish_named(test.manifest_text(9), 9, 9);
                    test.server.reply(named_manifest_paths(9).manifest, {.status = 404});
                  },
                  "Update information is not signed with this launcher's key: "
                  "/updates/LauncherLoader/manifest-9: web response 404 Not Found"}),
    [](const auto& info) { return std::string(info.param.name); });

// A third line that names no manifest is ignored, as every line after the second always was: the
// pair at the fixed names is read, and checked as ever.
TEST_F(SignedUpdateTest, AThirdLineThatNamesNoManifestLeavesThePairAtTheFixedNames) {
  publish_sound(9);
  server.reply(test::kVersionsPath, {.body = "5\n7\nmanifest-9\n"});
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(accepted_serial(), "9\n");
  EXPECT_EQ(server.request_count(kManifest), 1u);
  EXPECT_EQ(server.request_count(named_manifest_paths(9).manifest), 0u);
}

TEST_F(SignedUpdateTest, VersionsThatDisagreeTouchNothing) {
  publish(manifest_text(7, "6\n7\n"), key);
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text,
            "The signed update information is for runtime 6 and launcher 7, the versions "
            "document announces 5 and 7 (the update server is being published; try again in a "
            "moment)");
  EXPECT_EQ(downloads_requested(), 0u);
  EXPECT_FALSE(fs::exists(runtime));
}

TEST_F(SignedUpdateTest, ArchiveWithOneFlippedByteIsRemovedUnopened) {
  publish_sound(7);
  server.reply(test::kJrePath,
               {.body = with_flipped_byte(release.jre_archive, release.jre_archive.size() / 2)});
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Downloaded file differs from the signed update information: " +
                                      std::string(test::kJrePath) + " has another SHA-256");
  EXPECT_FALSE(fs::exists(runtime / "java.zip"));
  EXPECT_FALSE(fs::exists(runtime / "bin"));
  EXPECT_FALSE(fs::exists(runtime / ".hash"));
  EXPECT_EQ(server.request_count(test::kJarPath), 0u);
  EXPECT_EQ(accepted_serial(), "7\n") << "the serial is recorded once the manifest is accepted";
}

TEST_F(SignedUpdateTest, JarLongerThanListedIsStoppedAtItsSize) {
  publish_sound(7);
  // The rest of the body comes only after a pause far longer than the wait limit: a client that
  // read on would fail with the wait, not with the size.
  server.reply(test::kJarPath, {.body = release.jar + std::string(1024 * 1024, 'x'),
                                .stall_after = release.jar.size() + 64 * 1024,
                                .stall_for = 60s});
  const auto started = std::chrono::steady_clock::now();
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text,
            "Error while downloading launcher: Downloaded file differs from the signed update "
            "information: " +
                std::string(test::kJarPath) + " is longer than " +
                std::to_string(release.jar.size()) + " bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(fs::exists(project / "Launcher.jar"));
  EXPECT_FALSE(fs::exists(project / ".launch-version"));
}

TEST_F(SignedUpdateTest, JarShorterThanListedIsRemoved) {
  publish_sound(7);
  server.reply(test::kJarPath, {.body = release.jar.substr(0, release.jar.size() - 1)});
  const Result<LaunchEnd> outcome = run_once();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text,
            "Error while downloading launcher: Downloaded file differs from the signed update "
            "information: " +
                std::string(test::kJarPath) + " is " + std::to_string(release.jar.size() - 1) +
                " bytes, not " + std::to_string(release.jar.size()));
  EXPECT_FALSE(fs::exists(project / "Launcher.jar"));
  EXPECT_FALSE(fs::exists(project / ".launch-version"));
}

// Key IDs are 64 bits: two keys built in may share one. Each of them is tried.
struct SharedKeyIdCase {
  const char* name;
  std::vector<const char*> keys;  // "signer", or "impostor": another key under the signer's ID
  bool edited_comment;
  std::optional<std::string> error;
  friend void PrintTo(const SharedKeyIdCase& keys, std::ostream* out) { *out << keys.name; }
};

class SharedKeyIdTest : public ::testing::TestWithParam<SharedKeyIdCase> {
 public:
  void SetUp() override {
    if (!have_command("minisign")) GTEST_SKIP() << "minisign is missing";
  }

  // The other key's Ed25519 key under the signer's key ID.
  std::string impostor_of(const KeyPair& impostor) const {
    QByteArray blob = QByteArray::fromBase64(QByteArray::fromStdString(impostor.public_key));
    const QByteArray id =
        QByteArray::fromBase64(QByteArray::fromStdString(signer.public_key)).mid(2, 8);
    return blob.replace(2, 8, id).toBase64().toStdString();
  }

  test::TempDir dir;
  KeyPair signer{dir.path(), "signer"};
  KeyPair first{dir.path(), "first"};
  KeyPair second{dir.path(), "second"};
};

TEST_P(SharedKeyIdTest, EveryKeyWithTheSignaturesIdIsTried) {
  const fs::path file = dir / "manifest";
  test::write_file(file, "signed text\n");
  run_checked({"minisign", "-S", "-s", signer.secret_key.string(), "-m", file.string(), "-t",
               "trusted words"});
  std::string signature = test::read_file(dir / "manifest.minisig");
  if (GetParam().edited_comment) signature.replace(signature.find("trusted words"), 7, "altered");
  std::vector<MinisignPublicKey> keys;
  std::size_t impostors = 0;
  for (const std::string_view name : GetParam().keys) {
    const std::string line =
        name == "signer" ? signer.public_key : impostor_of(impostors++ == 0 ? first : second);
    Result<MinisignPublicKey> key = parse_minisign_public_key(line);
    ASSERT_TRUE(key) << key.error().text;
    keys.push_back(*key);
  }
  const Result<std::string> verified = verify_minisign("signed text\n", signature, keys);
  if (GetParam().error) {
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text, *GetParam().error);
  } else {
    ASSERT_TRUE(verified) << verified.error().text;
    EXPECT_EQ(*verified, "trusted words");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SharedKeyIdTest,
    ::testing::Values(SharedKeyIdCase{"SignerAlone", {"signer"}, false, std::nullopt},
                      SharedKeyIdCase{"ImpostorFirst", {"impostor", "signer"}, false, std::nullopt},
                      SharedKeyIdCase{"ImpostorLast", {"signer", "impostor"}, false, std::nullopt},
                      SharedKeyIdCase{"SignerBetweenImpostors",
                                      {"impostor", "signer", "impostor"},
                                      false,
                                      std::nullopt},
                      SharedKeyIdCase{"ImpostorsOnly",
                                      {"impostor", "impostor"},
                                      false,
                                      "the signature does not match the file"},
                      SharedKeyIdCase{"ImpostorFirstAndTheCommentEdited",
                                      {"impostor", "signer"},
                                      true,
                                      "the signature of the trusted comment does not match"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateManifest, ReadsEveryField) {
  const std::string hash(64, 'a');
  const Result<UpdateManifest> manifest = parse_update_manifest(
      "orvalesta-update-manifest 1\nserial 12\nruntime-version 18\nlauncher-version -3\n"
      "file 0 " +
      hash + " /updates/a.zip\nfile 9223372036854775807 " + hash + " /b\n");
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->serial, 12u);
  EXPECT_EQ(manifest->runtime_version, 18);
  EXPECT_EQ(manifest->launcher_version, -3);
  ASSERT_EQ(manifest->files.size(), 2u);
  EXPECT_EQ(manifest->files[1].size, 9223372036854775807u);
  EXPECT_EQ(manifest->find("/updates/a.zip"), &manifest->files[0]);
  EXPECT_EQ(manifest->find("/c"), nullptr);
}

TEST(UpdateManifest, RefusesAnythingElse) {
  const std::string head =
      "orvalesta-update-manifest 1\nserial 1\nruntime-version 5\n"
      "launcher-version 7\n";
  const std::string hash(64, 'a');
  const std::string file = "file 5 " + hash + " /updates/a.zip\n";
  const std::vector<std::string> refused = {
      "",
      "orvalesta-update-manifest 2\nserial 1\nruntime-version 5\nlauncher-version 7\n",
      head + file + file,                                 // a path twice
      head + "file 5 " + hash + " /updates/../a.zip\n",   // ".."
      head + "file 5 " + hash + " updates/a.zip\n",       // not from "/"
      head + "file 5 " + std::string(64, 'A') + " /a\n",  // uppercase hex
      head + "file 5 " + std::string(63, 'a') + " /a\n",  // short hash
      head + "file 05 " + hash + " /a\n",                 // leading zero
      head + "file 5  " + hash + " /a\n",                 // two spaces
      head + "file 5 " + hash + " /a \n",                 // trailing space
      head + "file 5 " + hash + " /a",                    // no line end
      head + "file 5 " + hash + " /a\r\n",                // CR
      head + "\n",                                        // blank line
      head + "serial 2\n",                                // a key twice
      head + "checksum 5\n",                              // unknown key
      "orvalesta-update-manifest 1\nruntime-version 5\nserial 1\nlauncher-version 7\n",
      "orvalesta-update-manifest 1\nserial -1\nruntime-version 5\nlauncher-version 7\n",
      "orvalesta-update-manifest 1\nserial 9223372036854775808\nruntime-version 5\n"
      "launcher-version 7\n",
      "orvalesta-update-manifest 1\nserial 1\nruntime-version 5 \nlauncher-version 7\n",
      "orvalesta-update-manifest 1\nserial 1\nruntime-version x\nlauncher-version 7\n",
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_update_manifest(text)) << text;
}

}  // namespace
}  // namespace orvalesta
