#include <QByteArrayView>
#include <QStringDecoder>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/ascii.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace orvalesta {

namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The charset parameter of a Content-Type value ("text/plain; charset=\"utf-8\"" gives utf-8).
std::string charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    const std::size_t end = content_type.find(';', at + 1);
    const std::string_view parameter = content_type.substr(at + 1, end - (at + 1));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        ascii::equals_ignoring_case(trim(parameter.substr(0, equals)), "charset")) {
      std::string_view value = trim(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

QStringDecoder decoder_for(QByteArrayView body, std::string_view content_type) {
  constexpr auto kFlags = QStringConverter::Flag::Stateless;
  if (const auto by_mark = QStringConverter::encodingForData(body))
    return QStringDecoder(*by_mark, kFlags);
  const std::string charset = charset_of(content_type);
  if (!charset.empty()) {
    QStringDecoder named(charset.c_str(), kFlags);
    if (named.isValid()) return named;
  }
  return QStringDecoder(QStringConverter::Utf8, kFlags);
}

// The body as UTF-8, decoded with the charset named in the Content-Type value.
std::string decode_text(std::string_view body, std::string_view content_type) {
  const QByteArrayView bytes(body.data(), qsizetype(body.size()));
  QStringDecoder decoder = decoder_for(bytes, content_type);
  const QString text = decoder.decode(bytes);
  return text.toStdString();
}

// Keeps a body whole, up to its size limit.
class BodyKeeper {
 public:
  BodyKeeper(const std::string& url, std::size_t size_limit) : url_(url), size_limit_(size_limit) {}

  Result<> keep(std::string_view bytes) {
    if (bytes.size() > size_limit_ - body_.size())
      return fail("Response from the update server is longer than " + std::to_string(size_limit_) +
                  " bytes: " + url_);
    body_.append(bytes);
    return {};
  }

  // What fetch_bytes hands back once the GET has ended.
  Result<BytesResponse> response(Result<http::Response> answer) {
    if (!answer) return std::unexpected(answer.error());
    if (!http::is_success_status(answer->status)) return BytesResponse{answer->status, {}, {}};
    return BytesResponse{answer->status, std::move(body_), std::move(answer->content_type)};
  }

  http::BodyHandler handler() {
    return [this](std::string_view bytes) { return keep(bytes); };
  }

 private:
  const std::string& url_;
  std::size_t size_limit_;
  std::string body_;
};

}  // namespace

Result<BytesResponse> fetch_bytes(const std::string& url, HttpClient& client,
                                  std::size_t size_limit) {
  BodyKeeper keeper(url, size_limit);
  return keeper.response(client.get(url, keeper.handler()));
}

BytesResponsePair fetch_bytes_together(const BytesRequest& first, const BytesRequest& second,
                                       HttpClient& client) {
  BodyKeeper first_keeper(first.url, first.size_limit);
  BodyKeeper second_keeper(second.url, second.size_limit);
  const http::BodyHandler first_handler = first_keeper.handler();
  const http::BodyHandler second_handler = second_keeper.handler();
  const std::array<http::Request, 2> requests{http::Request{first.url, first_handler},
                                              http::Request{second.url, second_handler}};
  std::vector<Result<http::Response>> answers = client.get_together(requests);
  return {first_keeper.response(std::move(answers[0])),
          second_keeper.response(std::move(answers[1]))};
}

Result<TextResponse> fetch_text(const std::string& url, HttpClient& client,
                                std::size_t size_limit) {
  const Result<BytesResponse> response = fetch_bytes(url, client, size_limit);
  if (!response) return std::unexpected(response.error());
  return TextResponse{response->status, decode_text(response->bytes, response->content_type)};
}

}  // namespace orvalesta
