// Headline search through "/v1/finance/search": the news hits of the answer, cleaned.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::http {
class Client;
}

namespace kova::provider::yfinance {

// One news hit as the answer holds it.
struct NewsSearchRow {
  std::string title;
  std::optional<std::string> publisher;
  std::optional<std::string> link;
  std::int64_t provider_publish_time = 0;  // seconds since 1970-01-01 UTC
  std::vector<std::string> related_tickers;

  bool operator==(const NewsSearchRow&) const = default;
};
const json::Record<NewsSearchRow>& json_record(std::type_identity<NewsSearchRow>);

struct NewsSearchResponse {
  std::vector<NewsSearchRow> news;
};
const json::Record<NewsSearchResponse>& json_record(std::type_identity<NewsSearchResponse>);

std::expected<NewsSearchResponse, json::Error> read_news_search(std::string_view body);

// A hit after cleaning: the title trimmed (rows without one are dropped), publisher and link
// empty when absent, each ticker cut before its first '.', trimmed and upper-cased (empty ones
// dropped). Beside them the same tickers uncut, trimmed and upper-cased: a class share's own
// news compares those too ("BRK.B" is not "BRK").
struct NewsHit {
  std::string title;
  std::string publisher;
  std::string link;
  std::int64_t provider_publish_time = 0;
  std::vector<std::string> tickers;
  std::vector<std::string> related_tickers;

  bool operator==(const NewsHit&) const = default;
};
std::vector<NewsHit> clean_news_rows(std::vector<NewsSearchRow> rows);

// Asks `base` + "/v1/finance/search" for `count` news hits of the query (no quotes, no lists):
// the cleaned hits, or Cancelled, Unavailable, RateLimited (429) or MalformedResponse.
async::Task<ProviderResult<std::vector<NewsHit>>> search_news(const http::Client& client, std::string base,
                                                               std::string query, unsigned count,
                                                               async::CancellationToken token);

}  // namespace kova::provider::yfinance
