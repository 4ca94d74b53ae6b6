// Assembling the S&P 500 market map (504 members with quotes: weights, sorting, sectors and
// tile groups, movers), and converting 2,000 screener rows, with peak memory.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>

#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/yfinance/imap.hpp"
#include "kova/provider/yfinance/screener.hpp"
#include "kova/provider/yfinance/wire.hpp"

namespace {

namespace imap = kova::provider::yfinance::imap;

constexpr std::array<std::string_view, 11> kSectors = {
    "Information Technology", "Health Care", "Financials", "Consumer Discretionary", "Communication Services",
    "Industrials", "Consumer Staples", "Energy", "Utilities", "Real Estate", "Materials"};

// The value is unscaled / 10^scale, so decimal(499000, 2) is 4990.00; value() insists that the
// pair fits, which the small ranges used here do.
kova::Decimal decimal(std::uint64_t unscaled, unsigned scale) {
  return kova::Decimal::from_scaled(static_cast<std::int64_t>(unscaled), scale).value();
}

struct MapInputs {
  imap::IndexUniverse universe;
  imap::SparkQuotes quotes;
};

// Built once, on the first call, and shared by reference afterwards, so repeated runs of the
// benchmark measure the same universe and none of them times its construction.
const MapInputs& map_inputs() {
  static const MapInputs inputs = [] {
    MapInputs in;
    // The fixed seed gives the same sequence on each run; adding, removing or reordering a draw
    // below changes all the values after it.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 504; ++i) {
      imap::IndexConstituent c;
      // Draws may repeat: emplace would then keep the first weight and quote of that ticker, while
      // the constituent is still appended.
      c.ticker = "T" + std::to_string(100000 + rng() % 900000);
      c.provider_ticker = c.ticker;
      c.name = "Company " + std::to_string(i);
      c.sector = std::string(kSectors[rng() % kSectors.size()]);
      c.sub_industry = "Industry " + std::to_string(rng() % 7);
      c.map_group = imap::map_group(c.sector, c.sub_industry);
      // Weights run from 0.0001 to 7.0000; the 1 keeps them above zero, as Holdings requires. They
      // are drawn independently and do not add up to 100.
      in.universe.weights.emplace(c.ticker, decimal(1 + rng() % 70000, 4));
      const auto last = decimal(1000 + rng() % 500000, 2);
      // At least 10.00, so the division by it below cannot meet a zero.
      const auto previous = decimal(1000 + rng() % 500000, 2);
      const auto change = last.checked_sub(previous).value().round_dp(4);
      // Divided first and rounded last: 10.00 after 30.00 is a change of -20.00 and a percent of
      // -66.6667.
      const auto percent = change.checked_div(previous).value().checked_mul(kova::Decimal(100)).value().round_dp(4);
      in.quotes.emplace(c.ticker, imap::SparkQuote{last, previous, change, percent});
      // Moved only here, because the ticker is still read as the key of both maps above.
      in.universe.constituents.push_back(std::move(c));
    }
    // The index has a quote but is no constituent, so the member count stays at 504.
    in.quotes.emplace("^GSPC", imap::SparkQuote{decimal(500000, 2), decimal(499000, 2), decimal(1000, 2), decimal(2, 1)});
    return in;
  }();
  return inputs;
}

void MarketMapAssembly504(benchmark::State& state) {
  const auto& in = map_inputs();
  // A fixed instant instead of the clock keeps the input equal in each iteration.
  const auto now = kova::timetext::Instant{};
  for (auto _ : state) {
    auto map = imap::assemble_market_map(kova::domain::IntradayMarketMapIndex::Sp500, in.universe, false, in.quotes, now);
    benchmark::DoNotOptimize(map);
  }
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(MarketMapAssembly504)->Unit(benchmark::kMicrosecond);

std::vector<kova::provider::yfinance::wire::YahooRow> screener_rows() {
  using kova::provider::yfinance::wire::Number;
  std::vector<kova::provider::yfinance::wire::YahooRow> rows(2000);
  std::mt19937_64 rng(3);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    r.symbol = "S" + std::to_string(i);
    r.quote_type = "EQUITY";
    r.short_name = "Company " + std::to_string(i);
    r.exchange = "NMS";
    r.full_exchange_name = "NasdaqGS";
    r.currency = "USD";
    r.region = "US";
    r.sector = "Technology";
    r.industry = "Software - Application";
    // Prices run from 1.25 to 900.25, written as text because Number carries the digits.
    r.regular_market_price = Number{std::to_string(1 + rng() % 900) + ".25"};
    r.regular_market_change = Number{"1.5"};
    r.regular_market_change_percent = Number{"0.8123"};
    r.regular_market_volume = Number{std::to_string(rng() % 90'000'000)};
    r.average_daily_volume_3_month = Number{std::to_string(rng() % 90'000'000)};
    r.market_cap = Number{std::to_string(rng() % 3'000'000'000'000ULL)};
    r.trailing_pe = Number{"23.4567"};
    r.price_to_book = Number{"4.1"};
    r.dividend_yield = Number{"0.71"};
    r.fifty_two_week_high = Number{"950.5"};
    r.fifty_two_week_low = Number{"120.25"};
  }
  return rows;
}

void ScreenerConversion2000(benchmark::State& state) {
  const auto rows = screener_rows();
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const auto& row : rows) {
      auto converted = kova::provider::yfinance::screener::convert_row(row);
      kept += converted.has_value();
      benchmark::DoNotOptimize(converted);
    }
    // A rejected row could cost less than a converted one, so the timing counts only if all 2,000
    // convert.
    if (kept != rows.size()) state.SkipWithError("rows were dropped");
  }
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(ScreenerConversion2000)->Unit(benchmark::kMicrosecond);

}  // namespace
