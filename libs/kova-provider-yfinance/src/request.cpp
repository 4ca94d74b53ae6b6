// Sending a Yahoo request and shaping its failures; the small text rules the readers share.
#include "request.hpp"

#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::yfinance {

async::Task<ProviderResult<http::Response>> send_request(const http::Client& client, http::Request request,
                                                         async::CancellationToken token, bool log_failure) {
  if (token.is_cancelled()) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  const std::string url = request.url;
  auto sent = co_await client.send(std::move(request), token);
  if (sent) co_return std::move(*sent);
  switch (sent.error().kind) {
    case http::ErrorKind::Cancelled:
      co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
    case http::ErrorKind::TooLarge:
    case http::ErrorKind::Decode:
      co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
    default:
      if (!log_failure) co_return std::unexpected(yahoo_error(ProviderErrorKind::Unavailable));
      co_return std::unexpected(log_request_failed(url, sent.error()));
  }
}

ProviderResult<std::string> ticker_path_segment(std::string_view ticker) {
  const auto refused = std::unexpected(yahoo_error(ProviderErrorKind::InvalidRequest, false));
  if (ticker.empty() || ticker.size() > 64 || ticker == "." || ticker == "..") return refused;
  for (const char c : ticker) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return refused;
  }
  return http::percent_encode(ticker);
}

std::string_view trim_space(std::string_view text) { return kova::text::trim(text); }

std::string trim_upper(std::string_view text) { return kova::text::to_ascii_upper(kova::text::trim(text)); }

std::optional<std::string> normalize_provider_symbol(std::string_view symbol) {
  std::string out = trim_upper(symbol);
  if (out.empty() || out.size() > 40) return std::nullopt;
  for (const char c : out) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
                    c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  return out;
}

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = kova::text::next_char(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace kova::provider::yfinance
