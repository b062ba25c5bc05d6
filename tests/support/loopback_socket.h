#pragma once

#include <string>

#include "common/file_io.h"

namespace orvalesta::test {

// A TCP socket bound to a port of 127.0.0.1 that was free, listening when asked, and that port.
// Throws std::runtime_error when no port can be had.
struct BoundLoopbackSocket {
  UniqueFd socket;
  int port = 0;
};
BoundLoopbackSocket bind_loopback_socket(bool listening);

// A port of 127.0.0.1 that was free a moment ago, for a server program a test starts. Another
// program may take it before that one does, which must then be started again on another.
int free_loopback_port();

// Whether a server listens on the port of 127.0.0.1.
bool accepts_connections(int port);

// A loopback port that refuses every connection at once: a socket is bound to it but never
// listens. Held for the object's life, so no other test's server can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();

  int port() const { return bound_.port; }
  // "http://127.0.0.1:<port>".
  std::string url(const std::string& path = "") const;
  // A regular expression for the HTTP client's text when a connection to the port is refused.
  std::string refused_pattern() const;

 private:
  BoundLoopbackSocket bound_;
};

// A loopback server that accepts connections into its backlog and never answers: a client that
// talks to it waits until its own time limit. The socket closes with the object.
class SilentServer {
 public:
  SilentServer();

  std::string url(const std::string& path = "") const;
  // Whether a client has connected and waits for an answer.
  bool has_waiting_client() const;

 private:
  BoundLoopbackSocket bound_;
};

}  // namespace orvalesta::test
