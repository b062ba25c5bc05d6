#include "signature.h"

#include <string_view>

#include "common/file_io.h"
#include "loader/signed_update.h"
#include "signing/minisign.h"

namespace orvalesta::checker {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSubject = "signature";

// The key itself, or the minisign.pub that holds it (its line after the comment).
Result<MinisignPublicKey> read_public_key(const std::string& key_or_file) {
  if (Result<MinisignPublicKey> key = parse_minisign_public_key(key_or_file); key) return key;
  Result<std::string> text = read_file_up_to(key_or_file, kManifestSignatureSizeLimit);
  if (!text) return fail("--public-key " + key_or_file + ": " + text.error().text);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    return parse_minisign_public_key(line);
  }
  return fail("--public-key " + key_or_file + ": no minisign public key in it");
}

// The pair the versions document names (the one at the fixed names when it names none or cannot
// be read: its problem is reported already).
SignedManifestPaths served_manifest_paths(const TreeSource& source) {
  const Result<ServerVersions> versions = source.versions();
  return signed_manifest_paths(versions ? *versions : ServerVersions{});
}

// Whether the server serves the signed pair at all, for a check without keys.
void say_whether_signed(const TreeSource& source, Report& report) {
  const SignedManifestPaths paths = served_manifest_paths(source);
  const Result<std::string> manifest = source.read_document(paths.manifest, kManifestSizeLimit);
  const Result<std::string> signature =
      source.read_document(paths.signature, kManifestSignatureSizeLimit);
  const bool has_manifest = manifest.has_value();
  const bool has_signature = signature.has_value();
  const std::string manifest_name = paths.manifest.substr(paths.manifest.rfind('/') + 1);
  if (has_manifest && has_signature)
    report.line("signature: signed (" + manifest_name + " and " + manifest_name +
                ".minisig served); give --public-key to verify them as players' programs built "
                "with the key do");
  else if (!has_manifest && !has_signature && paths.manifest != kManifestPath)
    report.problem(std::string(kSubject),
                   "the versions document names " + manifest_name +
                       ", which is not served: players' programs built with update keys refuse "
                       "this server");
  else if (!has_manifest && !has_signature)
    report.line("signature: not signed (no " + manifest_name +
                "); players' programs built with update keys refuse this server");
  else
    report.problem(std::string(kSubject), has_manifest
                                              ? manifest_name + " served without " + manifest_name +
                                                    ".minisig: " + signature.error().text
                                              : manifest_name + ".minisig served without " +
                                                    manifest_name + ": " + manifest.error().text);
}

// Programs released before the versions document named a manifest read the pair at the fixed
// names: it must be the named pair's copy.
void check_fixed_pair_copies(const TreeSource& source, Report& report,
                             const SignedManifestPaths& named, const std::string& manifest,
                             const std::string& signature) {
  const Result<std::string> fixed_manifest =
      source.read_document(kManifestPath, kManifestSizeLimit);
  const Result<std::string> fixed_signature =
      source.read_document(kManifestSignaturePath, kManifestSignatureSizeLimit);
  if (fixed_manifest == manifest && fixed_signature == signature) return;
  report.problem("manifest", std::string(kManifestPath) + " and its signature are not copies of " +
                                 named.manifest +
                                 " and its signature: programs that read only those refuse or "
                                 "misread this server");
}

Result<UpdateManifest> verified_manifest(const TreeSource& source, Report& report,
                                         const std::vector<MinisignPublicKey>& keys,
                                         std::string& trusted_comment) {
  const SignedManifestPaths paths = served_manifest_paths(source);
  Result<std::string> manifest = source.read_document(paths.manifest, kManifestSizeLimit);
  if (!manifest) return std::unexpected(manifest.error());
  Result<std::string> signature =
      source.read_document(paths.signature, kManifestSignatureSizeLimit);
  if (!signature) return std::unexpected(signature.error());
  Result<std::string> verified = verify_minisign(*manifest, *signature, keys);
  if (!verified) return fail(std::string(kNotSignedErrorPrefix) + verified.error().text);
  trusted_comment = std::move(*verified);
  if (paths.manifest != kManifestPath)
    check_fixed_pair_copies(source, report, paths, *manifest, *signature);
  return parse_update_manifest(*manifest);
}

}  // namespace

std::optional<UpdateManifest> check_signature(const TreeSource& source, Report& report,
                                              const std::vector<std::string>& public_keys) {
  if (public_keys.empty()) {
    say_whether_signed(source, report);
    return std::nullopt;
  }
  std::vector<MinisignPublicKey> keys;
  for (const std::string& key_or_file : public_keys) {
    Result<MinisignPublicKey> key = read_public_key(key_or_file);
    if (!key) {
      report.problem("public key", key.error().text);
      return std::nullopt;
    }
    keys.push_back(*key);
  }
  std::string trusted_comment;
  Result<UpdateManifest> manifest = verified_manifest(source, report, keys, trusted_comment);
  if (!manifest) {
    report.problem(std::string(kSubject), manifest.error().text);
    return std::nullopt;
  }
  report.line("signature: good (trusted comment: " + trusted_comment + "); manifest serial " +
              std::to_string(manifest->serial) + ", " + std::to_string(manifest->files.size()) +
              " files");
  if (const Result<ServerVersions> versions = source.versions(); versions) {
    if (Result<> matching = check_manifest_versions(*manifest, *versions); !matching)
      report.problem("manifest", matching.error().text);
  }
  return std::move(*manifest);
}

void check_remaining_listed_files(const TreeSource& source, Report& report,
                                  const UpdateManifest& manifest, const fs::path& scratch) {
  const fs::path file = scratch / "listed-file";
  for (const ListedFile& listed : manifest.files) {
    if (source.has_checked(listed.path)) continue;
    if (Result<> fetched = source.fetch(listed.path, listed.path, file); !fetched)
      report.problem(listed.path, fetched.error().text);
    else
      report.line(listed.path + ": " + std::to_string(listed.size) + " bytes, SHA-256 as listed");
    remove_file(file);
  }
}

}  // namespace orvalesta::checker
