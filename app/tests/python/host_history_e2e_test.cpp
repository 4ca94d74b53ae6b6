// End to end: Python asks the data bridge for histories that the LSE stand-in answers page by
// page, as the vendor does (the newest `limit` bars between `start` and `end`), and for the
// index aliases, each of which reaches the vendor under its own symbol and category.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kova/json/number.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/timetext/timetext.hpp"
#include "python_fixtures.hpp"

namespace kova::app::bridge_history_e2e {
namespace {

using namespace python_test;
using namespace std::chrono;

// Plays a price vendor that cuts long histories into pages, and checks that the bridge joins the
// pages without gaps or repeats and turns index names into the vendor's own symbols. The handler
// of the candles route decodes each query, records it and then builds the page from generated
// bars. The fixture starts a new vendor, app and kernel for each test, so the recorded queries
// belong to that test alone. The tests look at both ends: what Python printed and what the vendor
// was asked.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned byte = 0;
    // The bound keeps both hex digits inside the text, so a percent sign among the last two
    // characters is copied as it stands. For example, "S%26P+500" becomes "S&P 500".
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16).ec == std::errc{}) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded ampersand or equals sign inside a value does
// not cut it. A key that is repeated keeps its last value.
std::map<std::string, std::string> query_of(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // A pair without an equals sign becomes a key with an empty value. The check is needed because
    // npos + 1 wraps to 0, which would make the whole pair its own value.
    out[decoded(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decoded(pair.substr(eq + 1));
    // Without this exit, npos + 1 would remove nothing after the last pair and the loop would
    // never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string candle(timetext::Instant t, int close) {
  const std::string c = std::to_string(close);
  return R"({"date":")" + timetext::format_rfc3339(t) + R"(","open":)" + c + R"(,"high":)" + c + R"(,"low":)" + c +
         R"(,"close":)" + c + R"(,"volume":10})";
}

// The vendor: AAPL has 12,345 minute bars, the index rows three daily bars each; every other
// symbol and category pair answers 503. Each candles query is kept.
struct LseStandIn {
  testkit::FakeServer server;
  // Fixed once, so the handler and the expected text count from the same minute. Being an hour old
  // and on a whole minute, the newest bar lies in the past and prints without fractions.
  timetext::Instant last_minute =
      time_point_cast<nanoseconds>(floor<minutes>(system_clock::now()) - hours(1));
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> candles;

  LseStandIn() {
    server.route("GET", "/vault/catalog", testkit::Reply::json(
        R"([{"dataset":"stocks","symbol":"AAPL","name":"Apple Inc.","currency":"USD","country":"US"}])"));
    server.route("GET", "/vault/candles", [this](const testkit::RecordedRequest& r) {
      auto q = query_of(r.query);
      {
        std::lock_guard lock(mu);
        // Stored before the lookups below, whose operator[] adds empty entries for absent keys.
        // The record thus holds just what the client sent, including queries that end in 503.
        candles.push_back(q);
      }
      // The client's times carry no zone, so a Z is added to read them as UTC. An absent or
      // unreadable bound leaves that side of the window open.
      const auto when = [&](const char* key, timetext::Instant fallback) {
        auto it = q.find(key);
        if (it == q.end()) return fallback;
        auto t = timetext::parse_rfc3339(it->second + "Z");
        return t ? *t : fallback;
      };
      const auto start = when("start", timetext::Instant::min());
      const auto end = when("end", timetext::Instant::max());
      const auto limit = json::parse_u64(q["limit"]).value_or(0);
      std::vector<timetext::Instant> times;
      if (q["symbol"] == "AAPL" && q["dataset"] == "stocks") {
        for (int i = 0; i < 12345; ++i) times.push_back(last_minute - minutes(i));
      } else if ((q["dataset"] == "indices" && (q["symbol"] == "SPX" || q["symbol"] == "IXIC" || q["symbol"] == "SX5E")) ||
                 (q["symbol"] == "DXY/USD" && q["dataset"] == "currency_index") ||
                 (q["symbol"] == "GSPC" && q["dataset"] == "stocks")) {
        for (int i = 0; i < 3; ++i) times.push_back(last_minute - days(i));
      } else {
        return testkit::Reply::status_only(503);
      }
      // Newest first, as the vendor sends them.
      std::string out = "[";
      std::uint64_t sent = 0;
      for (std::size_t i = 0; i < times.size() && sent < limit; ++i) {
        // Both ends are inclusive, and a bar outside the window does not use up the limit.
        if (times[i] < start || times[i] > end) continue;
        if (sent++ > 0) out += ",";
        out += candle(times[i], 100 + static_cast<int>(i % 50));
      }
      return testkit::Reply::json(out + "]");
    });
  }

  std::map<std::string, std::string> endpoints() {
    return {{"lse.rest", server.base_url() + "/vault"}, {"lse.stream", server.ws_url()}, {"yahoo", server.base_url()}};
  }
  std::vector<std::map<std::string, std::string>> asked() {
    std::lock_guard lock(mu);
    return candles;
  }
};

// The vendor is declared before the app, so the app is destroyed first and never outlives the
// server it calls.
struct BridgeHistory : ::testing::Test {
  LseStandIn lse;
  std::optional<KernelApp> app;
  void SetUp() override {
    app.emplace(lse.endpoints());
    ASSERT_TRUE(app->kova->wait_ready());
    auto stored = app->call("set_provider_credential",
                            R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
    ASSERT_TRUE(stored.ok) << stored.line;
    app->start("w1");
  }
};

TEST_F(BridgeHistory, EveryBarOfTheWindowComesBackInOrder) {
  auto answered = app->run("w1", "h1", R"(
h = kova.call('history', symbol='AAPL', interval='1m', days=30)
times = [r[0] for r in h['rows']]
print(h['provider'], len(times), times == sorted(set(times)), times[0], times[-1])
)");
  // 12,345 minutes are about eight and a half days, well inside the 30 asked for, so every bar is
  // due. The oldest is 12,344 minutes before the newest.
  EXPECT_EQ(printed_text(answered), "LondonStrategicEdge 12345 True " +
                                   timetext::format_rfc3339(lse.last_minute - minutes(12344), timetext::Offset::PlusZero) +
                                   " " + timetext::format_rfc3339(lse.last_minute, timetext::Offset::PlusZero) + "\n");
  std::size_t pages = 0;
  for (const auto& q : lse.asked()) {
    if (q.at("symbol") != "AAPL") continue;
    ++pages;
    // The fallback of 99999 makes a missing or unreadable limit fail the check.
    EXPECT_LE(json::parse_u64(q.at("limit")).value_or(99999), 5000u);
    EXPECT_EQ(q.at("timeframe"), "1m");
  }
  // With at most 5,000 bars a page, 12,345 need three: 5,000, 5,000 and 2,345.
  EXPECT_GE(pages, 3u);
}

TEST_F(BridgeHistory, IndexAliasesReachTheVendorUnderTheirOwnRows) {
  auto answered = app->run("w1", "a1", R"(
for name in ['S&P 500', 's&p500', 'COMP', 'STOXX50', 'dxy', 'GSPC']:
    h = kova.call('history', symbol=name, days=5)
    print(name, h['symbol'], h['provider'], len(h['rows']))
)");
  EXPECT_EQ(printed_text(answered),
            "S&P 500 S&P 500 LondonStrategicEdge 3\n"
            "s&p500 S&P500 LondonStrategicEdge 3\n"
            "COMP COMP LondonStrategicEdge 3\n"
            "STOXX50 STOXX50 LondonStrategicEdge 3\n"
            "dxy DXY LondonStrategicEdge 3\n"
            "GSPC GSPC LondonStrategicEdge 3\n");
  std::vector<std::string> pairs;
  for (const auto& q : lse.asked()) pairs.push_back(q.at("symbol") + " " + q.at("dataset"));
  // The order and number are exact: one request a name, and the two spellings of the S&P 500 are
  // each loaded. GSPC is looked up as a stock.
  EXPECT_EQ(pairs, (std::vector<std::string>{"SPX indices", "SPX indices", "IXIC indices", "SX5E indices",
                                             "DXY/USD currency_index", "GSPC stocks"}));
}

}  // namespace
}  // namespace kova::app::bridge_history_e2e
