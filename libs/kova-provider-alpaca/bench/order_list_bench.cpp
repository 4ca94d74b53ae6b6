// 10,000 orders listed in 20 pages of 500 from a loopback server that answers at once, read,
// mapped and gathered by the order list, beside simdjson's raw parse of the same 20 bodies.
// "of_simdjson" is simdjson's time over ours (the HTTP round trips are ours alone); peak memory
// is reported with it.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "kova/testkit/fake_server.hpp"

namespace {

namespace trading = kova::provider::alpaca::trading;

constexpr int kPages = 20;
constexpr std::chrono::year_month_day kDay{std::chrono::year(2025), std::chrono::January, std::chrono::day(10)};

std::string submitted(int n) { return fmt::format("2025-01-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", 1 + n / 3600 % 28, n / 60 % 24, n % 60, n % 60, n); }

std::string page_body(int page) {
  std::string out = "[";
  for (int i = 0; i < 500; ++i) {
    const int n = page * 500 + i;
    if (i) out += ',';
    out += fmt::format(
        R"({{"id":"61e69015-8549-4bfd-b9c3-01e75843{:04x}","client_order_id":"kova-{}","created_at":"{}",)"
        R"("updated_at":"{}","submitted_at":"{}","filled_at":null,"expired_at":null,"canceled_at":null,)"
        R"("failed_at":null,"replaced_at":null,"asset_id":"b0b6dd9d-8b9b-48a9-ba46-b9d54906e415","symbol":"S{:03d}",)"
        R"("asset_class":"us_equity","notional":null,"qty":"{}","filled_qty":"0","filled_avg_price":null,)"
        R"("order_class":"","order_type":"limit","type":"limit","side":"{}","time_in_force":"day",)"
        R"("limit_price":"{}.{:02d}","stop_price":null,"status":"new","extended_hours":false,"legs":null}})",
        n % 65536, n, submitted(n), submitted(n), submitted(n), n % 300, 1 + n % 50, n % 2 ? "buy" : "sell",
        100 + n % 40, n % 100);
  }
  return out + "]";
}

void ListTenThousandOrdersInTwentyPages(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (int p = 0; p < kPages; ++p) bodies.push_back(page_body(p));
  kova::testkit::FakeServer server;
  server.route("GET", "/v2/orders", [&bodies](const kova::testkit::RecordedRequest& r) {
    // The page after the cursor: the cursor is the last submission time of the page before.
    int page = 0;
    if (auto at = r.query.find("after="); at != std::string::npos) {
      for (int p = 0; p < kPages; ++p) {
        const auto last = fmt::format("{}", submitted(p * 500 + 499));
        std::string encoded;
        for (char c : last) encoded += c == ':' ? std::string("%3A") : std::string(1, c);
        if (r.query.substr(at + 6) == encoded) page = p + 1;
      }
    }
    return kova::testkit::Reply::json(page < kPages ? bodies[page] : "[]");
  });
  auto client = trading::build_trading_endpoint("key", "secret", trading::TradingClientOptions{server.base_url()});
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  kova::async::Runtime rt;
  simdjson::dom::parser parser;
  std::vector<simdjson::padded_string> padded;
  std::size_t bytes = 0;
  for (const auto& b : bodies) {
    padded.emplace_back(b);
    bytes += b.size();
  }
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        auto listed = rt.block_on(trading::list_orders(*client, std::nullopt, true, {}, kDay));
        return listed && *listed && (*listed)->size() == 10'000;
      },
      [&] {
        for (const auto& p : padded) {
          auto doc = parser.parse(p);
          if (doc.error()) return false;
          benchmark::DoNotOptimize(doc);
        }
        return true;
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["of_simdjson"] = ratio;
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(ListTenThousandOrdersInTwentyPages)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
