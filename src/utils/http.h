#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // The protocol it came in: "HTTP/1.0", "HTTP/1.1" or "HTTP/2".
  std::string protocol{};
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

// One GET: where it goes first, who takes the answer's body, and what else it asks.
struct Request {
  const std::string& url;
  const BodyHandler& on_body;
  RequestOptions options{};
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

// Whether a redirect from one absolute URL to another may be followed: only to http or https, and
// never from https down to http, since the downloads are code that is run later.
Result<> check_redirect(const std::string& from_url, const std::string& to_url);

}  // namespace orvalesta::http

namespace orvalesta {

// The one HTTP client of a run, which every request of the run goes through, so that the run pays
// once for what a request would otherwise pay each time: the connection (kept alive between
// requests and reused; a CONNECT tunnel through a proxy with it), the TLS handshake, the name
// lookup and the parsing of the certificate authorities. Over TLS it speaks HTTP/2 where the
// server offers it, and HTTP/1.1 otherwise. A connection that the server or a proxy closed
// between requests is opened again; one that breaks during a body fails that request. Its
// connections close when it is destroyed. Not for use from two threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // One GET, redirects followed by hand so that each hop is checked. The answer's body goes to
  // `on_body` when its status is a success; the body of any other status is not read. Errors
  // from `on_body` come back unchanged; a connection that fails or goes quiet while the body is
  // read gives an error of kind kBodyReadFailed. Blocks.
  Result<http::Response> get(const std::string& url, const http::BodyHandler& on_body,
                             const http::RequestOptions& options = {});

  // The GETs at once, each as get() does it and with a result of its own, in the order asked:
  // streams side by side on one HTTP/2 connection, or one after the other on one HTTP/1.1
  // connection. Blocks until all have ended.
  std::vector<Result<http::Response>> get_together(std::span<const http::Request> requests);

 private:
  struct Handles;
  // The libcurl state shared by the requests, made at the first one.
  Result<Handles*> handles();

  HttpSettings settings_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace orvalesta
