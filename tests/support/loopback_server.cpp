/*
 * Runs a cpp-httplib server on a thread of its own and answers GET requests from the replies and
 * folders a test has registered. One handler, set in start(), takes each request: it notes the
 * client's port, looks up and counts the path, reworks the reply when a Range was sent, waits out
 * the head delay, then hands the body over whole or through send_body(). The calling thread and
 * the handlers share maps and flags under mutex_. Each request works on its own copy of the reply,
 * so the lock is not held while bytes are sent.
 */
#include "loopback_server.h"

#include <httplib.h>

#include <cstdlib>
#include <stdexcept>

#include "temp_dir.h"

namespace orvalesta::test {

namespace {

constexpr char kHost[] = "127.0.0.1";

bool is_inside(const std::string& path, const std::string& prefix) {
  return path.starts_with(prefix) && path.find("..") == std::string::npos;
}

// N of "bytes=N-"; nothing for any other range.
std::optional<std::size_t> range_start(const std::string& range) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!range.starts_with(kPrefix) || !range.ends_with('-')) return std::nullopt;
  const std::string digits = range.substr(kPrefix.size(), range.size() - kPrefix.size() - 1);
  // Only digits may be left: "bytes=4-9" has already failed on its ending, "bytes=-" leaves
  // nothing and "bytes=0-2,5-" leaves a comma.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits);
}

std::string content_range(std::size_t first, std::size_t last, std::size_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(total);
}

// Turns the reply into its answer to a request for the bytes from `start` on. cpp-httplib slices
// any body it knows the length of by the request's Range, whatever the status: the answer goes
// chunked so that it is sent as chosen here.
Reply answer_range(Reply reply, std::size_t start, const RangeRequest& asked) {
  const std::size_t length = reply.body.size();
  reply.chunked = true;
  const bool tag_holds = asked.if_range.empty() || asked.if_range == reply.etag;
  if (reply.ranges == RangeAnswer::kIgnored ||
      (reply.ranges == RangeAnswer::kHonoured && !tag_holds))
    return reply;
  if (reply.ranges == RangeAnswer::kUnsatisfiable || start >= length) {
    reply.status = 416;
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(length));
    reply.body.clear();
    return reply;
  }
  // No byte comes before byte 0, so a wrong start needs N above it. For N = 4 and a body of 10
  // bytes, first is 3 and the answer is "bytes 3-9/10" with 7 bytes.
  const std::size_t first =
      reply.ranges == RangeAnswer::kWrongStart && start > 0 ? start - 1 : start;
  reply.status = 206;
  // For N = 4 and 10 bytes this says "bytes 4-10/11", while only 6 bytes follow.
  if (reply.ranges == RangeAnswer::kWrongTotal)
    reply.headers.emplace_back("Content-Range", content_range(first, length, length + 1));
  else if (reply.ranges != RangeAnswer::kWithoutContentRange)
    reply.headers.emplace_back("Content-Range", content_range(first, length - 1, length));
  // The body is now only the part to send, so stall_after and close_after count from its first
  // byte, not from that of the whole.
  reply.body.erase(0, first);
  return reply;
}

}  // namespace

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {
  start();
}

LoopbackServer::LoopbackServer(const std::filesystem::path& certificate,
                               const std::filesystem::path& private_key)
    : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), private_key.c_str())),
      scheme_("https") {
  if (!server_->is_valid()) throw std::runtime_error("cannot load the test certificate");
  start();
}

LoopbackServer::~LoopbackServer() {
  {
    // Set under the lock so that a handler in pause() cannot test the flag, miss the notification
    // and then sleep its full time.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  // Sleeping handlers have been woken by now; one still in its pause would hold up the listening
  // thread, and with it the join().
  server_->stop();
  thread_.join();
}

void LoopbackServer::start() {
  // A client keeps its connection for a whole run, with pauses between requests while it unpacks
  // and syncs; a server that dropped it sooner would make the test see a second one. Clients close
  // their connections when their run ends, and the server then stops at once.
  server_->set_keep_alive_timeout(5);
  server_->set_keep_alive_max_count(1000);
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    if (note_connection(request.remote_port)) response.set_header("Connection", "close");
    const RangeRequest asked{request.get_header_value("Range"),
                             request.get_header_value("If-Range")};
    std::optional<Reply> found = find_reply(request.path, asked);
    if (!found) {
      response.status = 404;
      return;
    }
    if (!asked.range.empty()) {
      const std::optional<std::size_t> start = range_start(asked.range);
      found = answer_range(std::move(*found), start.value_or(found->body.size()), asked);
    }
    // cpp-httplib calls the providers after this handler has returned, so they share ownership of
    // the reply instead of referring to a local.
    auto reply = std::make_shared<Reply>(std::move(*found));
    if (!pause(reply->delay_head)) return;
    response.status = reply->status;
    for (const auto& [name, value] : reply->headers) response.set_header(name, value);
    if (!reply->etag.empty()) response.set_header("ETag", reply->etag);
    if (!reply->stall_after && !reply->close_after && !reply->chunked && !reply->trickle_piece) {
      response.set_content(reply->body, reply->content_type.c_str());
      return;
    }
    if (reply->chunked) {
      response.set_chunked_content_provider(
          reply->content_type.c_str(),
          [this, reply, path = request.path](std::size_t offset, httplib::DataSink& sink) {
            return send_body(path, *reply, offset, sink);
          });
      return;
    }
    // The full size is announced even when close_after is smaller, which lets the client tell that
    // the body was cut short.
    response.set_content_provider(reply->body.size(), reply->content_type.c_str(),
                                  [this, reply, path = request.path](
                                      std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    return send_body(path, *reply, offset, sink);
                                  });
  });
  port_ = server_->bind_to_any_port(kHost);
  if (port_ < 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits for the thread to get going, for 5000 sleeps of 1 ms at most: cpp-httplib's stop() acts
  // only on a running server, so a destructor that came sooner could wait in join() for good.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::url(std::string_view path) const {
  return scheme_ + "://" + kHost + ":" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::reply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void LoopbackServer::redirect(const std::string& path, const std::string& location, int status) {
  // Takes no lock here, because reply() locks mutex_, which one thread cannot lock twice.
  reply(path, Reply{.status = status, .headers = {{"Location", location}}});
}

void LoopbackServer::serve_folder(const std::string& prefix, const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  folders_.emplace_back(prefix, folder);
}

std::size_t LoopbackServer::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = request_counts_.find(path);
  return found == request_counts_.end() ? 0 : found->second;
}

std::size_t LoopbackServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return client_ports_.size();
}

void LoopbackServer::close_every_connection() {
  std::lock_guard lock(mutex_);
  closing_every_connection_ = true;
}

bool LoopbackServer::note_connection(int client_port) {
  std::lock_guard lock(mutex_);
  client_ports_.insert(client_port);
  return closing_every_connection_;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [path, requests] : request_counts_) count += requests;
  return count;
}

std::vector<RangeRequest> LoopbackServer::range_requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = range_requests_.find(path);
  return found == range_requests_.end() ? std::vector<RangeRequest>{} : found->second;
}

std::optional<Reply> LoopbackServer::find_reply(const std::string& path, RangeRequest asked) {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so a path that ends in 404 counts too. A request without range
  // headers still leaves an entry, of two empty strings.
  ++request_counts_[path];
  range_requests_[path].push_back(std::move(asked));
  if (const auto found = replies_.find(path); found != replies_.end()) return found->second;
  // Folders are tried in the order they were added; one that has the prefix but not the file lets
  // the next try.
  for (const auto& [prefix, folder] : folders_) {
    if (!is_inside(path, prefix)) continue;
    const std::filesystem::path file = folder / path.substr(prefix.size());
    if (std::filesystem::is_regular_file(file)) return Reply{.body = read_file(file)};
  }
  return std::nullopt;
}

// Called again and again with the bytes sent so far as offset, and writes one piece a call. With
// 10 bytes, stall_after 4 and trickle_piece 3, the pieces are 3, 1, 3 and 3 bytes: the second is
// cut at the stall point so that the next call starts exactly there and finds offset equal to
// stall_at.
bool LoopbackServer::send_body(const std::string& path, const Reply& reply, std::size_t offset,
                               httplib::DataSink& sink) {
  const std::string& body = reply.body;
  const std::size_t end = std::min(reply.close_after.value_or(body.size()), body.size());
  // Without a stall this is npos, which no offset reaches. A stall beyond the body is moved to its
  // end, where a chunked reply still gets a call before it is finished.
  const std::size_t stall_at =
      reply.stall_after ? std::min(*reply.stall_after, body.size()) : std::string::npos;
  if (offset == stall_at && !pause(reply.stall_for)) return false;
  if (reply.trickle_piece && offset > 0 && offset < end && !pause(reply.trickle_pause))
    return false;
  std::size_t stop = offset < stall_at ? std::min(stall_at, end) : end;
  if (reply.trickle_piece) stop = std::min(stop, offset + *reply.trickle_piece);
  if (offset < stop) {
    if (!sink.write(body.data() + offset, stop - offset)) return false;
    const std::lock_guard lock(mutex_);
    body_bytes_sent_[path] += stop - offset;
    return true;
  }
  // Failing the provider makes the server drop the connection.
  if (end < body.size()) return false;
  sink.done();
  return true;
}

// The wait releases mutex_, so other requests and the test go on meanwhile. A duration of zero
// only looks at the flag.
bool LoopbackServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopping_changed_.wait_for(lock, duration, [this] { return stopping_; });
}

std::size_t LoopbackServer::body_bytes_sent(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto found = body_bytes_sent_.find(path);
  return found == body_bytes_sent_.end() ? 0 : found->second;
}

TestCertificate make_test_certificate(const std::filesystem::path& folder) {
  TestCertificate made{folder / "certificate.pem", folder / "private-key.pem"};
  // The address is also given as subjectAltName because clients check a numeric host against the
  // IP entries there. The key is left without a password, so loading it never prompts.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      made.private_key.string() + "' -out '" + made.certificate.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("openssl could not make a certificate");
  return made;
}

}  // namespace orvalesta::test
