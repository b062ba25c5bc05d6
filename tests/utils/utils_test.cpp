#include "utils/utils.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringDecoder>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "loopback_server.h"
#include "loopback_socket.h"
#include "nginx_server.h"
#include "qt_app.h"
#include "recording_window.h"
#include "temp_dir.h"
#include "utils/content_range.h"
#include "utils/http.h"
#include "utils/reason_phrase.h"
#include "wait_until.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::MatchesRegex;

const std::string kJre = "JRE 17 (x86_x64)";

// Room for a loopback answer's head and first bytes to arrive even on a loaded machine under a
// sanitizer. A test that waits for the limit to pass lasts this long.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kRoomyWaitLimit = 6s;
#else
constexpr std::chrono::milliseconds kRoomyWaitLimit = 2s;
#endif

TEST(Megabytes, TwoDecimalsWithExactTiesToEven) {
  const std::pair<double, const char*> cases[] = {
      {0, "0.00"},         {8192, "0.01"},          {131072, "0.12"},  {393216, "0.38"},
      {655360, "0.62"},    {1048576, "1.00"},       {1048575, "1.00"}, {5767168, "5.50"},
      {52428800, "50.00"}, {1073741824, "1024.00"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_megabytes(bytes), text) << bytes;
}

TEST(Megabytes, SameTextAsRoundingTheExactQuotient) {
  // Every multiple of 1024 bytes up to 16 MiB and its neighbours, against the shortest correct
  // rounding of the exact binary quotient.
  for (double kib = 0; kib <= 16 * 1024; ++kib) {
    for (const double bytes : {kib * 1024 - 1, kib * 1024, kib * 1024 + 1}) {
      if (bytes < 0) continue;
      std::array<char, 64> expected{};
      const auto end = std::to_chars(expected.data(), expected.data() + expected.size(),
                                     bytes / 1048576, std::chars_format::fixed, 2)
                           .ptr;
      ASSERT_EQ(format_megabytes(bytes), std::string(expected.data(), end)) << bytes;
    }
  }
}

TEST(ReasonPhrase, StandardPhraseOrUnknown) {
  const std::pair<long, const char*> cases[] = {
      {200, "OK"},
      {301, "Moved Permanently"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {500, "Internal Server Error"},
      {599, "<unknown status code>"},
      {0, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(ContentRange, OnlyOneSatisfiedRangeOfBytesInDecimal) {
  using http::ContentRange;
  const std::pair<const char*, std::optional<ContentRange>> cases[] = {
      {"bytes 0-99/100", ContentRange{0, 99, 100}},
      {"bytes 41-41/42", ContentRange{41, 41, 42}},
      {"BYTES 5-9/10", ContentRange{5, 9, 10}},
      {"bytes 18446744073709551613-18446744073709551614/18446744073709551615",
       ContentRange{18446744073709551613u, 18446744073709551614u, 18446744073709551615u}},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes */100", std::nullopt},
      {"bytes 0-99/*", std::nullopt},
      {"bytes 10-9/100", std::nullopt},
      {"bytes 0-100/100", std::nullopt},
      {"bytes 0-99/100 ", std::nullopt},
      {"bytes  0-99/100", std::nullopt},
      {"bytes=0-99/100", std::nullopt},
      {"bytes +0-99/100", std::nullopt},
      {"bytes 0-+99/100", std::nullopt},
      {"bytes -0-99/100", std::nullopt},
      {"bytes 0x0-99/100", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes 0-99/100/100", std::nullopt},
      {"items 0-99/100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(http::parse_content_range(value), expected) << value;
}

TEST(ContentRange, OnlyStrongTagsVouchForTheSameBytes) {
  const std::pair<const char*, bool> cases[] = {
      {"\"5f9a0b-3a1c\"", true},
      {"\"\"", true},
      {"\"caf\xc3\xa9\"", true},
      {"W/\"5f9a0b\"", false},
      {"5f9a0b", false},
      {"\"a b\"", false},
      {"\"a\"b\"", false},
      {"\"unterminated", false},
      {"", false},
  };
  for (const auto& [tag, strong] : cases) EXPECT_EQ(http::is_strong_etag(tag), strong) << tag;
}

TEST(Redirects, OnlyToTheWebAndNeverDownFromHttps) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"http://a.example/x", "http://b.example/y", true},
      {"http://a.example/x", "https://b.example/y", true},
      {"https://a.example/x", "https://b.example/y", true},
      {"https://a.example/x", "http://a.example/x", false},
      {"http://a.example/x", "ftp://a.example/x", false},
      {"https://a.example/x", "file:///etc/passwd", false},
  };
  for (const auto& [from, to, allowed] : cases)
    EXPECT_EQ(http::check_redirect(from, to).has_value(), allowed) << from << " -> " << to;
}

class Download : public ::testing::Test {
 protected:
  Download() : target_(*create_for_writing(dir_ / "java.zip")) {}

  Result<> download(const std::string& url, const HttpSettings& settings = {}) {
    HttpClient client(settings);
    testing::internal::CaptureStderr();
    auto result = download_file(url, target_.get(), kJre, handle_, client);
    stderr_ = testing::internal::GetCapturedStderr();
    app_.run_posted_tasks();
    return result;
  }

  std::string written() const { return test::read_file(dir_ / "java.zip"); }

  void expect_failure_without_trace(const Result<>& result, const std::string& text) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, text);
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(window_.texts.isEmpty());
    EXPECT_EQ(stderr_, "");
  }

  test::CoreApp app_;
  test::RecordingWindow window_;
  WindowHandle handle_{&window_};
  test::TempDir dir_;
  UniqueFd target_;
  std::string stderr_;
  test::LoopbackServer server_;
};

std::string patterned_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = char((i * 7919) >> 3);
  return body;
}

TEST_F(Download, EmptyBodyIsSuccessWithoutProgress) {
  server_.reply("/empty", {});
  ASSERT_TRUE(download(server_.url("/empty")));
  EXPECT_EQ(written(), "");
  EXPECT_TRUE(window_.texts.isEmpty());
  EXPECT_EQ(stderr_, "");
}

TEST_F(Download, BodyIsWrittenIntactWithProgressAfterEveryChunk) {
  const std::string body = patterned_body(300 * 1024 + 123);
  server_.reply("/java17.zip", {.body = body});
  ASSERT_TRUE(download(server_.url("/java17.zip")));
  EXPECT_EQ(written(), body);
  ASSERT_GE(window_.texts.size(), qsizetype((body.size() + 8191) / 8192));
  const QRegularExpression progress(
      QString::fromUtf8("^Загрузка JRE 17 \\(x86_x64\\): Скачано \\d+\\.\\d\\d МБ$"));
  for (const QString& text : window_.texts)
    EXPECT_TRUE(progress.match(text).hasMatch()) << text.toStdString();
  EXPECT_EQ(window_.texts.back().toStdString(), "Загрузка JRE 17 (x86_x64): Скачано 0.29 МБ");
  EXPECT_EQ(stderr_, "");
}

TEST_F(Download, StatusOutsideSuccessIsRefusedBeforeAnyByte) {
  const std::pair<int, const char*> cases[] = {
      {404, "Cant download JRE 17 (x86_x64): web response 404 Not Found"},
      {500, "Cant download JRE 17 (x86_x64): web response 500 Internal Server Error"},
      {599, "Cant download JRE 17 (x86_x64): web response 599 <unknown status code>"},
      {304, "Cant download JRE 17 (x86_x64): web response 304 Not Modified"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    server_.reply("/status", {.status = status, .body = "an error page"});
    const auto refused = download(server_.url("/status"));
    expect_failure_without_trace(refused, text);
    // Callers tell a missing file from other refusals by the kind, not the text.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind == ErrorKind::kNotFound, status == 404);
  }
}

TEST_F(Download, FollowsTenRedirectsButNotEleven) {
  server_.reply("/file", {.body = "payload"});
  server_.redirect("/hop/0", server_.url("/file"));
  for (int hop = 1; hop <= 10; ++hop)
    server_.redirect("/hop/" + std::to_string(hop), "/hop/" + std::to_string(hop - 1),
                     hop % 2 == 0 ? 301 : 307);
  expect_failure_without_trace(download(server_.url("/hop/10")), "Maximum (10) redirects followed");
  EXPECT_EQ(server_.request_count("/file"), 0u);
  ASSERT_TRUE(download(server_.url("/hop/9")));
  EXPECT_EQ(written(), "payload");
}

TEST_F(Download, FailureBeforeTheHeadPrintsNothing) {
  const test::RefusingPort closed_port;
  auto refused = download(closed_port.url("/java17.zip"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, MatchesRegex(closed_port.refused_pattern()));
  EXPECT_EQ(written(), "");
  EXPECT_EQ(stderr_, "");

  server_.reply("/slow", {.body = "late", .delay_head = 10s});
  expect_failure_without_trace(download(server_.url("/slow"), {.wait_limit = 300ms}),
                               "No response head from the server within 300 milliseconds");
}

TEST_F(Download, ServerGoingQuietMidBodyIsAReadFailure) {
  const std::string body = patterned_body(20000);
  server_.reply("/stall", {.body = body, .stall_after = 10000, .stall_for = 60s});
  const auto result = download(server_.url("/stall"), {.wait_limit = kRoomyWaitLimit});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "No data from the server within " +
                                     std::to_string(kRoomyWaitLimit.count()) + " milliseconds");
  EXPECT_EQ(stderr_,
            "Ошибка при скачивании JRE 17 (x86_x64) с WEB сервера: " + result.error().text + "\n");
  EXPECT_EQ(written(), body.substr(0, 10000));
}

TEST_F(Download, SlowButSteadyBodyMayTakeLongerThanTheWaitLimitInAll) {
  // Each wait for data is far shorter than the limit; all of them together are longer.
  const std::string body = patterned_body(7 * 1000);
  const std::chrono::milliseconds pause = kRoomyWaitLimit / 5;
  server_.reply("/steady", {.body = body, .trickle_piece = 1000, .trickle_pause = pause});
  const auto started = std::chrono::steady_clock::now();
  const auto result = download(server_.url("/steady"), {.wait_limit = kRoomyWaitLimit});
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_GT(std::chrono::steady_clock::now() - started, kRoomyWaitLimit)
      << "the body came faster than the test means it to";
  EXPECT_EQ(written(), body);
  ASSERT_FALSE(window_.texts.isEmpty());
  EXPECT_EQ(window_.texts.back().toStdString(), "Загрузка JRE 17 (x86_x64): Скачано 0.01 МБ");
  EXPECT_EQ(stderr_, "");
}

TEST_F(Download, FailedWriteGivesTheOsErrorAndPrintsNothing) {
  server_.reply("/java17.zip", {.body = patterned_body(5000)});
  target_ = UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!target_ && errno == ENOENT) GTEST_SKIP() << "this system has no /dev/full (macOS)";
  ASSERT_TRUE(target_);
  const auto result = download(server_.url("/java17.zip"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "No space left on device (os error 28)");
  EXPECT_EQ(stderr_, "");
  EXPECT_TRUE(window_.texts.isEmpty());
}

class SecureDownload : public Download {
 protected:
  test::TempDir certificate_dir_;
  test::TestCertificate certificate_ = test::make_test_certificate(certificate_dir_.path());
  test::LoopbackServer secure_server_{certificate_.certificate, certificate_.private_key};
  HttpSettings trusting_{.trusted_certificates = certificate_.certificate};
};

TEST_F(SecureDownload, TrustedHttpsWorksAndMayRedirectToHttps) {
  secure_server_.reply("/file", {.body = "secure payload"});
  secure_server_.redirect("/moved", "/file");
  ASSERT_TRUE(download(secure_server_.url("/moved"), trusting_));
  EXPECT_EQ(written(), "secure payload");
}

TEST_F(SecureDownload, RedirectFromHttpsDownToHttpIsRefused) {
  server_.reply("/file", {.body = "anyone could have sent this"});
  secure_server_.redirect("/moved", server_.url("/file"));
  expect_failure_without_trace(download(secure_server_.url("/moved"), trusting_),
                               "Redirect from https to http refused: " + server_.url("/file"));
  EXPECT_EQ(server_.request_count("/file"), 0u);
}

TEST_F(SecureDownload, UntrustedCertificateIsRefused) {
  secure_server_.reply("/file", {.body = "secure payload"});
  const auto result = download(secure_server_.url("/file"));
  ASSERT_FALSE(result);
  // OpenSSL 3 writes "self-signed", OpenSSL 1.1 and LibreSSL (macOS's libcurl) "self signed".
  EXPECT_THAT(result.error().text,
              MatchesRegex("SSL certificate problem: self[- ]signed certificate"));
  EXPECT_EQ(written(), "");
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(secure_server_.request_count("/file"), 0u);
}

TEST(FetchText, DecodesWithTheCharsetOfTheResponse) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"utf-8 without a label", "text/plain", "5\n7\nВерсия", "5\n7\nВерсия"},
      {"utf-8 label in quotes", "text/plain; charset=\"UTF-8\"", "Ж", "Ж"},
      {"utf-8 byte order mark dropped", "text/plain",
       "\xEF\xBB\xBF"
       "5\n7",
       "5\n7"},
      {"utf-16le byte order mark", "text/plain",
       std::string("\xFF\xFE"
                   "5\0\n\0"
                   "7\0",
                   8),
       "5\n7"},
      {"utf-16be mark beats the label", "text/plain; charset=windows-1251",
       std::string("\xFE\xFF\0"
                   "5\0\n\x04\x16",
                   8),
       "5\nЖ"},
      {"unknown label is utf-8", "text/plain; charset=x-unheard-of", "Ж", "Ж"},
      {"invalid bytes", "text/plain; charset=utf-8", "5\xFF\n7\xC3", "5\uFFFD\n7\uFFFD"},
  };
  test::CoreApp app;
  test::LoopbackServer server;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string path = "/text/" + std::to_string(i);
    server.reply(path, {.body = cases[i].body, .content_type = cases[i].content_type});
    HttpClient client;
    const auto response = fetch_text(server.url(path), client);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->text, cases[i].expected);
  }
}

TEST(FetchText, DecodesALegacyCharsetThatQtKnows) {
  // Qt knows code pages such as windows-1251 only when it is built with ICU.
  if (!QStringDecoder("windows-1251").isValid())
    GTEST_SKIP() << "this Qt is built without ICU and cannot decode windows-1251";
  test::CoreApp app;
  test::LoopbackServer server;
  server.reply("/versions", {.body = "\xC2\xE5\xF0\xF1\xE8\xFF",
                             .content_type = "text/plain; Charset=windows-1251"});
  HttpClient client;
  const auto response = fetch_text(server.url("/versions"), client);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->text, "Версия");
}

TEST(FetchText, HandsBackTheStatusAfterRedirects) {
  test::LoopbackServer server;
  server.reply("/versions", {.status = 404, .body = "missing", .content_type = "text/plain"});
  server.redirect("/old", "/versions");
  HttpClient client;
  const auto response = fetch_text(server.url("/old"), client);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->text, "") << "the body of an error status is not read";
}

TEST(FetchTogether, OverHttp11TheSecondWaitsItsTurnOnTheSameConnection) {
  // The first body takes longer in all than one wait; the second's wait starts only when it is
  // its turn.
  const std::string slow = patterned_body(3 * 1000);
  test::LoopbackServer server;
  server.reply("/manifest",
               {.body = slow, .trickle_piece = 1000, .trickle_pause = kRoomyWaitLimit * 3 / 5});
  server.reply("/manifest.minisig", {.body = "signature"});
  HttpClient client({.wait_limit = kRoomyWaitLimit});
  const BytesResponsePair both = fetch_bytes_together(
      {server.url("/manifest"), kTextSizeLimit}, {server.url("/manifest.minisig"), 1024}, client);
  ASSERT_TRUE(both.first) << both.first.error().text;
  ASSERT_TRUE(both.second) << both.second.error().text;
  EXPECT_EQ(both.first->bytes, slow);
  EXPECT_EQ(both.second->bytes, "signature");
  EXPECT_EQ(server.connection_count(), 1u);
}

struct ServedProtocolCase {
  const char* name;
  bool offer_http2;
  const char* logged_protocol;
  const char* protocol;
  friend void PrintTo(const ServedProtocolCase& served, std::ostream* out) { *out << served.name; }
};

// A small update tree served by nginx over HTTPS with the test's own certificate.
class ServedByNginxTest : public ::testing::TestWithParam<ServedProtocolCase> {
 protected:
  void SetUp() override {
    if (!test::NginxServer::available())
      GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
    fs::create_directories(dir_ / "tree");
    test::write_file(dir_ / "tree/versions", "5\n7\n");
    test::write_file(dir_ / "tree/manifest", "the manifest");
    test::write_file(dir_ / "tree/manifest.minisig", "its signature");
    test::write_file(dir_ / "tree/java.zip", archive_);
    certificate_ = test::make_test_certificate(dir_.path());
  }

  test::NginxServer serve(std::chrono::milliseconds idle_limit = 75s) const {
    return test::NginxServer(dir_ / "tree", certificate_,
                             {.offer_http2 = GetParam().offer_http2, .idle_limit = idle_limit});
  }

  HttpClient client() const {
    return HttpClient({.trusted_certificates = certificate_.certificate});
  }

  // The requests nginx has logged, once there are `count`: it logs a request once it has sent the
  // whole answer, a moment after the client has it.
  static std::vector<test::NginxRequest> logged(const test::NginxServer& nginx, std::size_t count) {
    EXPECT_TRUE(test::wait_until([&] { return nginx.requests().size() == count; }));
    return nginx.requests();
  }

  test::TempDir dir_;
  test::TestCertificate certificate_;
  std::string archive_ = patterned_body(300 * 1024);
};

TEST_P(ServedByNginxTest, EveryRequestOfARunGoesOverOneConnection) {
  const test::NginxServer nginx = serve();
  {
    HttpClient run_client = client();
    const Result<http::Response> versions =
        run_client.get(nginx.url("/versions"), [](std::string_view) { return Result<>(); });
    ASSERT_TRUE(versions) << versions.error().text;
    EXPECT_EQ(versions->protocol, GetParam().protocol);
    const BytesResponsePair both = fetch_bytes_together(
        {nginx.url("/manifest"), 1024}, {nginx.url("/manifest.minisig"), 1024}, run_client);
    ASSERT_TRUE(both.first && both.second);
    EXPECT_EQ(both.first->bytes, "the manifest");
    EXPECT_EQ(both.second->bytes, "its signature");
    const UniqueFd target = *create_for_writing(dir_ / "java.zip");
    ASSERT_TRUE(
        download_file(nginx.url("/java.zip"), target.get(), kJre, WindowHandle{}, run_client));
    EXPECT_EQ(test::read_file(dir_ / "java.zip"), archive_);
  }
  const std::vector<test::NginxRequest> requests = logged(nginx, 4);
  for (const test::NginxRequest& request : requests) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.connection, requests.front().connection);
    EXPECT_EQ(request.protocol, GetParam().logged_protocol);
  }
}

TEST_P(ServedByNginxTest, AConnectionTheServerClosedWhileIdleIsOpenedAgain) {
  constexpr std::chrono::milliseconds kIdleLimit = 200ms;
  const test::NginxServer nginx = serve(kIdleLimit);
  HttpClient run_client = client();
  ASSERT_TRUE(fetch_text(nginx.url("/versions"), run_client));
  std::this_thread::sleep_for(kIdleLimit * 3);
  const Result<TextResponse> again = fetch_text(nginx.url("/versions"), run_client);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->text, "5\n7\n");
  const std::vector<test::NginxRequest> requests = logged(nginx, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, ServedByNginxTest,
    ::testing::Values(ServedProtocolCase{"Http2WhereOffered", true, "HTTP/2.0", "HTTP/2"},
                      ServedProtocolCase{"Http11KeptAlive", false, "HTTP/1.1", "HTTP/1.1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalesta
