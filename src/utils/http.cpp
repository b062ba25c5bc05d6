#include "utils/http.h"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "utils/ascii.h"
#include "utils/reason_phrase.h"

namespace orvalesta {

namespace {

constexpr long kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using UniqueEasy = std::unique_ptr<CURL, EasyDeleter>;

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

// The state that curl's callbacks share during one hop.
struct Hop {
  CURL* curl;
  const http::BodyHandler& on_body;
  const http::HeadHandler& on_head;
  std::chrono::milliseconds wait_limit;
  Clock::time_point waiting_since = Clock::now();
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
    return http::Response{answer_status, content_type != nullptr ? content_type : "", etag,
                          content_range, content_length};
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
    timed_out = Clock::now() - waiting_since > wait_limit;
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

Result<UniqueEasy> make_client(const HttpSettings& settings, char* error_buffer) {
  UniqueEasy curl(curl_ready() ? curl_easy_init() : nullptr);
  if (!curl) return fail("Cannot create the HTTP client");
  ClientOptions options(curl.get());
  options.set(CURLOPT_ERRORBUFFER, error_buffer)
      .set(CURLOPT_NOSIGNAL, 1L)
      .apply(allow_only_web_protocols)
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

}  // namespace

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

Result<Response> get(const std::string& url, const HttpSettings& settings,
                     const BodyHandler& on_body, const RequestOptions& request) {
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  auto client = make_client(settings, error_buffer.data());
  if (!client) return std::unexpected(client.error());
  CURL* curl = client->get();
  UniqueHeaderList headers;
  if (Result<> asked = ask_for_range(curl, request, headers); !asked)
    return std::unexpected(asked.error());
  std::string current_url = url;
  for (long redirects = 0;; ++redirects) {
    Hop hop{curl, on_body, request.on_head, settings.wait_limit};
    error_buffer[0] = '\0';
    ClientOptions options(curl);
    options.set(CURLOPT_URL, current_url.c_str())
        .set(CURLOPT_HEADERDATA, &hop)
        .set(CURLOPT_WRITEDATA, &hop)
        .set(CURLOPT_XFERINFODATA, &hop);
    if (Result<> set = options.outcome(); !set) return std::unexpected(set.error());
    const CURLcode code = curl_easy_perform(curl);
    if (hop.body_error) return std::unexpected(*std::move(hop.body_error));
    // A head that ends the transfer leaves curl with an error of its own, which is none of ours.
    if (code != CURLE_OK && hop.disposition != Disposition::head_only) {
      const std::string text = hop.timed_out ? wait_limit_text(hop)
                                             : transfer_error_text(curl, code, error_buffer.data());
      return fail(text, hop.disposition == Disposition::read_body ? ErrorKind::kBodyReadFailed
                                                                  : ErrorKind::kPlain);
    }
    if (hop.disposition == Disposition::undecided) hop.answer();
    if (hop.disposition != Disposition::follow) return hop.head();
    if (redirects == kMaxRedirects) return fail("Maximum (10) redirects followed");
    char* next_url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next_url);
    if (next_url == nullptr) return fail("Redirect without a usable address");
    std::string next(next_url);
    if (auto allowed = check_redirect(current_url, next); !allowed)
      return std::unexpected(allowed.error());
    current_url = std::move(next);
  }
}

}  // namespace http

}  // namespace orvalesta
