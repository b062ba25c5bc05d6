#include "loader/layout.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;

struct WriteCase {
  std::int64_t version;
  std::string bytes;
};

TEST(VersionFile, WritesEightLittleEndianBytesThatReadBack) {
  const WriteCase cases[] = {
      {5, std::string("\x05\0\0\0\0\0\0\0", 8)},
      {300, std::string("\x2C\x01\0\0\0\0\0\0", 8)},
      {-1, std::string(8, '\xFF')},
      {INT64_MIN, std::string("\0\0\0\0\0\0\0\x80", 8)},
  };
  test::TempDir dir;
  for (const auto& [version, bytes] : cases) {
    SCOPED_TRACE(version);
    const fs::path file = dir / ".hash";
    write_version_file(file, version);
    EXPECT_EQ(test::read_file(file), bytes);
    EXPECT_EQ(read_version_file(file), version);
  }
}

TEST(VersionFile, ReplacesTheOldFileWhateverItWas) {
  test::TempDir dir;
  const fs::path file = dir / ".launch-version";
  test::write_file(file, "a much longer old content");
  ::chmod(file.c_str(), 0444);
  write_version_file(file, 7);
  EXPECT_EQ(test::read_file(file), std::string("\x07\0\0\0\0\0\0\0", 8));
}

struct ReadCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::optional<std::int64_t> expected;
};

TEST(VersionFile, ReadsOnlyAFullRegularFile) {
  const ReadCase cases[] = {
      {"missing", [](const fs::path&) {}, std::nullopt},
      {"empty", [](const fs::path& p) { test::write_file(p, ""); }, std::nullopt},
      {"seven bytes", [](const fs::path& p) { test::write_file(p, std::string(7, '\x01')); },
       std::nullopt},
      {"nine bytes",
       [](const fs::path& p) { test::write_file(p, std::string("\x2C\x01\0\0\0\0\0\0\x09", 9)); },
       300},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt},
      {"a link to a state file",
       [](const fs::path& p) {
         test::write_file(p.string() + ".target", std::string(8, '\xFF'));
         fs::create_symlink(p.string() + ".target", p);
       },
       -1},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / ".hash";
    c.make(file);
    EXPECT_EQ(read_version_file(file), c.expected);
  }
}

TEST(VersionFile, WritingIntoAMissingFolderDoesNothing) {
  test::TempDir dir;
  write_version_file(dir / "missing" / ".hash", 5);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VersionFile, LeavesNoTemporaryFileBehind) {
  test::TempDir dir;
  write_version_file(dir / ".hash", 5);
  fs::create_directory(dir / ".launch-version");
  write_version_file(dir / ".launch-version", 7);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".hash", ".launch-version"}));
  EXPECT_TRUE(fs::is_directory(dir / ".launch-version")) << "a folder in the way stays";
}

struct DropCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::optional<std::string> error;
};

TEST(DropVersionFile, RemovesTheRecordOrFailsWhileItMayStillBeThere) {
  const DropCase cases[] = {
      {"present", [](const fs::path& p) { test::write_file(p, std::string(8, '\x05')); },
       std::nullopt},
      {"missing", [](const fs::path&) {}, std::nullopt},
      {"a link", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, std::nullopt},
      {"its folder missing", [](const fs::path& p) { fs::remove(p.parent_path()); }, std::nullopt},
      {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "runtime" / ".hash";
    fs::create_directory(file.parent_path());
    c.make(file);
    const Result<> dropped = drop_version_file(file);
    EXPECT_EQ(dropped ? std::nullopt : std::optional(dropped.error().text), c.error);
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), c.error.has_value());
  }
}

fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions();
}

TEST(MakeExecutable, SetsFilesTo755AndLeavesFoldersAlone) {
  test::TempDir dir;
  const fs::path root = dir / ".launcher-jre";
  fs::create_directories(root / "bin");
  test::write_file(root / ".hash", "12345678");
  test::write_file(root / "bin" / "java", "#!/bin/sh\n");
  test::write_file(dir / "outside", "");
  fs::create_symlink(dir / "outside", root / "link");
  ::chmod((root / ".hash").c_str(), 0600);
  ::chmod((root / "bin" / "java").c_str(), 04777);
  ::chmod((dir / "outside").c_str(), 0);
  ::chmod((root / "bin").c_str(), 0750);
  ::chmod(root.c_str(), 0705);

  ASSERT_TRUE(make_executable_recursive(root));

  for (const fs::path& file : {root / ".hash", root / "bin" / "java", dir / "outside"}) {
    SCOPED_TRACE(file);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
  }
  EXPECT_EQ(mode_of(root / "bin"), fs::perms(0750));
  EXPECT_EQ(mode_of(root), fs::perms(0705));
}

TEST(MakeExecutable, ReportsTheFirstError) {
  test::TempDir dir;
  auto missing = make_executable_recursive(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  fs::create_directory(dir / "runtime");
  fs::create_symlink(dir / "gone", dir / "runtime" / "dangling");
  auto dangling = make_executable_recursive(dir / "runtime");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text, "No such file or directory (os error 2)");
}

TEST(Layout, JavaExecutableIsBinJavaInTheRuntimeFolder) {
  EXPECT_EQ(java_executable_path("/h/minecraft/Orvalesta/.launcher-jre"),
            fs::path("/h/minecraft/Orvalesta/.launcher-jre/bin/java"));
}

std::string user_database_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0' ? entry->pw_dir
                                                                                : "/";
}

TEST(Layout, HomeFolderComesFromHomeThenTheUserDatabase) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/some/where/../odd", "/some/where/../odd"},
      {"relative", "relative"},
      {"", user_database_home()},
      {std::nullopt, user_database_home()},
  };
  for (const auto& [home, expected] : cases) {
    SCOPED_TRACE(home.value_or("<unset>"));
    test::ScopedEnv env("HOME", home);
    EXPECT_EQ(home_folder(), fs::path(expected));
  }
}

}  // namespace
}  // namespace orvalesta
