#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
class DataSink;
}  // namespace httplib

namespace orvalesta::test {

// How a reply answers a request for the rest of its body ("Range: bytes=N-"). The answer is sent
// chunked, with the status and Content-Range chosen here.
enum class RangeAnswer {
  kHonoured,             // 206 with bytes N to the end while If-Range, when sent, names the tag;
                         // otherwise 200 with the whole body, as for a file that has changed
  kIgnored,              // 200 with the whole body
  kWrongStart,           // 206 from the byte before N
  kWrongTotal,           // 206 from N, its total and last byte one more than the body has
  kWithoutContentRange,  // 206 from N without a Content-Range
  kUnsatisfiable,        // 416 with "bytes */LENGTH"
};

// The range headers of a request, as it sent them (empty when it sent none).
struct RangeRequest {
  std::string range;
  std::string if_range;
};

// One canned answer of a LoopbackServer.
struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Nothing at all, not even the head, is sent before this has passed.
  std::chrono::milliseconds delay_head{0};
  // Sends this many bytes of the body, then goes quiet for `stall_for` before the rest. With
  // `chunked`, a stall at the body's size holds back only the end of the body.
  std::optional<std::size_t> stall_after{};
  std::chrono::milliseconds stall_for{0};
  // Drops the connection after this many bytes of the body, although the head announced all.
  std::optional<std::size_t> close_after{};
  // Sends the body in pieces of this many bytes with a pause of `trickle_pause` before each one
  // after the first: slow in all, but never quiet for longer than one pause.
  std::optional<std::size_t> trickle_piece{};
  std::chrono::milliseconds trickle_pause{0};
  // Chunked transfer encoding instead of a Content-Length.
  bool chunked = false;
  // Sent as ETag when not empty.
  std::string etag{};
  RangeAnswer ranges = RangeAnswer::kHonoured;
};

// An HTTP (or HTTPS) server on 127.0.0.1 and a free port, answering GET on a thread of its own
// until it is destroyed; waits that a reply asks for end early then. Routes may be added at any
// time: exact paths first, then folders by prefix, then 404.
class LoopbackServer {
 public:
  LoopbackServer();
  // HTTPS with the given PEM certificate and private key.
  LoopbackServer(const std::filesystem::path& certificate,
                 const std::filesystem::path& private_key);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>" (or https) followed by the path.
  std::string url(std::string_view path = "") const;

  void reply(const std::string& path, Reply reply);
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // Files below the folder are served under the prefix ("/updates/" + "a/b.zip").
  void serve_folder(const std::string& prefix, const std::filesystem::path& folder);

  // How many requests have asked for the path so far.
  std::size_t request_count(const std::string& path) const;
  // How many connections the requests so far came on (told apart by the client's port).
  std::size_t connection_count() const;

  // From now on every answer says "Connection: close", and the connection closes after it.
  void close_every_connection();

  // How many requests have come so far, for any path.
  std::size_t request_count() const;

  // How many bytes of the path's bodies the server has handed to the connection so far, for replies
  // sent in pieces (trickled, stalled, cut short or chunked).
  std::size_t body_bytes_sent(const std::string& path) const;

  // The range headers of every request for the path so far, in order.
  std::vector<RangeRequest> range_requests(const std::string& path) const;

 private:
  void start();
  // Notes the connection a request came on; true when its answer is to close it.
  bool note_connection(int client_port);
  std::optional<Reply> find_reply(const std::string& path, RangeRequest asked);
  // Sends the body from `offset` on as `reply` asks: in parts, with pauses, or cut short.
  bool send_body(const std::string& path, const Reply& reply, std::size_t offset,
                 httplib::DataSink& sink);
  // Sleeps for the duration or until the server stops; false when it stops.
  bool pause(std::chrono::milliseconds duration);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::vector<std::pair<std::string, std::filesystem::path>> folders_;
  std::map<std::string, std::size_t> request_counts_;
  std::set<int> client_ports_;
  bool closing_every_connection_ = false;
  std::map<std::string, std::vector<RangeRequest>> range_requests_;
  std::map<std::string, std::size_t> body_bytes_sent_;
};

struct TestCertificate {
  std::filesystem::path certificate;
  std::filesystem::path private_key;
};

// A throwaway self-signed certificate for 127.0.0.1, made by the openssl tool in the folder.
TestCertificate make_test_certificate(const std::filesystem::path& folder);

}  // namespace orvalesta::test
