// The operator's checker (orvalesta-check-update-tree) run as operators run it, on small update
// trees served on 127.0.0.1 or read from their folder: a sound tree passes, and each broken tree
// is named with the error a player would see.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_helper/decoders.h"
#include "child_process.h"
#include "loader/server_layout.h"
#include "loopback_server.h"
#include "temp_dir.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ZipWriterEntry;

struct CheckerRun {
  bool passed = false;
  std::string output;
};

CheckerRun run_checker(const std::vector<std::string>& arguments) {
  TempDir output_folder;
  std::vector<std::string> command{ORVALESTA_CHECKER};
  command.insert(command.end(), arguments.begin(), arguments.end());
  test::ChildProcess checker(command, {}, {output_folder / "stdout", output_folder / "stderr"});
  const auto status = checker.wait_for_exit(std::chrono::seconds(30));
  return {test::exited_with(status, 0),
          test::read_file(output_folder / "stdout") + test::read_file(output_folder / "stderr")};
}

// The start of a macOS program for x86-64, or for another processor.
std::string mach_o(std::string_view cpu_type = std::string_view("\x07\0\0\x01", 4)) {
  return std::string("\xCF\xFA\xED\xFE", 4) + std::string(cpu_type) + std::string(24, '\0');
}

std::vector<ZipWriterEntry> sound_jre() {
  return {
      {.name = "jre-17/", .contents = ""},
      {.name = "jre-17/bin/java", .contents = "#!/bin/sh\necho java\n"},
      {.name = "jre-17/lib/modules", .contents = std::string(5000, 'm'), .method = kZipDeflate}};
}

std::vector<ZipWriterEntry> sound_javafx() {
  std::vector<ZipWriterEntry> entries{{.name = "javafx-sdk-17/lib/", .contents = ""}};
  for (const char* jar : {"javafx.base.jar", "javafx.graphics.jar", "javafx.controls.jar"})
    entries.push_back({.name = std::string("javafx-sdk-17/lib/") + jar, .contents = jar});
  return entries;
}

std::vector<ZipWriterEntry> sound_jar() {
  return {{.name = "META-INF/MANIFEST.MF",
           .contents = "Manifest-Version: 1.0\r\nMain-Class: demo.Main\r\n",
           .method = kZipDeflate},
          {.name = "demo/Main.class", .contents = "\xCA\xFE\xBA\xBE"}};
}

// An update tree on disk: what scripts/make-update-tree writes, for one platform or more.
class Tree {
 public:
  explicit Tree(const fs::path& root) : root_(root) {
    fs::create_directories(file(kVersionsPath).parent_path());
    test::write_file(file(kVersionsPath), "3\n4\n");
    add_platform("linux-x64");
    test::write_zip(jar(), sound_jar());
  }

  void add_platform(std::string_view platform) {
    jre(platform, sound_jre());
    javafx(platform, sound_javafx());
  }
  void jre(std::string_view platform, const std::vector<ZipWriterEntry>& entries) {
    test::write_zip(jre_file(platform), entries);
  }
  void javafx(std::string_view platform, const std::vector<ZipWriterEntry>& entries) {
    test::write_zip(javafx_file(platform), entries);
  }
  fs::path jre_file(std::string_view platform) const { return file(served(platform).jre_path); }
  fs::path javafx_file(std::string_view platform) const {
    return file(served(platform).javafx_path);
  }
  fs::path versions() const { return file(kVersionsPath); }
  fs::path jar() const { return file(kLauncherJarPath); }

 private:
  fs::path file(std::string_view server_path) const {
    return root_ / fs::path(server_path).relative_path();
  }
  static const ServedPlatform& served(std::string_view name) {
    return *served_platform_named(name);
  }

  fs::path root_;
};

struct BrokenTree {
  std::string name;
  std::function<void(Tree&)> break_it;
  std::string expected_line;  // a line of the checker's output starts with this
};

std::vector<BrokenTree> broken_trees() {
  return {
      {"VersionsMissing", [](Tree& tree) { fs::remove(tree.versions()); },
       "versions: error: Cant fetch version"},
      {"VersionsUnparsable", [](Tree& tree) { test::write_file(tree.versions(), "3\nv4\n"); },
       "versions: error: invalid digit found in string"},
      {"ArchiveMissingForOnePlatform",
       [](Tree& tree) {
         tree.add_platform("macos-x64");
         fs::remove(tree.javafx_file("macos-x64"));
       },
       "macos-x64 javafx17-macos-x64.zip: error: Cant download JFX 17 (x86_x64): web response 404 "
       "Not Found"},
      {"TwoTopFolders",
       [](Tree& tree) {
         auto entries = sound_jre();
         entries.push_back({.name = "jdk/release", .contents = "JAVA_VERSION=17\n"});
         tree.jre("linux-x64", entries);
       },
       "linux-x64 java17-linux-x64.zip: error: holds 2 top folders (jdk, jre-17)"},
      {"NoJavaExecutable",
       [](Tree& tree) { tree.jre("linux-x64", {{.name = "jre-17/lib/modules", .contents = "m"}}); },
       "linux-x64: error: no bin/java after unpacking"},
      {"JavaForAnotherSystem",
       [](Tree& tree) {
         tree.jre("linux-x64",
                  {{.name = "jre-17/bin/java",
                    .contents = std::string("\xCF\xFA\xED\xFE", 4) + std::string(28, '\0')}});
       },
       "linux-x64: error: bin/java is no Linux program"},
      {"MacJavaForAnotherProcessor",
       [](Tree& tree) {
         tree.add_platform("macos-x64");
         tree.jre("macos-x64", {{.name = "jre-17/bin/java",
                                 .contents = mach_o(std::string_view("\x0C\0\0\x01", 4))}});
       },
       "macos-x64: error: bin/java is built for another processor"},
      {"JavafxJarsMissing",
       [](Tree& tree) {
         tree.javafx("linux-x64", {{.name = "javafx-sdk-17/lib/libglass.so", .contents = "so"}});
       },
       "linux-x64: error: lib/ holds no javafx.base.jar, javafx.graphics.jar, javafx.controls.jar"},
      {"JarIsNoZip", [](Tree& tree) { test::write_file(tree.jar(), "<html>Not found</html>"); },
       "OrvalestaLauncher.jar: error: not a ZIP archive the program reads: invalid Zip archive: "
       "Not a zip archive"},
      {"JarWithoutMainClass",
       [](Tree& tree) {
         test::write_zip(tree.jar(),
                         {{.name = "META-INF/MANIFEST.MF", .contents = "Manifest-Version: 1.0\n"}});
       },
       "OrvalestaLauncher.jar: error: java cannot start it: META-INF/MANIFEST.MF names no "
       "Main-Class"},
      {"LzmaDictionaryAboveTheLimit",
       [](Tree& tree) {
         auto entries = sound_jre();
         entries.push_back({.name = "jre-17/lib/big",
                            .contents = "lzma",
                            .method = kZipLzma,
                            .compressed = test::zip_lzma({"lzma"}, 64u << 20)});
         tree.jre("linux-x64", entries);
       },
       "linux-x64 java17-linux-x64.zip: error: a player's program fails to unpack it: LZMA stream "
       "needs more memory than the"},
  };
}

bool has_line_starting(const std::string& output, const std::string& start) {
  for (const std::string& line : test::lines_of(output))
    if (line.starts_with(start)) return true;
  return false;
}

void PrintTo(const BrokenTree& tree, std::ostream* out) {
  *out << tree.name;
}

class BrokenTreeTest : public testing::TestWithParam<BrokenTree> {};

TEST_P(BrokenTreeTest, IsNamedOverHttpAndInItsFolder) {
  TempDir root;
  Tree tree(root.path());
  GetParam().break_it(tree);
  test::LoopbackServer server;
  server.serve_folder("/updates/", root / "updates");
  for (const std::string& location : {server.url(), root.path().string()}) {
    const CheckerRun run = run_checker({location});
    EXPECT_FALSE(run.passed) << location << "\n" << run.output;
    EXPECT_TRUE(has_line_starting(run.output, GetParam().expected_line)) << location << "\n"
                                                                         << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenTreeTest, testing::ValuesIn(broken_trees()),
                         [](const testing::TestParamInfo<BrokenTree>& info) {
                           return info.param.name;
                         });

TEST(CheckUpdateTreeTest, ASoundTreePassesWithALinePerPlatformAndFile) {
  TempDir root;
  Tree tree(root.path());
  tree.add_platform("macos-x64");
  tree.jre("macos-x64", {{.name = "jre-17/bin/java", .contents = mach_o()}});
  test::LoopbackServer server;
  server.serve_folder("/updates/", root / "updates");
  for (const std::string& location : {server.url() + "/", root.path().string()}) {
    const CheckerRun run = run_checker({location});
    EXPECT_TRUE(run.passed) << location << "\n" << run.output;
    for (const char* start :
         {"versions: runtime 3, launcher 4", "linux-x64 java17-linux-x64.zip: ",
          "linux-x64 javafx17-linux-x64.zip: ", "linux-x64: bin/java and JavaFX's jars in lib/",
          "macos-x64 java17-macos-x64.zip: ", "macos-x64: bin/java and JavaFX's jars in lib/",
          "linux-aarch64: not served", "OrvalestaLauncher.jar: Main-Class demo.Main",
          "no problems"})
      EXPECT_TRUE(has_line_starting(run.output, start)) << start << "\n" << run.output;
  }
  const std::string jre_line = "linux-x64 java17-linux-x64.zip: " +
                               std::to_string(fs::file_size(tree.jre_file("linux-x64"))) + " bytes";
  EXPECT_TRUE(has_line_starting(run_checker({server.url()}).output, jre_line));
}

TEST(CheckUpdateTreeTest, APlatformAskedForMustBeServed) {
  TempDir root;
  Tree tree(root.path());
  const CheckerRun run = run_checker({root.path().string(), "--platform", "linux-aarch64"});
  EXPECT_FALSE(run.passed);
  EXPECT_TRUE(has_line_starting(run.output,
                                "linux-aarch64 java17-linux-aarch64.zip: error: Cant download "
                                "JRE 17 (x86_x64): web response 404 Not Found"))
      << run.output;
  EXPECT_FALSE(has_line_starting(run.output, "linux-x64")) << run.output;
}

TEST(CheckUpdateTreeTest, NoServerIsOneProblem) {
  TempDir root;
  const CheckerRun run = run_checker({"http://127.0.0.1:9"});
  EXPECT_FALSE(run.passed);
  EXPECT_TRUE(has_line_starting(run.output, "no server answers at http://127.0.0.1:9"))
      << run.output;
  EXPECT_FALSE(run_checker({"--platform", "windows"}).passed);
}

TEST(CheckUpdateTreeTest, AnAddressPlayersRefuseIsNamedWithTheirError) {
  const CheckerRun run = run_checker({"http://updates.invalid"});
  EXPECT_FALSE(run.passed);
  EXPECT_NE(run.output.find("Update server URL must use https: http://updates.invalid"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(has_line_starting(run.output, "no server answers")) << run.output;
}

}  // namespace
}  // namespace orvalesta
