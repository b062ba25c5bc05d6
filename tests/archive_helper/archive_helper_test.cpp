/*
 * Checks the unpacking of ZIP archives from three sides: whole archives, single entry decoders and
 * the rules for entry names. A table of cases drives the first part: each case makes an archive
 * with a command-line tool, a Python script or the ZIP writer, may put obstacles into the
 * destination, unpacks, and then compares the error text and the complete folder tree with what it
 * expects. Separate tests cover permissions, the closing of the descriptor and input that cannot
 * be seeked. The decoder tests bypass the archive and feed compressed bytes in chosen piece sizes,
 * and the name tests are plain tables.
 */
#include "archive_helper/archive_helper.h"
#include "archive_helper/decoders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ZipWriterEntry;

// Every file below a folder (relative path → contents), and every folder with a trailing "/".
using Tree = std::map<std::string, std::string>;

// Flattens a folder into a map, so that two trees can be compared entry by entry. The trailing "/"
// keeps a folder apart from a file of the same name, and a link appears as "-> target" instead of
// what it leads to.
Tree tree_of(const fs::path& folder) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = entry.path().lexically_relative(folder).string();
    // Links must be tested first: is_directory() follows them, so a link to a folder would
    // otherwise be recorded as a real folder.
    if (entry.is_symlink()) {
      tree[relative] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = test::read_file(entry.path());
    }
  }
  return tree;
}

// The expected tree: the files given, and the folders that hold them.
Tree with_folders(const Tree& files) {
  Tree tree = files;
  // For "bin/java" this adds "bin/". A key that already names a folder works too: the parent of
  // "ok.txt/" is "ok.txt", which gives "ok.txt/" again. Names must be relative, because the parent
  // of "/" is "/" and the inner loop would not end.
  for (const auto& [name, contents] : files) {
    for (fs::path parent = fs::path(name).parent_path(); !parent.empty();
         parent = parent.parent_path())
      tree[parent.string() + "/"] = "";
  }
  return tree;
}

// An empty list gives true, so cases that need no tool run everywhere. The names go into the shell
// line unquoted and must be plain words.
bool have_tools(const std::vector<std::string>& tools) {
  for (const std::string& tool : tools) {
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) return false;
  }
  return true;
}

// Runs a shell command in `folder`; its output is dropped.
void run_in(const fs::path& folder, const std::string& command) {
  // The folder stands in single quotes, so its path may hold spaces but no single quote. The
  // command itself is left to the shell, and callers quote the paths inside it.
  const std::string line = "cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1";
  // A failed ASSERT leaves this function but not its caller. A test that depends on what the
  // command made has to look at HasFatalFailure() afterwards.
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// Hands the open file over to extract_archive, which owns the descriptor from then on. A failure
// to open comes back as an error of the same kind as a failure to unpack.
Result<> extract(const fs::path& archive, const fs::path& destination) {
  auto file = open_for_reading(archive);
  if (!file) return std::unexpected(file.error());
  return extract_archive(std::move(*file), destination);
}

const std::string kJava = "#!/bin/sh\necho java\n";
const std::string kNotes = "notes\n";

// Random blocks seen again more than 32 KiB later and a long run: what only Deflate64 (of the
// DEFLATE family) can reach back to.
std::string jar_contents() {
  // The second block starts 40000 bytes after the first, beyond the 32768 that DEFLATE reaches but
  // within the 65536 of Deflate64. The whole is 190000 bytes long. Cases call this function
  // repeatedly and compare the results, so random_bytes must return the same bytes for the same
  // arguments.
  const std::string block = test::random_bytes(40000, 3);
  return block + block + std::string(70000, 'x') + block;
}

// The sample tree that the tools pack: top/bin/java, top/lib/a.jar, top/notes.txt, an empty
// folder top/empty, and readme.txt at the top of the archive.
void write_sample_tree(const fs::path& folder) {
  fs::create_directories(folder / "top/bin");
  fs::create_directories(folder / "top/lib");
  // No expected tree lists this folder, so a case that packs it also checks that an entry for an
  // empty folder creates nothing.
  fs::create_directories(folder / "top/empty");
  test::write_file(folder / "top/bin/java", kJava);
  // The execute bit is there to be lost: the permissions test expects the unpacked file to come
  // out without it.
  fs::permissions(folder / "top/bin/java", fs::perms::owner_all, fs::perm_options::add);
  test::write_file(folder / "top/lib/a.jar", jar_contents());
  test::write_file(folder / "top/notes.txt", kNotes);
  test::write_file(folder / "readme.txt", "readme\n");
}

// What should be left of the sample tree after unpacking. The leading "top/" is gone, and
// readme.txt is missing because it has no folder above it to drop.
Tree sample_files() {
  return {{"bin/java", kJava}, {"lib/a.jar", jar_contents()}, {"notes.txt", kNotes}};
}

// Takes the archive path and the method name as arguments and must run in the folder that holds
// "top", since the paths it walks become the entry names. Sorting folders and files gives the
// archive a fixed order.
const char* const kPythonZip = R"(import os, sys, zipfile
method = {'lzma': zipfile.ZIP_LZMA, 'bzip2': zipfile.ZIP_BZIP2}[sys.argv[2]]
with zipfile.ZipFile(sys.argv[1], 'w', method) as archive:
    for root, folders, files in os.walk('top'):
        folders.sort()
        archive.write(root)
        for name in sorted(files):
            archive.write(os.path.join(root, name))
    archive.write('readme.txt')
)";

// The sample tree as the ZIP writer packs it, with one method for every file.
std::vector<ZipWriterEntry> sample_entries(std::uint16_t method) {
  // The files follow in the map's order: bin/java, lib/a.jar, notes.txt. Cases that fail halfway
  // rely on it: with "lib" blocked, bin/java is expected in the destination and notes.txt is not.
  std::vector<ZipWriterEntry> entries{{.name = "top/", .contents = ""}};
  for (const auto& [name, contents] : sample_files())
    entries.push_back({.name = "top/" + name, .contents = contents, .method = method});
  entries.push_back({.name = "readme.txt", .contents = "readme\n", .method = method});
  return entries;
}

// The paths a case works with: `sources` holds the sample tree, `archive` is to be written,
// `destination` exists and is empty, `outside` is a folder beside it.
struct Workspace {
  fs::path sources;
  fs::path archive;
  fs::path destination;
  fs::path outside;
};

// One row of the table. The test first calls make_archive, then prepare_destination if there is
// one, then unpacks. The trees are compared whether unpacking succeeds or fails, so a failing case
// also states exactly what may be left behind.
struct ArchiveCase {
  const char* label;
  std::vector<std::string> tools;
  std::function<void(const Workspace&)> make_archive;
  // Relative to the destination. The folders above each file are added by with_folders and need
  // not be listed.
  Tree expected_files;
  std::string expected_error;  // empty when the archive unpacks
  std::function<void(const Workspace&)> prepare_destination = nullptr;
  // What the folder beside the destination must hold afterwards. The default, an empty tree, means
  // that nothing was written there.
  Tree expected_outside = {};
  // A file that may hold only the start of its expected contents (a stream cut short).
  std::string partial_file = {};
};

// The command gets the archive path and then "top readme.txt" as its last arguments, so it has to
// accept the archive before its inputs. It is captured by value because the returned function runs
// long after this call has ended.
std::function<void(const Workspace&)> tool(std::string command) {
  return [command](const Workspace& work) {
    run_in(work.sources, command + " '" + work.archive.string() + "' top readme.txt");
  };
}

std::function<void(const Workspace&)> python_zip(std::string method) {
  return [method](const Workspace& work) {
    // The script lies beside "top", not in it, so it does not end up in the archive it makes.
    test::write_file(work.sources / "make_zip.py", kPythonZip);
    run_in(work.sources, "python3 make_zip.py '" + work.archive.string() + "' " + method);
  };
}

// Keeps its own copy of the entries; the archive is not written until the case runs and its
// temporary folder exists.
std::function<void(const Workspace&)> written(std::vector<ZipWriterEntry> entries) {
  return [entries](const Workspace& work) { test::write_zip(work.archive, entries); };
}

std::vector<ZipWriterEntry> hand_made_deflate64_entries() {
  const test::Deflate64Sample sample = test::long_match_deflate64_sample();
  return {{.name = "top/lib/long.bin",
           .contents = sample.contents,
           .method = kZipDeflate64,
           .compressed = sample.stream}};
}

// A good entry, then one whose compressed bytes are broken.
std::vector<ZipWriterEntry> broken_entry(std::uint16_t method, std::string contents,
                                         std::string compressed) {
  // The broken entry has to stay last, since broken_entry_case reads the expected contents of
  // broken.bin from the last entry.
  return {{.name = "top/ok.txt", .contents = "ok"},
          {.name = "top/broken.bin",
           .contents = std::move(contents),
           .method = method,
           .compressed = std::move(compressed)}};
}

std::vector<ZipWriterEntry> truncated_entry(std::uint16_t method, std::string contents,
                                            std::string compressed) {
  // Only the compressed bytes are halved. The contents stay whole, because the test checks that
  // whatever came out before the failure is the beginning of them.
  compressed.resize(compressed.size() / 2);
  return broken_entry(method, std::move(contents), std::move(compressed));
}

std::vector<ZipWriterEntry> truncated_entry(std::uint16_t method) {
  return truncated_entry(method, jar_contents(), test::compress_for_zip(method, jar_contents()));
}

// The byte at `offset` of the compressed data has every bit flipped, where the decoder notices
// before any contents come out.
std::vector<ZipWriterEntry> damaged_entry(std::uint16_t method,
                                          std::size_t (*offset)(const std::string&)) {
  // The position comes from a function and not a constant, because for some formats it has to be
  // worked out from the compressed bytes themselves.
  std::string compressed = test::compress_for_zip(method, jar_contents());
  const std::size_t at = offset(compressed);
  // The complement is computed as an int, and the cast keeps its low eight bits: the "Z" of "BZh",
  // 0x5A, becomes 0xA5.
  compressed[at] = char(~compressed[at]);
  return broken_entry(method, jar_contents(), std::move(compressed));
}

// Where a bzip2 stream's "BZh" magic and its first block's magic number lie.
std::size_t bzip2_stream_magic(const std::string&) {
  // The "Z" of "BZh". With it changed the data is not recognised as bzip2 at all, which gives
  // another error than damage further in.
  return 1;
}
std::size_t bzip2_block_magic(const std::string&) {
  // "BZh" and the digit for the block size fill bytes 0 to 3, so the first block begins at byte 4.
  return 4;
}
// Where an XZ stream's magic and its first block header's CRC-32 lie.
std::size_t xz_stream_magic(const std::string&) {
  // The second byte of the six-byte magic that opens the stream header.
  return 1;
}
// An XZ block header begins with its own size, stored as size / 4 - 1, and ends with a four-byte
// CRC-32. A stored 2 means (2 + 1) * 4 = 12 bytes, so the header covers bytes 12 to 23 and the
// result is 23, the last byte of the check.
std::size_t xz_block_header_check(const std::string& stream) {
  constexpr std::size_t kStreamHeaderSize = 12;
  // The cast to an unsigned byte matters where char is signed: a value of 128 or more would
  // otherwise turn negative before the sum.
  const std::size_t header_size = (std::uint8_t(stream[kStreamHeaderSize]) + 1u) * 4;
  return kStreamHeaderSize + header_size - 1;
}

// The broken entry's file may hold only the start of its contents.
ArchiveCase broken_entry_case(const char* label, std::vector<ZipWriterEntry> entries,
                              std::string error) {
  // Copied before the entries are moved into written() below, which would leave nothing to read
  // here.
  const std::string contents = entries.back().contents;
  // broken.bin is part of the expected tree, so it must exist after the failure, though it may be
  // empty. The two empty braces before its name stand for no preparation and nothing outside.
  return {label,
          {},
          written(std::move(entries)),
          {{"ok.txt", "ok"}, {"broken.bin", contents}},
          error,
          {},
          {},
          "broken.bin"};
}

// Opening a symbolic link as a folder without following it fails with this error.
#if defined(__linux__)
constexpr int kSymlinkedFolderError = ENOTDIR;
#elif defined(__APPLE__)
constexpr int kSymlinkedFolderError = ELOOP;
#endif

// The target is stored as given and is resolved from the folder that holds the link: "../outside"
// in a link inside the destination leads to the workspace's outside folder.
void make_symlink(const fs::path& target, const fs::path& link) {
  fs::create_symlink(target, link);
}

// The list is built when the suite is registered, before any temporary folder exists, so
// everything that touches files waits inside a function. Labels must still differ once case_name
// has replaced their punctuation, because GoogleTest refuses duplicate test names.
std::vector<ArchiveCase> archive_cases() {
  const Tree sample = sample_files();
  return {
      {"zip stored", {"zip"}, tool("zip -r -0 -q"), sample, ""},
      {"zip deflate", {"zip"}, tool("zip -r -q"), sample, ""},
      {"zip forced zip64", {"zip"}, tool("zip -r -q -fz"), sample, ""},
      {"7zz deflate64", {"7zz"}, tool("7zz a -tzip -mm=Deflate64"), sample, ""},
      {"7zz bzip2", {"7zz"}, tool("7zz a -tzip -mm=BZip2"), sample, ""},
      {"7zz lzma", {"7zz"}, tool("7zz a -tzip -mm=LZMA"), sample, ""},
      {"python lzma", {"python3"}, python_zip("lzma"), sample, ""},
      {"python bzip2", {"python3"}, python_zip("bzip2"), sample, ""},
      {"writer zstandard", {}, written(sample_entries(kZipZstandard)), sample, ""},
      {"writer xz", {}, written(sample_entries(kZipXz)), sample, ""},
      {"writer deflate", {}, written(sample_entries(kZipDeflate)), sample, ""},
      {"hand-made deflate64 with length code 285",
       {},
       written(hand_made_deflate64_entries()),
       {{"lib/long.bin", test::long_match_deflate64_sample().contents}},
       ""},
      {"symlink entry becomes a file with the target's text",
       {"zip"},
       [](const Workspace& work) {
         // The target is relative and sits in the same folder, so "java" is both the link's stored
         // text and the contents expected of the unpacked file.
         fs::create_symlink("java", work.sources / "top/bin/link");
         // With -y zip stores the link itself; without it the archive would hold a second copy of
         // bin/java and the case would test nothing about links.
         run_in(work.sources, "zip -r -q -y '" + work.archive.string() + "' top");
       },
       with_folders({{"bin/java", kJava},
                     {"bin/link", "java"},
                     {"lib/a.jar", jar_contents()},
                     {"notes.txt", kNotes}}),
       ""},
      {"empty archive", {}, written({}), {}, ""},
      {"zip-slip names are skipped, later entries written",
       {},
       written({{.name = "top/a.txt", .contents = "a"},
                {.name = "top/../../x", .contents = "escaped"},
                {.name = "top//abs", .contents = "escaped"},
                {.name = "top/sub/../../y", .contents = "escaped"},
                {.name = "/bin/java", .contents = kJava},
                {.name = "top/b.txt", .contents = "b"}}),
       {{"a.txt", "a"}, {"bin/java", kJava}, {"b.txt", "b"}},
       ""},
      {"later top folder wins",
       {},
       written({{.name = "one/x.txt", .contents = "first"},
                {.name = "two/x.txt", .contents = "second"}}),
       {{"x.txt", "second"}},
       ""},
      {"one name given to two entries is refused",
       {},
       written({{.name = "top/release", .contents = "first"},
                {.name = "top/release", .contents = "second"}}),
       {},
       "invalid Zip archive: two entries are named top/release"},
      {"names that lead to one file are the same name",
       {},
       written({{.name = "top/a.txt", .contents = "a"},
                {.name = "top/bin/java", .contents = kJava},
                {.name = "top/./bin//java", .contents = "other"}}),
       {},
       "invalid Zip archive: two entries are named top/bin/java"},
      {"a name in code page 437 and in utf-8 is one name",
       {},
       written({{.name = "top/\x81.txt", .contents = "u"},
                {.name = "top/\xC3\xBC.txt", .contents = "v", .flags = test::kZipUtf8NameFlag}}),
       {},
       "invalid Zip archive: two entries are named top/\xC3\xBC.txt"},
      {"utf-8 flagged name",
       {},
       written({{.name = "top/\xC3\xBC.txt", .contents = "u", .flags = test::kZipUtf8NameFlag}}),
       {{"\xC3\xBC.txt", "u"}},
       ""},
      {"unflagged name is code page 437",
       {},
       written({{.name = "top/\x81.txt", .contents = "u"},
                {.name = "top/\xC3\xBC.txt", .contents = "box"}}),
       {{"\xC3\xBC.txt", "u"}, {"\xE2\x94\x9C\xE2\x95\x9D.txt", "box"}},
       ""},
      {"existing file is overwritten",
       {},
       written({{.name = "top/notes.txt", .contents = "new"}}),
       {{"notes.txt", "new"}},
       "",
       [](const Workspace& work) {
         // Longer than the new contents on purpose: if the old file were overwritten without being
         // cut, its tail would remain and the comparison would fail.
         test::write_file(work.destination / "notes.txt", "a much longer old text");
       }},
      {"encrypted third entry",
       {"zip"},
       [](const Workspace& work) {
         // Two runs build one archive: the second adds to the file that the first made, and its
         // password applies to the new entry alone. So two readable entries come before the
         // encrypted one and are expected in the destination.
         run_in(work.sources, "zip -q '" + work.archive.string() + "' top/notes.txt top/bin/java");
         run_in(work.sources, "zip -q -P secret '" + work.archive.string() + "' top/lib/a.jar");
       },
       {{"notes.txt", kNotes}, {"bin/java", kJava}},
       "unsupported Zip archive: Password required to decrypt file"},
      {"aes encrypted entry",
       {"7zz"},
       tool("7zz a -tzip -mem=AES256 -psecret"),
       {},
       "unsupported Zip archive: Password required to decrypt file"},
      {"unknown method after a good entry",
       {},
       written({{.name = "top/a.txt", .contents = "a"},
                {.name = "top/b.bin", .contents = "b", .method = 98, .compressed = "zz"},
                {.name = "top/c.txt", .contents = "c"}}),
       {{"a.txt", "a"}},
       "unsupported Zip archive: Compression method not supported"},
      {"unsupported method",
       {"7zz"},
       [](const Workspace& work) {
         // Packs nothing but the folder with the jar. The expected tree is empty, without even
         // "lib/", so the method has to be refused before the entry's folder is made.
         run_in(work.sources, "7zz a -tzip -mm=PPMd '" + work.archive.string() + "' top/lib");
       },
       {},
       "unsupported Zip archive: Compression method not supported"},
      {"wrong crc, file written in full",
       {},
       written({{.name = "top/a.txt", .contents = "a"},
                {.name = "top/lib/a.jar",
                 .contents = jar_contents(),
                 .method = kZipDeflate,
                 .crc = 12345},
                {.name = "top/later.txt", .contents = "later"}}),
       {{"a.txt", "a"}, {"lib/a.jar", jar_contents()}},
       "Invalid checksum"},
      broken_entry_case("truncated deflate", truncated_entry(kZipDeflate),
                        "DEFLATE stream ends early"),
      broken_entry_case("truncated deflate64",
                        truncated_entry(kZipDeflate64, test::long_match_deflate64_sample().contents,
                                        test::long_match_deflate64_sample().stream),
                        "Deflate64 stream ends early"),
      broken_entry_case("truncated bzip2", truncated_entry(kZipBzip2), "bzip2 stream ends early"),
      broken_entry_case("truncated zstandard", truncated_entry(kZipZstandard),
                        "Zstandard stream ends early"),
      broken_entry_case("truncated xz", truncated_entry(kZipXz), "XZ stream ends early"),
      broken_entry_case(
          "truncated lzma",
          truncated_entry(kZipLzma, jar_contents(), test::zip_lzma({jar_contents()}, 1 << 20)),
          "LZMA stream ends early"),
      broken_entry_case("bzip2 without its magic", damaged_entry(kZipBzip2, bzip2_stream_magic),
                        "bzip2 stream is corrupt: not bzip2 data"),
      broken_entry_case("bzip2 block without its magic number",
                        damaged_entry(kZipBzip2, bzip2_block_magic),
                        "bzip2 stream is corrupt: data error"),
      broken_entry_case("xz without its magic", damaged_entry(kZipXz, xz_stream_magic),
                        "XZ stream is corrupt: not in the expected format"),
      broken_entry_case("xz block header failing its check",
                        damaged_entry(kZipXz, xz_block_header_check),
                        "XZ stream is corrupt: data error"),
      {"corrupt zstandard",
       {},
       written({{.name = "top/bad.bin",
                 .contents = "x",
                 .method = kZipZstandard,
                 .compressed = "not zstandard at all"}}),
       {{"bad.bin", ""}},
       "Zstandard stream is corrupt: Unknown frame descriptor"},
      {"not a zip",
       {},
       [](const Workspace& work) { test::write_file(work.archive, "just some text\n"); },
       {},
       "invalid Zip archive: Not a zip archive"},
      {"folder in the way of a file",
       {},
       written(sample_entries(kZipStored)),
       {{"bin/java/", ""}},
       os_error_text(EISDIR),
       [](const Workspace& work) { fs::create_directories(work.destination / "bin/java"); }},
      // The files are written on a thread of their own while later entries are decoded: the
      // failure that comes first in the archive is the one reported, and nothing after it lands.
      {"folder in the way, then a broken entry",
       {},
       [] {
         // The archive holds ok.txt, broken.bin and later.txt, and a folder stands where ok.txt
         // should go. That error must win over "Zstandard stream ends early", however far decoding
         // has got, and neither of the other two files may appear.
         std::vector<ZipWriterEntry> entries = truncated_entry(kZipZstandard);
         entries.push_back({.name = "top/later.txt", .contents = "later"});
         return written(std::move(entries));
       }(),
       {{"ok.txt/", ""}},
       os_error_text(EISDIR),
       [](const Workspace& work) { fs::create_directories(work.destination / "ok.txt"); }},
      {"file in the way of a folder",
       {},
       written(sample_entries(kZipStored)),
       {{"bin", "plain file"}},
       os_error_text(ENOTDIR),
       [](const Workspace& work) { test::write_file(work.destination / "bin", "plain file"); }},
      {"symlinked folder inside the destination is not followed",
       {},
       written(sample_entries(kZipStored)),
       {{"bin/java", kJava}, {"lib", "-> " + std::string("../outside")}},
       os_error_text(kSymlinkedFolderError),
       [](const Workspace& work) { make_symlink("../outside", work.destination / "lib"); },
       {}},
      {"symlinked file inside the destination is not followed",
       {},
       written(sample_entries(kZipStored)),
       {{"bin/java", kJava}, {"lib/a.jar", jar_contents()}, {"notes.txt", "-> ../outside/n"}},
       os_error_text(ELOOP),
       [](const Workspace& work) {
         // The link's target exists and has known contents, so a write that went through the link
         // would show up as a change in the outside tree.
         test::write_file(work.outside / "n", "untouched");
         make_symlink("../outside/n", work.destination / "notes.txt");
       },
       {{"n", "untouched"}}},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ArchiveCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ArchiveCase& item, std::ostream* out) {
  *out << item.label;
}

// Needs no state of its own; it exists to carry the parameter. The plain tests further down share
// its name without clashing, because the cases are registered with the prefix "Archives/".
class ExtractArchiveTest : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(ExtractArchiveTest, UnpacksOrFailsAsExpected) {
  const ArchiveCase& item = GetParam();
  if (!have_tools(item.tools)) GTEST_SKIP() << "a tool this case needs is missing";
  const TempDir temp;
  const Workspace work{temp / "sources", temp / "archive.zip", temp / "destination",
                       temp / "outside"};
  // The archive's own path is left uncreated: zip would try to add to a file that was already
  // there.
  for (const fs::path& folder : {work.sources, work.destination, work.outside})
    fs::create_directories(folder);
  write_sample_tree(work.sources);
  item.make_archive(work);
  // The assertion in run_in could not end this test by itself. Without an archive, the checks
  // below would report misleading errors.
  if (HasFatalFailure()) return;
  if (item.prepare_destination) item.prepare_destination(work);

  const Result<> result = extract(work.archive, work.destination);

  if (item.expected_error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().text;
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, item.expected_error);
  }
  const Tree actual = tree_of(work.destination);
  const Tree expected = with_folders(item.expected_files);
  // The counts are compared first, then each side is searched for names the other lacks, so that a
  // difference is reported by name and not just as a number.
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& [name, contents] : expected) {
    const auto found = actual.find(name);
    ASSERT_NE(found, actual.end()) << name << " is missing";
    // For the partial file the roles are turned round: the expected contents must start with what
    // was written. An empty file passes, while one wrong or surplus byte fails.
    const bool matches =
        name == item.partial_file ? contents.starts_with(found->second) : found->second == contents;
    // Reports sizes instead of contents, which run to 190000 bytes of mostly unprintable data.
    EXPECT_TRUE(matches) << name << ": " << found->second.size() << " bytes, expected "
                         << contents.size();
  }
  for (const auto& [name, contents] : actual)
    EXPECT_TRUE(expected.contains(name)) << name << " should not be there";
  // Checked in every case that gets this far, not just those with links, so a name that escapes
  // the destination into this folder is noticed too.
  EXPECT_EQ(tree_of(work.outside), item.expected_outside);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "zip-slip names"
// becomes "zip_slip_names".
std::string case_name(const ::testing::TestParamInfo<ArchiveCase>& info) {
  std::string name;
  for (const char c : std::string(info.param.label))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Archives, ExtractArchiveTest, ::testing::ValuesIn(archive_cases()),
                         case_name);

TEST(ExtractArchiveTest, FilesGetDefaultPermissionsNotTheArchivedOnes) {
  if (!have_tools({"zip"})) GTEST_SKIP() << "zip is missing";
  const TempDir temp;
  write_sample_tree(temp / "sources");
  run_in(temp / "sources", "zip -r -q '" + (temp / "a.zip").string() + "' top");
  fs::create_directories(temp / "out");
  // The mask decides the modes of new files, so it is fixed for the call: 0666 without 022 is
  // 0644, and 0777 without 022 is 0755. It belongs to the whole process and is put back before the
  // assertions, which may leave the test early.
  const mode_t mask = ::umask(022);
  const Result<> result = extract(temp / "a.zip", temp / "out");
  ::umask(mask);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(fs::status(temp / "out/bin/java").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(temp / "out/bin").permissions(), fs::perms(0755));
}

// Guards the other tests: many of them feed archives from the ZIP writer to the code under test,
// and a mistake shared by both would go unnoticed if no independent tool read the same files.
TEST(ExtractArchiveTest, ZipWriterOutputIsReadByRealTools) {
  if (!have_tools({"unzip"})) GTEST_SKIP() << "unzip is missing";
  const TempDir temp;
  std::vector<ZipWriterEntry> entries = sample_entries(kZipDeflate);
  const auto deflate64 = hand_made_deflate64_entries();
  entries.insert(entries.end(), deflate64.begin(), deflate64.end());
  test::write_zip(temp / "a.zip", entries);
  // The -t run checks every entry against its CRC without writing; the next one unpacks, so that
  // the Deflate64 contents can also be compared directly.
  run_in(temp.path(), "unzip -t a.zip");
  run_in(temp.path(), "unzip -q a.zip -d unzipped");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(test::read_file(temp / "unzipped/top/lib/long.bin") ==
              test::long_match_deflate64_sample().contents);
}

// F_GETFD fails on a number that is not open. The system reuses freed numbers, so ask right after
// the call under test, before anything else opens a file.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(ExtractArchiveTest, ClosesTheArchiveWhateverTheOutcome) {
  const TempDir temp;
  test::write_zip(temp / "good.zip", sample_entries(kZipDeflate));
  test::write_file(temp / "bad.zip", "not a zip");
  for (const char* name : {"good.zip", "bad.zip"}) {
    auto file = open_for_reading(temp / name);
    ASSERT_TRUE(file.has_value());
    // The number is noted before the move, since the descriptor belongs to extract_archive
    // afterwards.
    const int fd = file->get();
    const Result<> result = extract_archive(std::move(*file), temp / "out");
    EXPECT_EQ(result.has_value(), std::string(name) == "good.zip") << name;
    EXPECT_FALSE(is_open(fd)) << name;
  }
}

TEST(ExtractArchiveTest, RefusesAnArchiveThatCannotBeSeekedAndClosesIt) {
  int ends[2];
  // A pipe has no position to move, so seeking in it fails. The read end goes straight into the
  // call, which has to close it even though it refuses the archive.
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd write_end(ends[1]);
  const TempDir temp;
  const Result<> result = extract_archive(UniqueFd(ends[0]), temp / "out");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text.starts_with("unsupported Zip archive: ")) << result.error().text;
  EXPECT_FALSE(is_open(ends[0]));
}

// Decodes one entry's data, handed to the decoder `piece` bytes at a time.
// LZMA data as test::zip_lzma makes it ends with an end marker, which its flags announce unless
// `flags` says otherwise.
Result<std::string> decode_entry(std::uint16_t method, std::uint64_t size, const std::string& data,
                                 std::size_t piece, std::optional<std::uint16_t> given_flags = {}) {
  // Shared by reference with the function that feeds the decoder, so both it and the data must
  // live until the last read.
  std::size_t offset = 0;
  // Bit 1 announces the end marker of an LZMA entry. Passing 0 is not the same as passing nothing:
  // an explicit 0 overrides this default.
  const std::uint16_t flags =
      given_flags.value_or(method == kZipLzma ? std::uint16_t(1u << 1) : std::uint16_t(0));
  auto decoder = make_entry_decoder(
      {.name = "top/entry", .method = method, .flags = flags, .size = size},
      [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
        // The third bound makes the count 0 once the data is used up, which signals its end. Ten
        // bytes in pieces of four arrive as 4, 4, 2 and then 0.
        const std::size_t count = std::min({piece, buffer.size(), data.size() - offset});
        std::copy_n(data.begin() + std::ptrdiff_t(offset), count, buffer.begin());
        offset += count;
        return count;
      });
  if (!decoder) return std::unexpected(decoder.error());
  std::string contents;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    // A read of 0 bytes is the regular end. An error discards what was decoded before it, so
    // callers see either complete contents or an error.
    auto count = (*decoder)->read(buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return contents;
    contents.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

// Pieces of a few bytes split the header, and the end marker, across reads.
TEST(EntryDecoderTest, LzmaEntryMayComeInPiecesAndItsHeaderMustBeSound) {
  const std::string contents = jar_contents();
  const std::string data = test::zip_lzma({contents}, 1 << 20);
  // Changes one byte in a copy, so the sound data stays available for the other cases.
  const auto with_byte = [&](std::size_t at, char value) {
    std::string changed = data;
    changed[at] = value;
    return changed;
  };
  // ZIP puts four bytes before the LZMA properties: two for a version and two for the properties'
  // size, normally 5, with its low byte at offset 2. The properties start at offset 4 with a byte
  // that is at most (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first value out of range. The header
  // takes nine bytes in all, so six cut it short.
  const struct {
    const char* label;
    std::string data;
    std::string error;  // empty: decodes to the contents
  } cases[] = {
      {"sound", data, ""},
      {"properties of six bytes", with_byte(2, 6),
       "LZMA stream is corrupt: unexpected properties size"},
      {"properties byte beyond its range", with_byte(4, char(225)),
       "LZMA stream is corrupt: not in the expected format"},
      {"header cut short", data.substr(0, 6), "LZMA stream ends early"},
  };
  for (const auto& c : cases) {
    // The result must not depend on the piece size. One byte at a time splits every field, while
    // 65536 delivers the whole header at once.
    for (const std::size_t piece : {1, 2, 4, 7, 65536}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
      const Result<std::string> decoded = decode_entry(kZipLzma, contents.size(), c.data, piece);
      if (c.error.empty()) {
        ASSERT_TRUE(decoded) << decoded.error().text;
        EXPECT_TRUE(*decoded == contents) << decoded->size() << " bytes";
      } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text, c.error);
      }
    }
  }
}

// Whatever the method, an entry's data that holds more than its recorded size, or less, is refused
// with its name; not a byte past the recorded size is handed out.
TEST(EntryDecoderTest, StopsAtTheRecordedSizeWhateverTheMethod) {
  const std::string contents = jar_contents();
  const test::Deflate64Sample deflate64 = test::long_match_deflate64_sample();
  // Each method brings its own contents, because the Deflate64 stream is a ready-made sample and
  // not a compressed form of the jar contents.
  const struct {
    const char* method_name;
    std::uint16_t method;
    std::string contents;
    std::string data;
  } methods[] = {
      {"stored", kZipStored, contents, contents},
      {"deflate", kZipDeflate, contents, test::compress_for_zip(kZipDeflate, contents)},
      {"deflate64", kZipDeflate64, deflate64.contents, deflate64.stream},
      {"bzip2", kZipBzip2, contents, test::compress_for_zip(kZipBzip2, contents)},
      {"lzma", kZipLzma, contents, test::zip_lzma({contents}, 1 << 20)},
      {"xz", kZipXz, contents, test::compress_for_zip(kZipXz, contents)},
      {"zstandard", kZipZstandard, contents, test::compress_for_zip(kZipZstandard, contents)},
  };
  for (const auto& m : methods) {
    const std::uint64_t size = m.contents.size();
    // The data stays the same and just the recorded size moves by one. For the 190000 bytes of the
    // jar contents, 189999 must be refused as too much data and 190001 as too little.
    const struct {
      std::uint64_t recorded;
      std::string error;  // empty: decodes to the contents
    } cases[] = {
        {size, ""},
        {size - 1, "invalid Zip archive: top/entry holds more than the " +
                       std::to_string(size - 1) + " bytes it records"},
        {size + 1, "invalid Zip archive: top/entry ends before the " + std::to_string(size + 1) +
                       " bytes it records"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m.method_name) + ", recorded as " + std::to_string(c.recorded));
      const Result<std::string> decoded = decode_entry(m.method, c.recorded, m.data, 65536);
      if (c.error.empty()) {
        ASSERT_TRUE(decoded) << decoded.error().text;
        EXPECT_TRUE(*decoded == m.contents) << decoded->size() << " bytes";
      } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text, c.error);
      }
    }
  }
}

// Without an announced end marker an LZMA entry stops at its recorded size; an end marker may be
// all that is left of its data, not what would decode past it.
TEST(EntryDecoderTest, LzmaWithoutAnnouncedMarkerEndsWhereItsDataDoes) {
  const std::string contents = jar_contents();
  const std::string data = test::zip_lzma({contents}, 1 << 20);
  const std::uint64_t half = contents.size() / 2;
  for (const std::size_t piece : {1, 7, 65536}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // The final 0 states that no end marker is announced, although the data still carries one.
    // With the full size recorded, that marker is all that remains and must be accepted.
    const Result<std::string> whole = decode_entry(kZipLzma, contents.size(), data, piece, 0);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_TRUE(*whole == contents) << whole->size() << " bytes";
    // Here real contents follow the recorded size of 95000 bytes, so the entry has to be refused
    // instead of being silently cut to half.
    const Result<std::string> cut = decode_entry(kZipLzma, half, data, piece, 0);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text, "invalid Zip archive: top/entry holds more than the " +
                                    std::to_string(half) + " bytes it records");
  }
}

// A row for both name tests below. No output means that the function under test gives no name at
// all.
struct PathCase {
  const char* name;
  std::optional<std::string> output;
};

TEST(ArchiveOutputPathTest, DropsTheFirstComponentAndRefusesEscapes) {
  // The first component is dropped unseen, so "../x" gives "x" and "/bin/java", whose first
  // component is empty, gives "bin/java". What remains may not start with a slash or contain ".."
  // as a whole component, though "a..b" and "..c" are ordinary names. A backslash does not
  // separate components, but at the end it marks a folder, just as a slash does.
  const PathCase cases[] = {
      {"top/bin/java", "bin/java"},
      {"top/lib/a.jar", "lib/a.jar"},
      {"top/notes.txt", "notes.txt"},
      {"/bin/java", "bin/java"},
      {"other/x", "x"},
      {"notes.txt", std::nullopt},
      {"", std::nullopt},
      {"top/", std::nullopt},
      {"top/bin/", std::nullopt},
      {"top\\bin\\", std::nullopt},
      {"top/a\\b", "a\\b"},
      {"top\\bin\\java", std::nullopt},
      {"top//abs", std::nullopt},
      {"top/../../x", std::nullopt},
      {"top/a/../b", std::nullopt},
      {"top/..", std::nullopt},
      {"../x", "x"},
      {"top/a..b/..c", "a..b/..c"},
      {"top/a//b", "a//b"},
  };
  for (const PathCase& item : cases) {
    const auto output = archive_output_path(item.name);
    // Compared as text, because path equality goes by components and would treat "a//b" and "a/b"
    // as the same.
    const std::optional<std::string> text =
        output ? std::optional<std::string>(output->string()) : std::nullopt;
    EXPECT_EQ(text, item.output) << "entry name \"" << item.name << "\"";
  }
}

TEST(NormalisedEntryNameTest, EmptyAndDotComponentsBelowTheTopAreDropped) {
  // The first component stays as it is, even when empty or ".", so "./bin/java" is unchanged.
  // Folder names and the empty name give nothing. Unlike the output path, a name without a folder,
  // such as "notes.txt", still has a normalised form.
  const PathCase cases[] = {
      {"top/bin/java", "top/bin/java"},
      {"top/./bin//java", "top/bin/java"},
      {"top/bin/./java", "top/bin/java"},
      {"./bin/java", "./bin/java"},
      {"/bin/java", "/bin/java"},
      {"notes.txt", "notes.txt"},
      {"top/a\\b", "top/a\\b"},
      {"top/bin/", std::nullopt},
      {"top\\", std::nullopt},
      {"", std::nullopt},
  };
  for (const PathCase& item : cases)
    EXPECT_EQ(normalised_entry_name(item.name), item.output)
        << "entry name \"" << item.name << "\"";
}

}  // namespace
}  // namespace orvalesta
