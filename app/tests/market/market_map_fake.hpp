// A loopback stand-in of the market map's hosts: the S&P 500 list (AAPL, then S001 .. S499), the
// fund's holdings and spark quotes (AAPL up 2 percent, every other member up 1, the index 0.5).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kova/testkit/fake_server.hpp"

namespace kova::app::market_map_fake {

using testkit::Reply;

inline const char* const kConstituents = "/datasets/s-and-p-500-companies/main/data/constituents.csv";
inline const char* const kHoldings = "/us/products/239726/ishares-core-s-p-500-etf/latest-holdings.csv";
inline constexpr int kMembers = 500;

// AAPL, then S001 .. S499.
inline std::string ticker(int i) {
  if (i == 0) return "AAPL";
  std::string digits = std::to_string(i);
  return "S" + std::string(3 - digits.size(), '0') + digits;
}

inline std::string constituents_csv() {
  std::string text = "Symbol,Security,GICS Sector,GICS Sub-Industry,Headquarters Location,Date added,CIK,Founded\n";
  for (int i = 0; i < kMembers; ++i) {
    text += ticker(i) + ",Company " + std::to_string(i) + ",Information Technology,Application Software," +
            "\"Town, State\",2000-01-01," + std::to_string(1000 + i) + ",1900\n";
  }
  return text;
}

inline std::string holdings_csv() {
  std::string text = "iShares Core S&P 500 ETF\nFund Holdings as of,\"Dec 16, 2026\"\n\n";
  text += "Ticker,Name,Sector,Asset Class,Market Value,Weight (%),Notional Value\n";
  for (int i = 0; i < kMembers; ++i) text += ticker(i) + ",NAME,X,Equity,\"1,000.00\",0.20,1\n";
  return text + "USD,USD CASH,Cash and/or Derivatives,Cash,1,0.10,1\n\n\"The fund's closing notes.\"\n";
}

// Every symbol asked for: AAPL up 2 percent, every other member up 1, the index up 0.5.
inline Reply spark(const testkit::RecordedRequest& r) {
  const auto start = r.query.find("symbols=");
  if (start == std::string::npos) return Reply::status_only(400);
  std::string list = r.query.substr(start + 8, r.query.find('&', start) - start - 8);
  for (auto [from, to] : {std::pair{"%2C", ","}, std::pair{"%2c", ","}, std::pair{"%5E", "^"}, std::pair{"%5e", "^"}}) {
    for (auto at = list.find(from); at != std::string::npos; at = list.find(from)) list.replace(at, 3, to);
  }
  std::string body = "{";
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string symbol(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const bool index = symbol.starts_with("^");
    const std::string close = symbol == "AAPL" ? "102" : index ? "5025" : "101";
    const std::string previous = index ? "5000" : "100";
    if (body.size() > 1) body += ",";
    body += "\"" + symbol + "\":{\"symbol\":\"" + symbol + "\",\"close\":[" + close + "],\"previousClose\":" +
            previous + "}";
  }
  return Reply::json(body + "}");
}

// Routes the three hosts' paths on the fake.
inline void serve(testkit::FakeServer& fake) {
  fake.route("GET", kConstituents, Reply::text(constituents_csv(), "text/csv"));
  fake.route("GET", kHoldings, Reply::text(holdings_csv(), "text/csv"));
  fake.route("GET", "/v8/finance/spark", testkit::Handler(spark));
}

}  // namespace kova::app::market_map_fake
