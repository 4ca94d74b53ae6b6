// Reading a 10,000-row CFTC answer into COT rows (the answer's tree, the column table, the
// decimals and nets), timed beside simdjson's raw parse of the same bytes in each iteration.
// "of_simdjson" is our speed as a share of simdjson's (0.2 is a fifth).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "kova/benchkit/beside_simdjson.hpp"
#include "kova/domain/cot.hpp"
#include "kova/provider/cftc/client.hpp"

namespace {

using kova::provider::cftc::followed_contracts;

// 10,000 rows over the followed contracts, every column a string figure as the service writes
// it, a tenth without a spread.
const std::string& cftc_answer() {
  static const std::string text = [] {
    std::mt19937_64 rng(24);
    const auto contracts = followed_contracts();
    const auto figure = [&](long spread) { return "\"" + std::to_string(static_cast<long>(rng() % 900'000) - spread) + "\""; };
    std::string out = "[";
    for (int i = 0; i < 10'000; ++i) {
      if (i) out += ",";
      const auto& contract = contracts[static_cast<std::size_t>(i) % contracts.size()];
      const int week = i / static_cast<int>(contracts.size());
      out += R"({"report_date_as_yyyy_mm_dd":")" + std::to_string(2024 - week / 52) + "-0" +
             std::to_string(1 + week % 9) + "-1" + std::to_string(week % 9) + R"(T00:00:00.000",)";
      out += R"("cftc_contract_market_code":")" + std::string(contract.code) + "\",";
      out += R"("open_interest_all":)" + figure(0) + ",";
      out += R"("noncomm_positions_long_all":)" + figure(0) + R"(,"noncomm_positions_short_all":)" + figure(0) + ",";
      if (i % 10 != 0) out += R"("noncomm_postions_spread_all":)" + figure(0) + ",";
      out += R"("comm_positions_long_all":)" + figure(0) + R"(,"comm_positions_short_all":)" + figure(0) + ",";
      out += R"("nonrept_positions_long_all":)" + figure(0) + R"(,"nonrept_positions_short_all":)" + figure(0) + ",";
      out += R"("change_in_open_interest_all":)" + figure(450'000) + ",";
      out += R"("change_in_noncomm_long_all":)" + figure(450'000) + R"(,"change_in_noncomm_short_all":)" +
             figure(450'000) + ",";
      out += R"("change_in_comm_long_all":)" + figure(450'000) + R"(,"change_in_comm_short_all":)" + figure(450'000) +
             "}";
    }
    return out + "]";
  }();
  return text;
}

bool read_rows(const std::string& text) {
  auto rows = kova::provider::cftc::read_followed_rows(text);
  benchmark::DoNotOptimize(rows);
  return rows.has_value() && rows->size() == 10'000;
}

void CftcAnswerToRows(benchmark::State& state) {
  const std::string& text = cftc_answer();
  kova::benchkit::read_beside_simdjson(state, text, [&] { return read_rows(text); });
}
BENCHMARK(CftcAnswerToRows)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
