// A loopback stand-in of the London Strategic Edge vault for end-to-end tests: a catalogue of the
// listed stocks and their daily candles; any other symbol's candles answer 503.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kova/testkit/fake_server.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::lse_vault_fake {

struct Listed {
  std::string symbol;
  std::string name;
  int first_close = 100;  // the oldest candle's close; each later day's is one more
};

// 300 weekday candles ending 2026-11-30, newest first as the vendor sends them; the close rises
// by one a day from `first` (each close is the whole number and .50).
inline std::string weekday_candles(int first) {
  using namespace std::chrono;
  std::vector<sys_days> kept;
  for (sys_days day = sys_days(2026y / November / 30); kept.size() < 300; day -= std::chrono::days(1)) {
    const weekday wd(day);
    if (wd != Saturday && wd != Sunday) kept.push_back(day);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string close = std::to_string(first + 299 - static_cast<int>(i)) + ".50";
    if (i > 0) out += ",";
    out += R"({"date":")" + timetext::format_date(year_month_day(kept[i])) + R"(T20:00:00Z","open":)" + close +
           R"(,"high":)" + close + R"(,"low":)" + close + R"(,"close":)" + close + R"(,"volume":1000})";
  }
  return out + "]";
}

inline void serve(testkit::FakeServer& lse, std::vector<Listed> listed) {
  std::string catalog = "[";
  for (const auto& l : listed) {
    if (catalog.size() > 1) catalog += ",";
    catalog += R"({"dataset":"stocks","symbol":")" + l.symbol + R"(","name":")" + l.name +
               R"(","currency":"USD","country":"US"})";
  }
  lse.route("GET", "/vault/catalog", testkit::Reply::json(catalog + "]"));
  lse.route("GET", "/vault/candles", [listed = std::move(listed)](const testkit::RecordedRequest& r) {
    for (const auto& l : listed) {
      if (r.query.find("symbol=" + l.symbol) != std::string::npos) {
        return testkit::Reply::json(weekday_candles(l.first_close));
      }
    }
    return testkit::Reply::status_only(503);
  });
}

// The arguments of set_provider_credential that store the vault's key.
inline constexpr const char* kStoreKey =
    R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})";

// The endpoint rows pointing the LSE groups, and the keyless provider (which finds nothing
// there), at the stand-in.
inline std::map<std::string, std::string> endpoints(testkit::FakeServer& lse) {
  return {{"lse.rest", lse.base_url() + "/vault"}, {"lse.stream", lse.ws_url()}, {"yahoo", lse.base_url()}};
}

}  // namespace kova::app::lse_vault_fake
