#include "loader/server_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scoped_env.h"

namespace orvalesta {
namespace {

TEST(UpdateServerUrl, EnvironmentOverridesTheBuiltInBase) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> expected;  // nothing: refused
  };
  const Case cases[] = {
      {std::nullopt, ORVALESTA_DEFAULT_UPDATE_URL},
      {"", ORVALESTA_DEFAULT_UPDATE_URL},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost/updates/", "http://localhost/updates"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://updates.example.net/", "https://updates.example.net"},
      {"HTTPS://mirror.example.net/base//", "HTTPS://mirror.example.net/base"},
      {"ftp://updates.example.net", std::nullopt},
      {"file:///srv/updates", std::nullopt},
      {"https://", std::nullopt},
      {"updates.example.net", std::nullopt},
      {"not a url at all", std::nullopt},
  };
  for (const auto& [env, expected] : cases) {
    SCOPED_TRACE(env.value_or("<unset>"));
    test::ScopedEnv scoped("ORVALESTA_UPDATE_URL", env);
    const auto url = update_server_url();
    if (expected) {
      ASSERT_TRUE(url) << url.error().text;
      EXPECT_EQ(*url, *expected);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().text, "Invalid update server URL: " + *env);
    }
  }
}

TEST(UpdateServerUrl, PlainHttpOnlyReachesThisMachine) {
  for (const char* url :
       {"http://updates.example.net", "http://192.168.1.10:8080/x", "http://127.example.net"}) {
    test::ScopedEnv scoped("ORVALESTA_UPDATE_URL", url);
    const auto refused = update_server_url();
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().text, std::string("Update server URL must use https: ") + url);
  }
}

}  // namespace
}  // namespace orvalesta
