// The operator's packing tool (scripts/pack-zip) against the extractor and independent readers:
// whatever method it writes, the program unpacks the same tree and other tools read the archive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive_helper/archive_helper.h"
#include "child_process.h"
#include "temp_dir.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path kPackTool = fs::path(ORVALESTA_TEST_SOURCE_DIR) / ".." / "scripts" / "pack-zip";

bool succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// A Python that has what `method` needs: the zstandard module for zstd, the standard library for
// the others. Debian's own Python first, since a Python of the user's may lack the module.
std::string python_for(const std::string& method) {
  const std::string check = method == "zstd" ? " -c 'import zstandard'" : " -c ''";
  for (const std::string python : {"/usr/bin/python3", "python3"}) {
    if (succeeds(python + check)) return python;
  }
  return {};
}

// Every file and folder below `folder`, each file by its size and a hash of its contents.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_directory()) {
      tree[name + "/"] = "";
    } else {
      const std::string contents = test::read_file(entry.path());
      tree[name] = std::to_string(contents.size()) + " bytes, hash " +
                   std::to_string(std::hash<std::string>{}(contents));
    }
  }
  return tree;
}

// A small runtime: an executable, an empty file, a non-ASCII name, nested folders, random and
// text-like data.
void make_runtime(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib" / "server");
  fs::create_directories(root / "legal" / "java.base");
  test::write_file(root / "bin" / "java", "#!/bin/sh\necho java\n");
  fs::permissions(root / "bin" / "java", fs::perms::owner_exec, fs::perm_options::add);
  test::write_file(root / "lib" / "server" / "libjvm.so", test::random_bytes(200000, 5));
  test::write_file(root / "lib" / "empty", "");
  test::write_file(root / "legal" / "java.base" / "лицензия.txt", "Лицензия\n");
  std::string classes;
  for (int line = 0; classes.size() < 100000; ++line)
    classes += "java/lang/Class" + std::to_string(line * 7919 % 100003) + ".class\n";
  test::write_file(root / "lib" / "classlist", classes);
}

// A file longer than the largest Zstandard window the program accepts, and longer than half the
// largest LZMA/XZ dictionary, so that a tool sizing them by the file would be refused: repeated
// random blocks, which every method packs quickly. Only the program reads it: bsdtar 3.6 cuts
// Zstandard entries that shrink this much short.
void add_long_file(const fs::path& root) {
  std::string modules;
  const std::string block = test::random_bytes(65536, 9);
  while (modules.size() < (std::size_t{17} << 20)) modules += block;
  test::write_file(root / "lib" / "modules", modules);
}

class PackToolTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!fs::exists(kPackTool)) GTEST_SKIP() << "no " << kPackTool;
    python_ = python_for(GetParam());
    if (python_.empty()) GTEST_SKIP() << "no Python with what --method " << GetParam() << " needs";
    make_runtime(temp_ / "jre-17");
  }

  fs::path pack(const std::string& name) {
    const fs::path archive = temp_ / name;
    EXPECT_TRUE(succeeds(python_ + " " + quoted(kPackTool) + " --method " + GetParam() + " " +
                         quoted(archive) + " " + quoted(temp_ / "jre-17")));
    return archive;
  }

  TempDir temp_;
  std::string python_;
};

TEST_P(PackToolTest, TheProgramUnpacksTheSameTree) {
  add_long_file(temp_ / "jre-17");
  const fs::path archive = pack("runtime.zip");
  auto file = open_for_reading(archive);
  ASSERT_TRUE(file.has_value());
  const auto extracted = extract_archive(std::move(*file), temp_ / "unpacked");
  ASSERT_TRUE(extracted.has_value()) << extracted.error().text;
  EXPECT_EQ(tree_of(temp_ / "unpacked"), tree_of(temp_ / "jre-17"));
}

TEST_P(PackToolTest, IndependentReadersAcceptTheArchive) {
  const fs::path archive = pack("runtime.zip");
  // Python's zipfile reads neither XZ nor Zstandard entries.
  const bool python_reads = GetParam() != "xz" && GetParam() != "zstd";
  const std::vector<std::pair<std::string, std::string>> readers = {
      {"7zz", "7zz t " + quoted(archive)},
      // bsdtar turns names into the locale's characters, and the runtime has a Cyrillic one.
      {"bsdtar", "LC_ALL=C.UTF-8 bsdtar -xf " + quoted(archive) + " -O"},
      {"python3", python_reads ? python_ +
                                     " -c 'import sys, zipfile; "
                                     "sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() "
                                     "is not None)' " +
                                     quoted(archive)
                               : ""},
  };
  int readers_run = 0;
  for (const auto& [tool, command] : readers) {
    if (command.empty() || !succeeds("command -v " + tool)) continue;
    ++readers_run;
    EXPECT_TRUE(succeeds(command)) << command;
  }
  if (readers_run == 0) GTEST_SKIP() << "no independent ZIP reader here (7zz, bsdtar)";
}

TEST_P(PackToolTest, TheSameFilesGiveTheSameBytes) {
  const std::string first = test::read_file(pack("first.zip"));
  fs::last_write_time(temp_ / "jre-17" / "bin" / "java", fs::file_time_type::clock::now());
  EXPECT_EQ(test::read_file(pack("second.zip")), first);
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, PackToolTest,
                         testing::Values("store", "deflate", "bzip2", "lzma", "xz", "zstd"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// An input the tool cannot pack: it must say which file in one line, exit with an error, and
// leave the folder of the archive as it was (an earlier archive there untouched).
struct BadInput {
  std::string name;
  std::function<void(const fs::path& runtime)> make;
  std::string expected;  // the one line on standard error, after the runtime's path
};

void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.name;
}

std::vector<BadInput> bad_inputs() {
  return {
      {"NameNotUtf8",
       [](const fs::path& runtime) { test::write_file(runtime / "lib" / "caf\xE9.txt", "x"); },
       "/lib/caf\\xe9.txt: the name is not valid UTF-8, which the archive's names must be; "
       "rename it"},
      {"FolderNameNotUtf8",
       [](const fs::path& runtime) { fs::create_directories(runtime / "\xFF\xFE"); },
       "/\\xff\\xfe: the name is not valid UTF-8, which the archive's names must be; rename it"},
      {"LinksInALoop",
       [](const fs::path& runtime) {
         fs::create_symlink("second", runtime / "lib" / "first");
         fs::create_symlink("first", runtime / "lib" / "second");
       },
       "/lib/first: Too many levels of symbolic links"},
      {"LinkToAFolderAbove",
       [](const fs::path& runtime) { fs::create_directory_symlink("..", runtime / "lib" / "up"); },
       "/lib/up: a symbolic link loop (it leads back to "},
  };
}

class PackToolBadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(PackToolBadInputTest, NamesTheFileInOneLineAndWritesNoArchive) {
  const std::string python = python_for("deflate");
  if (python.empty()) GTEST_SKIP() << "no Python";
  TempDir temp;
  const fs::path runtime = temp / "jre-17";
  make_runtime(runtime);
  GetParam().make(runtime);
  fs::create_directories(temp / "out");
  const fs::path archive = temp / "out" / "java17.zip";
  test::write_file(archive, "the archive served until now");

  test::ChildProcess tool(
      {python, kPackTool.string(), "--method", "deflate", archive.string(), runtime.string()}, {},
      {temp / "stdout", temp / "stderr"});
  const auto status = tool.wait_for_exit(std::chrono::seconds(60));
  EXPECT_TRUE(test::exited_with(status, 1)) << test::describe(status);
  const auto lines = test::lines_of(test::read_file(temp / "stderr"));
  ASSERT_EQ(lines.size(), 1u) << test::read_file(temp / "stderr");
  EXPECT_TRUE(lines[0].starts_with("pack-zip: " + runtime.string() + GetParam().expected))
      << lines[0];
  EXPECT_EQ(test::read_file(archive), "the archive served until now");
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "out"), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, PackToolBadInputTest, testing::ValuesIn(bad_inputs()),
                         [](const testing::TestParamInfo<BadInput>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace orvalesta
