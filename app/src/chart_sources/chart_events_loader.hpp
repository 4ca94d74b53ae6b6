// The corporate events of one symbol for its chart: the Yahoo earnings calendar page, the
// company's recent SEC filings, dividends and splits (LSE reference data with the Yahoo chart's
// corporate actions as fallback) and LSE insider trades, asked at once; each part answers on
// its own, so one failing source never hides the others.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chart_sources/chart_events.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider::lse {
class LseClient;
}
namespace kova::provider::yfinance {
struct YahooClient;
}

namespace kova::app::chart_events {

struct CorporateActionRows {
  std::vector<DividendRow> dividends;
  std::vector<SplitRow> splits;
  // The kind LSE did not deliver when the Yahoo fallback failed: its list is unknown, not empty.
  bool dividends_unavailable = false;
  bool splits_unavailable = false;
};

struct ChartEventSources {
  provider::ProviderResult<std::vector<ChartEvent>> earnings;
  std::expected<std::vector<ChartEvent>, std::string> filings;  // the source's error text
  std::optional<CorporateActionRows> corporate_actions;         // none: both unavailable
  std::expected<std::vector<ChartEvent>, std::string> insider;  // empty without an LSE client
};

// The company's recent filings of the chart forms (at most 250, in the submissions' order), or
// the reason they cannot be had.
using FilingsSource =
    std::function<async::Task<std::expected<std::vector<FilingRow>, std::string>>(async::CancellationToken)>;

// The forms drawn on charts, in the order they are asked for.
const std::vector<std::string>& chart_filing_forms();

// "{to}/{from}", "{to}/1" without a from, "" without a to; numbers without trailing zeros.
std::string split_ratio_text(const std::optional<kova::Decimal>& split_to, const std::optional<kova::Decimal>& split_from);

// GET "/ref/{table}" for the trimmed, upper-cased symbol; InvalidRequest without a request for
// an empty symbol, one of 25 characters or more, or one with a character other than a letter,
// a digit, "-" or ".".
async::Task<provider::ProviderResult<json::Value>> lse_reference_query(std::string table, std::string symbol,
                                                                      std::shared_ptr<provider::lse::LseClient> lse,
                                                                      async::CancellationToken token);

// `web` must keep cookies: the earnings page is asked with the cookie its cookie page just set.
// `listing_currency` labels the Yahoo dividends. `lse` may be null (no key stored).
async::Task<ChartEventSources> load_corporate_events(std::string symbol, std::string listing_currency,
                                                     std::shared_ptr<const provider::yfinance::YahooClient> web,
                                                     std::shared_ptr<const provider::yfinance::YahooClient> actions,
                                                     FilingsSource filings,
                                                     std::shared_ptr<provider::lse::LseClient> lse,
                                                     async::CancellationToken token);

}  // namespace kova::app::chart_events
