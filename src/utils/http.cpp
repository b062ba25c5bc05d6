#include "utils/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "utils/ascii.h"
#include "utils/reason_phrase.h"

namespace orvalesta {

namespace {

constexpr long kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using UniqueEasy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UniqueHeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Once per process and before the first handle. Never cleaned up: the process may exit while a
// download still runs on the worker thread.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

using Clock = std::chrono::steady_clock;

constexpr long kReceiveBufferSize = 256L * 1024;

// Where the response of the current hop goes: a redirect is followed; of the answer, the body is
// read when its status is a success, and otherwise the transfer ends with its head.
enum class Disposition { undecided, follow, read_body, head_only };

std::string protocol_name(CURL* curl) {
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2";
    default:
      return "HTTP";
  }
}

// The state that curl's callbacks share during one hop.
struct Hop {
  Hop(CURL* handle, const http::BodyHandler& body_handler, const http::HeadHandler& head_handler,
      std::chrono::milliseconds limit)
      : curl(handle), on_body(body_handler), on_head(head_handler), wait_limit(limit) {}

  CURL* curl;
  const http::BodyHandler& on_body;
  const http::HeadHandler& on_head;
  std::chrono::milliseconds wait_limit;
  // From curl's first call for the hop on: a request that waits its turn for the connection
  // (HTTP/1.1) is not called while it waits.
  std::optional<Clock::time_point> waiting_since{};
  Disposition disposition = Disposition::undecided;
  long answer_status = 0;
  std::optional<Error> body_error{};
  bool timed_out = false;
  // The current head names a Location; curl resolves it only once the transfer is over.
  bool has_location = false;
  // What the current head says of its body.
  std::string etag{};
  std::string content_range{};
  std::optional<std::uint64_t> content_length{};

  // Decides, once a head is complete, whether this response is a redirect to follow or the
  // answer; interim (1xx) heads are passed over.
  bool judge_head() {
    const long status = response_status();
    if (status >= 100 && status < 200) return true;
    if (status >= 300 && status < 400 && has_location) {
      waiting_since = Clock::now();
      disposition = Disposition::follow;
      return true;
    }
    return answer();
  }

  // Takes this response as the answer; false when its body is not to be read.
  bool answer() {
    waiting_since = Clock::now();
    answer_status = response_status();
    disposition =
        http::is_success_status(answer_status) ? Disposition::read_body : Disposition::head_only;
    if (disposition == Disposition::read_body && on_head) {
      Result<> taken = on_head(head());
      // Whatever the handler did before the body (re-reading kept bytes) is not the server's wait.
      waiting_since = Clock::now();
      if (!taken) body_error = std::move(taken.error());
      if (!taken) return false;
    }
    return disposition == Disposition::read_body;
  }

  http::Response head() const {
    char* content_type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    return http::Response{answer_status,       content_type != nullptr ? content_type : "",
                          protocol_name(curl), etag,
                          content_range,       content_length};
  }

  // Keeps the fields of the head that a continued download depends on.
  void note_header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      has_location = false;
      etag.clear();
      content_range.clear();
      content_length.reset();
    }
    if (ascii::starts_with_ignoring_case(line, "location:")) has_location = true;
    if (const auto value = header_value(line, "etag:")) etag = *value;
    if (const auto value = header_value(line, "content-range:")) content_range = *value;
    if (const auto value = header_value(line, "content-length:")) {
      std::uint64_t length = 0;
      const auto [end, error] =
          std::from_chars(value->data(), value->data() + value->size(), length);
      if (error == std::errc() && end == value->data() + value->size()) content_length = length;
    }
  }

  static std::optional<std::string> header_value(std::string_view line, std::string_view name) {
    if (!ascii::starts_with_ignoring_case(line, name)) return std::nullopt;
    std::string_view value = line.substr(name.size());
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return std::string(value);
  }

  long response_status() const {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  bool take_body(std::string_view bytes) {
    waiting_since = Clock::now();
    if (disposition == Disposition::undecided && !answer()) return false;
    if (disposition == Disposition::follow) return true;
    Result<> taken = on_body(bytes);
    if (!taken) body_error = std::move(taken.error());
    return taken.has_value();
  }

  bool waited_too_long() {
    const Clock::time_point now = Clock::now();
    if (!waiting_since) waiting_since = now;
    timed_out = now - *waiting_since > wait_limit;
    return timed_out;
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::string_view line(data, size * count);
  hop.note_header(line);
  const bool head_complete = line == "\r\n" || line == "\n";
  if (head_complete && !hop.judge_head()) return 0;
  return line.size();
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::string_view bytes(data, size * count);
  return hop.take_body(bytes) ? bytes.size() : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Hop*>(user)->waited_too_long() ? 1 : 0;
}

std::string wait_limit_text(const Hop& hop) {
  return std::string(hop.disposition == Disposition::undecided ? "No response head" : "No data") +
         " from the server within " + std::to_string(hop.wait_limit.count()) + " milliseconds";
}

// Sets options one after another and remembers the first that this libcurl refused, so that
// none is dropped unnoticed (an option newer than the library is refused, not ignored).
class ClientOptions {
 public:
  explicit ClientOptions(CURL* handle) : handle_(handle) {}

  template <class Value>
  ClientOptions& set(CURLoption option, Value value) {
    if (first_error_ == CURLE_OK) first_error_ = curl_easy_setopt(handle_, option, value);
    return *this;
  }
  // A setting that takes more than one option call.
  ClientOptions& apply(CURLcode (*setting)(CURL*)) {
    if (first_error_ == CURLE_OK) first_error_ = setting(handle_);
    return *this;
  }
  Result<> outcome() const {
    if (first_error_ == CURLE_OK) return {};
    return fail(std::string("Cannot set up the HTTP client: ") + curl_easy_strerror(first_error_));
  }

 private:
  CURL* handle_;
  CURLcode first_error_ = CURLE_OK;
};

// Only http and https, for the first request and for every hop that get() follows. A libcurl
// older than 7.85 (macOS 12 ships 7.79) refuses the option by name as unknown; the bitmask option,
// which every version knows, says the same.
CURLcode allow_only_web_protocols(CURL* curl) {
#if LIBCURL_VERSION_NUM >= 0x075500
  const CURLcode by_name = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (by_name != CURLE_UNKNOWN_OPTION) return by_name;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return curl_easy_setopt(curl, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
}

// HTTP/2 where the server offers it in the TLS handshake (ALPN), HTTP/1.1 otherwise and over plain
// http. A libcurl built without HTTP/2 refuses to be asked and speaks HTTP/1.1.
CURLcode prefer_http2_over_tls(CURL* curl) {
  if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) == 0) return CURLE_OK;
  return curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
}

Result<UniqueEasy> make_request_handle(const HttpSettings& settings, CURLSH* share,
                                       char* error_buffer) {
  UniqueEasy curl(curl_easy_init());
  if (!curl) return fail("Cannot create the HTTP client");
  ClientOptions options(curl.get());
  options.set(CURLOPT_ERRORBUFFER, error_buffer)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_SHARE, share)
      .apply(allow_only_web_protocols)
      .apply(prefer_http2_over_tls)
      // A request that finds the connection still being opened waits to learn whether it can
      // share it as a stream of its own, rather than opening another one.
      .set(CURLOPT_PIPEWAIT, 1L)
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, long(settings.wait_limit.count()))
      // A body arrives in fewer, larger receives; curl still hands it over in pieces of at most
      // 16 KiB.
      .set(CURLOPT_BUFFERSIZE, kReceiveBufferSize)
      // Behind a proxy (https_proxy), the proxy's own answer to CONNECT is not the server's.
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_HEADERFUNCTION, on_header_line)
      .set(CURLOPT_WRITEFUNCTION, on_body_data)
      .set(CURLOPT_XFERINFOFUNCTION, on_progress);
  if (!settings.trusted_certificates.empty())
    options.set(CURLOPT_CAINFO, settings.trusted_certificates.c_str());
  if (Result<> set = options.outcome(); !set) return std::unexpected(set.error());
  return curl;
}

std::string curl_error_text(CURLcode code, const char* error_buffer) {
  return *error_buffer != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

// A proxy that would not open the tunnel to the server answered CONNECT with this status.
std::optional<long> refused_tunnel_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &status);
  if (status == 0 || http::is_success_status(status)) return std::nullopt;
  return status;
}

std::string transfer_error_text(CURL* curl, CURLcode code, const char* error_buffer) {
  if (const std::optional<long> status = refused_tunnel_status(curl))
    return "The proxy refused the connection: " + std::to_string(*status) + " " +
           std::string(reason_phrase(*status));
  return curl_error_text(code, error_buffer);
}

// The range a request asks for, kept on the handle for every hop; curl sends "Range: bytes=N-"
// itself and, unlike CURLOPT_RESUME_FROM, takes a 200 that ignores it as the answer it is.
Result<> ask_for_range(CURL* curl, const http::RequestOptions& request, UniqueHeaderList& headers) {
  if (!request.range_start) return {};
  const std::string range = std::to_string(*request.range_start) + "-";
  ClientOptions options(curl);
  options.set(CURLOPT_RANGE, range.c_str());
  if (!request.if_range.empty()) {
    const std::string line = "If-Range: " + request.if_range;
    headers.reset(curl_slist_append(nullptr, line.c_str()));
    if (!headers) return fail("Cannot set up the HTTP client: out of memory");
    options.set(CURLOPT_HTTPHEADER, headers.get());
  }
  return options.outcome();
}

Error multi_error(CURLMcode code) {
  return Error{std::string("The HTTP client failed: ") + curl_multi_strerror(code)};
}

// One GET and the redirects it is sent on, hop after hop, on an easy handle of its own in the
// client's multi handle. Not movable: curl's callbacks hold its address.
class Transfer {
 public:
  Transfer(const http::Request& request, const HttpSettings& settings)
      : on_body_(request.on_body),
        options_(request.options),
        settings_(settings),
        current_url_(request.url) {}
  ~Transfer() { detach(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool owns(CURL* easy) const { return easy_.get() == easy; }
  bool ended() const { return outcome_.has_value(); }
  Result<http::Response> take_outcome() { return *std::move(outcome_); }
  void end_with(Result<http::Response> outcome) { outcome_ = std::move(outcome); }

  // Sends the current hop: the request joins the multi handle, which runs it.
  void send(CURLM* multi, CURLSH* share) {
    if (Result<> sent = start_hop(multi, share); !sent) end_with(std::unexpected(sent.error()));
  }

  // Once curl has ended the current hop with `code`: the transfer ends, or the redirect is sent.
  void hop_ended(CURLcode code, CURLM* multi, CURLSH* share) {
    detach();
    std::optional<Result<http::Response>> outcome = judge_hop(code);
    if (outcome) return end_with(*std::move(outcome));
    send(multi, share);
  }

 private:
  Result<> start_hop(CURLM* multi, CURLSH* share) {
    if (!easy_) {
      Result<UniqueEasy> made = make_request_handle(settings_, share, error_buffer_.data());
      if (!made) return std::unexpected(made.error());
      easy_ = std::move(*made);
      if (Result<> asked = ask_for_range(easy_.get(), options_, headers_); !asked) return asked;
    }
    hop_.emplace(easy_.get(), on_body_, options_.on_head, settings_.wait_limit);
    error_buffer_[0] = '\0';
    ClientOptions options(easy_.get());
    options.set(CURLOPT_URL, current_url_.c_str())
        .set(CURLOPT_HEADERDATA, &*hop_)
        .set(CURLOPT_WRITEDATA, &*hop_)
        .set(CURLOPT_XFERINFODATA, &*hop_);
    if (Result<> set = options.outcome(); !set) return set;
    if (const CURLMcode added = curl_multi_add_handle(multi, easy_.get()); added != CURLM_OK)
      return std::unexpected(multi_error(added));
    multi_ = multi;
    return {};
  }

  // The answer, an error, or nothing when the hop was a redirect to follow.
  std::optional<Result<http::Response>> judge_hop(CURLcode code) {
    Hop& hop = *hop_;
    // A hop that ended without its head judged is answered now, so that an error of the head
    // handler is seen below like any other.
    if (code == CURLE_OK && hop.disposition == Disposition::undecided) hop.answer();
    if (hop.body_error) return std::unexpected(*std::move(hop.body_error));
    // A head that ends the transfer leaves curl with an error of its own, which is none of ours.
    if (code != CURLE_OK && hop.disposition != Disposition::head_only) {
      const std::string text = hop.timed_out
                                   ? wait_limit_text(hop)
                                   : transfer_error_text(easy_.get(), code, error_buffer_.data());
      return fail(text, hop.disposition == Disposition::read_body ? ErrorKind::kBodyReadFailed
                                                                  : ErrorKind::kPlain);
    }
    if (hop.disposition != Disposition::follow) return hop.head();
    if (redirects_ == kMaxRedirects) return fail("Maximum (10) redirects followed");
    char* next_url = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &next_url);
    if (next_url == nullptr) return fail("Redirect without a usable address");
    std::string next(next_url);
    if (auto allowed = http::check_redirect(current_url_, next); !allowed)
      return std::unexpected(allowed.error());
    current_url_ = std::move(next);
    ++redirects_;
    return std::nullopt;
  }

  void detach() {
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy_.get());
    multi_ = nullptr;
  }

  const http::BodyHandler& on_body_;
  const http::RequestOptions& options_;
  const HttpSettings& settings_;
  std::string current_url_;
  long redirects_ = 0;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  // The range's header lines, which curl reads from here for every hop: they outlive the handle.
  UniqueHeaderList headers_;
  UniqueEasy easy_;
  CURLM* multi_ = nullptr;  // while a hop runs
  std::optional<Hop> hop_;
  std::optional<Result<http::Response>> outcome_;
};

using Transfers = std::vector<std::unique_ptr<Transfer>>;

bool all_ended(const Transfers& transfers) {
  return std::ranges::all_of(transfers, [](const auto& transfer) { return transfer->ended(); });
}

// Hands each hop that curl has ended to its transfer.
void take_ended_hops(CURLM* multi, CURLSH* share, const Transfers& transfers) {
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message does not outlive the removal of its handle.
    CURL* const easy = message->easy_handle;
    const CURLcode code = message->data.result;
    const auto found = std::ranges::find_if(
        transfers, [easy](const auto& transfer) { return transfer->owns(easy); });
    if (found != transfers.end()) (*found)->hop_ended(code, multi, share);
  }
}

// Runs the transfers until every one has ended, as curl_easy_perform runs one: never more than a
// second between two runs, so that the waits are checked. Blocks.
Result<> run_until_all_end(CURLM* multi, CURLSH* share, const Transfers& transfers) {
  constexpr int kLongestPollMs = 1000;
  while (!all_ended(transfers)) {
    int running = 0;
    if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK)
      return std::unexpected(multi_error(performed));
    take_ended_hops(multi, share, transfers);
    if (all_ended(transfers)) break;
    if (const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, kLongestPollMs, nullptr);
        polled != CURLM_OK)
      return std::unexpected(multi_error(polled));
  }
  return {};
}

}  // namespace

// One multi handle and not one reused easy handle: only the multi interface runs two requests at
// once as streams of one HTTP/2 connection. Its connection cache, name cache and parsed store of
// certificate authorities serve every easy handle added to it. libcurl keeps TLS sessions per
// easy handle, so the share handle keeps them for all, for a connection opened again. Each request
// has an easy handle of its own, so that nothing one request sets carries over to the next.
struct HttpClient::Handles {
  std::unique_ptr<CURLSH, ShareDeleter> share;
  // Closes the connections before the share handle goes.
  std::unique_ptr<CURLM, MultiDeleter> multi;
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpClient::Handles*> HttpClient::handles() {
  if (handles_) return handles_.get();
  if (!curl_ready()) return fail("Cannot create the HTTP client");
  auto made = std::make_unique<Handles>();
  made->share.reset(curl_share_init());
  made->multi.reset(curl_multi_init());
  if (!made->share || !made->multi) return fail("Cannot create the HTTP client");
  // One connection to a host: a second request at once becomes a stream of it over HTTP/2 and
  // waits its turn over HTTP/1.1, rather than paying for a connection of its own.
  if (curl_share_setopt(made->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
          CURLSHE_OK ||
      curl_multi_setopt(made->multi.get(), CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX)) !=
          CURLM_OK ||
      curl_multi_setopt(made->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 1L) != CURLM_OK)
    return fail("Cannot set up the HTTP client");
  handles_ = std::move(made);
  return handles_.get();
}

Result<http::Response> HttpClient::get(const std::string& url, const http::BodyHandler& on_body,
                                       const http::RequestOptions& options) {
  const http::Request request{url, on_body, options};
  return std::move(get_together({&request, 1}).front());
}

std::vector<Result<http::Response>> HttpClient::get_together(
    std::span<const http::Request> requests) {
  const Result<Handles*> handles = this->handles();
  if (!handles)
    return std::vector<Result<http::Response>>(requests.size(), std::unexpected(handles.error()));
  CURLM* multi = (*handles)->multi.get();
  CURLSH* share = (*handles)->share.get();
  Transfers transfers;
  for (const http::Request& request : requests) {
    transfers.push_back(std::make_unique<Transfer>(request, settings_));
    transfers.back()->send(multi, share);
  }
  if (Result<> ran = run_until_all_end(multi, share, transfers); !ran) {
    for (const auto& transfer : transfers)
      if (!transfer->ended()) transfer->end_with(std::unexpected(ran.error()));
  }
  std::vector<Result<http::Response>> outcomes;
  for (const auto& transfer : transfers) outcomes.push_back(transfer->take_outcome());
  return outcomes;
}

namespace http {

std::optional<UrlParts> parse_url(const std::string& url) {
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  const auto part = [&](CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK) return std::string();
    std::string text(value);
    curl_free(value);
    return text;
  };
  return UrlParts{part(CURLUPART_SCHEME), part(CURLUPART_HOST)};
}

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

bool is_success_status(long status) {
  return status >= 200 && status <= 299;
}

Result<> check_redirect(const std::string& from_url, const std::string& to_url) {
  const auto from = parse_url(from_url);
  const auto to = parse_url(to_url);
  if (!to || !is_web_scheme(to->scheme))
    return fail("Redirect to a non-web address refused: " + to_url);
  if (from && from->scheme == "https" && to->scheme != "https")
    return fail("Redirect from https to http refused: " + to_url);
  return {};
}

}  // namespace http

}  // namespace orvalesta
