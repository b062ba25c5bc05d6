#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "loader/versions.h"

namespace orvalesta {
namespace {

struct NumberCase {
  std::string line;
  std::int64_t value;
  std::string error;  // empty when the line parses
  friend void PrintTo(const NumberCase& c, std::ostream* out) { *out << '"' << c.line << '"'; }
};

class VersionNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(VersionNumberTest, ParsesOrGivesTheParserText) {
  const NumberCase& c = GetParam();
  Result<std::int64_t> parsed = parse_version_number(c.line);
  if (c.error.empty()) {
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(*parsed, c.value);
  } else {
    ASSERT_FALSE(parsed) << *parsed;
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

INSTANTIATE_TEST_SUITE_P(
    Lines, VersionNumberTest,
    ::testing::Values(NumberCase{"5", 5, ""}, NumberCase{" 5 ", 5, ""}, NumberCase{"+7", 7, ""},
                      NumberCase{"-1", -1, ""}, NumberCase{"0007", 7, ""}, NumberCase{"5\r", 5, ""},
                      NumberCase{"\t 42 \v\f", 42, ""},
                      // Unicode white space: no-break space, em space, ideographic space.
                      NumberCase{"\u00a05\u2003", 5, ""}, NumberCase{"\u30009\u3000", 9, ""},
                      NumberCase{"9223372036854775807", INT64_MAX, ""},
                      NumberCase{"-9223372036854775808", INT64_MIN, ""},
                      NumberCase{"9223372036854775808", 0, kTooLarge},
                      NumberCase{"-9223372036854775809", 0, kTooSmall},
                      NumberCase{"99999999999999999999x", 0, kTooLarge}, NumberCase{"", 0, kEmpty},
                      NumberCase{"   \r", 0, kEmpty}, NumberCase{"+", 0, kInvalid},
                      NumberCase{"-", 0, kInvalid}, NumberCase{"5 6", 0, kInvalid},
                      NumberCase{"+-5", 0, kInvalid}, NumberCase{"1.5", 0, kInvalid},
                      NumberCase{"0x10", 0, kInvalid}, NumberCase{"<html>", 0, kInvalid},
                      NumberCase{"\xef\xbf\xbd", 0,
                                 kInvalid},  // a replacement character from bad bytes
                      NumberCase{"\xc2", 0, kInvalid}, NumberCase{"５", 0, kInvalid}));

struct DocumentCase {
  std::string document;
  std::int64_t runtime = 0, launcher = 0;
  std::string error;
  std::optional<std::uint64_t> manifest_serial = std::nullopt;
  bool third_line_ignored = false;
  friend void PrintTo(const DocumentCase& c, std::ostream* out) {
    *out << '"' << c.document << '"';
  }
};

class VersionsDocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(VersionsDocumentTest, ReadsTheVersionsAndTheNamedManifest) {
  const DocumentCase& c = GetParam();
  Result<ServerVersions> parsed = parse_versions_document(c.document);
  if (c.error.empty()) {
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->runtime, c.runtime);
    EXPECT_EQ(parsed->launcher, c.launcher);
    EXPECT_EQ(parsed->manifest_serial, c.manifest_serial);
    EXPECT_EQ(parsed->third_line_ignored, c.third_line_ignored);
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, VersionsDocumentTest,
    ::testing::Values(
        DocumentCase{"5\n7", 5, 7, ""}, DocumentCase{"5\n7\n", 5, 7, ""},
        DocumentCase{"5\r\n7\r\n", 5, 7, ""},
        // Line 3 names the signed manifest; anything else there names none and is ignored, as
        // every line after the second always was.
        DocumentCase{"5\n7\nmanifest 12\n", 5, 7, "", 12},
        DocumentCase{"5\r\n7\r\nmanifest 12\r\n", 5, 7, "", 12},
        DocumentCase{"5\n7\nmanifest 1798936136", 5, 7, "", 1798936136},
        DocumentCase{"5\n7\nmanifest 0\nlater lines are left to later programs\n", 5, 7, "", 0},
        DocumentCase{"5\n7\nmanifest 9223372036854775807\n", 5, 7, "", INT64_MAX},
        DocumentCase{"5\n7\n\n", 5, 7, ""}, DocumentCase{"5\n7\n \r\n", 5, 7, ""},
        DocumentCase{"5\n7\nanything at all\n", 5, 7, "", std::nullopt, true},
        DocumentCase{"5\n7\nmanifest 012\n", 5, 7, "", std::nullopt, true},
        DocumentCase{"5\n7\nmanifest +12\n", 5, 7, "", std::nullopt, true},
        DocumentCase{"5\n7\nmanifest -1\n", 5, 7, "", std::nullopt, true},
        DocumentCase{"5\n7\nmanifest  12\n", 5, 7, "", std::nullopt, true},
        DocumentCase{"5\n7\nmanifest\n", 5, 7, "", std::nullopt, true},
        DocumentCase{"5\n7\nmanifest 12x\n", 5, 7, "", std::nullopt, true},
        DocumentCase{"5\n7\nmanifest-12\n", 5, 7, "", std::nullopt, true},
        DocumentCase{"5\n7\nmanifest 9223372036854775808\n", 5, 7, "", std::nullopt, true},
        DocumentCase{"x\n7\nmanifest 12\n", 0, 0, kInvalid}, DocumentCase{" 5 \n+7", 5, 7, ""},
        DocumentCase{"5 6\n7", 0, 0, kInvalid}, DocumentCase{"5\n", 0, 0, kEmpty},
        DocumentCase{"x\n", 0, 0, kInvalid},
        DocumentCase{"5\n99999999999999999999", 0, 0, kTooLarge},
        DocumentCase{"<!DOCTYPE html>\n<html>", 0, 0, kInvalid},
        DocumentCase{"5", 0, 0,
                     "Invalid versions document: expected the runtime and the launcher version "
                     "on two lines"},
        DocumentCase{"", 0, 0,
                     "Invalid versions document: expected the runtime and the launcher version "
                     "on two lines"}));

}  // namespace
}  // namespace orvalesta
