// Every bar of a history window from a provider that answers at most one page per request.
#pragma once

#include <cstdint>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/provider/market_data_provider.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::app::python_host {

// The most bars one request asks for: the LSE client's page.
inline constexpr std::uint16_t kHistoryPage = 5000;

// Asks for page after page: each ends one second before the oldest bar so far, until a page is
// short, reaches the window start, or brings nothing older (a vendor that ignores the end). The
// bars come back oldest first, each once; an error on any page is the answer. Option minutes are
// joined first and then merged into the asked buckets, so a bucket split by a page boundary is one
// bar.
async::Task<provider::ProviderResult<domain::PriceHistory>> load_every_page(provider::MarketDataProvider& provider,
                                                                            domain::HistoryRequest request,
                                                                            async::CancellationToken token);

}  // namespace kova::app::python_host
