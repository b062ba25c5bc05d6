#include "utils/http.h"

#include <curl/curl.h>

#include <QByteArrayView>
#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace orvalesta {

namespace {

constexpr long kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using UniqueEasy = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct UrlParts {
  std::string scheme;
  std::string host;
};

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

// localhost, [::1] or an IPv4 address in 127.0.0.0/8.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") &&
         std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// Once per process and before the first handle. Never cleaned up: the process may exit while a
// download still runs on the worker thread.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

using Clock = std::chrono::steady_clock;

constexpr long kReceiveBufferSize = 256L * 1024;

// Where the response of the current hop goes.
enum class Disposition { undecided, follow, deliver };

// The state that curl's callbacks share during one hop.
struct Hop {
  CURL* curl;
  const http::ResponseHandler& handler;
  std::chrono::milliseconds wait_limit;
  Clock::time_point waiting_since = Clock::now();
  Disposition disposition = Disposition::undecided;
  std::optional<Error> handler_error{};
  bool timed_out = false;
  // The current head names a Location; curl resolves it only once the transfer is over.
  bool has_location = false;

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
    return deliver();
  }

  // Only the answer's head goes to the handler, which may still refuse it.
  bool deliver() {
    waiting_since = Clock::now();
    disposition = Disposition::deliver;
    return keep(handler.on_head(response_status()));
  }

  long response_status() const {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  bool take_body(std::string_view bytes) {
    waiting_since = Clock::now();
    if (disposition == Disposition::undecided && !deliver()) return false;
    if (disposition == Disposition::follow) return true;
    return keep(handler.on_body(bytes));
  }

  bool waited_too_long() {
    timed_out = Clock::now() - waiting_since > wait_limit;
    return timed_out;
  }

  bool keep(Result<> result) {
    if (!result) handler_error = std::move(result.error());
    return result.has_value();
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) hop.has_location = false;
  if (starts_with_ignoring_case(line, "location:")) hop.has_location = true;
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

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The charset parameter of a Content-Type value ("text/plain; charset=\"utf-8\"" gives utf-8).
std::string charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    const std::size_t end = content_type.find(';', at + 1);
    const std::string_view parameter = content_type.substr(at + 1, end - (at + 1));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        equals_ignoring_case(trim(parameter.substr(0, equals)), "charset")) {
      std::string_view value = trim(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

QStringDecoder decoder_for(QByteArrayView body, std::string_view content_type) {
  constexpr auto kFlags = QStringConverter::Flag::Stateless;
  if (const auto by_mark = QStringConverter::encodingForData(body))
    return QStringDecoder(*by_mark, kFlags);
  const std::string charset = charset_of(content_type);
  if (!charset.empty()) {
    QStringDecoder named(charset.c_str(), kFlags);
    if (named.isValid()) return named;
  }
  return QStringDecoder(QStringConverter::Utf8, kFlags);
}

// The body as UTF-8, decoded with the charset named in the Content-Type value.
std::string decode_text(std::string_view body, std::string_view content_type) {
  const QByteArrayView bytes(body.data(), qsizetype(body.size()));
  QStringDecoder decoder = decoder_for(bytes, content_type);
  const QString text = decoder.decode(bytes);
  return text.toStdString();
}

}  // namespace

namespace http {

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

std::expected<Response, GetFailure> get(const std::string& url, const HttpSettings& settings,
                                        const ResponseHandler& handler) {
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  auto client = make_client(settings, error_buffer.data());
  if (!client) return std::unexpected(GetFailure{client.error()});
  CURL* curl = client->get();
  std::string current_url = url;
  for (long redirects = 0;; ++redirects) {
    Hop hop{curl, handler, settings.wait_limit};
    error_buffer[0] = '\0';
    ClientOptions options(curl);
    options.set(CURLOPT_URL, current_url.c_str())
        .set(CURLOPT_HEADERDATA, &hop)
        .set(CURLOPT_WRITEDATA, &hop)
        .set(CURLOPT_XFERINFODATA, &hop);
    if (Result<> set = options.outcome(); !set) return std::unexpected(GetFailure{set.error()});
    const CURLcode code = curl_easy_perform(curl);
    if (hop.handler_error) return std::unexpected(GetFailure{*std::move(hop.handler_error)});
    if (code != CURLE_OK) {
      const std::string text = hop.timed_out ? wait_limit_text(hop)
                                             : transfer_error_text(curl, code, error_buffer.data());
      return std::unexpected(GetFailure{Error{text}, hop.disposition == Disposition::deliver});
    }
    if (hop.disposition == Disposition::undecided && !hop.deliver())
      return std::unexpected(GetFailure{*std::move(hop.handler_error)});
    if (hop.disposition == Disposition::deliver) {
      char* content_type = nullptr;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
      return Response{hop.response_status(), content_type != nullptr ? content_type : ""};
    }
    if (redirects == kMaxRedirects)
      return std::unexpected(GetFailure{Error{"Maximum (10) redirects followed"}});
    char* next_url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next_url);
    if (next_url == nullptr)
      return std::unexpected(GetFailure{Error{"Redirect without a usable address"}});
    std::string next(next_url);
    if (auto allowed = check_redirect(current_url, next); !allowed)
      return std::unexpected(GetFailure{allowed.error()});
    current_url = std::move(next);
  }
}

}  // namespace http

Result<std::string> update_server_url() {
#if ORVALESTA_UPDATE_URL_OVERRIDE
  const char* configured = std::getenv("ORVALESTA_UPDATE_URL");
#else
  const char* configured = nullptr;
#endif
  const std::string value =
      configured != nullptr && *configured != '\0' ? configured : ORVALESTA_DEFAULT_UPDATE_URL;
  std::string base = value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto parts = parse_url(base);
  if (!parts || !is_web_scheme(parts->scheme) || parts->host.empty())
    return fail("Invalid update server URL: " + value);
  // What comes from the server is run, so it must come over a verified connection; plain http
  // only ever reaches this machine itself.
  if (parts->scheme == "http" && !is_loopback_host(parts->host))
    return fail("Update server URL must use https: " + value);
  return base;
}

Result<TextResponse> fetch_text(const std::string& url, const HttpSettings& settings) {
  std::string body;
  std::optional<long> refused_status;
  const http::ResponseHandler keep_body_of_success{[&refused_status](long status) -> Result<> {
                                                     if (http::is_success_status(status)) return {};
                                                     refused_status = status;
                                                     return fail("not a success");
                                                   },
                                                   [&body](std::string_view bytes) -> Result<> {
                                                     body.append(bytes);
                                                     return {};
                                                   }};
  auto response = http::get(url, settings, keep_body_of_success);
  if (refused_status) return TextResponse{*refused_status, {}};
  if (!response) return std::unexpected(std::move(response.error().error));
  return TextResponse{response->status, decode_text(body, response->content_type)};
}

std::string_view reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return "<unknown status code>";
}

}  // namespace orvalesta
