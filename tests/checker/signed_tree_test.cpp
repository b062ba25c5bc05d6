// The checker on signed update trees: with --public-key it verifies the signature as a player's
// program built with that key does, and every served file's size and SHA-256; without, it says
// whether the server is signed. Trees are written here, signed with throwaway minisign keys.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "loader/server_layout.h"
#include "loopback_server.h"
#include "temp_dir.h"
#include "update_server_paths.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Throws unless the tool gives its output within 20 seconds, so a tree that can't be built ends
// the test here and not later as a puzzling checker result. `arguments` must not be empty, since
// its first entry names the tool in the error.
std::string run_tool(const std::vector<std::string>& arguments) {
  const std::optional<std::string> output = test::output_of(arguments, {}, 20s);
  if (!output) throw std::runtime_error("failed: " + arguments.front());
  return *output;
}

// The name goes into the shell command unquoted, so pass plain command names only. A command that
// isn't found makes `command -v` fail, which has to show as no output value.
bool have_command(const std::string& name) {
  return test::output_of({"/bin/sh", "-c", "command -v " + name}, {}).has_value();
}

// Only the start of a line is compared, so "signature: good" also matches "signature: good
// (trusted comment: ...)".
bool has_line_starting(const std::string& output, const std::string& start) {
  for (const std::string& line : test::lines_of(output))
    if (line.starts_with(start)) return true;
  return false;
}

// A tree for linux-x64 and macos-x64 and its manifest, signed by the operator's key.
class SignedTree {
 public:
  // Keys come first, then the served files, and signing last, because `sign` reads sizes and
  // hashes from the files on disk. The keys lie in `folder` itself, outside the served `site`
  // below it.
  explicit SignedTree(const fs::path& folder) : folder_(folder), root_(folder / "site") {
    // Two key pairs: "operator" is the one the checker is told about, "stranger" makes signatures
    // that are valid but from an unknown key. `-W` leaves the secret key without a password, so
    // that no later signing waits for one to be typed.
    for (const char* name : {"operator", "stranger"})
      run_tool({"minisign", "-G", "-W", "-p", (folder / name).string() + ".pub", "-s",
                (folder / name).string() + ".key"});
    fs::create_directories(file(kVersionsPath).parent_path());
    test::write_file(file(kVersionsPath), "3\n4\n");
    for (const char* platform : {"linux-x64", "macos-x64"}) {
      // Dereferenced unchecked: both names have to be known to `served_platform_named`.
      const ServedPlatform& served = *served_platform_named(platform);
      test::write_zip(file(served.jre_path),
                      {{.name = "jre-17/bin/java", .contents = "#!/bin/sh\necho java\n"},
                       {.name = "jre-17/lib/modules", .contents = std::string(5000, 'm')}});
      std::vector<test::ZipWriterEntry> javafx;
      for (const char* jar : {"javafx.base.jar", "javafx.graphics.jar", "javafx.controls.jar"})
        javafx.push_back({.name = std::string("javafx-sdk-17/lib/") + jar, .contents = jar});
      test::write_zip(file(served.javafx_path), javafx);
      listed_.push_back(served.jre_path);
      listed_.push_back(served.javafx_path);
    }
    test::write_zip(file(kLauncherJarPath),
                    {{.name = "META-INF/MANIFEST.MF",
                      .contents = "Manifest-Version: 1.0\r\nMain-Class: demo.Main\r\n"},
                     {.name = "demo/Main.class", .contents = "\xCA\xFE\xBA\xBE"}});
    listed_.push_back(kLauncherJarPath);
    sign("3\n4\n", "operator");
  }

  // Writes the manifest of the files as they are now, for these versions, signed by `signer`.
  void sign(const std::string& versions, const std::string& signer, int serial = 1) {
    // `versions` needs two lines, or `at` throws. It goes into the manifest only and leaves the
    // versions document alone: "3\n5\n" yields runtime 3 and launcher 5 while the document still
    // announces 3 and 4.
    const auto lines = test::lines_of(versions);
    std::string text = "orvalesta-update-manifest 1\nserial " + std::to_string(serial) +
                       "\nruntime-version " + lines.at(0) + "\nlauncher-version " + lines.at(1) +
                       "\n";
    for (std::string_view path : listed_) {
      // sha256sum prints 64 hexadecimal digits followed by the file name; only the digits are
      // kept.
      const std::string hash = run_tool({"sha256sum", file(path).string()}).substr(0, 64);
      text += "file " + std::to_string(fs::file_size(file(path))) + " " + hash + " " +
              std::string(path) + "\n";
    }
    test::write_file(file(kManifestPath), text);
    // minisign writes the signature beside the manifest as manifest.minisig, replacing an earlier
    // one. The `-t` text is the trusted comment, which the signature covers too.
    run_tool({"minisign", "-S", "-s", (folder_ / signer).string() + ".key", "-m",
              file(kManifestPath).string(), "-t",
              "orvalesta manifest serial " + std::to_string(serial)});
  }

  // Serves the pair at the fixed names also under the name of the publish `named`, as the
  // operator's tool does, and names it in the versions document.
  void name_pair(int named) {
    // Copies the current pair without signing it, so call `sign` first: the serial inside stays
    // whatever that call wrote, even if it differs from `named`. A later `sign` changes only the
    // fixed pair. `copy_file` throws when its target exists, so each number can be named once per
    // tree.
    const SignedManifestPaths paths = named_manifest_paths(std::uint64_t(named));
    fs::copy_file(file(kManifestPath), file(paths.manifest));
    fs::copy_file(file(kManifestSignaturePath), file(paths.signature));
    test::write_file(file(kVersionsPath), "3\n4\nmanifest " + std::to_string(named) + "\n");
  }

  // Flips one byte in the middle of a served file: same size, another hash.
  void flip_byte(std::string_view path) {
    // The file must not be empty. In a file of 9 bytes, byte 4 has its lowest bit inverted; a
    // second call would restore it. The manifest isn't signed again, so it keeps the old hash.
    std::string bytes = test::read_file(file(path));
    bytes[bytes.size() / 2] ^= 0x01;
    test::write_file(file(path), bytes);
  }

  void unsign() {
    fs::remove(file(kManifestPath));
    fs::remove(file(kManifestSignaturePath));
  }

  fs::path public_key_file() const { return folder_ / "operator.pub"; }
  // The first line of a minisign public key file is a comment; the second is the key itself.
  std::string public_key() const {
    return test::lines_of(test::read_file(public_key_file())).at(1);
  }
  const fs::path& root() const { return root_; }
  fs::path file(std::string_view server_path) const {
    return test::served_file(root_, server_path);
  }

 private:
  fs::path folder_;
  fs::path root_;
  // Server paths in the order of the manifest's lines. These are views, so the strings behind them
  // must outlive the tree.
  std::vector<std::string_view> listed_;
};

struct CheckerRun {
  bool passed = false;
  std::string output;
};

// Passing means exit status 0. Both streams go to files that are read before the temporary folder
// is removed, standard output first, so the order of lines between the two streams is lost.
CheckerRun run_checker(const std::vector<std::string>& arguments) {
  test::TempDir output_folder;
  std::vector<std::string> command{ORVALESTA_CHECKER};
  command.insert(command.end(), arguments.begin(), arguments.end());
  test::ChildProcess checker(command, {}, {output_folder / "stdout", output_folder / "stderr"});
  const auto status = checker.wait_for_exit(30s);
  return {test::exited_with(status, 0),
          test::read_file(output_folder / "stdout") + test::read_file(output_folder / "stderr")};
}

// One row of the table: `change` alters a sound tree signed with serial 1, then `options` is asked
// for arguments once per location, so it sees the changed tree.
struct SignedCase {
  std::string name;
  std::function<void(SignedTree&)> change;
  // Given the tree: the checker's extra arguments.
  std::function<std::vector<std::string>(const SignedTree&)> options;
  bool passes;
  std::string expected_line;  // a line of the checker's output starts with this
  // GoogleTest finds this by name and prints the case's name instead of its raw bytes.
  friend void PrintTo(const SignedCase& signed_case, std::ostream* out) {
    *out << signed_case.name;
  }
};

std::vector<std::string> with_key_file(const SignedTree& tree) {
  return {"--public-key", tree.public_key_file().string()};
}

std::vector<SignedCase> signed_cases() {
  const auto unchanged = [](SignedTree&) {};
  // The path appears twice in the expected line: as the label in front and again inside the error
  // text.
  const auto differs = [](std::string_view path) {
    return std::string(path) +
           ": error: Downloaded file differs from the signed update "
           "information: " +
           std::string(path) + " has another SHA-256";
  };
  return {
      {"SoundWithKeyFile", unchanged, with_key_file, true, "signature: good"},
      {"SoundWithKeyLine", unchanged,
       [](const SignedTree& tree) {
         // The key's text itself, where `with_key_file` passes a path: the option has to take
         // both.
         return std::vector<std::string>{"--public-key", tree.public_key()};
       },
       true, "signature: good"},
      {"SignedWithoutKey", unchanged, [](const SignedTree&) { return std::vector<std::string>{}; },
       true, "signature: signed (manifest and manifest.minisig served)"},
      {"UnsignedWithoutKey", [](SignedTree& tree) { tree.unsign(); },
       [](const SignedTree&) { return std::vector<std::string>{}; }, true,
       "signature: not signed (no manifest)"},
      {"UnsignedWithKey", [](SignedTree& tree) { tree.unsign(); }, with_key_file, false,
       "signature: error: /updates/LauncherLoader/manifest"},
      {"UnknownKey", [](SignedTree& tree) { tree.sign("3\n4\n", "stranger"); }, with_key_file,
       false,
       "signature: error: Update information is not signed with this launcher's key: signed with "
       "an unknown key"},
      {"VersionsDisagree", [](SignedTree& tree) { tree.sign("3\n5\n", "operator"); }, with_key_file,
       false,
       "manifest: error: The signed update information is for runtime 3 and launcher 5, the "
       "versions document announces 3 and 4"},
      {"JarWithAFlippedByte", [](SignedTree& tree) { tree.flip_byte(kLauncherJarPath); },
       with_key_file, false,
       "OrvalestaLauncher.jar: error: Error while downloading launcher: Downloaded file differs"},
      {"NamedPairWithKey",
       [](SignedTree& tree) {
         // Serial and name agree here, and signing precedes naming because `name_pair` copies what
         // is there.
         tree.sign("3\n4\n", "operator", 5);
         tree.name_pair(5);
       },
       with_key_file, true,
       "signature: good (trusted comment: orvalesta manifest serial 5); manifest serial 5"},
      {"NamedPairWithoutKey",
       [](SignedTree& tree) {
         tree.sign("3\n4\n", "operator", 5);
         tree.name_pair(5);
       },
       [](const SignedTree&) { return std::vector<std::string>{}; }, true,
       "signature: signed (manifest-5 and manifest-5.minisig served)"},
      {"NamedPairNotServed",
       [](SignedTree& tree) {
         // Only the named copies go. The fixed pair is still served, so this case fails if the
         // checker quietly falls back to it.
         tree.name_pair(5);
         fs::remove(tree.file(named_manifest_paths(5).manifest));
         fs::remove(tree.file(named_manifest_paths(5).signature));
       },
       [](const SignedTree&) { return std::vector<std::string>{}; }, false,
       "signature: error: the versions document names manifest-5, which is not served"},
      {"NamedManifestOfAnotherSerial",
       [](SignedTree& tree) {
         // The signature is good and both pairs are identical; only serial 4 under the name
         // manifest-5 is wrong.
         tree.sign("3\n4\n", "operator", 4);
         tree.name_pair(5);
       },
       with_key_file, false,
       "manifest: error: The signed update information is serial 4, the versions document names "
       "manifest 5"},
      {"FixedPairNotACopyOfTheNamedOne",
       [](SignedTree& tree) {
         // The second signing replaces the fixed pair with serial 1, while manifest-5 keeps serial
         // 5. Both carry valid operator signatures, so only comparing the pairs reveals the
         // difference.
         tree.sign("3\n4\n", "operator", 5);
         tree.name_pair(5);
         tree.sign("3\n4\n", "operator", 1);
       },
       with_key_file, false,
       "manifest: error: /updates/LauncherLoader/manifest and its signature are not copies of "
       "/updates/LauncherLoader/manifest-5"},
      {"ThirdLineThatNamesNoManifest",
       [](SignedTree& tree) { test::write_file(tree.file(kVersionsPath), "3\n4\nmanifest 05\n"); },
       with_key_file, false,
       "versions: error: line 3 names no signed manifest (\"manifest N\"): players ignore it and "
       "read manifest and manifest.minisig"},
      {"ArchiveOfAPlatformNotAskedFor",
       [](SignedTree& tree) { tree.flip_byte(served_platform_named("macos-x64")->javafx_path); },
       [](const SignedTree& tree) {
         // Asking for linux-x64 must not hide the damaged macos-x64 archive, since the signed
         // manifest lists it as well.
         std::vector<std::string> options = with_key_file(tree);
         options.insert(options.end(), {"--platform", "linux-x64"});
         return options;
       },
       false, differs(served_platform_named("macos-x64")->javafx_path)},
  };
}

class SignedTreeTest : public testing::TestWithParam<SignedCase> {};

TEST_P(SignedTreeTest, IsJudgedOverHttpAndInItsFolder) {
  // Has to come before the tree is built, as its constructor runs both tools and would throw
  // without them.
  if (!have_command("minisign") || !have_command("sha256sum"))
    GTEST_SKIP() << "minisign or sha256sum is missing";
  test::TempDir dir;
  SignedTree tree(dir.path());
  GetParam().change(tree);
  test::LoopbackServer server;
  server.serve_folder("/updates/", tree.root() / "updates");
  // The same tree is judged by URL and by folder path, with the same verdict and line expected.
  // The checks are EXPECTs, so a failure at the first location still lets the second run.
  for (const std::string& location : {server.url(), tree.root().string()}) {
    std::vector<std::string> arguments{location};
    for (const std::string& option : GetParam().options(tree)) arguments.push_back(option);
    const CheckerRun run = run_checker(arguments);
    EXPECT_EQ(run.passed, GetParam().passes) << location << "\n" << run.output;
    EXPECT_TRUE(has_line_starting(run.output, GetParam().expected_line)) << location << "\n"
                                                                         << run.output;
  }
}

// Case names become test names, so they must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, SignedTreeTest, testing::ValuesIn(signed_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvalesta
