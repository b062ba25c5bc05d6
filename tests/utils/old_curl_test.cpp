// The HTTP client on a libcurl that predates CURLOPT_PROTOCOLS_STR (7.85), as macOS 12's does.
// This program's own curl_easy_setopt, which the client's calls reach before the library's,
// refuses that option as such a library does and hands every other option on unchanged.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "loopback_server.h"
#include "temp_dir.h"
#include "utils/http.h"

namespace {

std::atomic<int> refused_by_name{0};
std::atomic<long> protocols_bitmask{0};

using SetOption = CURLcode (*)(CURL*, CURLoption, ...);

SetOption library_set_option() {
  static const auto real = reinterpret_cast<SetOption>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  return real;
}

}  // namespace

// The option's number says the type of its one argument.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (option == CURLOPT_PROTOCOLS_STR) {
    ++refused_by_name;
    return CURLE_UNKNOWN_OPTION;
  }
  std::va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long value = va_arg(arguments, long);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (option == CURLOPT_PROTOCOLS) protocols_bitmask = value;
#pragma GCC diagnostic pop
    result = library_set_option()(curl, option, value);
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = library_set_option()(curl, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = library_set_option()(curl, option, va_arg(arguments, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = library_set_option()(curl, option, va_arg(arguments, curl_off_t));
  } else {
    result = library_set_option()(curl, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

namespace orvalesta {
namespace {

using ::testing::MatchesRegex;

struct Fetched {
  Result<http::Response> response;
  std::string body;
};

Fetched fetch(const std::string& url) {
  std::string body;
  const http::BodyHandler keep_body = [&body](std::string_view bytes) -> Result<> {
    body.append(bytes);
    return {};
  };
  HttpClient client;
  auto response = client.get(url, keep_body);
  return {std::move(response), std::move(body)};
}

TEST(OlderLibcurl, RequestsWorkWithTheBitmaskOptionInstead) {
  test::LoopbackServer server;
  server.reply("/file", {.body = "payload"});
  server.redirect("/moved", "/file");
  refused_by_name = 0;
  const Fetched fetched = fetch(server.url("/moved"));
  ASSERT_TRUE(fetched.response) << fetched.response.error().text;
  EXPECT_EQ(fetched.body, "payload");
  EXPECT_GE(refused_by_name, 1) << "the newer option was never tried";
  EXPECT_EQ(protocols_bitmask, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
}

TEST(OlderLibcurl, StillOnlyHttpAndHttps) {
  test::TempDir dir;
  const std::string secret = "a file that no download may read";
  test::write_file(dir / "secret.txt", secret);
  test::LoopbackServer server;
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  for (const std::string scheme : {"file", "ftp", "dict", "gopher", "telnet"}) {
    SCOPED_TRACE(scheme);
    const std::string url = scheme == "file" ? "file://" + (dir / "secret.txt").string()
                                             : scheme + "://127.0.0.1:" + port + "/";
    const Fetched fetched = fetch(url);
    ASSERT_FALSE(fetched.response);
    EXPECT_THAT(fetched.response.error().text,
                MatchesRegex("Protocol \"?" + scheme + "\"? .*(not supported|disabled).*"));
    EXPECT_EQ(fetched.body, "");
  }
}

TEST(OlderLibcurl, RedirectsStillOnlyToTheWeb) {
  test::TempDir dir;
  test::write_file(dir / "secret.txt", "a file that no download may read");
  test::LoopbackServer server;
  const std::string file_url = "file://" + (dir / "secret.txt").string();
  server.redirect("/to-file", file_url);
  server.redirect("/to-ftp", "ftp://127.0.0.1/secret.txt");
  for (const std::string path : {"/to-file", "/to-ftp"}) {
    SCOPED_TRACE(path);
    const Fetched fetched = fetch(server.url(path));
    ASSERT_FALSE(fetched.response);
    EXPECT_THAT(fetched.response.error().text,
                MatchesRegex("Redirect to a non-web address refused: .*"));
    EXPECT_EQ(fetched.body, "");
  }
}

}  // namespace
}  // namespace orvalesta
