#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "main/bridge.h"

namespace orvalesta {

// How every request of the update sequence waits.
struct HttpSettings {
  // The two waits of every request: until the response head, and each wait for body data.
  std::chrono::milliseconds wait_limit{30000};
  // A PEM file of certificate authorities to trust instead of the system's store when not empty.
  // The program leaves it empty; tests trust their own throwaway certificates with it.
  std::filesystem::path trusted_certificates{};
};

// The run's HTTP client (utils/http.h), which every request below goes through.
class HttpClient;

// Sees each piece of a download before it is written; an error stops the download there, with
// nothing of that piece written.
using DownloadCheck = std::function<Result<>(std::string_view bytes)>;

// What the head of a download's answer says of the file, before any of its body is written.
struct ServedHead {
  std::string etag;                          // as the server sent it; empty when none
  std::optional<std::uint64_t> full_length;  // the whole file's, when the head tells it
  std::uint64_t first_byte = 0;              // where in the file the body begins
};

// Where a download begins: the target's first `start` bytes are kept from an earlier one.
struct DownloadFrom {
  std::uint64_t start = 0;
  // The strong tag those bytes came with, sent as If-Range; empty when something else vouches.
  std::string if_range{};
  // Sees the head before any of the body is written; an error ends the download there.
  std::function<Result<>(const ServedHead&)> on_head{};
};

// Fetches the URL into the open file `target_fd`, which stays the caller's to close or remove,
// posting a progress text after every chunk written. Redirects are followed (at most 10, never
// from https down to http). Blocks the calling thread until the download ends.
//
// With `from.start`, the target holds that many bytes and is positioned at its end; the rest is
// asked for. Only a 206 whose range runs from there to the end of the file appends to them; a 200
// (the server sent the whole file) empties the target first; any other answer is an error of kind
// kRangeRefused with nothing written. Progress goes on from the kept amount.
Result<> download_file(const std::string& url, int target_fd, std::string_view display_name,
                       const WindowHandle& handle, HttpClient& client,
                       const DownloadCheck& check = {}, const DownloadFrom& from = {});

// The error of a download that the server answered with a status outside 200 to 299, such as
// "Cant download JRE 17 (x86_x64): web response 404 Not Found"; 404 is of kind kNotFound.
Error rejected_download_error(std::string_view display_name, long status);

struct TextResponse {
  long status;
  std::string text;  // UTF-8
};

// Fetches a whole body as text in the charset of its Content-Type (UTF-8 when none or unknown; a
// byte order mark wins and is dropped; invalid bytes become U+FFFD). The status is handed back for
// the caller to judge; the body of a status outside 200 to 299 is not read, so its text is empty.
// A body longer than `size_limit` bytes is not read on: an error. Blocks.
inline constexpr std::size_t kTextSizeLimit = std::size_t{1} << 20;
Result<TextResponse> fetch_text(const std::string& url, HttpClient& client,
                                std::size_t size_limit = kTextSizeLimit);

struct BytesResponse {
  long status;
  std::string bytes;
  std::string content_type;
};

// The same for a body taken byte for byte, as it is signed.
Result<BytesResponse> fetch_bytes(const std::string& url, HttpClient& client,
                                  std::size_t size_limit);

struct BytesRequest {
  std::string url;
  std::size_t size_limit;
};

// Two such bodies asked for at once, each with the result fetch_bytes would give it: side by side
// over HTTP/2, one after the other on the same connection over HTTP/1.1. Blocks.
struct BytesResponsePair {
  Result<BytesResponse> first;
  Result<BytesResponse> second;
};
BytesResponsePair fetch_bytes_together(const BytesRequest& first, const BytesRequest& second,
                                       HttpClient& client);

// The received amount in megabytes (of 1024 × 1024 bytes) with two decimals: "0.12".
std::string format_megabytes(double received_bytes);

}  // namespace orvalesta
