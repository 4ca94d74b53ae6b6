// Paging through a history window, newest page first.
#include "python/host/history_pages.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "kova/async/task.hpp"
#include "kova/provider/lse/bars.hpp"

namespace kova::app::python_host {

namespace lse = provider::lse;

static_assert(kHistoryPage == lse::kCandleLimitMax);

namespace {

// Option candles come as minutes whatever the interval; the buckets are made after the join.
bool option_minutes(const domain::HistoryRequest& request) {
  if (request.interval == domain::BarInterval::OneMinute || !lse::interval_code(request.interval)) return false;
  auto category = lse::category_for(request.instrument.asset_class, request.provider_dataset);
  return category && lse::is_option_dataset(*category);
}

}  // namespace

async::Task<provider::ProviderResult<domain::PriceHistory>> load_every_page(provider::MarketDataProvider& provider,
                                                                            domain::HistoryRequest request,
                                                                            async::CancellationToken token) {
  const auto asked = request.interval;
  const bool merge_minutes = option_minutes(request);
  if (merge_minutes) request.interval = domain::BarInterval::OneMinute;
  request.limit = kHistoryPage;

  std::optional<domain::PriceHistory> first;
  std::vector<std::vector<domain::PriceBar>> pages;  // newest page first
  for (;;) {
    auto page = co_await provider.history(request, token);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const bool full = page->bars.size() >= kHistoryPage;
    std::vector<domain::PriceBar> bars = std::move(page->bars);
    std::stable_sort(bars.begin(), bars.end(),
                     [](const domain::PriceBar& a, const domain::PriceBar& b) { return a.observed_at < b.observed_at; });
    if (!pages.empty()) {
      // Only what is older than every bar so far: a vendor that ignores the end sends them again.
      const auto oldest = pages.back().front().observed_at;
      std::erase_if(bars, [&](const domain::PriceBar& b) { return b.observed_at >= oldest; });
    }
    if (!first) {
      page->bars.clear();
      first = std::move(*page);
    }
    if (bars.empty()) break;
    const auto oldest = bars.front().observed_at;
    pages.push_back(std::move(bars));
    if (!full || oldest <= request.start) break;
    request.end = oldest - std::chrono::seconds(1);
    if (request.end < request.start) break;
  }

  domain::PriceHistory history = std::move(*first);
  std::size_t total = 0;
  for (const auto& p : pages) total += p.size();
  history.bars.reserve(total);
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    std::move(it->begin(), it->end(), std::back_inserter(history.bars));
  }
  if (merge_minutes) {
    auto merged = lse::rebucket_bars(std::move(history.bars), asked);
    // A bucket whose volume leaves the decimal range makes the answer malformed, as one page would.
    if (!merged) {
      co_return std::unexpected(provider::ProviderError{true, provider::ProviderId::LondonStrategicEdge,
                                                        provider::ProviderErrorKind::MalformedResponse});
    }
    history.bars = std::move(*merged);
  }
  history.interval = asked;
  co_return history;
}

}  // namespace kova::app::python_host
