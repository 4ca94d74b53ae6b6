// Sending a Yahoo request and shaping its failures; the small text rules the readers share.
#include "request.hpp"

#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::yfinance {

const StatusTable& plain_statuses() {
  static const StatusTable table = StatusTable()
                                       .map(100, 599, {ProviderErrorKind::Unavailable, true})
                                       .answer(200, 299)
                                       .map(429, {ProviderErrorKind::RateLimited, true});
  return table;
}

const StatusTable& session_statuses() {
  static const StatusTable table = StatusTable(plain_statuses()).map(401, {ProviderErrorKind::Unauthorized, true});
  return table;
}

const StatusTable& chart_statuses() {
  static const StatusTable table =
      StatusTable(plain_statuses()).map(404, {ProviderErrorKind::InstrumentNotFound, false});
  return table;
}

const StatusTable& corporate_statuses() {
  static const StatusTable table = StatusTable(plain_statuses()).answer(404);
  return table;
}

const StatusTable& download_statuses() {
  static const StatusTable table =
      StatusTable().map(100, 599, {ProviderErrorKind::Unavailable, true}).answer(200, 299);
  return table;
}

const StatusTable& cookie_page_statuses() {
  static const StatusTable table = StatusTable().answer(100, 599);
  return table;
}

std::shared_ptr<const RestEndpointOptions> yahoo_endpoint_options(const StatusTable& statuses, std::string log_target) {
  RestEndpointOptions o;
  o.provider = ProviderId::YFinance;
  o.body_cap = kJsonBodyCap;
  o.statuses = statuses;
  o.failures.cancelled = {ProviderErrorKind::Cancelled, true};
  o.failures.transport = {ProviderErrorKind::Unavailable, true};
  o.failures.unreadable_retryable = true;
  o.log = {std::move(log_target), "request_failed", "url", FailureLog::Address::Site};
  return RestEndpoint::shared_options(std::move(o));
}

RestEndpoint plain_endpoint(const http::Client& client) {
  static const auto options = yahoo_endpoint_options(plain_statuses());
  return RestEndpoint(client, options);
}

async::Task<ProviderResult<http::Response>> send_request(const RestEndpoint& endpoint, http::Request request,
                                                         async::CancellationToken token, bool log_failure,
                                                         const StatusTable* statuses) {
  RestCall call;
  call.quiet = !log_failure;
  call.statuses = statuses;
  auto sent = co_await endpoint.send(std::move(request), std::move(token), std::move(call));
  if (!sent) co_return std::unexpected(sent.error().error);
  co_return std::move(*sent);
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
