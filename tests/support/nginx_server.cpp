/*
 * Runs a real nginx as a child process and reads back what it logged. The constructor makes up to
 * five tries, each with a fresh port, a newly written configuration and a new process, and returns
 * once the port accepts a connection. Configuration, logs and temporary files share the folder
 * dir_, and requests() parses the access log in the format that configuration() sets.
 */
#include "nginx_server.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "loopback_socket.h"

namespace orvalesta::test {

namespace {

using namespace std::chrono_literals;

// One process (no workers that would take another user's rights when started by root), every
// file it writes in its own folder, and one log line per request: "$connection $protocol $path".
std::string configuration(const std::filesystem::path& prefix, int port,
                          const std::filesystem::path& folder, const TestCertificate& certificate,
                          const NginxOptions& options) {
  const std::string temp = (prefix / "temp").string();
  std::ostringstream text;
  text << "daemon off;\nmaster_process off;\n"
       << "pid " << (prefix / "nginx.pid").string() << ";\n"
       << "error_log " << (prefix / "error.log").string() << " warn;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  log_format requests '$connection $server_protocol $uri';\n"
       << "  access_log " << (prefix / "access.log").string() << " requests;\n"
       << "  default_type application/octet-stream;\n"
       << "  keepalive_timeout " << options.idle_limit.count() << "ms;\n";
  // Each of these paths would otherwise be the one built into nginx, which the user running the
  // tests may not be able to write to.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    text << "  " << kind << "_temp_path " << temp << "/" << kind << ";\n";
  text << "  server {\n"
       << "    listen 127.0.0.1:" << port << (options.offer_http2 ? " ssl http2;\n" : " ssl;\n")
       << "    ssl_certificate " << certificate.certificate.string() << ";\n"
       << "    ssl_certificate_key " << certificate.private_key.string() << ";\n"
       << "    root " << folder.string() << ";\n"
       << "  }\n"
       << "}\n";
  return text.str();
}

}  // namespace

bool NginxServer::available() {
  return find_program("nginx").has_value();
}

NginxServer::NginxServer(const std::filesystem::path& folder, const TestCertificate& certificate,
                         const NginxOptions& options) {
  // nginx makes the folders for its temporary files itself, but not their parent.
  std::filesystem::create_directories(dir_ / "temp");
  // Another program can take the port between the moment it is found free and the moment nginx
  // binds it, so each try picks a new one.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start_on_free_port(folder, certificate, options)) return;
  throw std::runtime_error("nginx did not start: " + read_file(dir_ / "error.log"));
}

bool NginxServer::start_on_free_port(const std::filesystem::path& folder,
                                     const TestCertificate& certificate,
                                     const NginxOptions& options) {
  // Lets go of the process of an earlier try before the configuration it was started with is
  // overwritten.
  process_.reset();
  port_ = free_loopback_port();
  write_file(dir_ / "nginx.conf", configuration(dir_.path(), port_, folder, certificate, options));
  const std::optional<std::filesystem::path> nginx = find_program("nginx");
  if (!nginx) throw std::runtime_error("nginx is not installed");
  // The -e option covers errors that nginx reports before it has read error_log from the
  // configuration.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{nginx->string(), "-p", dir_.path().string(), "-c",
                               (dir_ / "nginx.conf").string(), "-e", (dir_ / "error.log").string()},
      EnvironmentChanges{}, ChildOutput{dir_ / "stdout", dir_ / "stderr"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_connections(port_)) return true;
    // Also serves as the pause between two probes. A process that has ended, for example because
    // its port was taken, fails the try at once instead of after 10 s.
    if (process_->wait_for_exit(10ms)) return false;
  }
  return false;
}

std::string NginxServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<NginxRequest> NginxServer::requests() const {
  std::vector<NginxRequest> requests;
  if (!std::filesystem::exists(dir_ / "access.log")) return requests;
  std::istringstream lines(read_file(dir_ / "access.log"));
  // The three fields follow log_format in configuration(), so the two must change together: "3
  // HTTP/2.0 /a.zip" becomes connection "3", protocol "HTTP/2.0" and path "/a.zip".
  for (NginxRequest request; lines >> request.connection >> request.protocol >> request.path;)
    requests.push_back(request);
  return requests;
}

}  // namespace orvalesta::test
