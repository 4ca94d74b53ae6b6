// A full DoltHub week (6,000 calendar rows, 12,000 filed rows) from a loopback fake that answers
// at once: paging, enrichment, events and days, with the process's peak memory.
#include <benchmark/benchmark.h>

#include <map>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/dolthub/source.hpp"
#include "kova/testkit/fake_server.hpp"

namespace {

namespace dh = kova::provider::dolthub;

// Takes everything after "q=" as the value, so q has to be the last parameter. Each "%" followed
// by two characters is read as a hex byte, so "%27" becomes a single quote; a "+" is copied as it
// stands.
std::string decode(std::string_view query) {
  std::string out;
  const auto value = query.substr(query.find("q=") + 2);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

std::string envelope(const std::string& rows) { return R"({"query_execution_status":"Success","rows":[)" + rows + "]}"; }

void FullWeekFromAnInstantFake(benchmark::State& state) {
  std::map<std::string, std::string> replies;
  // One date per calendar page, Monday to Saturday. The first cursor is the Sunday before, which
  // is where week() starts its own paging.
  const char* days[] = {"2024-04-29", "2024-04-30", "2024-05-01", "2024-05-02", "2024-05-03", "2024-05-04"};
  std::string cursor_date = "'2024-04-28'", cursor_symbol = "''";
  std::vector<std::string> symbols;
  for (int page = 0; page < 6; ++page) {
    std::string rows;
    for (int i = 0; i < 1000; ++i) {
      // Page and index give S100000 to S105999. All have the same length, so creation order is
      // also bytewise order, and both the cursors and the sorted consensus chunks agree with what
      // the source sends.
      const std::string symbol = "S" + std::to_string(100000 + page * 1000 + i);
      symbols.push_back(symbol);
      rows += (rows.empty() ? "" : ",") + std::string(R"({"act_symbol":")") + symbol + R"(","date":")" + days[page] +
              R"(","when":"amc"})";
    }
    // Replies are keyed by the exact SQL text, built with the source's own function and the cursor
    // left by the previous page.
    replies[dh::calendar_page_sql("'2024-04-29'", "'2024-05-05'", cursor_date, cursor_symbol)] = envelope(rows);
    cursor_date = std::string("'") + days[page] + "'";
    cursor_symbol = "'" + symbols.back() + "'";
  }
  replies["SELECT `date` FROM dolt_log WHERE message LIKE 'earnings_calendar%' LIMIT 1"] =
      envelope(R"({"date":"2024-04-27 21:00:00"})");
  replies["SELECT MAX(`date`) AS horizon FROM `earnings_calendar`"] = envelope(R"({"horizon":"2024-05-31"})");
  replies["SELECT MAX(`date`) AS snapshot FROM `eps_estimate`"] = envelope(R"({"snapshot":"2024-04-26"})");
  for (const auto& q : dh::consensus_queries(symbols, dh::kConsensusChunk, "'2024-04-26'")) {
    std::string rows;
    // Recovers the symbols from the query itself: the list starts after "IN (" and runs to the
    // closing bracket, which must be the last character. 6,000 symbols in chunks of 600 give 10
    // queries.
    const auto open = q.find("IN (") + 4;
    std::string list = q.substr(open, q.size() - open - 1);
    for (std::size_t at = 0; at < list.size();) {
      const auto end = std::min(list.find(',', at), list.size());
      // Drops the quotes around each item: with 'S100000' at 0 and the comma at 9, substr(1, 7)
      // gives S100000.
      const std::string symbol = list.substr(at + 1, end - at - 2);
      rows += (rows.empty() ? "" : ",") + std::string(R"({"act_symbol":")") + symbol +
              R"(","period_end_date":"2024-03-31","consensus":1.25,"count":7})";
      at = end + 1;
    }
    replies[q] = envelope(rows);
  }
  std::string filed_date = "'2024-01-20'", filed_symbol = "''";
  for (int page = 0; page < 12; ++page) {
    // The key is built before the row loop, because that loop overwrites filed_symbol. The lower
    // bound 2024-01-20 is the Monday 2024-04-29 less 100 days.
    const std::string key = dh::filed_page_sql("'2024-01-20'", "'2024-05-05'", filed_date, filed_symbol);
    std::string rows;
    // The symbols run through twice, once per period end, so every symbol has two filed rows. Page
    // 6 restarts at S100000 but still sorts after page 5 because its date is later.
    const std::string end = page < 6 ? "2024-03-31" : "2024-04-15";
    for (int i = 0; i < 1000; ++i) {
      const std::string symbol = symbols[static_cast<std::size_t>((page % 6) * 1000 + i)];
      rows += (rows.empty() ? "" : ",") + std::string(R"({"act_symbol":")") + symbol + R"(","period_end_date":")" +
              end + R"(","reported":1.30,"estimate":1.25})";
      filed_symbol = "'" + symbol + "'";
    }
    replies[key] = envelope(rows);
    filed_date = "'" + end + "'";
  }
  kova::testkit::FakeServer fake({.tls = true});
  // The handler only reads the map, which is complete by now and is declared before the server, so
  // it outlives it. A query whose text is not a key gets a 400.
  fake.route("GET", std::string(dh::kRepositoryPath), [&](const kova::testkit::RecordedRequest& r) {
    const auto it = replies.find(decode(r.query));
    return it == replies.end() ? kova::testkit::Reply::status_only(400) : kova::testkit::Reply::json(it->second);
  });
  auto source = dh::DoltHubEarningsSource::create(fake.base_url(), {fake.ca_pem()}).value();
  kova::async::Runtime runtime(kova::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  for (auto _ : state) {
    auto week = runtime.block_on(source->week("2024-05-01", kova::async::CancellationToken())).value();
    // A Wednesday is asked for, and the week is resolved to Monday 2024-04-29. The total counts
    // the calendar events placed on days.
    if (!week || week->total != 6000) state.SkipWithError("the week did not assemble");
    benchmark::DoNotOptimize(week);
  }
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(FullWeekFromAnInstantFake)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
