// Publishing with scripts/make-update-tree while the folder is served: a client that polls the
// server as players do never sees a version announced whose files are not all in place.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_helper/archive_helper.h"
#include "archive_helper/runtime_delta.h"
#include "child_process.h"
#include "common/file_io.h"
#include "loader/loader.h"
#include "loader/runtime_listing.h"
#include "loader/server_layout.h"
#include "loopback_server.h"
#include "qt_app.h"
#include "recording_window.h"
#include "scoped_env.h"
#include "signing/sha256.h"
#include "temp_dir.h"
#include "update_server_paths.h"
#include "utils/http.h"
#include "utils/utils.h"
#include "wait_until.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The path comes from the source folder fixed at compile time, so the tests run the script of the
// source tree whatever their working directory is.
const fs::path kMakeUpdateTree =
    fs::path(ORVALESTA_TEST_SOURCE_DIR) / ".." / "scripts" / "make-update-tree";
// The order matters to expected_manifest, which lists the archives platform by platform in this
// order and is compared with the real manifest as one text.
const std::vector<std::string> kPlatforms{"linux-x64", "macos-x64"};

// Quotes a path for the shell that std::system starts. Nothing inside the path is escaped, so it
// must not contain a single quote itself.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The inputs of one release: each platform's runtime and JavaFX, and the jar, each marked with
// the release's number.
fs::path make_release(const fs::path& folder, int release) {
  // The same text goes into the runtime, JavaFX and the jar, so a downloaded archive tells from
  // one small entry which release it was made from.
  const std::string number = std::to_string(release);
  for (const std::string& platform : kPlatforms) {
    const fs::path runtime = folder / platform / "runtime";
    fs::create_directories(runtime / "bin");
    fs::create_directories(runtime / "lib");
    test::write_file(runtime / "bin" / "java", "#!/bin/sh\n");
    // With perm_options::add the bits that write_file left stay set; the default option would
    // replace them all with execute alone.
    fs::permissions(runtime / "bin" / "java", fs::perms::owner_exec, fs::perm_options::add);
    test::write_file(runtime / "release", number);
    // Enough bytes that packing takes a moment while the client polls.
    test::write_file(runtime / "lib" / "modules", test::random_bytes(1 << 20, unsigned(release)));
    fs::create_directories(folder / platform / "javafx" / "lib");
    test::write_file(folder / platform / "javafx" / "lib" / "javafx.properties", number);
  }
  // The entry "release" is what Player reads back from the served jar; the manifest entry makes
  // the zip look like a runnable jar.
  test::write_zip(folder / "launcher.jar",
                  {{.name = "META-INF/MANIFEST.MF", .contents = "Main-Class: demo.Main\n"},
                   {.name = "release", .contents = number}});
  return folder;
}

// The runtime number covers the Java and the JavaFX archives of all platforms together, the
// launcher number just the jar. In the brace lists below the runtime comes first: {1, 2} is
// runtime version 1 and launcher version 2.
struct Versions {
  int runtime;
  int launcher;
};

// What else a run of make-update-tree is given: options, and where its messages go.
struct PublishOptions {
  // Put into the shell command as it stands, so a path in it has to be quoted by the caller, as
  // SignedPublishTest::signing does.
  std::string extra_options = "";
  // Receives standard error. The redirection truncates the file, so it holds the messages of the
  // latest run that was given it.
  std::string messages = "/dev/null";
  // A command that runs make-update-tree (given last), such as strace.
  std::string wrapper = "";
};

// make-update-tree for the given platforms (both unless told) in one run; its exit status. It reads
// what it publishes with the checker this test build made, and keeps its temporary files beside
// the output folder, in the test's own.
int publish(const fs::path& release, Versions versions, const fs::path& out,
            const PublishOptions& options = {},
            const std::vector<std::string>& platforms = kPlatforms) {
  std::string command = "ORVALESTA_BUILD=" + quoted(fs::path(ORVALESTA_CHECKER).parent_path()) +
                        " TMPDIR=" + quoted(out.parent_path()) + " " + options.wrapper + " " +
                        quoted(kMakeUpdateTree) + " --method store";
  for (const std::string& platform : platforms)
    command += " --platform " + platform + " --runtime " + quoted(release / platform / "runtime") +
               " --javafx " + quoted(release / platform / "javafx");
  command += " --launcher " + quoted(release / "launcher.jar") + " --runtime-version " +
             std::to_string(versions.runtime) + " --launcher-version " +
             std::to_string(versions.launcher) + " --out " + quoted(out) + " " +
             options.extra_options + " >/dev/null 2>" + quoted(fs::path(options.messages));
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Shorthand for giving both documents the same number. A plain int selects this overload, while a
// pair in braces such as {2, 2} can only become a Versions and selects the one above.
int publish(const fs::path& release, int version, const fs::path& out,
            const std::vector<std::string>& platforms = kPlatforms) {
  return publish(release, {version, version}, out, {}, platforms);
}

// The release number in a downloaded archive's entry, or an error text.
std::string release_in(const fs::path& file, const std::string& entry) {
  // Failures come back as text in place of the release number, so callers have a single string to
  // put into their message.
  auto opened = open_for_reading(file);
  if (!opened) return opened.error().text;
  auto contents = read_archive_entry(std::move(*opened), entry, 64);
  return contents ? *contents : contents.error().text;
}

// Polls the server as a player's program reads it: the versions document first, then every
// file; each file must be whole and of the announced release or a newer one (those are put in
// place before the versions document).
class Player {
 public:
  Player(std::string server, fs::path scratch)
      : server_(std::move(server)), scratch_(std::move(scratch)), thread_([this] { run(); }) {}
  // A test that leaves early through a failed ASSERT still gets here; destroying a std::thread
  // that is joinable would end the whole test program.
  ~Player() { stop(); }

  // Lets the poll under way finish and then joins, so no disagreement is added after it returns.
  // It may be called twice, by the test and again by the destructor, because the second call finds
  // nothing to join.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int polls() const { return polls_; }
  // Returns a copy made under the lock, since the polling thread may be appending to the vector at
  // the same moment.
  std::vector<std::string> disagreements() {
    std::lock_guard lock(mutex_);
    return disagreements_;
  }

 private:
  void run() {
    while (!stopping_) {
      poll();
      // Counted after the poll has ended, also when it ended early with a note, so polls() > 0
      // means that one whole pass is over.
      ++polls_;
    }
  }

  // As one player's run reads the server: one client for all of it.
  void poll() {
    HttpClient client;
    const auto versions = fetch_server_versions(server_, client);
    if (!versions) return note("versions: " + versions.error().text);
    for (const std::string& name : kPlatforms) {
      const ServedPlatform& platform = *served_platform_named(name);
      check_file(client, std::string(platform.jre_path), "jre-17/release", versions->runtime);
      check_file(client, std::string(platform.javafx_path), "javafx-sdk-17/lib/javafx.properties",
                 versions->runtime);
    }
    check_file(client, std::string(kLauncherJarPath), "release", versions->launcher);
  }

  void check_file(HttpClient& client, const std::string& path, const std::string& entry,
                  std::int64_t announced) {
    const fs::path file = scratch_ / "download";
    auto target = create_for_writing(file);
    if (!target) return note(path + ": " + target.error().text);
    const auto downloaded =
        download_file(server_ + path, target->get(), path, WindowHandle{}, client);
    target->reset();
    if (!downloaded) return note(path + ": " + downloaded.error().text);
    const std::string release = release_in(file, entry);
    if (release < std::to_string(announced))
      note(path + " holds release " + release + " while version " + std::to_string(announced) +
           " is announced");
  }

  // The single place where the polling thread writes to disagreements_; the lock pairs with the
  // one in disagreements().
  void note(const std::string& text) {
    std::lock_guard lock(mutex_);
    disagreements_.push_back(text);
  }

  std::string server_;
  fs::path scratch_;
  // Set by the test's thread and read by the polling thread, as polls_ is written there and read
  // here, hence the atomics.
  std::atomic<bool> stopping_ = false;
  std::atomic<int> polls_ = 0;
  std::mutex mutex_;
  std::vector<std::string> disagreements_;
  // Must stay the last member: members are constructed in the order of declaration, and the thread
  // starts using all the others as soon as it exists.
  std::thread thread_;
};

// Every test starts from a site on which release 1 is published for both platforms as versions 1
// and 1, without a signature, and which a loopback server is already serving.
class PublishTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so no test needs this check again.
    if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
    ASSERT_EQ(publish(make_release(temp_ / "release1", 1), 1, site()), 0);
    // The server hands out the live folder, so a later publish into site() is visible to clients
    // while it is still going on.
    server_.serve_folder("/updates/", site() / "updates");
  }
  fs::path site() const { return temp_ / "site"; }

  // Declared before the server and therefore destroyed after it: the server is gone before the
  // folder it serves.
  TempDir temp_;
  test::LoopbackServer server_;
};

TEST_F(PublishTest, TwoPlatformsInOneRunNeverAnnounceFilesNotInPlace) {
  const fs::path release2 = make_release(temp_ / "release2", 2);
  fs::create_directories(temp_ / "player");
  Player player(server_.url(), temp_ / "player");
  // Publishing starts only after a full pass over release 1, so the player is known to be polling
  // when the files begin to change.
  ASSERT_TRUE(test::wait_until([&] { return player.polls() > 0; }));
  ASSERT_EQ(publish(release2, 2, site()), 0);
  // A poll may already be under way when this is read, so one more finished poll would not prove
  // anything about the end state. If 7 is read, the wait is for 9: poll 9 began after poll 8
  // ended, and so after the publish was over.
  const int polls_before_end = player.polls();
  ASSERT_TRUE(test::wait_until([&] { return player.polls() > polls_before_end + 1; }));
  player.stop();

  EXPECT_EQ(player.disagreements(), std::vector<std::string>{});
  // The runtime version is on the first line and the launcher version on the second.
  EXPECT_EQ(test::read_file(site() / "updates" / "LauncherLoader" / "versions"), "2\n2\n");
  // Nothing of the publishing is left beside the files.
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(site()))
    names.push_back(entry.path().lexically_relative(site()).string());
  // Directory iteration has no defined order, so the names are sorted before the comparison. The
  // expected list has no manifest because this site is published without a key.
  std::ranges::sort(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "updates", "updates/LauncherLoader", "updates/LauncherLoader/java17-linux-x64.zip",
                "updates/LauncherLoader/java17-macos-x64.zip",
                "updates/LauncherLoader/javafx17-linux-x64.zip",
                "updates/LauncherLoader/javafx17-macos-x64.zip", "updates/LauncherLoader/versions",
                "updates/OrvalestaLauncher.jar"}));
}

// The versions document has one runtime number for all platforms. Announcing 2 with just the
// linux-x64 archives replaced would promise macos-x64 players a runtime 2 while they are still
// served runtime 1.
TEST_F(PublishTest, ANewRuntimeForOnlySomeOfThePlatformsServedIsRefused) {
  const std::string versions_before =
      test::read_file(site() / "updates" / "LauncherLoader" / "versions");
  const std::string archive_before =
      test::read_file(site() / "updates" / "LauncherLoader" / "java17-linux-x64.zip");
  // The release folder holds both platforms; what makes this publish partial is the list of
  // platforms on the command line.
  EXPECT_NE(publish(make_release(temp_ / "release2", 2), 2, site(), {"linux-x64"}), 0);
  EXPECT_EQ(test::read_file(site() / "updates" / "LauncherLoader" / "versions"), versions_before);
  EXPECT_EQ(test::read_file(site() / "updates" / "LauncherLoader" / "java17-linux-x64.zip"),
            archive_before);
}

TEST_F(PublishTest, AMacOsJdkFolderAsDistributedIsPackedFromItsContentsHome) {
  const fs::path release2 = make_release(temp_ / "release2", 2);
  const fs::path jdk = temp_ / "jdk-17.0.9.jdk";
  fs::create_directories(jdk / "Contents");
  // The real files move to Contents/Home of a separate folder, and a link takes the place they
  // had. publish() can then pass its usual path while the script finds the layout of a macOS JDK
  // behind it.
  fs::rename(release2 / "macos-x64" / "runtime", jdk / "Contents" / "Home");
  fs::create_directory_symlink(jdk, release2 / "macos-x64" / "runtime");
  ASSERT_EQ(publish(release2, 2, site()), 0);

  auto archive = open_for_reading(site() / "updates" / "LauncherLoader" / "java17-macos-x64.zip");
  ASSERT_TRUE(archive.has_value());
  const auto listing = list_archive(std::move(*archive));
  ASSERT_TRUE(listing.has_value()) << listing.error().text;
  std::vector<std::string> names;
  for (const ArchiveListingEntry& entry : *listing) names.push_back(entry.name);
  // The names are compared unsorted, so this checks the order of the entries as well as that
  // "Contents/Home" does not appear in them.
  EXPECT_EQ(names,
            (std::vector<std::string>{"jre-17/", "jre-17/bin/", "jre-17/bin/java", "jre-17/lib/",
                                      "jre-17/lib/modules", "jre-17/release"}));
}

TEST_F(PublishTest, PackingThatFailsHalfWayChangesNothingServedAndLeavesNothingBehind) {
  const fs::path release2 = make_release(temp_ / "release2", 2);
  // The second platform's runtime cannot be packed; the first one's archive is already made.
  fs::create_directory_symlink("..", release2 / "macos-x64" / "runtime" / "lib" / "loop");
  // Compares everything below the site and not just the versions document, so a half-made archive
  // or a forgotten temporary file would show up too.
  const auto served_before = test::files_below(site());
  EXPECT_NE(publish(release2, 2, site()), 0);
  EXPECT_EQ(test::files_below(site()), served_before);
}

TEST_F(PublishTest, ARuntimeFolderWithoutJavaIsRefusedByName) {
  const fs::path release2 = make_release(temp_ / "release2", 2);
  // The rest of the release stays intact, so the missing bin/java is the one thing that can make
  // this publish fail.
  fs::remove(release2 / "linux-x64" / "runtime" / "bin" / "java");
  const std::string versions_before =
      test::read_file(site() / "updates" / "LauncherLoader" / "versions");
  EXPECT_NE(publish(release2, 2, site()), 0);
  EXPECT_EQ(test::read_file(site() / "updates" / "LauncherLoader" / "versions"), versions_before);
}

// "command -v" is built into the shell and exits with 0 if the name can be run. The name is passed
// unquoted, so it has to be a plain word.
bool have(const std::string& command) {
  return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// The versions document, the archives and the signed manifest lie here; the launcher's jar lies
// one level higher, directly in updates.
fs::path loader_folder(const fs::path& site) {
  return site / "updates" / "LauncherLoader";
}

// What a publish is given, and whether make-update-tree takes it: release 1 is served as
// versions 1 and 1.
struct ChangeCase {
  std::string name;
  bool jar_changed;
  bool runtime_changed;
  Versions versions;
  bool published;
  // GoogleTest finds this function by argument lookup and prints the case's name in its messages;
  // without it the parameter would appear as raw bytes.
  friend void PrintTo(const ChangeCase& change, std::ostream* out) { *out << change.name; }
};

std::vector<ChangeCase> change_cases() {
  // The second case raises the launcher version from 1 to 2 but changes the runtime, so it shows
  // that a new number for one part does not excuse a change in the other. The last case shows that
  // repeating a publish unchanged is allowed.
  return {
      {"ChangedJarUnderTheServedLauncherVersion", true, false, {1, 1}, false},
      {"ChangedRuntimeUnderTheServedRuntimeVersion", false, true, {1, 2}, false},
      {"ChangedJarUnderANewLauncherVersion", true, false, {1, 2}, true},
      {"ChangedRuntimeUnderANewRuntimeVersion", false, true, {2, 1}, true},
      {"TheSameFilesUnderTheServedVersions", false, false, {1, 1}, true},
  };
}

class PublishChangeTest : public PublishTest, public testing::WithParamInterface<ChangeCase> {};

TEST_P(PublishChangeTest, AFileChangedUnderTheServedVersionIsRefused) {
  const ChangeCase& change = GetParam();
  // Made again with the number 1, so its files match the served ones until the case at hand
  // changes one of them.
  const fs::path release = make_release(temp_ / "again", 1);
  if (change.jar_changed)
    test::write_zip(release / "launcher.jar",
                    {{.name = "META-INF/MANIFEST.MF", .contents = "Main-Class: demo.Main\n"},
                     {.name = "release", .contents = "changed"}});
  // The old and the new content are one byte each, so the size of the file does not give the
  // change away; the contents have to be compared.
  if (change.runtime_changed) test::write_file(release / "linux-x64" / "runtime" / "release", "2");
  const auto served_before = test::files_below(site());
  const fs::path messages = temp_ / "messages";

  const int status = publish(release, change.versions, site(), {.messages = messages.string()});
  if (change.published) {
    EXPECT_EQ(status, 0) << test::read_file(messages);
    EXPECT_EQ(test::read_file(loader_folder(site()) / "versions"),
              std::to_string(change.versions.runtime) + "\n" +
                  std::to_string(change.versions.launcher) + "\n");
  } else {
    // A refusal must fail, leave every served file as it was, and name the reason, so that a
    // failure from some other cause does not pass for it.
    EXPECT_NE(status, 0);
    EXPECT_EQ(test::files_below(site()), served_before);
    EXPECT_NE(test::read_file(messages).find("differs from the one served under the same version"),
              std::string::npos)
        << test::read_file(messages);
  }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PublishChangeTest, testing::ValuesIn(change_cases()),
                         [](const auto& info) { return info.param.name; });

// The SHA-256 of a file as coreutils' sha256sum computes it.
std::string sha256_of(const fs::path& file) {
  // sha256sum prints the 64 hexadecimal digits first and the file's name after them. If it cannot
  // be run, the text returned instead makes the comparison of manifests fail visibly.
  const auto printed = test::output_of({"sha256sum", file.string()}, {});
  return printed ? printed->substr(0, 64) : "no sha256sum";
}

// The manifest of the files served below `site`, written here from the format's definition: the
// archives, the jar, each platform's runtime listing, then the deltas' files `also`.
std::string expected_manifest(const fs::path& site, std::uint64_t serial, Versions versions,
                              const std::vector<std::string>& also = {}) {
  std::string text = "orvalesta-update-manifest 1\nserial " + std::to_string(serial) +
                     "\nruntime-version " + std::to_string(versions.runtime) +
                     "\nlauncher-version " + std::to_string(versions.launcher) + "\n";
  std::vector<std::string> paths;
  for (const std::string& platform : kPlatforms) {
    paths.push_back("/updates/LauncherLoader/java17-" + platform + ".zip");
    paths.push_back("/updates/LauncherLoader/javafx17-" + platform + ".zip");
  }
  paths.push_back("/updates/OrvalestaLauncher.jar");
  for (const std::string& platform : kPlatforms)
    paths.push_back(runtime_listing_path(platform, versions.runtime));
  paths.insert(paths.end(), also.begin(), also.end());
  for (const std::string& path : paths) {
    const fs::path file = site.string() + path;
    text +=
        "file " + std::to_string(fs::file_size(file)) + " " + sha256_of(file) + " " + path + "\n";
  }
  return text;
}

// A key pair without a password, as only tests make them; whether minisign made it.
bool make_key_pair(const fs::path& public_key, const fs::path& secret_key) {
  return test::output_of(
             {"minisign", "-G", "-W", "-p", public_key.string(), "-s", secret_key.string()}, {})
      .has_value();
}

// Adds a key pair and a second site to the base fixture. Tests publish there with signing(), apart
// from the unsigned site that the base has already filled.
class SignedPublishTest : public PublishTest {
 protected:
  void SetUp() override {
    if (!have("minisign")) GTEST_SKIP() << "no minisign";
    PublishTest::SetUp();
    ASSERT_TRUE(make_key_pair(public_key(), secret_key()));
  }
  fs::path public_key() const { return temp_ / "test.pub"; }
  fs::path secret_key() const { return temp_ / "test.key"; }
  // Nothing is published here by SetUp, so the first signed publish of a test starts from nothing
  // and gets serial 1.
  fs::path signed_site() const { return temp_ / "signed"; }
  PublishOptions signing() const {
    return {.extra_options = "--sign " + quoted(secret_key()),
            .messages = (temp_ / "messages").string()};
  }
  std::string messages() const { return test::read_file(temp_ / "messages"); }
  // What the operator's checker prints for the site with the public key; the stand-in runtimes
  // give it problems of their own, so only its lines on the signature and the listed files count.
  std::vector<std::string> checked_with_key(const fs::path& site) const {
    const fs::path output = temp_ / "checker-output";
    test::ChildProcess checker(
        {ORVALESTA_CHECKER, "--public-key", public_key().string(), site.string()}, {},
        {.standard_output = output, .standard_error = {}});
    EXPECT_TRUE(checker.wait_for_exit(std::chrono::seconds(60)).has_value());
    return test::lines_of(test::read_file(output));
  }
  // What `minisign -V` prints for the served manifest, or nothing when it does not verify.
  std::optional<std::string> verified(const fs::path& site) const {
    // minisign looks for the signature beside the file, under the same name with ".minisig" added,
    // so this also needs manifest.minisig to be in place.
    return test::output_of({"minisign", "-V", "-p", public_key().string(), "-m",
                            (loader_folder(site) / "manifest").string()},
                           {});
  }
};

// The serial the served versions document names, or 0.
std::uint64_t named_serial(const fs::path& site) {
  const auto lines = test::lines_of(test::read_file(loader_folder(site) / "versions"));
  if (lines.size() < 3 || !lines[2].starts_with("manifest ")) return 0;
  return std::stoull(lines[2].substr(9));
}

TEST_F(SignedPublishTest, EveryPublishSignsAManifestOfEveryServedFileUnderAHigherSerial) {
  const fs::path release1 = temp_ / "release1";
  std::uint64_t previous = 0;
  for (int release_number : {1, 2}) {
    SCOPED_TRACE("release " + std::to_string(release_number));
    const Versions versions{release_number, release_number};
    const fs::path release = release_number == 1 ? release1 : make_release(temp_ / "release2", 2);
    const auto started = std::uint64_t(std::time(nullptr));
    ASSERT_EQ(publish(release, versions, signed_site(), signing()), 0) << messages();
    // The time by default, above any serial signed before it.
    const std::uint64_t serial = named_serial(signed_site());
    EXPECT_GE(serial, started);
    EXPECT_GT(serial, previous);
    previous = serial;
    EXPECT_EQ(test::read_file(loader_folder(signed_site()) / "versions"),
              std::to_string(release_number) + "\n" + std::to_string(release_number) +
                  "\nmanifest " + std::to_string(serial) + "\n");
    // Release 2's runtime is new throughout, so only the jar has a delta from release 1; the
    // listings of the release replaced stay.
    const std::vector<std::string> deltas =
        release_number == 1
            ? std::vector<std::string>{}
            : std::vector<std::string>{launcher_listing_path(1), launcher_delta_path(1, 2),
                                       runtime_listing_path(kPlatforms[0], 1),
                                       runtime_listing_path(kPlatforms[1], 1)};
    EXPECT_EQ(test::read_file(loader_folder(signed_site()) / "manifest"),
              expected_manifest(signed_site(), serial, versions, deltas));
    const SignedManifestPaths named = named_manifest_paths(serial);
    EXPECT_EQ(test::read_file(test::served_file(signed_site(), named.manifest)),
              test::read_file(loader_folder(signed_site()) / "manifest"));
    EXPECT_EQ(test::read_file(test::served_file(signed_site(), named.signature)),
              test::read_file(loader_folder(signed_site()) / "manifest.minisig"));
    const auto verification = verified(signed_site());
    ASSERT_TRUE(verification.has_value());
    EXPECT_NE(verification->find("Trusted comment: orvalesta manifest serial " +
                                 std::to_string(serial) + "\n"),
              std::string::npos)
        << *verification;
    const std::vector<std::string> checked = checked_with_key(signed_site());
    const std::string serial_text = std::to_string(serial);
    EXPECT_NE(
        std::ranges::find(checked, "signature: good (trusted comment: orvalesta manifest serial " +
                                       serial_text + "); manifest serial " + serial_text + ", " +
                                       std::to_string(7 + deltas.size()) + " files"),
        checked.end())
        << test::read_file(temp_ / "checker-output");
    for (const std::string& line : checked) {
      EXPECT_FALSE(line.starts_with("signature: error") || line.starts_with("manifest: error") ||
                   (line.starts_with("/updates/") && line.find(": error:") != std::string::npos))
          << line;
    }
  }
}

TEST_F(SignedPublishTest, AServedManifestIsNeverLeftBehindByAPublishWithoutTheKey) {
  ASSERT_EQ(publish(temp_ / "release1", {1, 1}, signed_site(), signing()), 0) << messages();
  const auto served_before = test::files_below(signed_site());
  // No options are passed here, so there is no --sign. Going ahead would replace the files while
  // the manifest still gave the sizes and hashes of release 1.
  EXPECT_NE(publish(make_release(temp_ / "release2", 2), {2, 2}, signed_site()), 0);
  EXPECT_EQ(test::files_below(signed_site()), served_before);
}

// A player whose program is built with the test's key, on this machine's platform, with a home of
// its own: the update sequence runs in this process as the worker runs it.
class SignedPlayer {
 public:
  SignedPlayer(fs::path home, std::string public_key)
      : home_(std::move(home)), public_key_(std::move(public_key)) {}

  // The run's error against the server at `url`; empty when the launcher ran.
  std::string run(const std::string& url) const {
    const test::ScopedEnv home("HOME", home_.string());
    const test::ScopedEnv server("ORVALESTA_UPDATE_URL", url);
    const test::ScopedEnv keys("ORVALESTA_UPDATE_PUBLIC_KEYS", public_key_);
    test::CoreApp app;
    test::RecordingWindow window;
    const LoaderSettings quick{.http = {.wait_limit = std::chrono::seconds(5)},
                               .launch = {.minimum_run_time = std::chrono::milliseconds(0)}};
    const Result<LaunchEnd> outcome = run_loader(WindowHandle(&window), quick);
    app.run_posted_tasks();
    return outcome ? "" : outcome.error().text;
  }

  // The releases of the installed runtime and jar, "RUNTIME/JAR".
  std::string installed() const {
    const fs::path project = home_ / "minecraft" / "Orvalesta";
    return test::read_file(project / ".launcher-jre" / "release") + "/" +
           release_in(project / "Launcher.jar", "release");
  }

 private:
  fs::path home_;
  std::string public_key_;
};

// A `mv` first on the PATH that kills the publish (its parent) once its `after`-th rename is
// done, as a crash of the publishing machine would stop it there.
std::string killing_mv_path(const fs::path& folder, int after) {
  const auto real_mv = test::output_of({"/bin/sh", "-c", "command -v mv"}, {});
  fs::create_directories(folder);
  const fs::path counter = folder / "renames";
  test::write_file(folder / "mv", "#!/bin/sh\n" + test::lines_of(real_mv.value_or("mv")).at(0) +
                                      " \"$@\" || exit\ncount=$(($(cat " + quoted(counter) +
                                      " 2>/dev/null || echo 0) + 1))\necho $count >" +
                                      quoted(counter) + "\n[ $count -lt " + std::to_string(after) +
                                      " ] || kill -KILL $PPID\n");
  fs::permissions(folder / "mv", fs::perms::owner_exec, fs::perm_options::add);
  return "env PATH=" + quoted(folder) + ":\"$PATH\"";
}

// Release 1 signed under serial 3 (the serials of the field's first publishes are small), a
// player who installed it, and release 2 to publish.
class PublishFaultTest : public SignedPublishTest {
 public:
  void SetUp() override {
    SignedPublishTest::SetUp();
    if (IsSkipped()) return;
    player.emplace(temp_ / "player-home", test::lines_of(test::read_file(public_key())).at(1));
    ASSERT_EQ(publish(temp_ / "release1", {1, 1}, signed_site(), with("--serial 3")), 0)
        << messages();
    serve(signed_site());
    ASSERT_EQ(player->run(url()), "");
    ASSERT_EQ(player->installed(), "1/1");
  }

  using PublishTest::temp_;
  using SignedPublishTest::signed_site;
  using SignedPublishTest::signing;

  // The signing options and more.
  PublishOptions with(const std::string& options) const {
    PublishOptions signed_options = signing();
    signed_options.extra_options += " " + options;
    return signed_options;
  }
  // Players are served the folder from now on.
  void serve(const fs::path& folder) {
    served = folder;
    served_server = std::make_unique<test::LoopbackServer>();
    served_server->serve_folder("/updates/", folder / "updates");
  }
  std::string url() const { return served_server->url(); }

  fs::path served;
  std::unique_ptr<test::LoopbackServer> served_server;
  std::optional<SignedPlayer> player;
  fs::path release2 = make_release(temp_ / "release2", 2);
};

struct FaultCase {
  std::string name;
  // The publish of release 2 that meets the fault; its exit status.
  std::function<int(PublishFaultTest&)> publish;
  // What the player has installed after the fault: "1/1", "2/2", or either when empty.
  std::string installed;
  // What happened to the served folder before the publish.
  std::function<void(PublishFaultTest&)> before = [](PublishFaultTest&) {};
  friend void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }
};

class PublishFaultTableTest : public PublishFaultTest,
                              public testing::WithParamInterface<FaultCase> {};

// Every path below the folder that is not served: what a publish left behind.
std::vector<std::string> leftovers(const fs::path& site) {
  std::vector<std::string> names;
  for (const auto& [name, contents] : test::files_below(site))
    if (name.find("/.") != std::string::npos || name.starts_with(".")) names.push_back(name);
  return names;
}

TEST_P(PublishFaultTableTest, LeavesPlayersOnAReleaseTheyCanRunUntilTheRerun) {
  const FaultCase& fault = GetParam();
  fault.before(*this);
  const auto served_before = test::files_below(signed_site());
  const int status = fault.publish(*this);
  if (fault.installed == "1/1" && served == signed_site()) {
    EXPECT_NE(status, 0);
    EXPECT_EQ(test::files_below(signed_site()), served_before);
  }
  EXPECT_EQ(player->run(url()), "");
  if (!fault.installed.empty()) {
    EXPECT_EQ(player->installed(), fault.installed);
  } else {
    EXPECT_TRUE(player->installed() == "1/1" || player->installed() == "2/2")
        << player->installed();
  }

  // The rerun publishes release 2 whole, and removes what a killed run left.
  ASSERT_EQ(publish(release2, {2, 2}, served, signing()), 0) << messages();
  EXPECT_EQ(leftovers(served), std::vector<std::string>{});
  const std::vector<std::string> checked = checked_with_key(served);
  EXPECT_TRUE(std::ranges::any_of(checked, [](const std::string& line) {
    return line.starts_with("signature: good");
  })) << test::read_file(temp_ / "checker-output");
  for (const std::string& line : checked) {
    EXPECT_FALSE(line.starts_with("signature: error") || line.starts_with("manifest: error") ||
                 (line.starts_with("/updates/") && line.find(": error:") != std::string::npos))
        << line;
  }
  EXPECT_EQ(player->run(url()), "");
  EXPECT_EQ(player->installed(), "2/2");
}

std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> cases{
      {"AFreshOutputFolder",
       [](PublishFaultTest& test) {
         const int status = publish(test.release2, {2, 2}, test.temp_ / "fresh", test.signing());
         test.serve(test.temp_ / "fresh");
         return status;
       },
       "2/2"},
      // A serial above the clock's served, then a fresh folder told the server's address.
      {"AFreshOutputFolderGivenTheServer",
       [](PublishFaultTest& test) {
         EXPECT_EQ(publish(test.temp_ / "release1", {1, 1}, test.signed_site(),
                           test.with("--serial 99999999999")),
                   0);
         EXPECT_EQ(test.player->run(test.url()), "");
         const int status = publish(test.release2, {2, 2}, test.temp_ / "fresh",
                                    test.with("--server " + test.url()));
         test.serve(test.temp_ / "fresh");
         return status;
       },
       "2/2"},
      {"ASerialNotAboveTheServedOne",
       [](PublishFaultTest& test) {
         return publish(test.release2, {2, 2}, test.signed_site(), test.with("--serial 3"));
       },
       "1/1"},
      // The launcher alone for one platform, where the other lost an archive.
      {"AKeptPlatformWithoutOneOfItsArchives",
       [](PublishFaultTest& test) {
         return publish(test.release2, {1, 2}, test.signed_site(), test.signing(), {"linux-x64"});
       },
       "1/1",
       [](PublishFaultTest& test) {
         fs::remove(loader_folder(test.signed_site()) / "javafx17-macos-x64.zip");
       }},
      // Players read 01 as 1, under which they keep the runtime they have.
      {"AChangedRuntimeUnderALeadingZero",
       [](PublishFaultTest& test) {
         return publish(test.release2, {2, 2}, test.signed_site(),
                        test.with("--runtime-version 01"));
       },
       "1/1"},
  };
  const std::vector<std::string> renamed{
      "TheFirstArchive", "TheSecondArchive",   "TheThirdArchive",  "TheFourthArchive",
      "TheJar",          "TheFirstListing",    "TheSecondListing", "TheJarsListing",
      "TheJarsDelta",    "TheNamedManifest",   "ItsSignature",     "TheManifestAtItsFixedName",
      "ItsSignatureToo", "TheVersionsDocument"};
  for (std::size_t index = 0; index < renamed.size(); ++index) {
    const int after = int(index) + 1;
    cases.push_back({"KilledOnceItPlaced" + renamed[index],
                     [after](PublishFaultTest& test) {
                       PublishOptions killed = test.signing();
                       killed.wrapper = killing_mv_path(test.temp_ / "killing-mv", after);
                       return publish(test.release2, {2, 2}, test.signed_site(), killed);
                     },
                     after == int(renamed.size()) ? "2/2" : ""});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, PublishFaultTableTest, testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return info.param.name; });

// One traced system call of a publish: a successful sync (of the file its descriptor names) or
// rename.
struct TracedCall {
  bool is_rename;
  fs::path path;  // the synced file, or the rename's source
  fs::path target;
};

// The successful syncs and renames in a log of `strace -f -y`, in order. A call that another
// process interrupted is logged in two parts, joined here.
std::vector<TracedCall> traced_calls(const fs::path& log) {
  // Matches a line such as "1234 fsync(5</site/a.zip>) = 0" and captures the path, which strace
  // prints because of -y. Failed calls do not end in "= 0" and so are left out.
  static const std::regex sync_call(R"(^\d+ +f(?:data)?sync\(\d+<(.*)>\) += 0$)");
  // Covers rename, renameat and renameat2: the folder descriptor before each name and the flags at
  // the end are optional. The two groups are the source and the target.
  static const std::regex rename_call(
      R"re(^\d+ +rename(?:at2?)?\((?:[^,]+, )?"([^"]*)", (?:[^,]+, )?"([^"]*)"(?:, \w+)?\) += 0$)re");
  static const std::regex unfinished(R"(^(\d+) +(.*) <unfinished \.\.\.>$)");
  static const std::regex resumed(R"(^(\d+) +<\.\.\. \w+ resumed>(.*)$)");
  // Holds the first half of interrupted calls by process number, so that halves of different
  // processes are not mixed up.
  std::map<std::string, std::string> started;
  std::vector<TracedCall> calls;
  std::ifstream input(log);
  for (std::string line; std::getline(input, line);) {
    std::smatch match;
    if (std::regex_match(line, match, unfinished)) {
      started[match[1]] = match[2];
      continue;
    }
    // Puts process number, first half and second half back together: "1234", "fsync(5</a>" and ")
    // = 0" become one line that the patterns below can match. The joined call takes its place in
    // the order from when it finished.
    if (std::regex_match(line, match, resumed))
      line = match[1].str() + " " + started[match[1]] + match[2].str();
    if (std::regex_match(line, match, sync_call))
      calls.push_back({.is_rename = false, .path = match[1].str(), .target = {}});
    else if (std::regex_match(line, match, rename_call))
      calls.push_back({.is_rename = true, .path = match[1].str(), .target = match[2].str()});
  }
  return calls;
}

// What is wrong with the order of a publish's syncs and renames: a name put in place from a file
// not synced before, the manifest at its fixed name before every file is in place (a manifest
// under its own name is read only once the versions document names it), a versions document that
// is not the last name put in place, or (when `folder_synced`) put in place before a sync of its
// folder that follows the other files' renames.
std::vector<std::string> order_problems(const std::vector<TracedCall>& calls, bool folder_synced) {
  std::vector<std::string> problems;
  std::set<std::string> synced;
  std::string last_placed;
  bool manifest_placed = false;
  bool folder_synced_since = false;
  for (const TracedCall& call : calls) {
    const std::string name = call.is_rename ? call.target.filename() : call.path.filename();
    if (!call.is_rename) {
      synced.insert(name);
      folder_synced_since = folder_synced_since || name == "LauncherLoader";
      continue;
    }
    if (synced.contains(call.path.filename())) synced.insert(name);
    if (name.starts_with(".")) continue;  // a temporary name, not yet served
    if (!synced.contains(name)) problems.push_back(name + " put in place unsynced");
    if (last_placed == "versions") problems.push_back(name + " put in place after versions");
    if (name == "manifest" || name == "manifest.minisig")
      manifest_placed = true;
    else if (name != "versions" && manifest_placed)
      problems.push_back(name + " put in place after the manifest");
    if (name == "versions" && folder_synced && !folder_synced_since)
      problems.push_back("versions put in place before its folder was synced");
    folder_synced_since = false;
    last_placed = name;
  }
  if (last_placed != "versions") problems.push_back("the last name put in place is " + last_placed);
  return problems;
}

// Must go together with the patterns in traced_calls: a call added here and not matched there
// would be ignored without notice.
const std::string kTracedCalls = "fsync,fdatasync,rename,renameat,renameat2";

TEST_F(SignedPublishTest, FilesAreSyncedBeforeTheirRenameAndTheVersionsDocumentComesLast) {
  if (!have("strace")) GTEST_SKIP() << "no strace";
  ASSERT_EQ(publish(temp_ / "release1", {1, 1}, signed_site(), signing()), 0) << messages();
  const fs::path log = temp_ / "strace.log";
  PublishOptions traced = signing();
  // The checker that the tool runs may be a sanitizer build, whose leak check cannot run traced.
  traced.wrapper = "ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq -o " + quoted(log) +
                   " -e trace=" + kTracedCalls;
  ASSERT_EQ(publish(make_release(temp_ / "release2", 2), {2, 2}, signed_site(), traced), 0)
      << messages();

  const std::vector<TracedCall> calls = traced_calls(log);
  EXPECT_EQ(order_problems(calls, true), std::vector<std::string>{});
  std::vector<std::string> placed;
  for (const TracedCall& call : calls)
    if (call.is_rename && !call.target.filename().string().starts_with("."))
      placed.push_back(call.target.filename());
  const std::string named = "manifest-" + std::to_string(named_serial(signed_site()));
  // The named pair, which nothing names yet, before the pair programs released before read.
  // The listings and the jar's delta (release 2's runtime is new throughout) with the archives.
  EXPECT_EQ(placed, (std::vector<std::string>{
                        "java17-linux-x64.zip", "javafx17-linux-x64.zip", "java17-macos-x64.zip",
                        "javafx17-macos-x64.zip", "OrvalestaLauncher.jar",
                        "runtime-linux-x64-2.listing", "runtime-macos-x64-2.listing",
                        "OrvalestaLauncher-1.listing", "OrvalestaLauncher-1-2.jar.zst", named,
                        named + ".minisig", "manifest", "manifest.minisig", "versions"}));
}

// The progress lines of a publish, one per archive and line (a terminal's updates of one line
// are one line), each "LABEL: DONE of TOTAL UNIT (PERCENT %)".
std::map<std::string, std::vector<std::string>> progress_by_archive(const std::string& printed) {
  static const std::regex line(R"(^make-update-tree: packing (.*) \(.*\): (.*)$)");
  std::map<std::string, std::vector<std::string>> lines;
  for (std::string text : test::lines_of(printed)) {
    // A terminal ends its lines with "\r\n", so the "\r" goes first. After that, what precedes the
    // last "\033[K" (three characters) is dropped, which leaves the final state of a line that was
    // updated many times.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // A terminal shows what follows the last erasure of the line.
    if (const auto erased = text.rfind("\033[K"); erased != std::string::npos)
      text = text.substr(erased + 3);
    std::smatch match;
    if (std::regex_match(text, match, line)) lines[match[1]].push_back(match[2]);
  }
  return lines;
}

TEST_F(PublishTest, PackingShowsWhatIsPackedAndHowFarInAFewPlainLines) {
  const fs::path messages = temp_ / "messages";
  ASSERT_EQ(
      publish(make_release(temp_ / "release2", 2), {2, 2}, site(), {.messages = messages.string()}),
      0);
  const auto progress = progress_by_archive(test::read_file(messages));
  // Four archives are packed, a runtime and a JavaFX for each of two platforms; the jar has no
  // progress lines.
  ASSERT_EQ(progress.size(), 4U) << test::read_file(messages);
  for (const auto& [archive, lines] : progress) {
    SCOPED_TRACE(archive);
    EXPECT_GE(lines.size(), 2U);
    EXPECT_LE(lines.size(), 5U);
    EXPECT_TRUE(lines.front().ends_with(" (0 %)")) << lines.front();
    EXPECT_TRUE(lines.back().ends_with(" (100 %)")) << lines.back();
  }
  // The runtime is the file of 1 << 20 bytes and a few bytes more in bin/java and release, which
  // disappear when rounded to 1.0 MiB.
  EXPECT_EQ(progress.at("the runtime for linux-x64").back(), "1.0 of 1.0 MiB (100 %)");
}

TEST_F(PublishTest, PackingOnATerminalUpdatesOneLinePerArchive) {
  const fs::path screen = temp_ / "screen";
  // A terminal of its own, whose output goes to a file.
  const std::string terminal =
      "python3 -c 'import os, pty, sys\n"
      "log = open(sys.argv[1], \"wb\")\n"
      "def read(descriptor):\n"
      "    data = os.read(descriptor, 4096)\n"
      "    log.write(data)\n"
      "    return data\n"
      "sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[2:], read)))' " +
      quoted(screen) + " </dev/null";
  // The wrapper ends in a redirection and the script's arguments follow it, which the shell
  // allows. The script writes to the new terminal, so the redirections to /dev/null affect just
  // python3, which exits with the script's own status.
  ASSERT_EQ(publish(make_release(temp_ / "release2", 2), {2, 2}, site(), {.wrapper = terminal}), 0);
  const std::string shown = test::read_file(screen);
  // A return to the start of the line followed by an erasure shows that the line was updated in
  // place.
  EXPECT_NE(shown.find("\r\033[K"), std::string::npos);
  const auto progress = progress_by_archive(shown);
  ASSERT_EQ(progress.size(), 4U) << shown;
  for (const auto& [archive, lines] : progress) {
    ASSERT_EQ(lines.size(), 1U) << archive;
    EXPECT_TRUE(lines.front().ends_with(" (100 %)")) << lines.front();
  }
}

// A port on 127.0.0.1 that nothing listens on at the moment it is given.
int free_port() {
  const int socket_descriptor = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the system to choose a free one; getsockname then tells which it
  // was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(socket_descriptor, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(socket_descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  // The port has to be released before the daemon can take it, so it is free only until some other
  // program binds it. If bind or getsockname failed, 0 is returned.
  close(socket_descriptor);
  return port;
}

// An rsync daemon on 127.0.0.1 whose module "site" is a folder; it stops with this object, or by
// itself after two minutes.
class RsyncDaemon {
 public:
  RsyncDaemon(const fs::path& folder, const fs::path& scratch) : port_(free_port()) {
    // Started by root, the daemon would change to "nobody"; started by anyone else, it cannot
    // change its user at all and refuses every client when told to ("setgroups failed").
    const std::string user = getuid() == 0 ? "uid = 0\ngid = 0\n" : "";
    test::write_file(scratch / "rsyncd.conf", "use chroot = no\n" + user + "[site]\npath = " +
                                                  folder.string() + "\nread only = false\n");
    // Started after its configuration is written, which is why the member is an optional.
    // --no-detach keeps the daemon a child of this process, so that it can be ended together with
    // the object.
    daemon_.emplace(
        std::vector<std::string>{"timeout", "120", "rsync", "--daemon", "--no-detach",
                                 "--config=" + (scratch / "rsyncd.conf").string(),
                                 "--address=127.0.0.1", "--port=" + std::to_string(port_)},
        test::EnvironmentChanges{},
        test::ChildOutput{.standard_output = {}, .standard_error = scratch / "rsyncd.err"});
  }
  std::string url() const { return "rsync://127.0.0.1:" + std::to_string(port_) + "/site/"; }
  // Without a destination rsync just lists what the daemon offers, so this asks whether it accepts
  // clients and copies nothing.
  bool answers() const {
    return test::output_of({"rsync", url()}, {}, std::chrono::seconds(2)).has_value();
  }

 private:
  int port_;
  std::optional<test::ChildProcess> daemon_;
};

// The copy to a remote server in the operator's guide: everything but the manifest, its signature
// and the versions document first, then those three, which rsync puts in place in that order; each
// file compared by its contents, since its size and time may be those of the one copied before.
int copy_in_two_steps(const fs::path& site, const std::string& destination,
                      const std::string& wrapper) {
  const std::string first =
      wrapper +
      " rsync -a --checksum --fsync --delay-updates --exclude /updates/LauncherLoader/versions"
      " --exclude /updates/LauncherLoader/manifest"
      " --exclude /updates/LauncherLoader/manifest.minisig " +
      quoted(fs::path(site.string() + "/")) + " " + quoted(fs::path(destination));
  const fs::path loader = loader_folder(site);
  const std::string second =
      wrapper + " rsync -a --checksum --fsync " + quoted(loader / "manifest") + " " +
      quoted(loader / "manifest.minisig") + " " + quoted(loader / "versions") + " " +
      quoted(fs::path(destination + "updates/LauncherLoader/"));
  return std::system((first + " && " + second).c_str());
}

// The modification time of every file below a folder.
std::map<fs::path, fs::file_time_type> modification_times(const fs::path& folder) {
  std::map<fs::path, fs::file_time_type> times;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) times[entry.path()] = entry.last_write_time();
  return times;
}

// Dates each file that is still there as recorded: what a publish within the second of the copy
// before leaves, as on a fast machine.
void set_modification_times(const std::map<fs::path, fs::file_time_type>& times) {
  for (const auto& [file, time] : times)
    if (fs::is_regular_file(file)) fs::last_write_time(file, time);
}

struct CopyCase {
  std::string name;
  bool through_daemon;
  friend void PrintTo(const CopyCase& copy, std::ostream* out) { *out << copy.name; }
};

class RemoteCopyTest : public SignedPublishTest, public testing::WithParamInterface<CopyCase> {};

TEST_P(RemoteCopyTest, KeepsThePublishOrderWhilePlayersPoll) {
  if (!have("rsync")) GTEST_SKIP() << "no rsync";
  const bool traced = !GetParam().through_daemon && have("strace");
  const fs::path remote = temp_ / "remote";
  fs::create_directories(remote);
  std::optional<RsyncDaemon> daemon;
  std::string destination = remote.string() + "/";
  if (GetParam().through_daemon) {
    daemon.emplace(remote, temp_.path());
    ASSERT_TRUE(test::wait_until([&] { return daemon->answers(); })) << "the daemon never answered";
    destination = daemon->url();
  }
  ASSERT_EQ(publish(temp_ / "release1", {1, 1}, signed_site(), signing()), 0) << messages();
  ASSERT_EQ(copy_in_two_steps(signed_site(), destination, ""), 0);
  const auto copied_times = modification_times(signed_site());
  ASSERT_EQ(publish(make_release(temp_ / "release2", 2), {2, 2}, signed_site(), signing()), 0)
      << messages();
  // Every file of release 2 has the size of its release 1; with their times too, only their
  // contents tell them from what was copied.
  set_modification_times(copied_times);

  test::LoopbackServer remote_server;
  remote_server.serve_folder("/updates/", remote / "updates");
  fs::create_directories(temp_ / "player");
  Player player(remote_server.url(), temp_ / "player");
  ASSERT_TRUE(test::wait_until([&] { return player.polls() > 0; }));
  const fs::path log = temp_ / "rsync.log";
  ASSERT_EQ(copy_in_two_steps(
                signed_site(), destination,
                traced ? "strace -f -y -qq -o " + quoted(log) + " -e trace=" + kTracedCalls : ""),
            0);
  const int polls_before_end = player.polls();
  ASSERT_TRUE(test::wait_until([&] { return player.polls() > polls_before_end + 1; }));
  player.stop();

  EXPECT_EQ(player.disagreements(), std::vector<std::string>{});
  EXPECT_EQ(test::files_below(remote), test::files_below(signed_site()));
  if (traced) {
    EXPECT_EQ(order_problems(traced_calls(log), false), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RemoteCopyTest,
                         testing::Values(CopyCase{"ToAFolder", false},
                                         CopyCase{"ToAnRsyncDaemonOnLoopback", true}),
                         [](const auto& info) { return info.param.name; });

// The served listings and deltas, by their paths below the site.
std::vector<std::string> served_deltas_and_listings(const fs::path& site) {
  std::vector<std::string> names;
  for (const auto& [name, contents] : test::files_below(site))
    if (name.ends_with(".listing") || name.find("/deltas/") != std::string::npos)
      names.push_back(name);
  std::ranges::sort(names);
  return names;
}

TEST_F(SignedPublishTest, TheDeltasOfTheLastTwoReleasesStayAndOlderOnesGo) {
  if (!have("zstd")) GTEST_SKIP() << "no zstd";
  // Each release's runtime is the one before with a few bytes more, so that each delta is small.
  fs::path release = make_release(temp_ / "kept1", 1);
  ASSERT_EQ(publish(release, {1, 1}, signed_site(), signing()), 0) << messages();
  for (int number = 2; number <= 4; ++number) {
    const fs::path next = make_release(temp_ / ("kept" + std::to_string(number)), number);
    for (const std::string& platform : kPlatforms)
      test::write_file(next / platform / "runtime" / "lib" / "modules",
                       test::read_file(release / platform / "runtime" / "lib" / "modules") +
                           std::to_string(number));
    ASSERT_EQ(publish(next, {number, number}, signed_site(), signing()), 0) << messages();
    release = next;
  }
  std::vector<std::string> expected;
  for (const std::string& platform : kPlatforms) {
    for (const std::string& path :
         {runtime_listing_path(platform, 2), runtime_listing_path(platform, 3),
          runtime_listing_path(platform, 4), runtime_delta_path(platform, 2, 3),
          runtime_delta_path(platform, 3, 4)})
      expected.push_back(fs::path(path).relative_path().string());
  }
  for (const std::string& path : {launcher_listing_path(2), launcher_listing_path(3),
                                  launcher_delta_path(2, 3), launcher_delta_path(3, 4)})
    expected.push_back(fs::path(path).relative_path().string());
  std::ranges::sort(expected);
  EXPECT_EQ(served_deltas_and_listings(signed_site()), expected);
  const std::string manifest = test::read_file(loader_folder(signed_site()) / "manifest");
  for (const std::string& path : expected)
    EXPECT_NE(manifest.find(" /" + path + "\n"), std::string::npos) << path;
  EXPECT_EQ(manifest.find("-1.listing"), std::string::npos);
  EXPECT_EQ(manifest.find("-1-2."), std::string::npos);
}

// A publish over a signed release writes deltas from it: release 1's runtime (make_release's,
// with a file that goes) against release 2's, whose lib/modules is release 1's with a change, or
// new throughout, and with a file added.
struct DeltaCase {
  std::string name;
  bool runtime_changes_little;
  // Whether the runtime's delta is published (below 60 % of both archives).
  bool runtime_delta;
  friend void PrintTo(const DeltaCase& c, std::ostream* out) { *out << c.name; }
};

class DeltaPublishTest : public SignedPublishTest, public testing::WithParamInterface<DeltaCase> {};

// A served listing as players will read it.
Result<FileListing> listing_of(const fs::path& file) {
  return parse_file_listing(test::read_file(file));
}

// Applies the runtime delta to `old_runtime` into `staging`, checking every file against the
// listing as the program will; the files written.
Result<std::vector<fs::path>> apply_delta(const fs::path& delta, const fs::path& old_runtime,
                                          const fs::path& staging, const FileListing& listing) {
  Result<UniqueFd> opened = open_for_reading(delta);
  if (!opened) return std::unexpected(opened.error());
  return apply_runtime_delta(std::move(*opened), old_runtime, staging, checks_of(listing),
                             {.window_log_max = kDeltaWindowLogMax});
}

TEST_P(DeltaPublishTest, WritesListingsAndDeltasThatGiveTheNewReleaseExactly) {
  const DeltaCase& c = GetParam();
  if (!have("zstd")) GTEST_SKIP() << "no zstd";
  const std::string platform(served_platform(test::kTestRuntimePlatform).name);
  const fs::path release1 = make_release(temp_ / "delta1", 1);
  for (const std::string& name : kPlatforms)
    test::write_file(release1 / name / "runtime" / "lib" / "removed", "removed");
  ASSERT_EQ(publish(release1, {1, 1}, signed_site(), signing()), 0) << messages();
  test::LoopbackServer served;
  served.serve_folder("/updates/", signed_site() / "updates");
  const SignedPlayer player(temp_ / "player-home",
                            test::lines_of(test::read_file(public_key())).at(1));
  ASSERT_EQ(player.run(served.url()), "");
  const fs::path release2 = make_release(temp_ / "delta2", 2);

  // Release 1 as served, unpacked as players have it, and release 2's inputs.
  const fs::path old_runtime = temp_ / "old-runtime";
  ASSERT_TRUE(
      test::output_of({ORVALESTA_CHECKER, "--unpack-runtime",
                       (loader_folder(signed_site()) / ("java17-" + platform + ".zip")).string(),
                       (loader_folder(signed_site()) / ("javafx17-" + platform + ".zip")).string(),
                       old_runtime.string()},
                      {}));
  ASSERT_TRUE(fs::exists(old_runtime / "lib" / "modules"));
  for (const std::string& name : kPlatforms) {
    if (c.runtime_changes_little)
      test::write_file(release2 / name / "runtime" / "lib" / "modules",
                       test::read_file(old_runtime / "lib" / "modules") + "changed");
    test::write_file(release2 / name / "runtime" / "lib" / "added", "added");
  }
  ASSERT_EQ(publish(release2, {2, 2}, signed_site(), signing()), 0) << messages();

  const fs::path loader = loader_folder(signed_site());
  const auto listing = listing_of(loader / ("runtime-" + platform + "-2.listing"));
  ASSERT_TRUE(listing) << listing.error().text;
  EXPECT_EQ(listing->version, 2);
  EXPECT_EQ(listing->platform, platform);
  ASSERT_NE(listing->find("lib/added"), nullptr);
  EXPECT_EQ(listing->find("lib/removed"), nullptr);
  const auto old_listing = listing_of(loader / ("runtime-" + platform + "-1.listing"));
  const fs::path delta = test::served_file(signed_site(), runtime_delta_path(platform, 1, 2));
  EXPECT_EQ(fs::exists(delta), c.runtime_delta) << messages();
  // The listing of the release replaced stays, with or without a delta from it.
  ASSERT_TRUE(old_listing) << old_listing.error().text;
  EXPECT_NE(old_listing->find("lib/removed"), nullptr);
  if (c.runtime_delta) {
    const fs::path staging = temp_ / "staging";
    const auto written = apply_delta(delta, old_runtime, staging, *listing);
    ASSERT_TRUE(written) << written.error().text;
    std::vector<std::string> paths;
    for (const fs::path& file : *written) paths.push_back(file.generic_string());
    std::ranges::sort(paths);
    std::vector<std::string> listed;
    for (const ListingFile& file : listing->files) listed.push_back(file.path);
    EXPECT_EQ(paths, listed);
  } else {
    EXPECT_NE(messages().find("the runtime delta for " + platform + " from 1 not published"),
              std::string::npos)
        << messages();
  }
  // The jar's delta gives release 2's jar from release 1's, which its listing names.
  const fs::path jar_delta = test::served_file(signed_site(), launcher_delta_path(1, 2));
  const auto jar_listing = listing_of(test::served_file(signed_site(), launcher_listing_path(1)));
  ASSERT_TRUE(jar_listing) << jar_listing.error().text;
  ASSERT_EQ(jar_listing->files.size(), 1u);
  EXPECT_EQ(jar_listing->files[0].path, "OrvalestaLauncher.jar");
  EXPECT_EQ(jar_listing->files[0].size, fs::file_size(release1 / "launcher.jar"));
  const fs::path patched = temp_ / "patched.jar";
  ASSERT_TRUE(test::output_of(
      {"zstd", "-q", "-d", "--long=27", "--patch-from=" + (release1 / "launcher.jar").string(),
       jar_delta.string(), "-o", patched.string()},
      {}));
  EXPECT_EQ(test::read_file(patched), test::read_file(release2 / "launcher.jar"));

  // The manifest vouches for each, and the checker finds the listings as the archives unpack.
  const std::string manifest = test::read_file(loader / "manifest");
  for (const std::string& path :
       {runtime_listing_path(platform, 2), launcher_listing_path(1), launcher_delta_path(1, 2)})
    EXPECT_NE(manifest.find(" " + path + "\n"), std::string::npos) << path;
  EXPECT_EQ(manifest.find(runtime_delta_path(platform, 1, 2)) != std::string::npos,
            c.runtime_delta);
  const std::vector<std::string> checked = checked_with_key(signed_site());
  for (const std::string& name : kPlatforms)
    EXPECT_NE(std::ranges::find(checked, name + " runtime-" + name +
                                             "-2.listing: 5 files, each as the archives unpack it"),
              checked.end())
        << test::read_file(temp_ / "checker-output");
  EXPECT_EQ(std::ranges::count_if(checked,
                                  [](const std::string& line) {
                                    return line.find(": delta of ") != std::string::npos;
                                  }),
            c.runtime_delta ? 3 : 1);
  // A program built with the key installs the release from the full archives, as before.
  EXPECT_EQ(player.run(served.url()), "");
  EXPECT_EQ(player.installed(), "2/2");
}

INSTANTIATE_TEST_SUITE_P(Table, DeltaPublishTest,
                         testing::Values(DeltaCase{"AChangedAnAddedAndARemovedFile", true, true},
                                         DeltaCase{"ARuntimeNewThroughout", false, false}),
                         [](const auto& info) { return info.param.name; });

// Release 1 published and signed, kept as it was served, and release 2 (its runtimes' lib/modules
// release 1's with a change) published over it, with deltas from release 1.
class DeltaTreeTest : public SignedPublishTest {
 protected:
  void publish_two_releases() {
    ASSERT_EQ(publish(make_release(temp_ / "tree1", 1), {1, 1}, signed_site(), signing()), 0)
        << messages();
    fs::copy(signed_site(), previous_tree(), fs::copy_options::recursive);
    const fs::path release2 = make_release(temp_ / "tree2", 2);
    for (const std::string& platform : kPlatforms)
      test::write_file(
          release2 / platform / "runtime" / "lib" / "modules",
          test::read_file(temp_ / "tree1" / platform / "runtime" / "lib" / "modules") + "changed");
    ASSERT_EQ(publish(release2, {2, 2}, signed_site(), signing()), 0) << messages();
  }
  fs::path previous_tree() const { return temp_ / "previous"; }
};

// A tree published with deltas is still read by programs released before them: the manifest keeps
// the grammar they parse (written out here, not taken from the parser) within its 64 KiB, and the
// versions document's first two lines are the two versions alone.
TEST_F(DeltaTreeTest, ProgramsReleasedBeforeDeltasReadATreePublishedWithThem) {
  if (!have("zstd")) GTEST_SKIP() << "no zstd";
  publish_two_releases();
  const std::string manifest = test::read_file(loader_folder(signed_site()) / "manifest");
  EXPECT_LE(manifest.size(), 64u * 1024);
  ASSERT_TRUE(manifest.ends_with("\n"));
  const std::vector<std::string> lines = test::lines_of(manifest);
  ASSERT_GT(lines.size(), 4u);
  const std::string whole_number = "(0|[1-9][0-9]*)";
  const std::string version = "[+-]?[0-9]+";
  const std::vector<std::regex> header{
      std::regex("orvalesta-update-manifest 1"), std::regex("serial " + whole_number),
      std::regex("runtime-version " + version), std::regex("launcher-version " + version)};
  for (std::size_t at = 0; at < header.size(); ++at)
    EXPECT_TRUE(std::regex_match(lines[at], header[at])) << lines[at];
  // A path begins with "/" and holds no blank and no "..".
  const std::regex file_line("file " + whole_number + " [0-9a-f]{64} (/[!-~]*)");
  std::set<std::string> paths;
  bool deltas_listed = false;
  for (std::size_t at = header.size(); at < lines.size(); ++at) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[at], match, file_line)) << lines[at];
    const std::string path = match[2];
    EXPECT_EQ(path.find(".."), std::string::npos) << path;
    EXPECT_TRUE(paths.insert(path).second) << path << " listed twice";
    deltas_listed = deltas_listed || path.find("/deltas/") != std::string::npos;
  }
  EXPECT_TRUE(deltas_listed) << manifest;
  EXPECT_EQ(lines[2], "runtime-version 2");
  EXPECT_EQ(lines[3], "launcher-version 2");
  const std::vector<std::string> versions =
      test::lines_of(test::read_file(loader_folder(signed_site()) / "versions"));
  ASSERT_GE(versions.size(), 2u);
  EXPECT_EQ(versions[0], "2");
  EXPECT_EQ(versions[1], "2");
}

// The served manifest (under both names) with the line for `path` made again from the file served
// there now, and signed again with the test key as make-update-tree signs it.
void sign_again(const fs::path& site, const fs::path& secret_key, const std::string& path) {
  const fs::path loader = loader_folder(site);
  std::string manifest = test::read_file(loader / "manifest");
  const std::size_t end = manifest.find(" " + path + "\n");
  ASSERT_NE(end, std::string::npos) << path;
  const std::size_t start = manifest.rfind('\n', end) + 1;
  const fs::path file = test::served_file(site, path);
  manifest.replace(start, end - start,
                   "file " + std::to_string(fs::file_size(file)) + " " + sha256_of(file));
  test::write_file(loader / "manifest", manifest);
  const std::string serial = std::to_string(named_serial(site));
  ASSERT_TRUE(
      test::output_of({"minisign", "-S", "-s", secret_key.string(), "-m",
                       (loader / "manifest").string(), "-t", "orvalesta manifest serial " + serial},
                      {}));
  fs::copy_file(loader / "manifest", loader / ("manifest-" + serial),
                fs::copy_options::overwrite_existing);
  fs::copy_file(loader / "manifest.minisig", loader / ("manifest-" + serial + ".minisig"),
                fs::copy_options::overwrite_existing);
}

// What the checker says of each served delta and of its base, given the trees of earlier releases.
struct DeltaCheckCase {
  std::string name;
  // The trees given with --previous-tree: "previous" (release 1 as it was served), "other" (another
  // build of release 1, whose runtimes' lib/modules differ), "current" (the tree checked).
  std::vector<std::string> previous_trees;
  // The linux-x64 runtime delta replaced by one made against another base, under a manifest that
  // vouches for it.
  bool delta_against_another_base = false;
  // What the report says of each delta after its size, by its platform ("launcher": the jar's).
  std::map<std::string, std::string> says;
  // The problems the deltas and their bases give, each a pattern of its whole line.
  std::vector<std::string> problems;
  // The linux-x64 listing of release 2 served with the record an installed runtime holds, under a
  // manifest that vouches for it.
  bool listing_with_the_record = false;
  friend void PrintTo(const DeltaCheckCase& c, std::ostream* out) { *out << c.name; }
};

class DeltaCheckTest : public DeltaTreeTest, public testing::WithParamInterface<DeltaCheckCase> {
 protected:
  // Another build of release 1, published as players would get it.
  fs::path other_build_of_release_one() {
    const fs::path release = make_release(temp_ / "other1", 1);
    for (const std::string& platform : kPlatforms)
      test::write_file(release / platform / "runtime" / "lib" / "modules",
                       test::random_bytes(1 << 20, 99));
    const fs::path tree = temp_ / "other";
    EXPECT_EQ(publish(release, 1, tree), 0);
    return tree;
  }

  // The linux-x64 delta to release 2 made again from a base that is release 2's runtime with a few
  // bytes of lib/modules changed: a patch of it, and nothing for the other files.
  void serve_delta_against_another_base() {
    const fs::path runtime = temp_ / "release2-runtime";
    ASSERT_TRUE(test::output_of(
        {ORVALESTA_CHECKER, "--unpack-runtime",
         (loader_folder(signed_site()) / "java17-linux-x64.zip").string(),
         (loader_folder(signed_site()) / "javafx17-linux-x64.zip").string(), runtime.string()},
        {}));
    const fs::path base = temp_ / "another-base";
    fs::copy(runtime, base, fs::copy_options::recursive);
    std::string modules = test::read_file(runtime / "lib" / "modules");
    modules.replace(0, 16, 16, 'x');
    test::write_file(base / "lib" / "modules", modules);
    const std::string path = runtime_delta_path("linux-x64", 1, 2);
    ASSERT_TRUE(test::output_of(
        {(kMakeUpdateTree.parent_path() / "make-delta").string(), "--jobs", "1", base.string(),
         runtime.string(), test::served_file(signed_site(), path).string()},
        {}, std::chrono::seconds(60)));
    sign_again(signed_site(), secret_key(), path);
  }

  void serve_listing_with_the_record() {
    const std::string path = runtime_listing_path("linux-x64", 2);
    const fs::path listing = test::served_file(signed_site(), path);
    std::string text = test::read_file(listing);
    const fs::path record = temp_ / "record";
    test::write_file(record, test::little_endian(std::uint64_t{2}));
    // After the three header lines: ".hash" comes before every other path.
    std::size_t at = 0;
    for (int line = 0; line < 3; ++line) at = text.find('\n', at) + 1;
    text.insert(at, "file 8 755 " + sha256_of(record) + " .hash\n");
    test::write_file(listing, text);
    sign_again(signed_site(), secret_key(), path);
  }
};

// Whether a problem line is about a delta or its base rather than the stand-in release's files.
bool is_about_deltas(const std::string& line) {
  return line.find(": error: ") != std::string::npos &&
         (line.starts_with("/updates/LauncherLoader/deltas/") ||
          line.starts_with("/updates/deltas/") || line.starts_with("--previous-tree ") ||
          line.find(" runtime 1 of ") != std::string::npos ||
          line.find("'s jar of ") != std::string::npos);
}

TEST_P(DeltaCheckTest, AppliesEachDeltaToTheReleaseItStartsFrom) {
  const DeltaCheckCase& c = GetParam();
  if (!have("zstd")) GTEST_SKIP() << "no zstd";
  publish_two_releases();
  if (c.delta_against_another_base) serve_delta_against_another_base();
  if (c.listing_with_the_record) serve_listing_with_the_record();
  std::vector<std::string> arguments{ORVALESTA_CHECKER, "--public-key", public_key().string(),
                                     signed_site().string()};
  for (const std::string& tree : c.previous_trees) {
    const fs::path location = tree == "previous" ? previous_tree()
                              : tree == "other"  ? other_build_of_release_one()
                                                 : signed_site();
    arguments.insert(arguments.end(), {"--previous-tree", location.string()});
  }
  const fs::path output = temp_ / "checker-output";
  test::ChildProcess checker(arguments, {}, {.standard_output = output, .standard_error = {}});
  ASSERT_TRUE(checker.wait_for_exit(std::chrono::seconds(60)).has_value());
  const std::string printed = test::read_file(output);
  const std::vector<std::string> lines = test::lines_of(printed);

  for (const auto& [subject, says] : c.says) {
    const std::string path =
        subject == "launcher" ? launcher_delta_path(1, 2) : runtime_delta_path(subject, 1, 2);
    EXPECT_NE(
        std::ranges::find_if(
            lines, [&](const std::string& line) { return line.starts_with(path + ": " + says); }),
        lines.end())
        << path << ": " << says << "\n"
        << printed;
  }
  std::vector<std::string> problems;
  std::ranges::copy_if(lines, std::back_inserter(problems), is_about_deltas);
  ASSERT_EQ(problems.size(), c.problems.size()) << printed;
  for (const std::string& pattern : c.problems)
    EXPECT_NE(std::ranges::find_if(problems,
                                   [&](const std::string& line) {
                                     return std::regex_match(line, std::regex(pattern));
                                   }),
              problems.end())
        << pattern << "\n"
        << printed;
}

const std::string kApplied = "applied to ";
const std::string kNoTree = "not applied: no tree given serves ";

INSTANTIATE_TEST_SUITE_P(
    Table, DeltaCheckTest,
    testing::Values(
        DeltaCheckCase{"TheTreeOfTheReleaseBefore",
                       {"previous"},
                       false,
                       {{"linux-x64", kApplied}, {"macos-x64", kApplied}, {"launcher", kApplied}},
                       {}},
        DeltaCheckCase{"ADeltaMadeAgainstAnotherBase",
                       {"previous"},
                       true,
                       {{"linux-x64", "error: does not apply to runtime 1: lib/modules: "},
                        {"macos-x64", kApplied},
                        {"launcher", kApplied}},
                       {".*java17-linux-x64-1-2.zip: error: does not apply to runtime 1: "
                        "lib/modules: .*"}},
        DeltaCheckCase{"AnotherBuildOfTheReleaseBefore",
                       {"other"},
                       false,
                       {{"linux-x64", "not applied: its base is not what "},
                        {"macos-x64", "not applied: its base is not what "},
                        {"launcher", kApplied}},
                       {"linux-x64 runtime 1 of .*other: error: lib/modules unpacked has another "
                        "SHA-256 than listed",
                        "macos-x64 runtime 1 of .*other: error: lib/modules unpacked has another "
                        "SHA-256 than listed"}},
        DeltaCheckCase{"NoTreeOfTheReleaseBefore",
                       {},
                       false,
                       {{"linux-x64", kNoTree + "runtime 1"},
                        {"macos-x64", kNoTree + "runtime 1"},
                        {"launcher", kNoTree + "launcher 1"}},
                       {}},
        DeltaCheckCase{"ATreeNoDeltaStartsFrom",
                       {"current"},
                       false,
                       {{"linux-x64", kNoTree + "runtime 1"}, {"launcher", kNoTree + "launcher 1"}},
                       {"--previous-tree .*: error: serves runtime 2 and launcher 2, from which no "
                        "delta served here starts"}},
        DeltaCheckCase{"AListingThatHoldsTheRecordOfAnInstalledRuntime",
                       {"previous"},
                       false,
                       {{"linux-x64",
                         "error: /updates/LauncherLoader/runtime-linux-x64-2.listing: "
                         "lists .hash"},
                        {"macos-x64", kApplied},
                        {"launcher", kApplied}},
                       {".*java17-linux-x64-1-2.zip: error: .*runtime-linux-x64-2.listing: lists "
                        "\\.hash, .*"},
                       true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvalesta
