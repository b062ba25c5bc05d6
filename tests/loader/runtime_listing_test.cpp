/*
 * Feeds complete listing texts to parse_file_listing and checks either the exact refusal or the
 * parsed result. A parameterised test holds one text per case: accepted texts must come back byte
 * for byte from write_file_listing, so the format allows a single spelling of each listing.
 * Refused texts must give the one fixed message for their fault. A separate test builds a text
 * past the size limit, which is too long to write out as a case.
 */
#include <gtest/gtest.h>

#include <string>

#include "loader/runtime_listing.h"

namespace orvalesta {
namespace {

// Sixty-four lowercase hex digits, the form a file line takes; the value itself is never compared
// with a real file.
const std::string kHash = std::string(63, '0') + "1";
// Used only with its first digit cut off and an uppercase F put at the end: still 64 digits, so
// the case of one letter is all that is wrong.
const std::string kOther = std::string(64, 'f');
// A full header that is accepted even with no file line after it, so whatever a case appends is
// what decides its outcome.
const std::string kHead = "orvalesta-runtime-listing 1\nruntime-version 18\nplatform linux-x64\n";

struct ListingCase {
  std::string text;
  std::string error;  // empty when the listing is accepted
  std::size_t files = 0;
  // GoogleTest finds this by argument-dependent lookup; a failed case then shows its listing text,
  // since the cases carry no names.
  friend void PrintTo(const ListingCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }
};

class FileListingTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(FileListingTest, AcceptsWhatTheToolWritesAndRefusesTheRest) {
  const ListingCase& c = GetParam();
  const Result<FileListing> listing = parse_file_listing(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().text, "Runtime listing refused: " + c.error);
    return;
  }
  ASSERT_TRUE(listing) << listing.error().text;
  EXPECT_EQ(listing->files.size(), c.files);
  // Written out again it is the same text, and each file is found by its path.
  EXPECT_EQ(write_file_listing(*listing), c.text);
  // Addresses are compared, not contents: find must return the entry inside this listing's own
  // vector.
  for (const ListingFile& file : listing->files) EXPECT_EQ(listing->find(file.path), &file);
  EXPECT_EQ(listing->find("missing"), nullptr);
}

// The size 12 and the hash are fixed, so a case varies only path and mode: file_line("lib/a",
// "75") gives "file 12 75 ", then kHash, then " lib/a" and a line feed.
std::string file_line(const std::string& path, const std::string& mode = "755") {
  return "file 12 " + mode + " " + kHash + " " + path + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FileListingTest,
    ::testing::Values(
        ListingCase{kHead, "", 0},
        ListingCase{kHead + file_line("bin/java") + file_line("lib/modules") +
                        file_line("lib/security/cacerts", "644"),
                    "", 3},
        ListingCase{"orvalesta-runtime-listing 1\nlauncher-version -3\nplatform any\n" +
                        file_line("OrvalestaLauncher.jar"),
                    "", 1},
        ListingCase{kHead + file_line("legal/a file with blanks"), "", 1},
        ListingCase{"orvalesta-runtime-listing 2\n", "not a listing of format 1"},
        ListingCase{"orvalesta-update-manifest 1\n", "not a listing of format 1"},
        ListingCase{"orvalesta-runtime-listing 1\nserial 5\n",
                    "expected runtime-version or launcher-version on line 2"},
        ListingCase{"orvalesta-runtime-listing 1\nruntime-version 018\nplatform linux-x64\n",
                    "bad runtime-version"},
        ListingCase{"orvalesta-runtime-listing 1\nruntime-version +18\nplatform linux-x64\n",
                    "bad runtime-version"},
        ListingCase{"orvalesta-runtime-listing 1\nruntime-version 18\nplatform any\n",
                    "expected the platform on line 3"},
        ListingCase{"orvalesta-runtime-listing 1\nlauncher-version 4\nplatform linux-x64\n",
                    "expected the platform on line 3"},
        ListingCase{"orvalesta-runtime-listing 1\nruntime-version 18\nplatform windows\n",
                    "expected the platform on line 3"},
        ListingCase{"orvalesta-runtime-listing 1\r\nruntime-version 18\n",
                    "not printable ASCII lines ending in LF"},
        ListingCase{kHead + file_line("bin/java").substr(0, 20),
                    "unexpected line: file 12 755 00000000"},
        ListingCase{kHead + "files 1\n", "unexpected line: files 1"},
        ListingCase{kHead + file_line("lib/b") + file_line("lib/a"),
                    "not sorted by path, or a path listed twice: lib/a"},
        ListingCase{kHead + file_line("lib/a") + file_line("lib/a"),
                    "not sorted by path, or a path listed twice: lib/a"},
        ListingCase{kHead + file_line("../etc/passwd"), "bad file line: ../etc/passwd"},
        ListingCase{kHead + file_line("/etc/passwd"), "bad file line: /etc/passwd"},
        ListingCase{kHead + file_line("lib//a"), "bad file line: lib//a"},
        ListingCase{kHead + file_line("lib/./a"), "bad file line: lib/./a"},
        ListingCase{kHead + file_line("lib/"), "bad file line: lib/"},
        ListingCase{kHead + file_line("lib/a", "75"), "bad file line: lib/a"},
        ListingCase{kHead + file_line("lib/a", "758"), "bad file line: lib/a"},
        ListingCase{kHead + file_line("lib/a", "07555"), "bad file line: lib/a"},
        ListingCase{kHead + "file 012 755 " + kHash + " lib/a\n", "bad file line: lib/a"},
        ListingCase{kHead + "file 12 755 " + kOther.substr(1) + "F lib/a\n",
                    "bad file line: lib/a"},
        ListingCase{kHead + "file 9223372036854775808 755 " + kHash + " lib/a\n",
                    "bad file line: lib/a"},
        ListingCase{kHead + "file 12 755 " + kHash + "\n", "bad file line"}));

TEST(FileListingTest, RefusesAListingLargerThanItsLimit) {
  std::string text = kHead;
  // Counting from 1000000 keeps each number at seven digits, so the paths rise in text order and
  // sorting cannot be the reason for the refusal. At 89 bytes a line the loop ends after roughly
  // 11,800 lines, with the first one that passes the limit.
  for (int index = 0; text.size() <= kFileListingSizeLimit; ++index)
    text += file_line("lib/" + std::to_string(1000000 + index));
  const Result<FileListing> listing = parse_file_listing(text);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text, "Runtime listing refused: larger than 1 MiB");
}

}  // namespace
}  // namespace orvalesta
