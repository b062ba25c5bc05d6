#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "utils/utils.h"

// The HTTP client under download_file and fetch_text.
namespace orvalesta::http {

// What a GET does with the response that ends it (the one not followed as a redirect).
struct ResponseHandler {
  // Called once that response's head is in, before any of its body; an error stops the transfer.
  std::function<Result<>(long status)> on_head;
  // Called with each piece of its body as it arrives; an error stops the transfer.
  std::function<Result<>(std::string_view bytes)> on_body;
};

struct Response {
  long status;
  std::string content_type;
};

struct GetFailure {
  Error error;
  // The connection failed or went quiet after the final response's head was accepted.
  bool while_reading_body = false;
};

// Any status from 200 to 299.
bool is_success_status(long status);

// The scheme and host of an absolute URL as libcurl reads it; nothing when it is not one.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parse_url(const std::string& url);

// http or https, the schemes the client fetches from.
bool is_web_scheme(std::string_view scheme);

// One GET on a client of its own, redirects followed by hand so that each hop is checked. Errors
// from the handler come back unchanged. Blocks.
std::expected<Response, GetFailure> get(const std::string& url, const HttpSettings& settings,
                                        const ResponseHandler& handler);

// Whether a redirect from one absolute URL to another may be followed: only to http or https, and
// never from https down to http, since the downloads are code that is run later.
Result<> check_redirect(const std::string& from_url, const std::string& to_url);

}  // namespace orvalesta::http
