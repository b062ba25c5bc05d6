#include "loader/signed_update.h"

#include <charconv>
#include <cstdlib>

#include "update_keys_config.h"
#include "utils/http.h"
#include "utils/reason_phrase.h"

namespace orvalesta {

namespace {

Error not_signed(std::string_view why) {
  return Error{std::string(kNotSignedErrorPrefix) + std::string(why)};
}

Error listed_file_differs(const ListedFile& listed, std::string_view how) {
  return Error{"Downloaded file differs from the signed update information: " + listed.path + " " +
               std::string(how)};
}

// A document of the signed pair: a missing one means the server is not signed (for this program).
Result<std::string> signed_document(std::string_view path, Result<BytesResponse> response) {
  if (!response) return std::unexpected(response.error());
  if (!http::is_success_status(response->status))
    return std::unexpected(not_signed(std::string(path) + ": web response " +
                                      std::to_string(response->status) + " " +
                                      std::string(reason_phrase(response->status))));
  return std::move(response->bytes);
}

}  // namespace

namespace {

// A setting's value from the environment, in a build with the address override (tests and the
// demo); empty otherwise, and when unset.
std::string_view overriding_setting(const char* name) {
#if ORVALESTA_UPDATE_URL_OVERRIDE
  if (const char* value = std::getenv(name); value != nullptr) return value;
#else
  (void)name;
#endif
  return {};
}

}  // namespace

Result<std::vector<MinisignPublicKey>> update_public_keys() {
  const std::string_view configured = overriding_setting("ORVALESTA_UPDATE_PUBLIC_KEYS");
  return parse_minisign_public_keys(configured.empty() ? ORVALESTA_BUILT_IN_UPDATE_PUBLIC_KEYS
                                                       : configured);
}

Result<std::uint64_t> update_minimum_serial() {
  const std::string_view configured = overriding_setting("ORVALESTA_UPDATE_MINIMUM_SERIAL");
  if (configured.empty()) return ORVALESTA_BUILT_IN_UPDATE_MINIMUM_SERIAL;
  std::uint64_t serial = 0;
  const auto [end, error] =
      std::from_chars(configured.data(), configured.data() + configured.size(), serial);
  if (error != std::errc() || end != configured.data() + configured.size())
    return fail("ORVALESTA_UPDATE_MINIMUM_SERIAL is not a serial: " + std::string(configured));
  return serial;
}

SignedManifestPaths signed_manifest_paths(const ServerVersions& versions) {
  if (versions.manifest_serial) return named_manifest_paths(*versions.manifest_serial);
  return {std::string(kManifestPath), std::string(kManifestSignaturePath)};
}

Result<UpdateManifest> fetch_signed_manifest(const std::string& server_url, HttpClient& client,
                                             std::span<const MinisignPublicKey> keys,
                                             const ServerVersions& versions) {
  const SignedManifestPaths paths = signed_manifest_paths(versions);
  BytesResponsePair fetched =
      fetch_bytes_together({server_url + paths.manifest, kManifestSizeLimit},
                           {server_url + paths.signature, kManifestSignatureSizeLimit}, client);
  Result<std::string> manifest = signed_document(paths.manifest, std::move(fetched.first));
  if (!manifest) return std::unexpected(manifest.error());
  Result<std::string> signature = signed_document(paths.signature, std::move(fetched.second));
  if (!signature) return std::unexpected(signature.error());
  // Nothing of the manifest is read before its signature holds.
  if (Result<std::string> verified = verify_minisign(*manifest, *signature, keys); !verified)
    return std::unexpected(not_signed(verified.error().text));
  return parse_update_manifest(*manifest);
}

Result<> check_manifest_versions(const UpdateManifest& manifest, const ServerVersions& versions) {
  // A named manifest is never changed once written, so another serial under its name is no
  // publish in progress.
  if (versions.manifest_serial && manifest.serial != *versions.manifest_serial)
    return fail("The signed update information is serial " + std::to_string(manifest.serial) +
                ", the versions document names manifest " +
                std::to_string(*versions.manifest_serial));
  if (manifest.runtime_version == versions.runtime &&
      manifest.launcher_version == versions.launcher)
    return {};
  return fail("The signed update information is for runtime " +
              std::to_string(manifest.runtime_version) + " and launcher " +
              std::to_string(manifest.launcher_version) + ", the versions document announces " +
              std::to_string(versions.runtime) + " and " + std::to_string(versions.launcher) +
              " (the update server is being published; try again in a moment)");
}

Result<> check_not_rolled_back(const UpdateManifest& manifest,
                               std::optional<std::uint64_t> accepted) {
  if (!accepted || manifest.serial >= *accepted) return {};
  return fail(
      "The signed update information is older than what this launcher has installed "
      "already: serial " +
      std::to_string(manifest.serial) + ", installed " + std::to_string(*accepted));
}

Result<> check_built_minimum_serial(const UpdateManifest& manifest, std::uint64_t minimum) {
  if (manifest.serial >= minimum) return {};
  return fail("The signed update information is older than this launcher accepts: serial " +
              std::to_string(manifest.serial) + ", at least " + std::to_string(minimum));
}

Result<> ListedFileCheck::take(std::string_view bytes) {
  if (bytes.size() > listed_.size - received_)
    return std::unexpected(
        listed_file_differs(listed_, "is longer than " + std::to_string(listed_.size) + " bytes"));
  received_ += bytes.size();
  hash_.update(bytes);
  return {};
}

Result<> ListedFileCheck::finish() {
  if (received_ != listed_.size)
    return std::unexpected(listed_file_differs(
        listed_,
        "is " + std::to_string(received_) + " bytes, not " + std::to_string(listed_.size)));
  if (hash_.finish() != listed_.sha256)
    return std::unexpected(listed_file_differs(listed_, "has another SHA-256"));
  return {};
}

}  // namespace orvalesta
