#include "loader/update_manifest.h"

#include <algorithm>
#include <optional>

#include "loader/record_lines.h"
#include "loader/versions.h"

namespace orvalesta {

namespace {

constexpr std::string_view kFirstLine = "orvalesta-update-manifest 1";

Error refused(std::string_view why) {
  return Error{"Update manifest refused: " + std::string(why)};
}

using record_lines::next_line;
using record_lines::value_of;

// A version as the versions document writes it, here without blanks around it.
Result<std::int64_t> parse_listed_version(std::string_view value, std::string_view key) {
  const bool bare = !value.empty() && std::ranges::all_of(value, [](char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-';
  });
  Result<std::int64_t> version = parse_version_number(value);
  if (!bare || !version) return std::unexpected(refused("bad " + std::string(key)));
  return *version;
}

bool is_listed_path(std::string_view path) {
  return path.starts_with('/') && path.find(' ') == std::string_view::npos &&
         path.find("..") == std::string_view::npos;
}

Result<ListedFile> parse_file_line(std::string_view value) {
  const std::size_t size_end = value.find(' ');
  const std::size_t hash_end =
      size_end == std::string_view::npos ? size_end : value.find(' ', size_end + 1);
  if (hash_end == std::string_view::npos) return std::unexpected(refused("bad file line"));
  const auto size = parse_whole_number(value.substr(0, size_end));
  const auto sha256 = sha256_from_hex(value.substr(size_end + 1, hash_end - size_end - 1));
  const std::string_view path = value.substr(hash_end + 1);
  if (!size || !sha256 || !is_listed_path(path))
    return std::unexpected(refused("bad file line: " + std::string(value)));
  return ListedFile{*size, *sha256, std::string(path)};
}

bool is_printable_ascii_lines(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\n' || (c >= ' ' && c <= '~'); });
}

// The three header fields after the first line, in their order.
Result<> parse_header(std::string_view& text, UpdateManifest& manifest) {
  const auto serial_line = next_line(text);
  const auto serial = serial_line ? value_of(*serial_line, "serial") : std::nullopt;
  const auto serial_value = serial ? parse_whole_number(*serial) : std::nullopt;
  if (!serial_value) return std::unexpected(refused("expected the serial on line 2"));
  manifest.serial = *serial_value;

  for (auto [key, target] : {std::pair{"runtime-version", &manifest.runtime_version},
                             std::pair{"launcher-version", &manifest.launcher_version}}) {
    const auto line = next_line(text);
    const auto value = line ? value_of(*line, key) : std::nullopt;
    if (!value) return std::unexpected(refused("expected " + std::string(key)));
    Result<std::int64_t> version = parse_listed_version(*value, key);
    if (!version) return std::unexpected(version.error());
    *target = *version;
  }
  return {};
}

}  // namespace

const ListedFile* UpdateManifest::find(std::string_view path) const {
  const auto found = std::ranges::find(files, path, &ListedFile::path);
  return found == files.end() ? nullptr : &*found;
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  if (!is_printable_ascii_lines(text))
    return std::unexpected(refused("not printable ASCII lines ending in LF"));
  if (next_line(text) != kFirstLine)
    return std::unexpected(refused("not an update manifest of format 1"));
  UpdateManifest manifest;
  if (Result<> header = parse_header(text, manifest); !header)
    return std::unexpected(header.error());
  while (!text.empty()) {
    const auto line = next_line(text);
    const auto value = line ? value_of(*line, "file") : std::nullopt;
    if (!value)
      return std::unexpected(refused("unexpected line: " + std::string(line.value_or(text))));
    Result<ListedFile> file = parse_file_line(*value);
    if (!file) return std::unexpected(file.error());
    if (manifest.find(file->path) != nullptr)
      return std::unexpected(refused("file listed twice: " + file->path));
    manifest.files.push_back(std::move(*file));
  }
  return manifest;
}

}  // namespace orvalesta
