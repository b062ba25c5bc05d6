#include "loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>

namespace orvalesta::test {
namespace {

std::string loopback_url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// 127.0.0.1 and the port (0 for any).
sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(std::uint16_t(port));
  return address;
}

}  // namespace

BoundLoopbackSocket bind_loopback_socket(bool listening) {
  // Closed on exec, so that no program a test starts holds the port (macOS has no SOCK_CLOEXEC).
  BoundLoopbackSocket bound{UniqueFd(::socket(AF_INET, SOCK_STREAM, 0))};
  if (bound.socket) ::fcntl(bound.socket.get(), F_SETFD, FD_CLOEXEC);
  sockaddr_in address = loopback_address(0);
  socklen_t size = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (!bound.socket || ::bind(bound.socket.get(), generic, size) != 0 ||
      (listening && ::listen(bound.socket.get(), 16) != 0) ||
      ::getsockname(bound.socket.get(), generic, &size) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  bound.port = ntohs(address.sin_port);
  return bound;
}

int free_loopback_port() {
  return bind_loopback_socket(false).port;
}

bool accepts_connections(int port) {
  const UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in address = loopback_address(port);
  return client &&
         ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

RefusingPort::RefusingPort() : bound_(bind_loopback_socket(false)) {}

std::string RefusingPort::url(const std::string& path) const {
  return loopback_url(bound_.port, path);
}

// libcurl 8.14 (Debian 13) words its error "Could not connect to server", older ones "Couldn't".
std::string RefusingPort::refused_pattern() const {
  return "Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(bound_.port) +
         " after [0-9]+ ms: (Couldn't connect to server|Could not connect to server|"
         "Connection refused)";
}

SilentServer::SilentServer() : bound_(bind_loopback_socket(true)) {}

std::string SilentServer::url(const std::string& path) const {
  return loopback_url(bound_.port, path);
}

bool SilentServer::has_waiting_client() const {
  // A listening socket is readable while a connection waits in its backlog to be accepted.
  pollfd listening{bound_.socket.get(), POLLIN, 0};
  return ::poll(&listening, 1, 0) == 1;
}

}  // namespace orvalesta::test
