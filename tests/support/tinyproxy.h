#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace orvalesta::test {

// tinyproxy, a real HTTP proxy from Debian, on 127.0.0.1 with a configuration file of its own: it
// forwards plain requests and opens CONNECT tunnels, but only to `tunnel_port` (every other
// CONNECT is refused with 403; without a port, every CONNECT is). Stopped when destroyed.
// Throws std::runtime_error when it cannot be started.
class TinyProxy {
 public:
  // Whether the tinyproxy program is installed.
  static bool available();

  explicit TinyProxy(std::optional<int> tunnel_port);

  // "http://127.0.0.1:<port>", as the proxy variables give it.
  std::string url() const;
  // The requests it received so far, as it logged them ("CONNECT 127.0.0.1:4430 HTTP/1.1",
  // "GET http://127.0.0.1:8080/path HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  // Starts tinyproxy on a port that was free a moment ago; false when it did not come up.
  bool start_on_free_port(std::optional<int> tunnel_port);

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvalesta::test
