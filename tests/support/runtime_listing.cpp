/*
 * Parses a text listing of files into a map from path to size and digest, then wraps that map in
 * the two callbacks of a RuntimeListing. Reading is all or nothing: one malformed line, or a last
 * line without its newline, discards the whole result. The callbacks look paths up in the caller's
 * map by reference, so they see the map as it is at the time of the call.
 */
#include "runtime_listing.h"

#include <charconv>
#include <string>
#include <string_view>

#include "temp_dir.h"

namespace orvalesta::test {

namespace {

// Splits at the first two spaces only, so a path may hold spaces itself: after the digest, "12 a
// b.txt" gives size 12 and path "a b.txt".
std::optional<std::pair<std::filesystem::path, ListedFile>> parse_line(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || second + 1 >= line.size()) return std::nullopt;
  ListedFile file;
  const auto digest = sha256_from_hex(line.substr(0, first));
  const std::string_view size = line.substr(first + 1, second - first - 1);
  const auto parsed = std::from_chars(size.data(), size.data() + size.size(), file.size);
  // from_chars stops at the first character that is not a digit, so the end pointer is compared
  // too: "12x" would otherwise pass as 12.
  if (!digest || parsed.ec != std::errc() || parsed.ptr != size.data() + size.size())
    return std::nullopt;
  file.sha256 = *digest;
  return std::pair{std::filesystem::path(line.substr(second + 1)), file};
}

}  // namespace

std::optional<ListedFiles> read_runtime_listing(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const std::string text = read_file(file);
  ListedFiles files;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    auto entry = parse_line(std::string_view(text).substr(start, end - start));
    if (!entry) return std::nullopt;
    files.insert(std::move(*entry));
    start = end + 1;
  }
  return files;
}

RuntimeListing checked_against(const ListedFiles& files) {
  return RuntimeListing{
      [&files](const std::filesystem::path& relative) -> std::optional<std::uint64_t> {
        // Normalised by text alone, without touching the disk: "lib/../bin/java" finds "bin/java".
        const auto found = files.find(relative.lexically_normal());
        if (found == files.end()) return std::nullopt;
        return found->second.size;
      },
      [&files](const std::filesystem::path& relative,
               std::span<const std::uint8_t> contents) -> Result<> {
        Sha256 hash;
        hash.update(
            std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
        const auto found = files.find(relative.lexically_normal());
        // An unlisted path fails with the same error as a wrong digest.
        if (found == files.end() || hash.finish() != found->second.sha256)
          return fail("its SHA-256 is not the one listed", ErrorKind::kPatchInvalid);
        return {};
      }};
}

}  // namespace orvalesta::test
