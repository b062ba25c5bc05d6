// Unpacking while the archive arrives, against unpacking the whole file: archives written by real
// tools and hostile ones, each fed in pieces. Whatever the archive, the destination ends up exactly
// as extract_archive leaves it, with the same outcome; only archives that agree with their central
// directory are taken from what was streamed.
#include "archive_helper/streaming_extractor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "archive_helper/archive_helper.h"
#include "archive_helper/decoders.h"
#include "hostile_archives.h"
#include "temp_dir.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using test::crc32_of;
using test::little_endian;
using test::TempDir;
using test::ZipWriterEntry;

const fs::path kPackTool = fs::path(ORVALESTA_TEST_SOURCE_DIR) / ".." / "scripts" / "pack-zip";

bool have_tool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

void run_in(const fs::path& folder, const std::string& command) {
  const std::string line = "cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// A stored entry laid out by hand, so that its local header and its central directory header can
// be made to disagree.
struct RawEntry {
  std::string name;
  std::string contents;
};

struct RawListing {
  std::size_t local;   // which local header this directory header points to
  std::string name{};  // the name it gives, when not the local header's
};

// Stored entries behind `prefix`, `gap` after each one, and a central directory that lists the
// local headers as `listing` says.
std::string raw_zip(const std::vector<RawEntry>& entries, const std::vector<RawListing>& listing,
                    const std::string& prefix = "", const std::string& gap = "") {
  std::string archive = prefix;
  std::vector<std::uint64_t> offsets;
  for (const RawEntry& entry : entries) {
    offsets.push_back(archive.size());
    const std::uint32_t crc = crc32_of(entry.contents);
    archive += little_endian(0x04034b50, 4) + little_endian(20, 2) + little_endian(0, 2) +
               little_endian(0, 2) + little_endian(0, 4) + little_endian(crc, 4) +
               little_endian(entry.contents.size(), 4) + little_endian(entry.contents.size(), 4) +
               little_endian(entry.name.size(), 2) + little_endian(0, 2) + entry.name +
               entry.contents + gap;
  }
  const std::uint64_t directory_offset = archive.size();
  for (const RawListing& listed : listing) {
    const RawEntry& entry = entries[listed.local];
    const std::string name = listed.name.empty() ? entry.name : listed.name;
    archive += little_endian(0x02014b50, 4) + little_endian(20, 2) + little_endian(20, 2) +
               little_endian(0, 2) + little_endian(0, 2) + little_endian(0, 4) +
               little_endian(crc32_of(entry.contents), 4) +
               little_endian(entry.contents.size(), 4) + little_endian(entry.contents.size(), 4) +
               little_endian(name.size(), 2) + little_endian(0, 2) + little_endian(0, 2) +
               little_endian(0, 2) + little_endian(0, 2) + little_endian(0, 4) +
               little_endian(offsets[listed.local], 4) + name;
  }
  const std::uint64_t directory_size = archive.size() - directory_offset;
  archive += little_endian(0x06054b50, 4) + little_endian(0, 4) + little_endian(listing.size(), 2) +
             little_endian(listing.size(), 2) + little_endian(directory_size, 4) +
             little_endian(directory_offset, 4) + little_endian(0, 2);
  return archive;
}

const std::vector<RawEntry> kThree{
    {"top/a.txt", "first"}, {"top/b.txt", "second"}, {"top/c.txt", "third"}};

// The sample tree the tools pack: files of several sizes below one top folder, an empty folder, a
// file at the top.
void write_sample_tree(const fs::path& folder) {
  fs::create_directories(folder / "top/bin");
  fs::create_directories(folder / "top/lib");
  fs::create_directories(folder / "top/empty");
  test::write_file(folder / "top/bin/java", "#!/bin/sh\necho java\n");
  const std::string block = test::random_bytes(40000, 3);
  test::write_file(folder / "top/lib/a.jar", block + block + std::string(300000, 'x') + block);
  test::write_file(folder / "top/lib/random.bin", test::random_bytes(200000, 5));
  test::write_file(folder / "top/notes.txt", "notes\n");
  test::write_file(folder / "top/release", "JAVA_VERSION=\"17\"\n");
  test::write_file(folder / "readme.txt", "readme\n");
}

const char* const kPythonZip = R"(import os, sys, zipfile
method = {'lzma': zipfile.ZIP_LZMA, 'deflate': zipfile.ZIP_DEFLATED}[sys.argv[2]]
class Unseekable:
    def __init__(self, file): self.file = file
    def write(self, data): return self.file.write(data)
    def flush(self): self.file.flush()
    def tell(self): raise OSError('not seekable')
    def seek(self, *args): raise OSError('not seekable')
with open(sys.argv[1], 'wb') as out:
    target = Unseekable(out) if sys.argv[3] == 'descriptors' else out
    with zipfile.ZipFile(target, 'w', method) as archive:
        for root, folders, files in os.walk('top'):
            folders.sort()
            for name in sorted(files):
                archive.write(os.path.join(root, name))
)";

struct Workspace {
  fs::path sources;
  fs::path archive;
};

using MakeArchive = std::function<void(const Workspace&)>;

MakeArchive tool(std::string command) {
  return [command](const Workspace& work) {
    run_in(work.sources, command + " '" + work.archive.string() + "' top readme.txt");
  };
}

MakeArchive python_zip(std::string method, std::string layout) {
  return [method, layout](const Workspace& work) {
    test::write_file(work.sources / "make_zip.py", kPythonZip);
    run_in(work.sources,
           "python3 make_zip.py '" + work.archive.string() + "' " + method + " " + layout);
  };
}

MakeArchive pack_zip(std::string method) {
  return [method](const Workspace& work) {
    run_in(work.sources, "'" + kPackTool.string() + "' --method " + method + " '" +
                             work.archive.string() + "' top");
  };
}

MakeArchive written(std::vector<ZipWriterEntry> entries) {
  return [entries](const Workspace& work) { test::write_zip(work.archive, entries); };
}

MakeArchive bytes(std::string archive) {
  return [archive](const Workspace& work) { test::write_file(work.archive, archive); };
}

struct StreamCase {
  const char* label;
  std::string tool;  // needed on the machine; empty when none is
  MakeArchive make_archive;
  Unpacked expected_way;
};

std::vector<StreamCase> stream_cases() {
  constexpr Unpacked kStreamed = Unpacked::kWhileArriving;
  constexpr Unpacked kWhole = Unpacked::kFromWholeFile;
  return {
      {"zip stored", "zip", tool("zip -r -0 -q"), kStreamed},
      {"zip deflate", "zip", tool("zip -r -q"), kStreamed},
      {"zip forced zip64", "zip", tool("zip -r -q -fz"), kStreamed},
      {"7zz deflate", "7zz", tool("7zz a -tzip -mm=Deflate"), kStreamed},
      {"7zz deflate64", "7zz", tool("7zz a -tzip -mm=Deflate64"), kStreamed},
      {"7zz bzip2", "7zz", tool("7zz a -tzip -mm=BZip2"), kStreamed},
      {"python lzma", "python3", python_zip("lzma", "plain"), kStreamed},
      {"python deflate with data descriptors", "python3", python_zip("deflate", "descriptors"),
       kWhole},
      {"pack-zip store", "python3", pack_zip("store"), kStreamed},
      {"pack-zip deflate", "python3", pack_zip("deflate"), kStreamed},
      {"pack-zip bzip2", "python3", pack_zip("bzip2"), kStreamed},
      {"pack-zip lzma", "python3", pack_zip("lzma"), kStreamed},
      {"pack-zip xz", "python3", pack_zip("xz"), kStreamed},
      {"writer zstandard", "",
       written(
           {{.name = "top/z.bin", .contents = std::string(99999, 'z'), .method = kZipZstandard}}),
       kStreamed},
      {"empty archive", "", written({}), kWhole},
      {"local header names another file", "", bytes(raw_zip(kThree, {{0}, {1, "top/x.txt"}, {2}})),
       kWhole},
      {"entry the directory does not list", "", bytes(raw_zip(kThree, {{0}, {2}})), kWhole},
      {"directory lists an entry twice", "", bytes(raw_zip(kThree, {{0}, {1}, {1}, {2}})), kWhole},
      {"directory lists entries out of order", "", bytes(raw_zip(kThree, {{1}, {0}, {2}})), kWhole},
      {"two top folders landing on one name", "", bytes(test::two_top_folders_zip()), kStreamed},
      {"one name given to two entries", "",
       bytes(raw_zip({{"top/release", "17"}, {"top/release", "8"}}, {{0}, {1}})), kWhole},
      {"data prepended", "", bytes(raw_zip(kThree, {{0}, {1}, {2}}, "#!/bin/sh\nexit 0\n")),
       kWhole},
      {"data between entries", "", bytes(raw_zip(kThree, {{0}, {1}, {2}}, "", "gap")), kWhole},
      {"wrong checksum", "",
       written({{.name = "top/a.txt", .contents = "a"},
                {.name = "top/b.txt", .contents = "b", .crc = 1}}),
       kWhole},
      {"truncated deflate stream", "",
       written({{.name = "top/a.txt", .contents = "a"},
                {.name = "top/b.bin",
                 .contents = std::string(5000, 'b'),
                 .method = kZipDeflate,
                 .compressed = test::deflate_raw(std::string(5000, 'b')).substr(0, 5)}}),
       kWhole},
      {"not an archive", "", bytes(std::string(5000, 'n')), kWhole},
      {"archive cut short", "", bytes(raw_zip(kThree, {{0}, {1}, {2}}).substr(0, 100)), kWhole},
  };
}

void PrintTo(const StreamCase& item, std::ostream* out) {
  *out << item.label;
}

// Feeds the archive in uneven pieces, as a download hands them over, then finishes.
Result<Unpacked> stream_archive(const fs::path& archive, const fs::path& staging,
                                const fs::path& destination) {
  const std::string contents = test::read_file(archive);
  StreamingExtractor extractor(staging);
  const auto* data = reinterpret_cast<const std::uint8_t*>(contents.data());
  for (std::size_t at = 0, piece = 1; at < contents.size(); at += piece, piece = piece * 3 + 7)
    extractor.feed({data + at, std::min(piece, contents.size() - at)});
  auto file = open_for_reading(archive);
  if (!file) return std::unexpected(file.error());
  return extractor.finish(std::move(*file), destination);
}

class StreamingExtractorTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamingExtractorTest, LeavesWhatTheWholeFileGives) {
  const StreamCase& item = GetParam();
  if (!item.tool.empty() && !have_tool(item.tool)) GTEST_SKIP() << item.tool << " is missing";
  const TempDir temp;
  const Workspace work{temp / "sources", temp / "archive.zip"};
  fs::create_directories(work.sources);
  write_sample_tree(work.sources);
  item.make_archive(work);
  if (HasFatalFailure()) return;

  const Result<Unpacked> streamed = stream_archive(work.archive, temp / "staging", temp / "a");
  auto file = open_for_reading(work.archive);
  ASSERT_TRUE(file.has_value());
  const Result<> whole = extract_archive(std::move(*file), temp / "b");

  ASSERT_EQ(streamed.has_value(), whole.has_value());
  if (whole) {
    EXPECT_EQ(*streamed, item.expected_way);
  } else {
    EXPECT_EQ(streamed.error().text, whole.error().text);
  }
  const auto files = [](const fs::path& folder) {
    return fs::exists(folder) ? test::files_below(folder) : std::map<std::string, std::string>{};
  };
  EXPECT_EQ(files(temp / "a"), files(temp / "b"));
  EXPECT_FALSE(fs::exists(temp / "staging"));
}

// A JavaFX SDK carries its sources as src.zip at its top, and stored as the archive's last entry
// its own end record lies in the archive's last bytes; that record names no directory of the
// archive (its offsets count from the inner file's start), so it is no second reading of it.
TEST(StoredZipInsideTest, AsTheLastEntryIsUnpackedStreamedAndWhole) {
  const TempDir temp;
  const std::string inner = test::zip_bytes({{.name = "README.src", .contents = "sources\n"}});
  test::write_zip(temp / "archive.zip",
                  {{.name = "javafx-sdk/lib/javafx.base.jar", .contents = "j"},
                   {.name = "javafx-sdk/src.zip", .contents = inner}});

  const Result<Unpacked> streamed =
      stream_archive(temp / "archive.zip", temp / "staging", temp / "a");
  ASSERT_TRUE(streamed) << streamed.error().text;
  EXPECT_EQ(*streamed, Unpacked::kWhileArriving);
  auto file = open_for_reading(temp / "archive.zip");
  ASSERT_TRUE(file.has_value());
  const Result<> whole = extract_archive(std::move(*file), temp / "b");
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(test::read_file(temp / "a" / "src.zip"), inner);
  EXPECT_EQ(test::read_file(temp / "b" / "src.zip"), inner);
}

std::string case_name(const ::testing::TestParamInfo<StreamCase>& info) {
  std::string name;
  for (const char c : std::string(info.param.label))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Archives, StreamingExtractorTest, ::testing::ValuesIn(stream_cases()),
                         case_name);

class HostileArchiveTest : public ::testing::TestWithParam<test::HostileArchive> {};

// Refused whether streamed or not, with no more of the entry at fault on the disk than it records.
TEST_P(HostileArchiveTest, IsRefusedStreamedAndWhole) {
  const test::HostileArchive& item = GetParam();
  const TempDir temp;
  test::write_file(temp / "archive.zip", item.bytes);

  const Result<Unpacked> streamed =
      stream_archive(temp / "archive.zip", temp / "staging", temp / "streamed");
  auto file = open_for_reading(temp / "archive.zip");
  ASSERT_TRUE(file.has_value());
  const Result<> whole = extract_archive(std::move(*file), temp / "whole");

  ASSERT_FALSE(streamed.has_value());
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(streamed.error().text, item.error);
  EXPECT_EQ(whole.error().text, item.error);
  EXPECT_FALSE(fs::exists(temp / "staging"));
  for (const fs::path& destination : {temp / "streamed", temp / "whole"}) {
    SCOPED_TRACE(destination.filename().string());
    if (!fs::exists(destination)) continue;
    const fs::path at_fault = destination / item.entry;
    if (fs::exists(at_fault)) {
      EXPECT_LE(fs::file_size(at_fault), item.recorded_size);
    }
    for (const auto& [name, contents] : test::files_below(destination))
      EXPECT_EQ(contents.find("evil"), std::string::npos) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileArchiveTest,
                         ::testing::ValuesIn(test::hostile_archives()),
                         [](const auto& info) { return info.param.name; });

TEST(StreamingExtractorTest, AbandonedArchiveLeavesNothing) {
  const TempDir temp;
  const std::string archive = raw_zip(kThree, {{0}, {1}, {2}});
  StreamingExtractor extractor(temp / "staging");
  extractor.feed({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size() / 2});
  extractor.abandon();
  EXPECT_FALSE(fs::exists(temp / "staging"));
  EXPECT_FALSE(fs::exists(temp / "destination"));
}

}  // namespace
}  // namespace orvalesta
