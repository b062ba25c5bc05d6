#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/console.h"
#include "common/file_io.h"
#include "utils/content_range.h"
#include "utils/http.h"
#include "utils/reason_phrase.h"
#include "utils/utils.h"

namespace orvalesta {

namespace {

// The most that is written, and reported as progress, at a time.
constexpr std::size_t kChunkSize = 8192;

// Up to 64 characters of a number in megabytes with two decimals; returns where it ends. The
// amount is a whole number of bytes, so bytes / 2^20 is exact and the two decimals come from
// integer arithmetic: rounded half to even, no locale, and no floating-point to_chars (which
// Apple's C++ library offers only from macOS 13.3).
char* write_megabytes(double received_bytes, char* text, char* text_end) {
  constexpr std::uint64_t kMegabyte = std::uint64_t{1} << 20;
  const auto bytes = static_cast<std::uint64_t>(received_bytes);
  std::uint64_t whole = bytes / kMegabyte;
  const std::uint64_t scaled_fraction = bytes % kMegabyte * 100;
  std::uint64_t hundredths = scaled_fraction / kMegabyte;
  const std::uint64_t rest = scaled_fraction % kMegabyte;
  if (rest > kMegabyte / 2 || (rest == kMegabyte / 2 && hundredths % 2 == 1)) ++hundredths;
  if (hundredths == 100) {
    ++whole;
    hundredths = 0;
  }
  char* end = std::to_chars(text, text_end, whole).ptr;
  if (text_end - end < 3) return end;
  *end++ = '.';
  *end++ = char('0' + hundredths / 10);
  *end++ = char('0' + hundredths % 10);
  return end;
}

// The progress text of one download, rebuilt in place after every chunk: only the number changes.
class ProgressText {
 public:
  explicit ProgressText(std::string_view display_name)
      : text_("Загрузка " + std::string(display_name) + ": Скачано "), prefix_size_(text_.size()) {}

  std::string_view update(double received_bytes) {
    std::array<char, 64> number{};
    char* end = write_megabytes(received_bytes, number.data(), number.data() + number.size());
    text_.resize(prefix_size_);
    text_.append(number.data(), end);
    text_.append(" МБ");
    return text_;
  }

 private:
  std::string text_;
  std::size_t prefix_size_;
};

std::string read_failure_line(std::string_view display_name, std::string_view error) {
  return "Ошибка при скачивании " + std::string(display_name) +
         " с WEB сервера: " + std::string(error);
}

// Writes the body to the target chunk by chunk, posting the received amount after each.
class ProgressWriter {
 public:
  ProgressWriter(int target_fd, std::string_view display_name, const WindowHandle& handle,
                 const DownloadCheck& check, std::uint64_t already_received)
      : target_fd_(target_fd),
        progress_text_(display_name),
        handle_(handle),
        check_(check),
        received_bytes_(double(already_received)) {}

  // The whole file comes after all: what the target held is dropped.
  Result<> start_over() {
    received_bytes_ = 0.0;
    return truncate_file(target_fd_, 0);
  }

  Result<> write(std::string_view bytes) {
    if (check_) {
      if (Result<> checked = check_(bytes); !checked) return checked;
    }
    while (!bytes.empty()) {
      const std::string_view chunk = bytes.substr(0, kChunkSize);
      if (auto written = write_all(target_fd_, chunk.data(), chunk.size()); !written)
        return written;
      received_bytes_ += double(chunk.size());
      post_status(handle_, progress_text_.update(received_bytes_));
      bytes.remove_prefix(chunk.size());
    }
    return {};
  }

 private:
  int target_fd_;
  ProgressText progress_text_;
  const WindowHandle& handle_;
  const DownloadCheck& check_;
  double received_bytes_;
};

// Whether a 206 continues exactly where the kept bytes end and runs to the end of the file.
bool continues_from(const http::Response& head, std::uint64_t start) {
  const auto range = http::parse_content_range(head.content_range);
  return head.status == 206 && range && range->first == start && range->last + 1 == range->total;
}

// Judges an answer's head against where the download begins, before any of its body is written.
Result<ServedHead> judge_served_head(const http::Response& head, std::uint64_t start,
                                     ProgressWriter& writer) {
  ServedHead served{head.etag, head.content_length, 0};
  if (start == 0) return served;
  if (continues_from(head, start)) {
    served.first_byte = start;
    served.full_length = http::parse_content_range(head.content_range)->total;
    return served;
  }
  if (head.status != 200)
    return fail("The server would not continue the download from byte " + std::to_string(start),
                ErrorKind::kRangeRefused);
  if (Result<> emptied = writer.start_over(); !emptied) return std::unexpected(emptied.error());
  return served;
}

}  // namespace

std::string format_megabytes(double received_bytes) {
  std::array<char, 64> text{};
  return std::string(text.data(),
                     write_megabytes(received_bytes, text.data(), text.data() + text.size()));
}

Error rejected_download_error(std::string_view display_name, long status) {
  return Error{"Cant download " + std::string(display_name) + ": web response " +
                   std::to_string(status) + " " + std::string(reason_phrase(status)),
               status == 404 ? ErrorKind::kNotFound : ErrorKind::kPlain};
}

Result<> download_file(const std::string& url, int target_fd, std::string_view display_name,
                       const WindowHandle& handle, HttpClient& client, const DownloadCheck& check,
                       const DownloadFrom& from) {
  ProgressWriter writer(target_fd, display_name, handle, check, from.start);
  http::RequestOptions request;
  if (from.start > 0) request = {.range_start = from.start, .if_range = from.if_range};
  request.on_head = [&](const http::Response& head) -> Result<> {
    Result<ServedHead> served = judge_served_head(head, from.start, writer);
    if (!served) return std::unexpected(served.error());
    if (from.on_head) return from.on_head(*served);
    return {};
  };
  const Result<http::Response> response = client.get(
      url, [&writer](std::string_view bytes) { return writer.write(bytes); }, request);
  if (!response) {
    if (response.error().kind == ErrorKind::kBodyReadFailed)
      print_line(stderr, read_failure_line(display_name, response.error().text));
    return std::unexpected(response.error());
  }
  if (!http::is_success_status(response->status)) {
    Error rejected = rejected_download_error(display_name, response->status);
    // 416 and its like answer the range, not the file: fetched whole, the file may be there.
    if (from.start > 0) rejected.kind = ErrorKind::kRangeRefused;
    return std::unexpected(std::move(rejected));
  }
  return {};
}

}  // namespace orvalesta
