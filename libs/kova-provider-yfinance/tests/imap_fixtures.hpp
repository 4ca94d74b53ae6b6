// Market map fixtures: a constituents list and a holdings file of any size, and spark answers,
// written in the shapes the market map reads.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kova/provider/yfinance/imap.hpp"

namespace kova::provider::yfinance::imap::fixtures {

inline constexpr std::array<std::string_view, 30> kDow = {
    "MMM", "GOOGL", "AXP", "AMGN", "AMZN", "AAPL", "BA",  "CAT", "CVX", "CSCO", "KO",  "DIS", "GS", "HD",  "HON",
    "IBM", "JNJ",   "JPM", "MCD",  "MRK",  "MSFT", "NKE", "NVDA", "PG", "CRM",  "SHW", "TRV", "UNH", "V", "WMT"};

inline constexpr std::array<std::string_view, 3> kSectors = {"Information Technology", "Health Care", "Energy"};
inline constexpr std::array<std::string_view, 3> kSubIndustries = {"Application Software", "Biotechnology",
                                                                   "Integrated Oil & Gas"};

// Member i: the Dow tickers first, then S030, S031, ...; BRK.B is member 30 when there are more.
inline std::string ticker(std::size_t i) {
  if (i < kDow.size()) return std::string(kDow[i]);
  if (i == kDow.size()) return "BRK.B";
  std::string digits = std::to_string(i);
  return "S" + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits;
}

inline std::string constituents_csv(std::size_t members) {
  std::string text = "Symbol,Security,GICS Sector,GICS Sub-Industry,Headquarters Location,Date added,CIK,Founded\n";
  for (std::size_t i = 0; i < members; ++i) {
    text += ticker(i) + ",Company " + std::to_string(i) + "," + std::string(kSectors[i % 3]) + "," +
            std::string(kSubIndustries[i % 3]) + ",\"Town, State\",2000-01-01," + std::to_string(1000 + i) + ",1900\n";
  }
  return text;
}

// The first `weighted` members weighted 0.1, 0.2, ... percent (the fund writes BRK-B).
inline std::string holdings_csv(std::size_t weighted, std::string_view as_of) {
  std::string text = "iShares Core S&P 500 ETF\nFund Holdings as of,\"" + std::string(as_of) + "\"\n\n";
  text += "Ticker,Name,Sector,Asset Class,Market Value,Weight (%),Notional Value\n";
  for (std::size_t i = 0; i < weighted; ++i) {
    const std::string t = ticker(i) == "BRK.B" ? "BRK-B" : ticker(i);
    text += t + ",NAME,X,Equity,\"1,000.00\"," + std::to_string((i + 1) / 10) + "." + std::to_string((i + 1) % 10) +
            ",1\n";
  }
  text += "USD,USD CASH,Cash and/or Derivatives,Cash,1,0.10,1\n\n\"The fund's closing notes.\"\n";
  return text;
}

inline MarketMapEndpoints map_endpoints(const std::string& base) {
  return MarketMapEndpoints{base, base + std::string(kConstituentsPath), base + std::string(kHoldingsPath)};
}

// {"SYM": {"close": [previous, last], "previousClose": previous}, ...} for each symbol given.
struct SparkLine {
  std::string symbol;
  std::string previous;
  std::string last;
};
inline std::string spark_answer(const std::vector<SparkLine>& lines) {
  std::string text = "{";
  for (const auto& l : lines) {
    if (text.size() > 1) text += ",";
    text += "\"" + l.symbol + "\":{\"symbol\":\"" + l.symbol + "\",\"close\":[" + l.previous + "," + l.last +
            "],\"previousClose\":" + l.previous + "}";
  }
  return text + "}";
}

}  // namespace kova::provider::yfinance::imap::fixtures
