// The paper account read's two answers as Alpaca sends them: the account object and 200
// positions, read into their records and mapped onto the broker records, beside simdjson's raw
// parse of the same two bodies. "of_simdjson" is simdjson's time over ours (0.2: ours takes five
// times as long); peak memory is reported with it.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <fmt/format.h>

#include <string>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/alpaca/trading.hpp"

namespace {

namespace trading = kova::provider::alpaca::trading;

const std::string kAccount = R"({"id":"904837e3-3b76-47ec-b432-046db621571b","account_number":"PA3UGW3KX0QH",)"
                             R"("status":"ACTIVE","crypto_status":"ACTIVE","currency":"USD","buying_power":"262113.632",)"
                             R"("regt_buying_power":"262113.632","daytrading_buying_power":"0","cash":"-23140.2",)"
                             R"("portfolio_value":"103820.56","pattern_day_trader":false,"trading_blocked":false,)"
                             R"("transfers_blocked":false,"account_blocked":false,"created_at":"2024-06-19T18:20:18.945Z",)"
                             R"("shorting_enabled":true,"long_market_value":"126960.76","short_market_value":"0",)"
                             R"("equity":"103820.56","last_equity":"103529.24","multiplier":"4","initial_margin":"63480.38",)"
                             R"("maintenance_margin":"38088.228","last_maintenance_margin":"38000.832","sma":"0",)"
                             R"("daytrade_count":0})";

std::string positions_body() {
  std::string out = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) out += ',';
    const int qty = 1 + i * 7 % 300;
    const double price = 10.0 + i * 1.37;
    out += fmt::format(
        R"({{"asset_id":"b0b6dd9d-8b9b-48a9-ba46-b9d54906e4{:02x}","symbol":"SYM{}","exchange":"NASDAQ",)"
        R"("asset_class":"us_equity","asset_marginable":true,"qty":"{}","avg_entry_price":"{:.2f}","side":"long",)"
        R"("market_value":"{:.2f}","cost_basis":"{:.2f}","unrealized_pl":"12.5","unrealized_plpc":"0.0104",)"
        R"("unrealized_intraday_pl":"3.1","unrealized_intraday_plpc":"0.0021","current_price":"{:.2f}",)"
        R"("lastday_price":"{:.2f}","change_today":"0.0021","qty_available":"{}"}})",
        i % 256, i, qty, price - 0.5, price * qty, (price - 0.5) * qty, price, price - 0.2, qty);
  }
  return out + "]";
}

void AccountAndTwoHundredPositions(benchmark::State& state) {
  const std::string positions = positions_body();
  simdjson::dom::parser parser;
  const simdjson::padded_string padded_account(kAccount);
  const simdjson::padded_string padded_positions(positions);
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        auto raw = trading::read_account(kAccount);
        if (!raw) return false;
        auto account = trading::map_account(*raw);
        if (!account) return false;
        auto rows = trading::read_positions(positions);
        if (!rows) return false;
        std::size_t mapped = 0;
        for (const auto& row : *rows) mapped += trading::map_position(row, account->currency).has_value();
        benchmark::DoNotOptimize(account);
        return mapped == 200;
      },
      [&] {
        auto a = parser.parse(padded_account);
        if (a.error()) return false;
        benchmark::DoNotOptimize(a);
        auto p = parser.parse(padded_positions);
        benchmark::DoNotOptimize(p);
        return !p.error();
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kAccount.size() + positions.size())));
  state.counters["of_simdjson"] = ratio;
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(AccountAndTwoHundredPositions)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
