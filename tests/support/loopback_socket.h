#pragma once

#include <string>

#include "common/file_io.h"

namespace orvalesta::test {

// A loopback port that refuses every connection at once: a socket is bound to it but never
// listens. Held for the object's life, so no other test's server can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url(const std::string& path = "") const;
  // A regular expression for the HTTP client's text when a connection to the port is refused.
  std::string refused_pattern() const;

 private:
  UniqueFd socket_;
  int port_ = 0;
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
  UniqueFd socket_;
  int port_ = 0;
};

}  // namespace orvalesta::test
