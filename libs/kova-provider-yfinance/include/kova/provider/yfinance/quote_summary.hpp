// Quote-summary modules ("/v10/finance/quoteSummary") through a cookie-and-crumb session.
#pragma once

#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/yfinance/session.hpp"

namespace kova::provider::yfinance {

// The user's ticker trimmed and upper-cased; empty is InvalidRequest (not retryable).
ProviderResult<std::string> normalize_symbol(std::string_view ticker);

// One request for the comma-separated modules of a normalised symbol: the first element of
// "quoteSummary"."result" (InstrumentNotFound, not retryable, when there is none).
async::Task<ProviderResult<kova::json::Value>> quote_summary_once(const YahooSession& session, std::string symbol,
                                                                  std::string modules,
                                                                  async::CancellationToken token);

// The same, asked once more with a new session after Unauthorized.
async::Task<ProviderResult<kova::json::Value>> quote_summary_with_session_retry(const YahooSession& session,
                                                                                std::string symbol,
                                                                                std::string modules,
                                                                                async::CancellationToken token);

}  // namespace kova::provider::yfinance
