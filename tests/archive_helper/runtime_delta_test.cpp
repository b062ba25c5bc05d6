// Runtime deltas as scripts/make-delta writes them, applied to small runtimes made here: the tree
// they give, and each way a delta, its base or its listing can be wrong.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive_helper/archive_helper.h"
#include "archive_helper/runtime_delta.h"
#include "child_process.h"
#include "signing/sha256.h"
#include "temp_dir.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path kMakeDelta = fs::path(ORVALESTA_TEST_SOURCE_DIR) / ".." / "scripts" / "make-delta";

using Tree = std::map<std::string, std::string>;

void write_tree(const fs::path& folder, const Tree& tree) {
  for (const auto& [name, contents] : tree) {
    fs::create_directories((folder / name).parent_path());
    test::write_file(folder / name, contents);
  }
}

std::string with_bytes_changed(std::string contents, std::size_t at) {
  for (std::size_t i = at; i < at + 16 && i < contents.size(); ++i) contents[i] ^= 0x5a;
  return contents;
}

// A runtime with a changed, an added, a removed and two unchanged files (one of them empty).
const std::string kJava = test::random_bytes(64 * 1024, 1);
const Tree kOldRuntime = {{"bin/java", kJava},
                          {"lib/modules", test::random_bytes(200 * 1024, 2)},
                          {"lib/removed.so", "gone in the new runtime"},
                          {"conf/empty", ""},
                          {"release", "JAVA_VERSION=\"17.0.19\"\n"}};
const Tree kNewRuntime = {{"bin/java", with_bytes_changed(kJava, 30000)},
                          {"lib/modules", kOldRuntime.at("lib/modules")},
                          {"lib/added.jar", test::random_bytes(10 * 1024, 3)},
                          {"conf/empty", ""},
                          {"release", "JAVA_VERSION=\"17.0.21\"\n"}};

// What the new runtime must hold, as its listing says: each file's size and SHA-256.
struct ListedFile {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};
using ListedFiles = std::map<fs::path, ListedFile>;

Sha256Digest sha256_of(std::string_view contents) {
  Sha256 hash;
  hash.update(contents);
  return hash.finish();
}

ListedFiles listed_files_of(const Tree& tree) {
  ListedFiles files;
  for (const auto& [name, contents] : tree) files[name] = {contents.size(), sha256_of(contents)};
  return files;
}

// The files as apply_runtime_delta checks against them: sizes, and each file's SHA-256 (another
// is kPatchInvalid). The files must outlive the answer.
RuntimeListing checked_against(const ListedFiles& files) {
  return RuntimeListing{
      [&files](const fs::path& relative) -> std::optional<std::uint64_t> {
        const auto found = files.find(relative.lexically_normal());
        if (found == files.end()) return std::nullopt;
        return found->second.size;
      },
      [&files](const fs::path& relative, std::span<const std::uint8_t> contents) -> Result<> {
        const auto found = files.find(relative.lexically_normal());
        const std::string_view bytes(reinterpret_cast<const char*>(contents.data()),
                                     contents.size());
        if (found == files.end() || sha256_of(bytes) != found->second.sha256)
          return fail("its SHA-256 is not the one listed", ErrorKind::kPatchInvalid);
        return {};
      }};
}

bool have_zstd() {
  return std::system("zstd --version >/dev/null 2>&1") == 0;
}

// Two runtimes and the delta between them, made by the operator's tool, and what the new one must
// hold.
struct DeltaFixture {
  TempDir temp;
  fs::path old_runtime = temp / "old";
  fs::path new_runtime = temp / "new";
  fs::path delta = temp / "delta.zip";
  fs::path staging = temp / "staging";
  ListedFiles listed = listed_files_of(kNewRuntime);
  PatchLimits limits{kDeltaWindowLogMax};

  DeltaFixture() {
    write_tree(old_runtime, kOldRuntime);
    write_tree(new_runtime, kNewRuntime);
    const auto made = test::output_of({kMakeDelta.string(), "--jobs", "2", old_runtime.string(),
                                       new_runtime.string(), delta.string()},
                                      {}, std::chrono::seconds(60));
    EXPECT_TRUE(made) << "make-delta failed";
  }

  // The delta's entries, each stored, with `name`'s replaced by `contents`.
  void replace_entry(const std::string& name, const std::string& contents) {
    const auto listing = list_archive(open_for_reading(delta).value());
    ASSERT_TRUE(listing);
    std::vector<test::ZipWriterEntry> entries;
    for (const ArchiveListingEntry& entry : *listing) {
      auto read = read_archive_entry(open_for_reading(delta).value(), entry.name, 1 << 24);
      ASSERT_TRUE(read);
      entries.push_back({entry.name, entry.name == name ? contents : *read});
    }
    test::write_zip(delta, entries);
  }

  // bin/java's patch made again by the zstd tool with `options`.
  void remake_java_patch(const std::string& options) {
    const fs::path patch = temp / "remade.zst";
    const std::string command =
        "zstd -q -f -19 " + options + " --patch-from='" + (old_runtime / "bin/java").string() +
        "' '" + (new_runtime / "bin/java").string() + "' -o '" + patch.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    replace_entry("changed/bin/java", test::read_file(patch));
  }

  std::string entry(const std::string& name) const {
    return read_archive_entry(open_for_reading(delta).value(), name, 1 << 24).value_or("");
  }

  Result<std::vector<fs::path>> apply(const RuntimeListing& listing) {
    return apply_runtime_delta(open_for_reading(delta).value(), old_runtime, staging, listing,
                               limits);
  }
  Result<std::vector<fs::path>> apply() { return apply(checked_against(listed)); }
};

TEST(RuntimeDeltaTest, HoldsOnlyWhatChanged) {
  if (!have_zstd()) GTEST_SKIP() << "the zstd command is missing";
  DeltaFixture fixture;
  const auto entries = list_runtime_delta(open_for_reading(fixture.delta).value());
  ASSERT_TRUE(entries) << entries.error().text;
  EXPECT_EQ(entries->changed, (std::vector<fs::path>{"bin/java", "release"}));
  EXPECT_EQ(entries->added, (std::vector<fs::path>{"lib/added.jar"}));
  EXPECT_EQ(entries->removed, (std::vector<fs::path>{"lib/removed.so"}));
  // A patch of a 64 KiB file with 16 bytes changed is a small part of it.
  EXPECT_LT(fixture.entry("changed/bin/java").size(), 1024u);
}

// A release made again from the same folders must not look like a new file to mirrors and caches.
TEST(RuntimeDeltaTest, MakerWritesTheSameBytesForTheSameFolders) {
  if (!have_zstd()) GTEST_SKIP() << "the zstd command is missing";
  DeltaFixture fixture;
  const fs::path again = fixture.temp / "again.zip";
  ASSERT_TRUE(test::output_of({kMakeDelta.string(), "--jobs", "1", fixture.old_runtime.string(),
                               fixture.new_runtime.string(), again.string()},
                              {}, std::chrono::seconds(60)));
  EXPECT_EQ(test::read_file(again), test::read_file(fixture.delta));
}

TEST(RuntimeDeltaTest, GivesTheNewRuntimeAndLeavesTheOldOne) {
  if (!have_zstd()) GTEST_SKIP() << "the zstd command is missing";
  DeltaFixture fixture;
  const auto written = fixture.apply();
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(test::files_below(fixture.staging), kNewRuntime);
  EXPECT_EQ(written->size(), kNewRuntime.size());
  EXPECT_EQ(test::files_below(fixture.old_runtime), kOldRuntime);
}

struct FailureCase {
  std::string name;
  std::function<void(DeltaFixture&)> damage;
  ErrorKind expected;
};

const std::vector<FailureCase> kFailures = {
    {"a wrong base of the same size",
     [](DeltaFixture& f) {
       test::write_file(f.old_runtime / "bin/java", test::random_bytes(kJava.size(), 9));
     },
     ErrorKind::kPatchInvalid},
    {"an unchanged file that differs from the listing",
     [](DeltaFixture& f) {
       test::write_file(f.old_runtime / "lib/modules",
                        with_bytes_changed(kOldRuntime.at("lib/modules"), 5));
     },
     ErrorKind::kPatchInvalid},
    {"a patch cut off",
     [](DeltaFixture& f) {
       const std::string frame = f.entry("changed/bin/java");
       f.replace_entry("changed/bin/java", frame.substr(0, frame.size() - 5));
     },
     ErrorKind::kPatchInvalid},
    {"a patch with bytes after its frame",
     [](DeltaFixture& f) {
       f.replace_entry("changed/bin/java", f.entry("changed/bin/java") + "more");
     },
     ErrorKind::kPatchInvalid},
    {"a patch that is not a frame",
     [](DeltaFixture& f) { f.replace_entry("changed/bin/java", test::random_bytes(300, 4)); },
     ErrorKind::kPatchInvalid},
    {"a result one byte longer than listed",
     [](DeltaFixture& f) { f.listed["bin/java"].size -= 1; }, ErrorKind::kPatchInvalid},
    {"a result one byte shorter than listed",
     [](DeltaFixture& f) { f.listed["bin/java"].size += 1; }, ErrorKind::kPatchInvalid},
    {"a result longer than listed, from a frame that does not record its size",
     [](DeltaFixture& f) {
       f.remake_java_patch("--no-content-size");
       f.listed["bin/java"].size -= 1;
     },
     ErrorKind::kPatchInvalid},
    {"a result shorter than listed, from a frame that does not record its size",
     [](DeltaFixture& f) {
       f.remake_java_patch("--no-content-size");
       f.listed["bin/java"].size += 1;
     },
     ErrorKind::kPatchInvalid},
    {"an added file shorter than listed",
     [](DeltaFixture& f) { f.listed["lib/added.jar"].size += 1; }, ErrorKind::kPatchInvalid},
    {"a changed file that is not listed", [](DeltaFixture& f) { f.listed.erase("bin/java"); },
     ErrorKind::kPatchInvalid},
    {"a frame whose window is beyond the limit given",
     [](DeltaFixture& f) { f.limits.window_log_max = 10; }, ErrorKind::kPatchInvalid},
    {"a removed file the runtime does not hold",
     [](DeltaFixture& f) { fs::remove(f.old_runtime / "lib/removed.so"); },
     ErrorKind::kPatchInvalid},
    {"a base that is missing", [](DeltaFixture& f) { fs::remove(f.old_runtime / "bin/java"); },
     ErrorKind::kBaseUnreadable},
    {"a base that cannot be read",
     [](DeltaFixture& f) {
       fs::remove(f.old_runtime / "bin/java");
       fs::create_directory(f.old_runtime / "bin/java");
     },
     ErrorKind::kBaseUnreadable},
    {"a staging folder that cannot be made",
     [](DeltaFixture& f) { f.staging = f.old_runtime / "release" / "staging"; },
     ErrorKind::kWriteFailed},
    {"a staging folder that holds a file already",
     [](DeltaFixture& f) {
       write_tree(f.staging, {{"bin/java", "left over"}});
     },
     ErrorKind::kWriteFailed},
    {"an entry of another kind",
     [](DeltaFixture& f) {
       test::write_zip(f.delta, {{"moved/lib/removed.so", ""}});
     },
     ErrorKind::kPatchInvalid},
    {"not a ZIP archive", [](DeltaFixture& f) { test::write_file(f.delta, "not an archive"); },
     ErrorKind::kPatchInvalid},
};

TEST(RuntimeDeltaTest, FailsWithTheKindOfItsFault) {
  if (!have_zstd()) GTEST_SKIP() << "the zstd command is missing";
  for (const FailureCase& failure : kFailures) {
    SCOPED_TRACE(failure.name);
    DeltaFixture fixture;
    failure.damage(fixture);
    const auto written = fixture.apply();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, failure.expected) << written.error().text;
    EXPECT_EQ(test::files_below(fixture.new_runtime), kNewRuntime);
  }
}

// A frame without its checksum decodes against a wrong base of the right size without a word:
// only the listing's hash tells.
TEST(RuntimeDeltaTest, ListingCatchesAWrongBaseThatTheFrameCannot) {
  if (!have_zstd()) GTEST_SKIP() << "the zstd command is missing";
  DeltaFixture fixture;
  fixture.remake_java_patch("--no-check");
  test::write_file(fixture.old_runtime / "bin/java",
                   with_bytes_changed(kJava, 100));  // a base of the same size

  const ListedFiles unchecked_sizes = fixture.listed;
  const RuntimeListing sizes_only{
      checked_against(unchecked_sizes).size_of,
      [](const fs::path&, std::span<const std::uint8_t>) -> Result<> { return {}; }};
  ASSERT_TRUE(fixture.apply(sizes_only));
  EXPECT_NE(test::read_file(fixture.staging / "bin/java"), kNewRuntime.at("bin/java"));

  fs::remove_all(fixture.staging);
  const auto checked = fixture.apply();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, ErrorKind::kPatchInvalid);
}

// Files of this process may grow no larger than the limit while it lives, as on a full disk:
// growing one fails (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

// The result's room is taken before anything is written through the mapping, where a full disk
// would end the process.
TEST(RuntimeDeltaTest, ResultWithoutRoomIsAWriteFailure) {
  if (!have_zstd()) GTEST_SKIP() << "the zstd command is missing";
  DeltaFixture fixture;
  const FileSizeLimit limit(kJava.size() / 2);
  const auto written = fixture.apply();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::kWriteFailed) << written.error().text;
}

}  // namespace
}  // namespace orvalesta
