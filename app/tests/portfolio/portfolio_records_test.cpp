// The JSON of the portfolio and orders records, key for key: the totals carry what they leave
// out ("gap", last of twelve), the snapshot has six keys, an open submission leads with its
// client reference.
#include <gtest/gtest.h>

#include "kova/decimal/decimal.hpp"
#include "kova/json/read.hpp"
#include "orders/orders_view.hpp"
#include "portfolio/portfolio.hpp"

namespace kova::app {
namespace {

using paper_account::PortfolioSnapshot;
using paper_account::PortfolioTotals;

Decimal d(std::string_view text) { return Decimal::parse(text).value(); }

TEST(PortfolioRecords, TotalsEndWithTheirGapAndTheSnapshotHasSixKeys) {
  struct Case {
    const char* name;
    PortfolioTotals totals;
    std::string json;
  };
  PortfolioTotals empty;
  empty.currency = "USD";
  empty.positions_currency = "USD";
  empty.cash = d("1000");
  empty.cost_basis = Decimal::zero();
  empty.realized = Decimal::zero();
  PortfolioTotals foreign = empty;
  foreign.positions_market_value = d("420");
  foreign.equity = d("1420");
  foreign.cost_basis = d("400");
  foreign.unrealized = d("20");
  foreign.unrealized_percent = d("5");
  foreign.gap.foreign_positions = 1;
  foreign.gap.foreign_currencies = {"EUR"};
  const Case cases[] = {
      {"empty book", empty,
       R"({"currency":"USD","positionsCurrency":"USD","cash":"1000","positionsMarketValue":null,"equity":null,)"
       R"("costBasis":"0","unrealizedProfitLoss":null,"unrealizedProfitLossPercent":null,"realizedProfitLoss":"0",)"
       R"("dailyProfitLoss":null,"dailyProfitLossPercent":null,"gap":{"unvaluedPositions":0,"foreignPositions":0,)"
       R"("foreignCurrencies":[],"staleMarks":0,"leftOutFills":[]}})"},
      {"a foreign position", foreign,
       R"({"currency":"USD","positionsCurrency":"USD","cash":"1000","positionsMarketValue":"420","equity":"1420",)"
       R"("costBasis":"400","unrealizedProfitLoss":"20","unrealizedProfitLossPercent":"5","realizedProfitLoss":"0",)"
       R"("dailyProfitLoss":null,"dailyProfitLossPercent":null,"gap":{"unvaluedPositions":0,"foreignPositions":1,)"
       R"("foreignCurrencies":["EUR"],"staleMarks":0,"leftOutFills":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_json(c.totals), c.json);
    PortfolioSnapshot snapshot;
    snapshot.totals = c.totals;
    snapshot.as_of = "2025-01-10T15:30:00+00:00";
    const std::string text = json::to_json(snapshot);
    EXPECT_TRUE(text.starts_with(R"({"broker":{)")) << text;
    EXPECT_NE(text.find(R"(},"account":{"baseCurrency":)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(},"positions":[],"totals":)" + c.json + R"(,"fills":[],"asOf":"2025-01-10T15:30:00+00:00"})"),
              std::string::npos)
        << text;
  }
}

TEST(PortfolioRecords, AnOpenSubmissionLeadsWithItsClientReference) {
  orders::UnknownSubmission open;
  open.broker = domain::BrokerId::Ibkr;
  open.client_ref = "20250110T152000-00000000000000bb";
  open.symbol = "AAPL";
  open.quantity = d("10");
  open.order_type = "LMT";
  open.limit_price = d("150.25");
  open.submitted_at = "2025-01-10T15:20:00+00:00";
  open.message = "Kova sent order 17 to Interactive Brokers and received no acknowledgement.";
  EXPECT_EQ(json::to_json(open),
            R"({"clientRef":"20250110T152000-00000000000000bb","broker":"ibkr","symbol":"AAPL","quantity":"10",)"
            R"("orderType":"LMT","limitPrice":"150.25","submittedAt":"2025-01-10T15:20:00+00:00",)"
            R"("message":"Kova sent order 17 to Interactive Brokers and received no acknowledgement."})");
}

}  // namespace
}  // namespace kova::app
