// Quote-summary requests.
#include "kova/provider/yfinance/quote_summary.hpp"

#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/json/parse.hpp"
#include "request.hpp"

namespace kova::provider::yfinance {

ProviderResult<std::string> normalize_symbol(std::string_view ticker) {
  std::string symbol = trim_upper(ticker);
  if (symbol.empty()) return std::unexpected(yahoo_error(ProviderErrorKind::InvalidRequest, false));
  return symbol;
}

namespace {

async::Task<ProviderResult<kova::json::Value>> request_summary(const YahooSession& session,
                                                               const std::string& segment,
                                                               const std::string& modules,
                                                               SessionCredentials credentials,
                                                               async::CancellationToken token) {
  const auto& endpoints = session.endpoints();
  auto request = http::Request::get(http::join_url(endpoints.query2, "/v10/finance/quoteSummary/" + segment));
  request.headers.emplace_back("Cookie", credentials.cookie);
  request.query = {{"modules", modules},     {"formatted", "false"}, {"corsDomain", cors_domain(endpoints)},
                   {"lang", "en-US"},        {"region", "US"},       {"crumb", credentials.crumb}};
  request.max_body_bytes = kJsonBodyCap;
  auto answer = co_await send_request(session.endpoint(), std::move(request), token);
  if (!answer) co_return std::unexpected(answer.error());
  auto document = kova::json::parse(answer->body);
  if (!document) co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  auto* summary = document->is_object() ? document->as_object().find("quoteSummary") : nullptr;
  auto* result = summary && summary->is_object() ? summary->as_object().find("result") : nullptr;
  if (!result || !result->is_array() || result->as_array().empty()) {
    co_return std::unexpected(yahoo_error(ProviderErrorKind::InstrumentNotFound, false));
  }
  co_return std::move(result->as_array().front());
}

}  // namespace

async::Task<ProviderResult<kova::json::Value>> quote_summary_once(const YahooSession& session, std::string symbol,
                                                                  std::string modules,
                                                                  async::CancellationToken token) {
  auto segment = ticker_path_segment(symbol);
  if (!segment) co_return std::unexpected(segment.error());
  auto credentials = co_await session.credentials(token);
  if (!credentials) co_return std::unexpected(credentials.error());
  co_return co_await request_summary(session, *segment, modules, std::move(*credentials), token);
}

async::Task<ProviderResult<kova::json::Value>> quote_summary_with_session_retry(const YahooSession& session,
                                                                                std::string symbol,
                                                                                std::string modules,
                                                                                async::CancellationToken token) {
  auto segment = ticker_path_segment(symbol);
  if (!segment) co_return std::unexpected(segment.error());
  co_return co_await session.run_with_session_refresh<kova::json::Value>(
      token, [&](SessionCredentials credentials) {
        return request_summary(session, *segment, modules, std::move(credentials), token);
      });
}

}  // namespace kova::provider::yfinance
