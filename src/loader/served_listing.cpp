#include "loader/served_listing.h"

#include <utility>

#include "loader/signed_update.h"
#include "utils/http.h"

namespace orvalesta {

namespace {

// The body as the manifest vouches for it: its size first, then its hash.
Result<> check_listed(const ListedFile& listed, std::string_view body) {
  ListedFileCheck check(listed);
  if (Result<> taken = check.take(body); !taken) return taken;
  return check.finish();
}

Result<FileListing> fetch_checked_listing(const std::string& server_url, HttpClient& client,
                                          const UpdateManifest& manifest, std::string_view path) {
  const ListedFile* listed = manifest.find(path);
  if (listed == nullptr) return fail("the signed update information does not list it");
  if (listed->size > kFileListingSizeLimit)
    return fail("it is listed larger than a listing may be");
  Result<BytesResponse> response =
      fetch_bytes(server_url + std::string(path), client, kFileListingSizeLimit);
  if (!response) return std::unexpected(response.error());
  if (!http::is_success_status(response->status))
    return std::unexpected(rejected_download_error("it", response->status));
  if (Result<> checked = check_listed(*listed, response->bytes); !checked)
    return std::unexpected(checked.error());
  return parse_file_listing(response->bytes);
}

}  // namespace

Result<FileListing> fetch_served_listing(const std::string& server_url, HttpClient& client,
                                         const UpdateManifest& manifest, std::string_view path,
                                         ListingSubject subject, std::int64_t version,
                                         std::string_view platform) {
  const std::string about = std::string(path) + ": ";
  Result<FileListing> listing = fetch_checked_listing(server_url, client, manifest, path);
  if (!listing) return std::unexpected(prefixed(about, listing.error()));
  if (listing->subject != subject || listing->version != version || listing->platform != platform)
    return fail(about + "it lists another release than its path says");
  return listing;
}

}  // namespace orvalesta
