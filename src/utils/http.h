#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "utils/utils.h"

// The HTTP client under download_file and fetch_text.
namespace orvalesta::http {

// Called with each piece of the answer's body as it arrives; an error stops the transfer.
using BodyHandler = std::function<Result<>(std::string_view bytes)>;

// The answer: the response that ends a GET, the one not followed as a redirect.
struct Response {
  long status;
  std::string content_type;
  // As the answer's head gives them; empty or nothing when it has none.
  std::string etag{};
  std::string content_range{};
  std::optional<std::uint64_t> content_length{};
};

// Sees the head of an answer whose status is a success before any of its body is taken; an error
// stops the transfer there and comes back from get() unchanged.
using HeadHandler = std::function<Result<>(const Response& head)>;

// What a request asks beyond a plain GET.
struct RequestOptions {
  // "Range: bytes=N-": only the bytes from this one on.
  std::optional<std::uint64_t> range_start{};
  // "If-Range" with this tag: the range only while the file is still the one with this tag.
  std::string if_range{};
  HeadHandler on_head{};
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

// One GET on a client of its own, redirects followed by hand so that each hop is checked. The
// answer's body goes to `on_body` when its status is a success; the body of any other status is
// not read. Errors from `on_body` come back unchanged; a connection that fails or goes quiet while
// the body is read gives an error of kind kBodyReadFailed. Blocks.
Result<Response> get(const std::string& url, const HttpSettings& settings,
                     const BodyHandler& on_body, const RequestOptions& options = {});

// Whether a redirect from one absolute URL to another may be followed: only to http or https, and
// never from https down to http, since the downloads are code that is run later.
Result<> check_redirect(const std::string& from_url, const std::string& to_url);

}  // namespace orvalesta::http
