// The record of a kept partial download: written and read back, refused whole at anything else,
// and what a folder left in any state yields.
#include "loader/partial_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;

const std::string kHex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The record's first line with its line feed. The malformed cases below append to it, so a refusal
// comes from the fields that follow and not from the head.
const std::string kRecordHead = "orvalesta-partial-download 1\n";

// Bound by length and SHA-256 alone, with URL and tag left empty; 400 of the 1000 bytes are kept.
PartialDownload signed_part() {
  return {{.full_length = 1000, .sha256 = sha256_from_hex(kHex)}, 400};
}

// Bound by URL and entity tag in place of a hash. The tag keeps its double quotes, which are part
// of its value.
PartialDownload unsigned_part() {
  return {{.full_length = 1000, .url = "http://127.0.0.1:8080/updates/a.zip", .etag = "\"5f-3e8\""},
          400};
}

TEST(PartialDownloadRecord, ReadsBackWhatItWrites) {
  for (const PartialDownload& part : {signed_part(), unsigned_part()}) {
    const std::string text = partial_download_record(part);
    EXPECT_EQ(parse_partial_download_record(text), part) << text;
  }
  // The round trip above would still pass if writer and reader changed together, so the exact text
  // is pinned here too. Records already on disk depend on it.
  EXPECT_EQ(partial_download_record(signed_part()),
            kRecordHead + "length 1000\nsha256 " + kHex + "\nkept 400\n");
}

TEST(PartialDownloadRecord, RefusesAnythingElseWhole) {
  // A well-formed URL and strong tag, shared so that a case using them is refused for what its
  // name says.
  const std::string url_lines = "url http://h/a.zip\netag \"t\"\n";
  // Each text departs from a good record in the way its name tells. The huge length is 2^64, one
  // more than an unsigned 64-bit number holds, so a parser that wraps would read it as 0; kept 11
  // of length 10 is one byte past the end.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"other format", "orvalesta-partial-download 2\nlength 10\n" + url_lines + "kept 4\n"},
      {"nothing kept", kRecordHead + "length 10\n" + url_lines + "kept 0\n"},
      {"more kept than the file", kRecordHead + "length 10\n" + url_lines + "kept 11\n"},
      {"weak tag", kRecordHead + "length 10\nurl http://h/a.zip\netag W/\"t\"\nkept 4\n"},
      {"no tag", kRecordHead + "length 10\nurl http://h/a.zip\nkept 4\n"},
      {"short hash", kRecordHead + "length 10\nsha256 9f86\nkept 4\n"},
      {"leading zero", kRecordHead + "length 010\n" + url_lines + "kept 4\n"},
      {"signed count", kRecordHead + "length +10\n" + url_lines + "kept 4\n"},
      {"huge length", kRecordHead + "length 18446744073709551616\n" + url_lines + "kept 4\n"},
      {"no final line feed", kRecordHead + "length 10\n" + url_lines + "kept 4"},
      {"a line more", kRecordHead + "length 10\n" + url_lines + "kept 4\nmore\n"},
      {"blank in the URL", kRecordHead + "length 10\nurl http://h/a b\netag \"t\"\nkept 4\n"},
      {"fields out of order", kRecordHead + "kept 4\nlength 10\n" + url_lines},
      {"carriage returns",
       "orvalesta-partial-download 1\r\nlength 10\r\n" + url_lines + "kept 4\n"},
  };
  for (const auto& [name, text] : cases)
    EXPECT_EQ(parse_partial_download_record(text), std::nullopt) << name;
}

TEST(UnsignedBinding, OnlyWithAStrongTagAndAKnownLength) {
  const std::string url = "http://127.0.0.1/a.zip";
  EXPECT_TRUE(unsigned_binding(url, "\"t\"", 10));
  EXPECT_FALSE(unsigned_binding(url, "W/\"t\"", 10));
  EXPECT_FALSE(unsigned_binding(url, "", 10));
  EXPECT_FALSE(unsigned_binding(url, "\"t\"", std::nullopt));
  EXPECT_FALSE(unsigned_binding(url, "\"t\"", 0));
}

// What a project folder holds for one served file, and what finding its kept part leaves there.
struct LeftOver {
  const char* name;
  // Text for the record file; without a value the file is not written at all, which differs from
  // an empty one.
  std::optional<std::string> record;
  std::optional<std::string> bytes;
  bool found;
  std::string bytes_after;  // when found
};

TEST(FindPartialDownload, TrustsOnlyAWellFormedPartForTheFileAndCutsItToItsRecord) {
  const PartialDownload part = unsigned_part();
  const std::string record = partial_download_record(part);
  // As long as the record's kept count, so by default record and bytes agree. The cases then vary
  // this: 407 bytes must be cut back to 400, while 399 are too few and refused.
  const std::string bytes(400, 'k');
  const LeftOver cases[] = {
      {"record and its bytes", record, bytes, true, bytes},
      {"bytes past the record, as after a power cut", record, bytes + "garbage", true, bytes},
      {"fewer bytes than recorded", record, bytes.substr(1), false, {}},
      {"bytes without a record", std::nullopt, bytes, false, {}},
      {"a record without bytes", record, std::nullopt, false, {}},
      {"a malformed record", "kept 400\n", bytes, false, {}},
      {"a record for another URL",
       partial_download_record(
           {{.full_length = 1000, .url = "http://elsewhere/a.zip", .etag = "\"5f-3e8\""}, 400}),
       bytes,
       false,
       {}},
      {"a signed record for an unsigned download",
       partial_download_record(signed_part()),
       bytes,
       false,
       {}},
  };
  for (const LeftOver& left : cases) {
    // A new folder for each case, since the check for an empty folder below would otherwise see
    // what an earlier case left.
    const test::TempDir dir;
    const PartialDownloadFiles files = partial_download_files(dir.path(), "java.zip");
    EXPECT_EQ(files.bytes, dir / "java.zip.partial");
    if (left.record) test::write_file(files.record, *left.record);
    // What a kill while the record was being replaced leaves.
    test::write_file(dir / "java.zip.partial-record.new", "orvalesta-partial-download 1\n");
    if (left.bytes) test::write_file(files.bytes, *left.bytes);
    // Only the URL is asked for, as length and tag are not known before the server answers; they
    // come back from the record, which the comparison with the whole part checks.
    const std::optional<PartialDownload> found =
        find_partial_download(files, {.url = part.binding.url});
    EXPECT_EQ(found.has_value(), left.found) << left.name;
    if (left.found) {
      EXPECT_EQ(*found, part) << left.name;
      EXPECT_EQ(test::read_file(files.bytes), left.bytes_after) << left.name;
      EXPECT_FALSE(fs::exists(dir / "java.zip.partial-record.new")) << left.name;
    } else {
      // Emptiness covers the bytes, the record and the half-written new record together, so a
      // refused part leaves nothing for a later run to pick up.
      EXPECT_TRUE(fs::is_empty(dir.path())) << left.name << ": what is not trusted is removed";
    }
  }
}

TEST(FindPartialDownload, ASignedPartMustBeForTheListedSizeAndHash) {
  const test::TempDir dir;
  const PartialDownloadFiles files = partial_download_files(dir.path(), "java.zip");
  const PartialDownload part = signed_part();
  test::write_file(files.record, partial_download_record(part));
  test::write_file(files.bytes, std::string(400, 'k'));
  // The hash stays the same and the length differs by one, so the length alone must be enough to
  // refuse a part whose record and bytes agree.
  PartBinding republished = part.binding;
  republished.full_length = 1001;
  EXPECT_EQ(find_partial_download(files, republished), std::nullopt);
  EXPECT_FALSE(fs::exists(files.bytes));
}

}  // namespace
}  // namespace orvalesta
