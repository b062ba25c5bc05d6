// The operator's checker (orvalesta-check-update-tree) run as operators run it, on small update
// trees served on 127.0.0.1 or read from their folder: a sound tree passes, and each broken tree
// is named with the error a player would see.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_helper/decoders.h"
#include "child_process.h"
#include "hostile_archives.h"
#include "loader/server_layout.h"
#include "loopback_server.h"
#include "temp_dir.h"
#include "update_server_paths.h"
#include "wait_until.h"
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

// The start of a 64-bit little-endian ELF file for a processor (62 x86-64, 183 AArch64).
std::string elf(std::uint16_t machine, char elf_class = 2) {
  std::string head(64, '\0');
  head.replace(0, 4,
               "\x7F"
               "ELF");
  head[4] = elf_class;
  head[5] = 1;  // little-endian
  head[18] = char(machine & 0xFF);
  head[19] = char(machine >> 8);
  return head;
}

// A universal macOS file holding code for these processors (big-endian cputypes).
std::string universal(const std::vector<std::uint32_t>& cpu_types) {
  const auto big_endian = [](std::uint32_t value) {
    return std::string{char(value >> 24), char(value >> 16 & 0xFF), char(value >> 8 & 0xFF),
                       char(value & 0xFF)};
  };
  std::string file =
      std::string("\xCA\xFE\xBA\xBE", 4) + big_endian(std::uint32_t(cpu_types.size()));
  for (const std::uint32_t cpu : cpu_types) file += big_endian(cpu) + std::string(16, '\0');
  return file;
}

constexpr std::uint32_t kMacX64 = 0x01000007;
constexpr std::uint32_t kMacArm64 = 0x0100000C;
const std::string kArm64 = std::string("\x0C\0\0\x01", 4);

// JavaFX's archive with one more file below javafx-sdk-17/.
std::vector<ZipWriterEntry> javafx_with(const std::string& name, const std::string& contents) {
  auto entries = sound_javafx();
  entries.push_back({.name = "javafx-sdk-17/" + name, .contents = contents});
  return entries;
}

// The entry that holds a class: org/example/Main.class for org.example.Main.
std::string class_path_of(std::string main_class) {
  std::ranges::replace(main_class, '.', '/');
  return main_class + ".class";
}

// A jar whose manifest says `manifest`, holding demo/Main.class.
std::vector<ZipWriterEntry> jar_with_manifest(const std::string& manifest) {
  return {{.name = "META-INF/MANIFEST.MF", .contents = manifest},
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
    return test::served_file(root_, server_path);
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
      {"TwoTopFoldersOnOneFile",
       [](Tree& tree) {
         test::write_file(tree.jre_file("linux-x64"), test::two_top_folders_zip());
       },
       "linux-x64 java17-linux-x64.zip: error: jre-17/bin/java and jre-18/bin/java both unpack to "
       "bin/java; a player's program keeps the later, jre-18/bin/java"},
      {"OneFileNamedTwice",
       [](Tree& tree) {
         auto entries = sound_jre();
         entries.push_back({.name = "jre-17/release", .contents = "JAVA_VERSION=17\n"});
         entries.push_back({.name = "jre-17/release", .contents = "JAVA_VERSION=8\n"});
         tree.jre("linux-x64", entries);
       },
       "linux-x64 java17-linux-x64.zip: error: a player's program fails to unpack it: invalid Zip "
       "archive: two entries are named jre-17/release"},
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
      {"JavafxLibraryForAppleSilicon",
       [](Tree& tree) {
         tree.add_platform("macos-x64");
         tree.jre("macos-x64", {{.name = "jre-17/bin/java", .contents = mach_o()}});
         tree.javafx("macos-x64", javafx_with("lib/libglass.dylib", mach_o(kArm64)));
       },
       "macos-x64: error: lib/libglass.dylib is built for another processor"},
      {"UniversalLibraryWithoutX64",
       [](Tree& tree) {
         tree.add_platform("macos-x64");
         tree.jre("macos-x64",
                  {{.name = "jre-17/bin/java", .contents = mach_o()},
                   {.name = "jre-17/lib/libjli.dylib", .contents = universal({kMacArm64})}});
       },
       "macos-x64: error: lib/libjli.dylib is built for another processor"},
      {"UniversalJavaWithoutX64",
       [](Tree& tree) {
         tree.add_platform("macos-x64");
         tree.jre("macos-x64", {{.name = "jre-17/bin/java", .contents = universal({kMacArm64})}});
       },
       "macos-x64: error: bin/java is built for another processor"},
      {"LinuxLibraryForAarch64",
       [](Tree& tree) {
         auto entries = sound_jre();
         entries.push_back({.name = "jre-17/lib/server/libjvm.so", .contents = elf(183)});
         tree.jre("linux-x64", entries);
       },
       "linux-x64: error: lib/server/libjvm.so is built for another processor"},
      {"LinuxLibraryOf32Bits",
       [](Tree& tree) { tree.javafx("linux-x64", javafx_with("lib/libglass.so", elf(62, 1))); },
       "linux-x64: error: lib/libglass.so is built for another processor"},
      {"MacLibraryServedForLinux",
       [](Tree& tree) { tree.javafx("linux-x64", javafx_with("lib/libglass.so", mach_o())); },
       "linux-x64: error: lib/libglass.so is no Linux library"},
      {"MainClassNotInTheJar",
       [](Tree& tree) {
         test::write_zip(tree.jar(), jar_with_manifest("Main-Class: demo.Missing\r\n"));
       },
       "OrvalestaLauncher.jar: error: java cannot start it: its Main-Class demo.Missing is not in "
       "the jar (no demo/Missing.class)"},
      {"MainClassOnlyInAnEntrySection",
       [](Tree& tree) {
         test::write_zip(tree.jar(),
                         jar_with_manifest("Manifest-Version: 1.0\n\nName: demo/Main.class\n"
                                           "Main-Class: demo.Main\n"));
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

// Each hostile archive served as the runtime's: named with the error a player's program refuses
// it with.
std::vector<BrokenTree> hostile_trees() {
  std::vector<BrokenTree> trees;
  for (test::HostileArchive& archive : test::hostile_archives()) {
    trees.push_back({archive.name,
                     [bytes = std::move(archive.bytes)](Tree& tree) {
                       test::write_file(tree.jre_file("linux-x64"), bytes);
                     },
                     "linux-x64 java17-linux-x64.zip: error: a player's program fails to unpack "
                     "it: " +
                         archive.error});
  }
  return trees;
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

const auto kTreeName = [](const testing::TestParamInfo<BrokenTree>& info) {
  return info.param.name;
};
INSTANTIATE_TEST_SUITE_P(Table, BrokenTreeTest, testing::ValuesIn(broken_trees()), kTreeName);
INSTANTIATE_TEST_SUITE_P(Hostile, BrokenTreeTest, testing::ValuesIn(hostile_trees()), kTreeName);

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

TEST(CheckUpdateTreeTest, LibrariesBuiltForTheirPlatformPass) {
  TempDir root;
  Tree tree(root.path());
  tree.javafx("linux-x64", javafx_with("lib/libglass.so", elf(62)));
  tree.add_platform("macos-x64");
  tree.jre("macos-x64", {{.name = "jre-17/bin/java", .contents = universal({kMacArm64, kMacX64})},
                         {.name = "jre-17/lib/server/libjvm.dylib", .contents = mach_o()}});
  tree.javafx("macos-x64", javafx_with("lib/libglass.dylib", universal({kMacX64, kMacArm64})));
  const CheckerRun run = run_checker({root.path().string()});
  EXPECT_TRUE(run.passed) << run.output;
  for (const char* start :
       {"linux-x64: bin/java and JavaFX's jars in lib/ after unpacking, 1 native library built for "
        "linux-x64",
        "macos-x64: bin/java and JavaFX's jars in lib/ after unpacking, 2 native libraries built "
        "for macos-x64"})
    EXPECT_TRUE(has_line_starting(run.output, start)) << start << "\n" << run.output;
}

// The JAR format folds a manifest's lines at 72 bytes: a line that begins with a space goes on
// the one before it.
TEST(CheckUpdateTreeTest, AFoldedMainClassIsReadWhole) {
  const std::string main_class =
      "org.example.orvalesta.launcher.bootstrap.entrypoints.VeryLongLauncherMain";
  const std::string line = "Main-Class: " + main_class;
  TempDir root;
  Tree tree(root.path());
  test::write_zip(tree.jar(),
                  {{.name = "META-INF/MANIFEST.MF",
                    .contents = "Manifest-Version: 1.0\r\n" + line.substr(0, 70) + "\r\n " +
                                line.substr(70) + "\r\nCreated-By: 17\r\n\r\n"},
                   {.name = class_path_of(main_class), .contents = "\xCA\xFE\xBA\xBE"}});
  const CheckerRun run = run_checker({root.path().string()});
  EXPECT_TRUE(run.passed) << run.output;
  EXPECT_TRUE(has_line_starting(run.output, "OrvalestaLauncher.jar: Main-Class " + main_class))
      << run.output;
}

// Each platform's archives and runtime are removed before the next platform is fetched.
TEST(CheckUpdateTreeTest, APlatformsScratchFilesGoBeforeTheNext) {
  TempDir root;
  TempDir temporary;
  Tree tree(root.path());
  tree.add_platform("macos-x64");
  tree.jre("macos-x64", {{.name = "jre-17/bin/java", .contents = mach_o()}});
  // linux-x64 comes after macos-x64; its first archive is held back while the folder is looked at.
  test::LoopbackServer server;
  server.serve_folder("/updates/", root / "updates");
  const std::string linux_jre(served_platform(RuntimePlatform::linux_x64).jre_path);
  server.reply(linux_jre, {.body = test::read_file(tree.jre_file("linux-x64")),
                           .stall_after = 1,
                           .stall_for = std::chrono::seconds(20)});
  test::ChildProcess checker({ORVALESTA_CHECKER, server.url()},
                             {{"TMPDIR", temporary.path().string()}});
  ASSERT_TRUE(test::wait_until([&] { return server.request_count(linux_jre) > 0; },
                               std::chrono::seconds(20)));
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(temporary.path()))
    if (entry.path().filename() == "openjfx.zip" || entry.path().filename() == "runtime")
      left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "macos-x64's files are still there";
  // Ending the checker here leaves its files to the test's temporary folder.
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
