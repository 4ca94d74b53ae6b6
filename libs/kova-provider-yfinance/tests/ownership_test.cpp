// Company ownership from a quote-summary answer.
#include <gtest/gtest.h>

#include "kova/json/parse.hpp"
#include "kova/provider/yfinance/ownership.hpp"

namespace kova::provider::yfinance::ownership {
namespace {

using kova::json::parse;

std::string figure_text(const std::optional<kova::Decimal>& d) { return d ? d->to_string() : "-"; }

std::string holders(int n, bool first_unnamed) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += i == 0 && first_unnamed ? R"({"position":1})" : R"({"organization":"Holder )" + std::to_string(i) + R"("})";
  }
  return out + "]";
}

TEST(YahooOwnership, EmptyAnswerWarnsTwiceAndFallsBackToTheTicker) {
  const auto o = parse_company_ownership("ABC", parse("{}").value());
  EXPECT_EQ(o.name, "ABC");
  EXPECT_EQ(o.warnings, (std::vector<std::string>{"No ownership breakdown is published for this security.",
                                                  "No institutional or fund holders are on file."}));
  EXPECT_EQ(o.summary, domain::OwnershipSummary{});
  EXPECT_EQ(o.insider_source, domain::OwnershipInsiderSource::YFinance);
  EXPECT_TRUE(kova::json::to_json(o).ends_with(R"("insiderTrades":[],"insiderSource":"yFinance","errors":[],)"
                                               R"("warnings":["No ownership breakdown is published for this security.",)"
                                               R"("No institutional or fund holders are on file."]})"));
}

TEST(YahooOwnership, ListsAreCappedAndRowsReadByTheirRules) {
  std::string trades = "[";
  for (int i = 0; i < 150; ++i) {
    if (i) trades += ",";
    trades += R"({"startDate":)" + std::to_string(1'600'000'000 + i * 86'400) + R"(,"filerName":"F"})";
  }
  trades += R"(,{"filerName":"no date"},{"startDate":1500000000,"transactionText":"Sale at price 150.25 per share.",)"
            R"("value":0,"shares":{"raw":100}}])";
  const auto result = parse(R"({"majorHoldersBreakdown":{},"institutionOwnership":{"ownershipList":)" +
                            holders(30, true) + R"(},"insiderHolders":{"holders":)" +
                            std::string("[") + R"({"name":"A"},{"relation":"CEO"})" + R"(]},)" +
                            R"("insiderTransactions":{"transactions":)" + trades + R"(},)" +
                            R"("netSharePurchaseActivity":{"buyInfoShares":1000,"sellInfoShares":2500,"period":"6m"},)" +
                            R"("price":{"shortName":"ABC Corp"}})")
                          .value();
  const auto o = parse_company_ownership("ABC", result);
  EXPECT_TRUE(o.warnings.empty());  // an empty breakdown is a breakdown; institutions suffice
  EXPECT_EQ(o.name, "ABC Corp");
  EXPECT_EQ(o.institutional_holders.size(), 24u);
  EXPECT_EQ(o.institutional_holders.back().name, "Holder 24");
  ASSERT_EQ(o.insiders.size(), 1u);
  EXPECT_EQ(o.insiders[0].relation, "");
  EXPECT_EQ(figure_text(o.activity.insider_net_shares), "-1500");
  ASSERT_EQ(o.insider_trades.size(), 100u);
  EXPECT_EQ(o.insider_trades.front().date, "2021-02-09");  // the newest of the 150
  EXPECT_EQ(o.insider_trades.back().date, "2020-11-02");  // the 100th newest

  const auto trade = read_insider_trade(parse(R"({"startDate":1500000000,"transactionText":"Sale at price 150.25 )"
                                              R"(per share.","value":0,"shares":{"raw":100}})")
                                            .value());
  ASSERT_TRUE(trade.has_value());
  EXPECT_EQ(trade->transaction, "Sale");
  EXPECT_FALSE(trade->value.has_value());
  EXPECT_EQ(trade->name, "");
  EXPECT_EQ(read_insider_trade(parse(R"({"startDate":1500000000,"transactionText":"Gift of stock."})").value())
                ->transaction,
            "Gift of stock");
  EXPECT_FALSE(read_insider_trade(parse(R"({"startDate":1500000000,"transactionText":"..."})").value())
                   ->transaction.has_value());

  struct Change {
    std::string json;
    bool new_position;
    std::string change;
  };
  for (const auto& c : {Change{R"("pctChange":1.0)", true, "-"}, Change{R"("pctChange":0.5)", false, "0.5"},
                        Change{R"("x":1)", false, "-"}}) {
    SCOPED_TRACE(c.json);
    const auto holder =
        read_ownership_holder(parse(R"({"organization":"V",)" + c.json + "}").value(), domain::OwnershipHolderKind::Fund);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->new_position, c.new_position);
    EXPECT_EQ(figure_text(holder->percent_change), c.change);
  }
  const auto counts = parse_company_ownership(
      "X", parse(R"({"majorHoldersBreakdown":{"institutionsCount":1234.9},"fundOwnership":{"ownershipList":[{"organization":"F"}]}})")
               .value());
  EXPECT_EQ(counts.summary.institution_count, 1234u);
  EXPECT_EQ(parse_company_ownership("X", parse(R"({"majorHoldersBreakdown":{"institutionsCount":-3}})").value())
                .summary.institution_count,
            std::nullopt);
}

}  // namespace
}  // namespace kova::provider::yfinance::ownership
