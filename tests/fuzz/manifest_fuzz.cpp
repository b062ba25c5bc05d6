// Any bytes as a signed update manifest. An accepted one is exactly what its lines spell: as many
// lines as its header and its files, every path listed once, from "/", without blanks or "..",
// every number within the signed 64-bit range; written out again in the format (versions without
// sign or leading zeros) it reads back as the same manifest, never longer than the input. A refused
// one says so with the refusal's own beginning.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "loader/update_manifest.h"

namespace {

using orvalesta::UpdateManifest;
using orvalesta::fuzz::require;

constexpr std::uint64_t kLargest = std::uint64_t(std::numeric_limits<std::int64_t>::max());

std::string written_out(const UpdateManifest& manifest) {
  std::string text = "orvalesta-update-manifest 1\nserial " + std::to_string(manifest.serial) +
                     "\nruntime-version " + std::to_string(manifest.runtime_version) +
                     "\nlauncher-version " + std::to_string(manifest.launcher_version) + "\n";
  for (const orvalesta::ListedFile& file : manifest.files)
    text += "file " + std::to_string(file.size) + " " + orvalesta::to_hex(file.sha256) + " " +
            file.path + "\n";
  return text;
}

bool same_manifest(const UpdateManifest& a, const UpdateManifest& b) {
  return a.serial == b.serial && a.runtime_version == b.runtime_version &&
         a.launcher_version == b.launcher_version &&
         std::ranges::equal(a.files, b.files, [](const auto& x, const auto& y) {
           return x.size == y.size && x.sha256 == y.sha256 && x.path == y.path;
         });
}

void check_accepted(std::string_view text, const UpdateManifest& manifest) {
  require(std::size_t(std::ranges::count(text, '\n')) == 4 + manifest.files.size(),
          "an accepted manifest is its four header lines and one line per file");
  require(text.ends_with('\n'), "every line of an accepted manifest ends in LF");
  require(manifest.serial <= kLargest, "the serial is within the signed 64-bit range");
  std::set<std::string_view> paths;
  for (const orvalesta::ListedFile& file : manifest.files) {
    require(file.size <= kLargest, "a size is within the signed 64-bit range");
    require(file.path.starts_with('/') && !file.path.contains(' ') && !file.path.contains(".."),
            "a listed path is from \"/\", without blanks or \"..\"");
    require(paths.insert(file.path).second, "a path is listed once");
    require(manifest.find(file.path) == &file, "a listed path is found as listed");
  }
  const std::string again = written_out(manifest);
  require(again.size() <= text.size(), "written out, a manifest is never longer than it was read");
  const auto reread = orvalesta::parse_update_manifest(again);
  require(reread && same_manifest(*reread, manifest),
          "written out, a manifest reads back as the same manifest");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orvalesta::fuzz::as_text(data, size);
  const auto manifest = orvalesta::parse_update_manifest(text);
  if (manifest) {
    check_accepted(text, *manifest);
  } else {
    require(manifest.error().text.starts_with("Update manifest refused: "),
            "a refusal says that the manifest is refused");
  }
  return 0;
}
