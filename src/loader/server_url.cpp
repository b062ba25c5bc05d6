#include "loader/server_url.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "utils/http.h"

namespace orvalesta {

namespace {

// localhost, [::1] or an IPv4 address in 127.0.0.0/8.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") &&
         std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

Result<std::string> update_server_url() {
#if ORVALESTA_UPDATE_URL_OVERRIDE
  const char* configured = std::getenv("ORVALESTA_UPDATE_URL");
#else
  const char* configured = nullptr;
#endif
  return checked_server_url(
      configured != nullptr && *configured != '\0' ? configured : ORVALESTA_DEFAULT_UPDATE_URL);
}

Result<std::string> checked_server_url(const std::string& value) {
  std::string base = value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto parts = http::parse_url(base);
  if (!parts || !http::is_web_scheme(parts->scheme) || parts->host.empty())
    return fail("Invalid update server URL: " + value);
  // What comes from the server is run, so it must come over a verified connection; plain http
  // only ever reaches this machine itself.
  if (parts->scheme == "http" && !is_loopback_host(parts->host))
    return fail("Update server URL must use https: " + value);
  return base;
}

}  // namespace orvalesta
