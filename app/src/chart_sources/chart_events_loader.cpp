// The corporate events loader: four sources at once, each part on its own.
#include "chart_sources/chart_events_loader.hpp"

#include <algorithm>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/lse/reference.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/provider/yfinance/corporate.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::chart_events {

namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;

// Collects the chart events of one symbol from four independent lookups. load_corporate_events
// spawns one coroutine per part and joins them into separate members, each preset to a failure, so
// a part that does not finish is still reported. LSE tables are read through lse_reference_query,
// which checks the symbol before any request. Dividends and splits ask LSE first and turn to Yahoo
// only for a kind LSE left empty. The parts take their arguments by value and share only the
// clients and the cancellation token.
std::string normalised_symbol(std::string_view symbol) { return text::to_ascii_upper(text::trim(symbol)); }

async::Task<provider::ProviderResult<std::vector<ChartEvent>>> earnings_part(
    std::string symbol, std::shared_ptr<const provider::yfinance::YahooClient> web, async::CancellationToken token) {
  const std::string wanted = normalised_symbol(symbol);
  // A blank symbol ends here as an invalid request, before Yahoo is asked.
  if (wanted.empty()) {
    co_return std::unexpected(ProviderError{false, provider::ProviderId::YFinance, ProviderErrorKind::InvalidRequest});
  }
  auto dates = co_await provider::yfinance::corporate::fetch_earnings_dates(*web, wanted, token);
  if (!dates) co_return std::unexpected(dates.error());
  std::vector<EarningsRow> rows;
  rows.reserve(dates->size());
  for (const auto& d : *dates) rows.push_back(EarningsRow{d.date, d.eps_estimate, d.eps_actual, d.surprise_percent});
  co_return earnings_rows_to_chart_events(rows);
}

// The rows are grouped by date and form before markers are made, so several filings of one form on
// a day become one marker. The source's error text is passed on unchanged.
async::Task<std::expected<std::vector<ChartEvent>, std::string>> filings_part(FilingsSource filings,
                                                                             async::CancellationToken token) {
  auto rows = co_await filings(token);
  if (!rows) co_return std::unexpected(rows.error());
  co_return filing_groups_to_chart_events(chart_events_collect_by_key(*rows));
}

// Gives none only when Yahoo fails and LSE delivered neither kind. Otherwise the rows are
// returned, with flags for a kind that stayed unknown.
async::Task<std::optional<CorporateActionRows>> corporate_actions_part(
    std::string symbol, std::string listing_currency, std::shared_ptr<const provider::yfinance::YahooClient> actions,
    std::shared_ptr<provider::lse::LseClient> lse, async::CancellationToken token) {
  CorporateActionRows rows;
  if (lse) {
    std::string dividends_table = "dividends";
    auto dividends = co_await lse_reference_query(std::move(dividends_table), symbol, lse, token);
    // A failed LSE answer just leaves the list empty, so failure and "no rows" both lead to the
    // Yahoo fallback below.
    if (dividends) {
      for (const auto& d : provider::lse::parse_dividends(*dividends)) {
        rows.dividends.push_back(DividendRow{d.effective_date, d.dividend_amount, d.currency, d.declaration_date,
                                             d.record_date, d.payment_date, d.frequency});
      }
    }
    std::string splits_table = "stock_splits";
    auto splits = co_await lse_reference_query(std::move(splits_table), symbol, lse, token);
    if (splits) {
      for (const auto& s : provider::lse::parse_stock_splits(*splits)) {
        // A split to 4 from 1 becomes the text "4/1".
        rows.splits.push_back(SplitRow{s.date, split_ratio_text(s.split_to, s.split_from)});
      }
    }
  }
  // Yahoo is spared only when LSE filled both lists. A symbol with LSE dividends but no splits
  // still costs a Yahoo request.
  if (!rows.dividends.empty() && !rows.splits.empty()) co_return rows;
  const std::string wanted = normalised_symbol(symbol);
  auto yahoo = co_await provider::yfinance::corporate::fetch_corporate_actions(*actions, wanted, token);
  if (!yahoo) {
    if (rows.dividends.empty() && rows.splits.empty()) co_return std::nullopt;
    // Keep the list LSE delivered; only the kind left to Yahoo is unknown.
    rows.dividends_unavailable = rows.dividends.empty();
    // Exactly one of the two flags is set here: both lists filled and both lists empty have
    // already returned above.
    rows.splits_unavailable = rows.splits.empty();
    co_return rows;
  }
  // The fallback replaces an empty list as a whole. LSE and Yahoo rows of one kind are never
  // mixed, so no duplicates between them need removing.
  if (rows.dividends.empty()) {
    for (const auto& d : yahoo->dividends) rows.dividends.push_back(yahoo_dividend_to_row(d.date, d.amount, listing_currency));
    // Only lists taken from Yahoo are sorted by date; LSE lists keep the order of the parsed
    // answer. The stable sort leaves rows of one day in their order.
    std::stable_sort(rows.dividends.begin(), rows.dividends.end(), [](const auto& a, const auto& b) {
      return std::chrono::sys_days(a.date) < std::chrono::sys_days(b.date);
    });
  }
  if (rows.splits.empty()) {
    for (const auto& s : yahoo->splits) rows.splits.push_back(SplitRow{s.date, s.ratio});
    std::stable_sort(rows.splits.begin(), rows.splits.end(), [](const auto& a, const auto& b) {
      return std::chrono::sys_days(a.date) < std::chrono::sys_days(b.date);
    });
  }
  co_return rows;
}

async::Task<std::expected<std::vector<ChartEvent>, std::string>> insider_part(
    std::string symbol, std::shared_ptr<provider::lse::LseClient> lse, async::CancellationToken token) {
  // Without a client the part succeeds with no events, so a missing key does not show as an error.
  if (!lse) co_return std::vector<ChartEvent>{};
  std::string table = "insider_trades";
  auto answer = co_await lse_reference_query(std::move(table), symbol, lse, token);
  if (!answer) co_return std::unexpected(answer.error().text());
  // An answer of another shape is reported as an error instead of passing for a symbol without
  // insider trades.
  if (!answer->is_array()) co_return std::unexpected(std::string("the insider answer is not a list"));
  std::vector<InsiderTradeRow> rows;
  for (const auto& r : provider::lse::parse_insider_trades(*answer)) {
    rows.push_back(InsiderTradeRow{r.date, r.transaction_type, r.securities_transacted, r.price, r.reporting_name});
  }
  co_return insider_trades_to_chart_events(rows);
}

}  // namespace

// The list is built once, on the first call, and the returned reference stays valid until the
// program ends.
const std::vector<std::string>& chart_filing_forms() {
  static const std::vector<std::string> forms{"10-K", "10-Q", "8-K",    "20-F",  "40-F",  "6-K", "S-1",
                                              "F-1",  "DEF 14A", "SC 13D", "SC 13G", "3", "4",   "5"};
  return forms;
}

// A split to 4 without a from gives "4/1". The empty text for a missing target makes
// split_row_to_event write plain "Split" and leave the ratio out of the detail.
std::string split_ratio_text(const std::optional<kova::Decimal>& split_to, const std::optional<kova::Decimal>& split_from) {
  if (!split_to) return {};
  std::string text = split_to->to_plain_string() + "/";
  text += split_from ? split_from->to_plain_string() : std::string("1");
  return text;
}

// The client is used without a null check, so callers must test it first, as both callers in this
// file do.
async::Task<provider::ProviderResult<json::Value>> lse_reference_query(std::string table, std::string symbol,
                                                                      std::shared_ptr<provider::lse::LseClient> lse,
                                                                      async::CancellationToken token) {
  const std::string wanted = normalised_symbol(symbol);
  // The length is counted in bytes after trimming: 24 pass, 25 do not. "BRK.B" passes, while
  // "BRK/B" is refused because of the slash.
  const bool acceptable =
      !wanted.empty() && wanted.size() < 25 && std::all_of(wanted.begin(), wanted.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      });
  if (!acceptable) {
    co_return std::unexpected(
        ProviderError{false, provider::ProviderId::LondonStrategicEdge, ProviderErrorKind::InvalidRequest});
  }
  provider::lse::QueryPairs query{{"symbol", wanted}};
  // The table name goes into the path unchecked. The callers here pass fixed names.
  std::string path = "/ref/" + table;
  co_return co_await lse->get(std::move(path), std::move(query), token);
}

async::Task<ChartEventSources> load_corporate_events(std::string symbol, std::string listing_currency,
                                                     std::shared_ptr<const provider::yfinance::YahooClient> web,
                                                     std::shared_ptr<const provider::yfinance::YahooClient> actions,
                                                     FilingsSource filings,
                                                     std::shared_ptr<provider::lse::LseClient> lse,
                                                     async::CancellationToken token) {
  // The four parts run at once on the runtime; each ends on its own and none fails another.
  auto earnings_task = earnings_part(symbol, web, token);
  // The source is moved because this is its only use; the symbol and the clients are copied, since
  // several parts need them.
  auto filings_task = filings_part(std::move(filings), token);
  auto actions_task = corporate_actions_part(symbol, listing_currency, actions, lse, token);
  auto insider_task = insider_part(symbol, lse, token);
  // All four are spawned before the first join, so the total wait is close to that of the slowest
  // part and not the sum.
  auto earnings = async::spawn(std::move(earnings_task));
  auto filed = async::spawn(std::move(filings_task));
  auto corporate = async::spawn(std::move(actions_task));
  auto insider = async::spawn(std::move(insider_task));

  // These presets remain for a part whose join yields no result. For corporate actions none
  // already means that both kinds are unavailable.
  ChartEventSources out{std::unexpected(ProviderError{false, provider::ProviderId::YFinance, ProviderErrorKind::Internal}),
                        std::unexpected(std::string("the filings lookup did not finish")), std::nullopt,
                        std::unexpected(std::string("the insider lookup did not finish"))};
  // The order of the joins does not affect the result, because each one writes only its own
  // member.
  if (auto r = co_await earnings.join()) out.earnings = std::move(*r);
  if (auto r = co_await filed.join()) out.filings = std::move(*r);
  if (auto r = co_await corporate.join()) out.corporate_actions = std::move(*r);
  if (auto r = co_await insider.join()) out.insider = std::move(*r);
  co_return out;
}

}  // namespace kova::app::chart_events
