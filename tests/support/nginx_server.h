#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "loopback_server.h"
#include "temp_dir.h"

namespace orvalesta::test {

// One request as nginx logged it: the connection's number, the protocol and the path.
struct NginxRequest {
  std::string connection;
  std::string protocol;  // "HTTP/1.1", "HTTP/2.0"
  std::string path;
};

// How an NginxServer speaks.
struct NginxOptions {
  // HTTP/2 offered in the TLS handshake; else HTTP/1.1 only.
  bool offer_http2 = true;
  // A connection quiet for longer is closed by the server (nginx's keepalive_timeout).
  std::chrono::milliseconds idle_limit = std::chrono::seconds(75);
};

// nginx, a real web server from Debian, serving a folder over HTTPS on 127.0.0.1 with the given
// certificate. It runs as one process in the foreground with a configuration of its own and is
// stopped when destroyed. Throws std::runtime_error when it cannot be started.
class NginxServer {
 public:
  // Whether the nginx program is installed.
  static bool available();

  NginxServer(const std::filesystem::path& folder, const TestCertificate& certificate,
              const NginxOptions& options = {});

  // "https://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path = "") const;
  // The requests it has answered so far, in the order it ended them.
  std::vector<NginxRequest> requests() const;

 private:
  // Starts nginx on a port that was free a moment ago; false when it did not come up.
  bool start_on_free_port(const std::filesystem::path& folder, const TestCertificate& certificate,
                          const NginxOptions& options);

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvalesta::test
