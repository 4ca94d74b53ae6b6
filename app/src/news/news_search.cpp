// Headline search: the command, and the hits turned into stories.
#include "news/news_search.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/libicu/library.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"
#include "news/news_hub.hpp"

namespace kova::app {

namespace news_ticker {

namespace {

// Whole seconds as "YYYY-MM-DDTHH:MM:SS+00:00"; empty for 0, negative or past year 9999.
std::string publish_time_text(std::int64_t seconds) {
  if (seconds <= 0) return {};
  const auto at = timetext::instant_from_unix(seconds);
  if (!at) return {};
  // The fixed "+00:00" form lets search_headlines order stories by comparing these texts directly.
  return timetext::format_rfc3339(*at, timetext::Offset::PlusZero);
}

}  // namespace

// Maps one hit without checking it: blank titles and links are filtered by search_headlines, and
// the symbols come from the caller because the ticker page derives them differently.
domain::NewsItem news_from_yahoo_search_item(const provider::yfinance::NewsHit& hit, std::vector<std::string> symbols) {
  domain::NewsItem item;
  item.id = provider::news::headline_fingerprint(hit.title, hit.link);
  item.headline = hit.title;
  item.url = domain::web_address(hit.link);
  item.source = hit.publisher.empty() ? std::string("Yahoo Finance") : hit.publisher;
  item.source_kind = domain::NewsSourceKind::Yahoo;
  item.category = "equities";
  item.published_at = publish_time_text(hit.provider_publish_time);
  item.symbols = std::move(symbols);
  item.impact = provider::news::tag::headline_impact(hit.title);
  return item;
}

std::vector<domain::NewsItem> search_headlines(std::vector<provider::yfinance::NewsHit> hits, std::size_t limit) {
  std::vector<domain::NewsItem> items;
  std::unordered_set<std::string> ids;
  for (auto& hit : hits) {
    if (text::trim(hit.title).empty() || text::trim(hit.link).empty()) continue;
    // Only the tickers are moved out of the hit; the title, link, publisher and time that the
    // mapping reads next are still intact.
    auto symbols = std::move(hit.tickers);
    auto item = news_from_yahoo_search_item(hit, std::move(symbols));
    // Repeats are dropped before the sort, so the copy that stays is the first in the provider's
    // order, not the newest.
    if (!ids.insert(item.id).second) continue;
    items.push_back(std::move(item));
  }
  // An empty time compares lower than any other text, which puts undated stories last.
  std::stable_sort(items.begin(), items.end(),
                   [](const domain::NewsItem& a, const domain::NewsItem& b) { return a.published_at > b.published_at; });
  // Cutting after the sort makes the limit drop the oldest stories.
  if (items.size() > limit) items.resize(limit);
  return items;
}

}  // namespace news_ticker

namespace commands {

// The record is built on the first call and then shared by reference for the rest of the program.
const json::Record<NewsSearchRequest>& json_record(std::type_identity<NewsSearchRequest>) {
  static const json::Record<NewsSearchRequest> r{
      "NewsSearchRequest",
      {json::field<&NewsSearchRequest::query>("query"), json::field<&NewsSearchRequest::limit>("limit")}};
  return r;
}

// Checks the trimmed query, asks Yahoo through the hub's client and hands the hits to
// search_headlines. Each failure is turned into a command error at the step where it happens. The
// request is held by reference, so it must outlive the task.
async::Task<Result<std::vector<domain::NewsItem>>> search_news(Context& ctx, const NewsSearchRequest& request) {
  const auto query = text::trim(request.query);
  if (query.empty() || query.size() > kMaxNewsQueryBytes)
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  // A missing limit gives 10, 0 is raised to 1 and 50 is lowered to 20. The same number bounds
  // both the provider call and the final list.
  const std::uint32_t limit = std::clamp<std::uint32_t>(request.limit.value_or(10), 1, 20);
  AppState& state = ctx.state();
  auto hub = co_await news_hub_for_task(state);
  if (!hub) co_return std::unexpected(app_error_to_command_error(std::move(hub.error())));
  // A child of the shutdown token, so ending the application also cancels a search under way.
  auto token = state.shutdown_token().child_token();
  auto searching = provider::yfinance::search_news(*(*hub)->search_client, (*hub)->search_base, std::string(query),
                                                   limit, std::move(token));
  auto hits = co_await std::move(searching);
  // The provider's own error is not passed on; the caller sees one general kind for every failed
  // search.
  if (!hits) co_return std::unexpected(app_error_to_command_error(AppErrorKind::ProviderOperationFailed));
  // The stories' ids lower-case their headlines with ICU.
  if (auto icu = libicu::needed(); !icu)
    co_return std::unexpected(app_error_to_command_error(AppError::configuration(std::move(icu.error()))));
  co_return news_ticker::search_headlines(std::move(*hits), limit);
}

}  // namespace commands

}  // namespace kova::app
