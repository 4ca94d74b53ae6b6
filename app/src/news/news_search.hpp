// Headline search: Yahoo's news hits as stories, without repeats, newest first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "commands/adapter.hpp"
#include "kova/domain/news.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/yfinance/news_search.hpp"

namespace kova::app {

namespace news_ticker {

// The story of one search hit with the symbols the caller derived.
domain::NewsItem news_from_yahoo_search_item(const provider::yfinance::NewsHit& hit, std::vector<std::string> symbols);
// Hits with a title and a link as stories; the first of a headline wins; newest first (stable,
// undated last); at most `limit`.
std::vector<domain::NewsItem> search_headlines(std::vector<provider::yfinance::NewsHit> hits, std::size_t limit);

}  // namespace news_ticker

namespace commands {

inline constexpr std::size_t kMaxNewsQueryBytes = 80;

struct NewsSearchRequest {
  std::string query;
  std::optional<std::uint32_t> limit;
};
const json::Record<NewsSearchRequest>& json_record(std::type_identity<NewsSearchRequest>);

async::Task<Result<std::vector<domain::NewsItem>>> search_news(Context& ctx, const NewsSearchRequest& request);

}  // namespace commands

}  // namespace kova::app
