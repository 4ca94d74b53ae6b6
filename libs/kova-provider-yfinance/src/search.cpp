// Instrument search.
#include "kova/provider/yfinance/search.hpp"

#include <algorithm>

#include "kova/async/task.hpp"
#include "kova/domain/values.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/yfinance/convert.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/text/ascii.hpp"
#include "request.hpp"

namespace kova::provider::yfinance {

using domain::AssetClass;

namespace {

struct QuoteType {
  std::string_view type;
  AssetClass asset_class;
  std::string_view word;
};

constexpr QuoteType kQuoteTypes[] = {
    {"EQUITY", AssetClass::Equity, "equity"},     {"ETF", AssetClass::Etf, "etf"},
    {"INDEX", AssetClass::Index, "index"},        {"CURRENCY", AssetClass::Currency, "currency"},
    {"FUTURE", AssetClass::Future, "future"},     {"CRYPTOCURRENCY", AssetClass::Crypto, "crypto"},
};

std::string currency_by_exchange(std::string_view exchange) {
  if (exchange == "ASX") return "AUD";
  if (exchange == "EBS" || exchange == "SWX") return "CHF";
  if (exchange == "LSE") return "GBP";
  if (exchange == "STO") return "SEK";
  if (exchange == "TOR" || exchange == "VAN") return "CAD";
  return "USD";
}

bool blank(std::string_view text) { return trim_space(text).empty(); }

}  // namespace

std::optional<domain::InstrumentSearchHit> search_row_to_hit(const wire::SearchRow& row,
                                                             std::string_view normalized_query) {
  auto symbol = normalize_provider_symbol(row.symbol);
  if (!symbol) return std::nullopt;
  const std::string type = trim_upper(row.quote_type);
  const auto known = std::find_if(std::begin(kQuoteTypes), std::end(kQuoteTypes),
                                  [&](const QuoteType& q) { return q.type == type; });
  if (known == std::end(kQuoteTypes)) return std::nullopt;

  std::string exchange = normalize_exchange(row.exchange, row.exch_disp);
  std::string currency;
  if (row.currency) {
    if (auto code = domain::parse_currency_code(*row.currency)) currency = std::move(*code);
  }
  if (currency.empty()) currency = currency_by_exchange(exchange);

  // A present name is kept as sent unless blank; a blank long name does not fall back.
  const std::optional<std::string>& chosen = row.longname ? row.longname : row.shortname;
  std::string display = chosen && !blank(*chosen) ? *chosen : *symbol;

  std::uint16_t score = 350;
  if (*symbol == normalized_query) {
    score = 900;
  } else if (symbol->starts_with(normalized_query)) {
    score = 700;
  } else if (kova::text::to_ascii_upper(display).starts_with(normalized_query)) {
    score = 550;
  }

  auto id = domain::parse_instrument_id(std::string(known->word) + ":" + exchange + ":" + *symbol);
  if (!id) return std::nullopt;
  domain::Instrument instrument{std::move(*id), *symbol,           std::move(display), known->asset_class,
                                std::move(currency), std::move(exchange), kova::Decimal::one()};
  return domain::InstrumentSearchHit{std::move(instrument), ProviderId::YFinance, std::move(*symbol), std::nullopt,
                                     score};
}

std::vector<domain::InstrumentSearchHit> search_hits(const std::vector<wire::SearchRow>& rows,
                                                     const domain::InstrumentSearchRequest& request) {
  std::vector<domain::InstrumentSearchHit> hits;
  if (request.limit == 0) return hits;
  const std::string query = trim_upper(request.query);
  for (const auto& row : rows) {
    auto hit = search_row_to_hit(row, query);
    if (!hit) continue;
    if (request.asset_class && hit->instrument.asset_class != *request.asset_class) continue;
    hits.push_back(std::move(*hit));
    if (hits.size() == request.limit) break;
  }
  return hits;
}

async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> search_instruments(
    const YahooClient& client, domain::InstrumentSearchRequest request, async::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  const unsigned count = std::clamp<unsigned>(request.limit, 8, 50);
  auto http_request = http::Request::get(http::join_url(client.endpoints.query2, "/v1/finance/search"));
  http_request.query = {{"q", request.query},
                        {"quotesCount", std::to_string(count)},
                        {"newsCount", "0"},
                        {"listsCount", "0"},
                        {"enableFuzzyQuery", "true"},
                        {"quotesQueryId", "tss_match_phrase_query"}};
  http_request.max_body_bytes = kJsonBodyCap;
  const auto endpoint = plain_endpoint(client.http);
  auto answer = co_await send_request(endpoint, std::move(http_request), token);
  if (!answer) co_return std::unexpected(answer.error());
  auto decoded = wire::read_search(answer->body);
  if (!decoded) co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  co_return search_hits(decoded->quotes, request);
}

}  // namespace kova::provider::yfinance
