// Downloads and whole installs behind a proxy, as at schools and offices: tinyproxy on 127.0.0.1
// in front of the loopback update server, chosen through the proxy variables that curl reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "loader/loader.h"
#include "loopback_server.h"
#include "qt_app.h"
#include "recording_window.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tiny_release.h"
#include "tinyproxy.h"
#include "update_server_paths.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

constexpr const char* kJavaStandIn = "#!/bin/sh\necho launcher says hello\n";

int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Only the proxy variables a test sets count, whatever the machine's own say.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      std::optional<std::string> value;
      for (const auto& [set_name, set_value] : values)
        if (set_name == name) value = set_value;
      variables_.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
  }

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> variables_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  }

  // One whole run of the update sequence in this process, the launcher's minimum run waived.
  Result<LaunchEnd> install(const test::LoopbackServer& server) {
    test::ScopedEnv home_env("HOME", home.string());
    test::ScopedEnv url_env("ORVALESTA_UPDATE_URL", server.url());
    test::CoreApp app;
    test::RecordingWindow window;
    LoaderSettings settings;
    settings.http.trusted_certificates = certificate.certificate;
    settings.launch.minimum_run_time = std::chrono::milliseconds(0);
    Result<LaunchEnd> outcome = run_loader(WindowHandle(&window), settings);
    app.run_posted_tasks();
    return outcome;
  }

  void expect_installed(const test::TinyRelease& release) const {
    EXPECT_EQ(test::read_file(project / ".launcher-jre/lib/modules"), release.modules);
    EXPECT_EQ(test::read_file(project / ".launcher-jre/lib/javafx.base.jar"), "javafx base");
    EXPECT_EQ(test::read_file(project / "Launcher.jar"), release.jar);
  }

  test::TempDir dir;
  fs::path home = dir / "home";
  fs::path project = home / "minecraft/Orvalesta";
  test::TestCertificate certificate = test::make_test_certificate(dir.path());
};

std::vector<std::string> one_tunnel_to(const test::LoopbackServer& server) {
  return {"CONNECT 127.0.0.1:" + std::to_string(port_of(server.url())) + " HTTP/1.1"};
}

TEST_F(ProxyTest, AWholeInstallGoesThroughAConnectTunnel) {
  test::LoopbackServer server(certificate.certificate, certificate.private_key);
  const test::TinyRelease release = test::offer_tiny_release(server, kJavaStandIn);
  test::TinyProxy proxy(port_of(server.url()));
  ProxyVariables variables({{"https_proxy", proxy.url()}});

  const Result<LaunchEnd> outcome = install(server);
  ASSERT_TRUE(outcome) << outcome.error().text;
  ASSERT_EQ(outcome->kind, LaunchEnd::Kind::kLauncherSucceeded);
  expect_installed(release);
  EXPECT_EQ(proxy.requests(), one_tunnel_to(server))
      << "the versions, two archives and the jar through one tunnel";
}

TEST_F(ProxyTest, AProxyThatRefusesTheTunnelIsNamedWithItsAnswer) {
  test::LoopbackServer server(certificate.certificate, certificate.private_key);
  test::offer_tiny_release(server, kJavaStandIn);
  test::TinyProxy proxy(std::nullopt);
  ProxyVariables variables({{"HTTPS_PROXY", proxy.url()}});

  const Result<LaunchEnd> outcome = install(server);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "The proxy refused the connection: 403 Forbidden");
  EXPECT_EQ(server.request_count(test::kVersionsPath), 0u);
}

TEST_F(ProxyTest, HostsInNoProxyAreReachedDirectly) {
  test::LoopbackServer server(certificate.certificate, certificate.private_key);
  const test::TinyRelease release = test::offer_tiny_release(server, kJavaStandIn);
  test::TinyProxy refusing_proxy(std::nullopt);
  for (const char* no_proxy : {"127.0.0.1", "localhost,127.0.0.1", "*"}) {
    SCOPED_TRACE(no_proxy);
    ProxyVariables variables({{"https_proxy", refusing_proxy.url()}, {"no_proxy", no_proxy}});
    const Result<LaunchEnd> outcome = install(server);
    ASSERT_TRUE(outcome) << outcome.error().text;
    ASSERT_EQ(outcome->kind, LaunchEnd::Kind::kLauncherSucceeded);
    expect_installed(release);
    fs::remove_all(home);
  }
  EXPECT_TRUE(refusing_proxy.requests().empty());
}

TEST_F(ProxyTest, PlainHttpGoesThroughTheHttpProxy) {
  test::LoopbackServer server;
  const test::TinyRelease release = test::offer_tiny_release(server, kJavaStandIn);
  test::TinyProxy proxy(std::nullopt);
  ProxyVariables variables({{"http_proxy", proxy.url()}});

  const Result<LaunchEnd> outcome = install(server);
  ASSERT_TRUE(outcome) << outcome.error().text;
  ASSERT_EQ(outcome->kind, LaunchEnd::Kind::kLauncherSucceeded);
  expect_installed(release);
  for (const char* path : {test::kVersionsPath, test::kJrePath, test::kJavafxPath, test::kJarPath})
    EXPECT_THAT(proxy.requests(), Contains("GET " + server.url(path) + " HTTP/1.1"));
}

}  // namespace
}  // namespace orvalesta
