/*
 * Runs tinyproxy as a child process whose configuration, log and output lie in the object's
 * temporary folder. The log is the only channel back: start-up is recognised by a message in it,
 * and requests() extracts the request lines from it.
 */
#include "tinyproxy.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "loopback_socket.h"

namespace orvalesta::test {

namespace {

using namespace std::chrono_literals;

std::string configuration(int port, std::optional<int> tunnel_port,
                          const std::filesystem::path& log) {
  // Without a tunnel port only port 1 is allowed, which no test asks for: every CONNECT is refused.
  return "Port " + std::to_string(port) +
         "\n"
         "Listen 127.0.0.1\n"
         "Timeout 30\n"
         "LogFile \"" +
         log.string() +
         "\"\n"
         "LogLevel Info\n"
         "ConnectPort " +
         std::to_string(tunnel_port.value_or(1)) + "\n";
}

}  // namespace

bool TinyProxy::available() {
  return find_program("tinyproxy").has_value();
}

TinyProxy::TinyProxy(std::optional<int> tunnel_port) {
  // Another process can take the port between the search for a free one and tinyproxy's own bind,
  // so each attempt picks a port anew.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start_on_free_port(tunnel_port)) return;
  throw std::runtime_error("tinyproxy did not start: " + read_file(dir_ / "log"));
}

bool TinyProxy::start_on_free_port(std::optional<int> tunnel_port) {
  process_.reset();
  port_ = free_loopback_port();
  // Emptied so that a message from an earlier attempt is not taken for this one's.
  write_file(dir_ / "log", "");
  write_file(dir_ / "tinyproxy.conf", configuration(port_, tunnel_port, dir_ / "log"));
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
      EnvironmentChanges{}, ChildOutput{dir_ / "stdout", dir_ / "stderr"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(dir_ / "log").find("Accepting connections") != std::string::npos) return true;
    // This wait is also the pause between two looks at the log, and an early exit ends the attempt
    // without sitting out the ten seconds.
    if (process_->wait_for_exit(10ms)) return false;
  }
  return false;
}

std::string TinyProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> TinyProxy::requests() const {
  constexpr std::string_view kMarker = "]: Request (file descriptor ";
  std::vector<std::string> requests;
  std::istringstream lines(read_file(dir_ / "log"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t marker = line.find(kMarker);
    if (marker == std::string::npos) continue;
    // The descriptor number varies in length, so the request is found by the "): " behind it:
    // "(file descriptor 7): GET / HTTP/1.1" gives "GET / HTTP/1.1".
    const std::size_t request = line.find("): ", marker);
    if (request != std::string::npos) requests.push_back(line.substr(request + 3));
  }
  return requests;
}

}  // namespace orvalesta::test
