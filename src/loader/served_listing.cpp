#include "loader/served_listing.h"

#include <utility>

#include "loader/signed_update.h"
#include "utils/http.h"
#include "utils/reason_phrase.h"

namespace orvalesta {

namespace {

std::unexpected<Error> listing_error(std::string_view path, std::string_view why,
                                     ErrorKind kind = ErrorKind::kPlain) {
  return fail("Listing " + std::string(path) + " not used: " + std::string(why), kind);
}

// The body as served, once it is the one the manifest lists.
Result<std::string> fetch_listed_body(const std::string& server_url, HttpClient& client,
                                      const ListedFile& listed) {
  Result<BytesResponse> response =
      fetch_bytes(server_url + listed.path, client, kFileListingSizeLimit);
  if (!response) return listing_error(listed.path, response.error().text);
  if (!http::is_success_status(response->status))
    return listing_error(listed.path,
                         "web response " + std::to_string(response->status) + " " +
                             std::string(reason_phrase(response->status)),
                         response->status == 404 ? ErrorKind::kNotFound : ErrorKind::kPlain);
  ListedFileCheck check(listed);
  Result<> checked = check.take(response->bytes);
  if (checked) checked = check.finish();
  // Its error names the path already.
  if (!checked) return std::unexpected(checked.error());
  return std::move(response->bytes);
}

}  // namespace

Result<FileListing> fetch_served_listing(const std::string& server_url, HttpClient& client,
                                         const UpdateManifest& manifest, std::string_view path,
                                         ListingSubject subject, std::int64_t version,
                                         std::string_view platform) {
  const ListedFile* listed = manifest.find(path);
  if (listed == nullptr)
    return listing_error(path, "the signed update information does not list it");
  Result<std::string> body = fetch_listed_body(server_url, client, *listed);
  if (!body) return std::unexpected(body.error());
  Result<FileListing> listing = parse_file_listing(*body);
  if (!listing) return listing_error(path, listing.error().text);
  if (listing->subject != subject || listing->version != version || listing->platform != platform)
    return listing_error(path, "it lists another release (version " +
                                   std::to_string(listing->version) + ", platform " +
                                   listing->platform + ")");
  return listing;
}

}  // namespace orvalesta
