/*
 * Reads version documents and manifests with the same parsers the rest of the checker uses and
 * prints their numbers as one line for a script. Results go to standard output and errors to
 * standard error, and the line is printed after the last step that can fail, so a failed call
 * leaves standard output empty. The two file readers work on a local path, while
 * print_served_serial goes through a TreeSource and so handles servers and folders alike.
 */
#include "reading_modes.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "loader/server_layout.h"
#include "loader/signed_update.h"
#include "loader/update_manifest.h"

namespace orvalesta::checker {

namespace {

int print_error(const std::string& subject, const Error& error) {
  print_line(stderr, "orvalesta-check-update-tree: " + subject + ": " + error.text);
  return 1;
}

// The serial of the manifest served at `path`; none when it is not served.
Result<std::optional<std::uint64_t>> served_manifest_serial(const TreeSource& source,
                                                            std::string_view path) {
  const Result<std::string> text = source.read_document(path, kManifestSizeLimit);
  // A missing manifest is an ordinary answer and must stay apart from a failed read, which the
  // caller may not take for "no serial".
  if (!text && text.error().kind == ErrorKind::kNotFound) return std::nullopt;
  if (!text) return std::unexpected(text.error());
  const Result<UpdateManifest> manifest = parse_update_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());
  return manifest->serial;
}

}  // namespace

int print_versions_file(const std::filesystem::path& file) {
  const Result<ServerVersions> versions = read_versions_file(file);
  if (!versions) return print_error(file.string(), versions.error());
  std::string line = std::to_string(versions->runtime) + " " + std::to_string(versions->launcher);
  if (versions->manifest_serial) line += " " + std::to_string(*versions->manifest_serial);
  print_line(stdout, line);
  return 0;
}

int print_manifest_file(const std::filesystem::path& file) {
  const Result<std::string> text = read_file_up_to(file, kManifestSizeLimit);
  if (!text) return print_error(file.string(), text.error());
  const Result<UpdateManifest> manifest = parse_update_manifest(*text);
  if (!manifest) return print_error(file.string(), manifest.error());
  print_line(stdout, std::to_string(manifest->serial) + " " +
                         std::to_string(manifest->runtime_version) + " " +
                         std::to_string(manifest->launcher_version) + " " +
                         std::to_string(manifest->files.size()));
  return 0;
}

int print_served_serial(const TreeSource& source) {
  const Result<ServerVersions> versions = source.versions();
  if (!versions) return print_error(source.location() + " versions", versions.error());
  // A named manifest's serial is known from its name even when the manifest cannot be read.
  std::optional<std::uint64_t> highest = versions->manifest_serial;
  // The fixed names are looked at even when the versions document names a manifest, because the
  // two may hold different serials.
  std::vector<std::string> paths{std::string(kManifestPath)};
  if (versions->manifest_serial)
    paths.push_back(named_manifest_paths(*versions->manifest_serial).manifest);
  for (const std::string& path : paths) {
    const Result<std::optional<std::uint64_t>> serial = served_manifest_serial(source, path);
    // Any failure but "not found" ends the search: the unread manifest could hold a higher serial
    // than the one that would be printed.
    if (!serial) return print_error(source.location() + path, serial.error());
    // With 12 named and 11 at the fixed names the result stays 12; with none named and 7 at the
    // fixed names, max(0, 7) gives 7.
    if (*serial) highest = std::max(highest.value_or(0), **serial);
  }
  print_line(stdout, highest ? std::to_string(*highest) : "none");
  return 0;
}

}  // namespace orvalesta::checker
