// Headline search: the news hits of Yahoo's search answer, cleaned.
#include "kova/provider/yfinance/news_search.hpp"

#include <utility>

#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "request.hpp"

namespace kova::provider::yfinance {

const json::Record<NewsSearchRow>& json_record(std::type_identity<NewsSearchRow>) {
  using json::defaulted;
  using json::field;
  static const json::Record<NewsSearchRow> r{"NewsSearchRow",
                                             {field<&NewsSearchRow::title>("title"),
                                              field<&NewsSearchRow::publisher>("publisher"),
                                              field<&NewsSearchRow::link>("link"),
                                              field<&NewsSearchRow::provider_publish_time>("providerPublishTime", defaulted),
                                              field<&NewsSearchRow::related_tickers>("relatedTickers", defaulted)}};
  return r;
}

const json::Record<NewsSearchResponse>& json_record(std::type_identity<NewsSearchResponse>) {
  static const json::Record<NewsSearchResponse> r{"NewsSearchResponse",
                                                  {json::field<&NewsSearchResponse::news>("news", json::defaulted)}};
  return r;
}

std::expected<NewsSearchResponse, json::Error> read_news_search(std::string_view body) {
  return json::read_text<NewsSearchResponse>(body);
}

std::vector<NewsHit> clean_news_rows(std::vector<NewsSearchRow> rows) {
  std::vector<NewsHit> hits;
  hits.reserve(rows.size());
  for (auto& row : rows) {
    const auto title = text::trim(row.title);
    if (title.empty()) continue;
    NewsHit hit;
    hit.title = std::string(title);
    hit.publisher = std::move(row.publisher).value_or(std::string());
    hit.link = std::move(row.link).value_or(std::string());
    hit.provider_publish_time = row.provider_publish_time;
    for (const auto& ticker : row.related_tickers) {
      const std::string_view whole = text::trim(ticker);
      std::string_view base = ticker;
      if (const auto dot = base.find('.'); dot != std::string_view::npos) base = base.substr(0, dot);
      std::string cleaned = text::to_ascii_upper(text::trim(base));
      if (cleaned.empty()) continue;
      hit.tickers.push_back(std::move(cleaned));
      hit.related_tickers.push_back(text::to_ascii_upper(whole));
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

async::Task<ProviderResult<std::vector<NewsHit>>> search_news(const http::Client& client, std::string base,
                                                               std::string query, unsigned count,
                                                               async::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  auto request = http::Request::get(http::join_url(base, "/v1/finance/search"));
  request.query = {{"q", std::move(query)},
                   {"quotesCount", "0"},
                   {"newsCount", std::to_string(count)},
                   {"listsCount", "0"},
                   {"enableFuzzyQuery", "false"}};
  request.max_body_bytes = kJsonBodyCap;
  const auto endpoint = plain_endpoint(client);
  auto answer = co_await send_request(endpoint, std::move(request), token);
  if (!answer) co_return std::unexpected(answer.error());
  auto decoded = read_news_search(answer->body);
  if (!decoded) co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  co_return clean_news_rows(std::move(decoded->news));
}

}  // namespace kova::provider::yfinance
