#include "loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace orvalesta::test {
namespace {

// A TCP socket bound to a free port of 127.0.0.1, listening when asked; gives the port.
int bind_loopback(UniqueFd& socket, bool listening) {
  socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (!socket || ::bind(socket.get(), generic, size) != 0 ||
      (listening && ::listen(socket.get(), 16) != 0) ||
      ::getsockname(socket.get(), generic, &size) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  return ntohs(address.sin_port);
}

std::string loopback_url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

RefusingPort::RefusingPort() : port_(bind_loopback(socket_, false)) {}

std::string RefusingPort::url(const std::string& path) const {
  return loopback_url(port_, path);
}

std::string RefusingPort::refused_pattern() const {
  return "Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(port_) +
         " after [0-9]+ ms: (Couldn't connect to server|Connection refused)";
}

SilentServer::SilentServer() : port_(bind_loopback(socket_, true)) {}

std::string SilentServer::url(const std::string& path) const {
  return loopback_url(port_, path);
}

bool SilentServer::has_waiting_client() const {
  // A listening socket is readable while a connection waits in its backlog to be accepted.
  pollfd listening{socket_.get(), POLLIN, 0};
  return ::poll(&listening, 1, 0) == 1;
}

}  // namespace orvalesta::test
