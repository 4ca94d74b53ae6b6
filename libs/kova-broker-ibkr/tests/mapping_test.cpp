// The account, position and mode mapping of the adapter.
#include <gtest/gtest.h>

#include "kova/broker/ibkr/mapping.hpp"

namespace kova::broker::ibkr {
namespace {

// Reads expected values from text, which keeps them exact; going through a double would bring in
// the rounding these tests look for.
Decimal dec(const char* t) { return Decimal::parse(t).value(); }

// The shortest text that reads back to the same double is used. For 0.1 that is one digit, while
// 0.30000000000000004 needs all seventeen. Small values are written without an exponent, and NaN
// and infinity give no value.
TEST(IbkrMapping, DoublesBecomeTheirShortestDecimal) {
  EXPECT_EQ(decimal_from_double(0.30000000000000004)->to_string(), "0.30000000000000004");
  EXPECT_EQ(decimal_from_double(1e-7)->to_string(), "0.0000001");
  EXPECT_EQ(decimal_from_double(0.1)->to_string(), "0.1");
  EXPECT_FALSE(decimal_from_double(std::nan("")));
  EXPECT_FALSE(decimal_from_double(INFINITY));
}

// Each summary tag maps to a value and a currency. Values are trimmed before parsing, and the
// account takes the currency of the net liquidation, EUR here, over the USD of the cash.
TEST(IbkrMapping, AccountFromSummary) {
  AccountSummary s{{"NetLiquidation", {"1000.5", "EUR"}},
                   {"TotalCashValue", {" 250 ", "USD"}},
                   {"AccountType", {"INDIVIDUAL", ""}},
                   {"DayTradesRemaining", {"0", ""}},
                   {"PreviousEquityWithLoanValue", {"990", "EUR"}}};
  auto a = account_from_summary(" DU111 ", s);
  EXPECT_EQ(a.account_number, "DU111");
  EXPECT_EQ(a.status, "individual");
  EXPECT_EQ(a.currency, "EUR");
  EXPECT_EQ(a.cash, dec("250"));
  EXPECT_EQ(a.equity, dec("1000.5"));
  EXPECT_EQ(a.portfolio_value, dec("1000.5"));  // no GrossPositionValue
  EXPECT_EQ(a.last_equity, dec("990"));
  // The flag follows from the remaining day trades being exactly 0. The table further down shows
  // that -1, 3 and unreadable values do not set it.
  EXPECT_TRUE(a.pattern_day_trader);
  EXPECT_EQ(a.day_trades_remaining, 0);
  // A tag missing from the summary leaves this field empty, so it cannot be mistaken for a market
  // value of zero.
  EXPECT_FALSE(a.long_market_value);
  EXPECT_FALSE(a.trading_blocked);

  // "BASE" is not accepted as a currency, so the next candidate is used.
  s["NetLiquidation"].second = "BASE";
  s["GrossPositionValue"] = {"abc", ""};
  EXPECT_EQ(account_from_summary("DU111", s).currency, "USD");  // the cash's currency
  struct Case {
    const char* remaining;
    bool pdt;
    std::optional<std::int32_t> value;
  };
  // A sign is accepted when digits follow it, so "+3" is 3. "3.0" is not a whole number in this
  // reading and gives no value, as do "x" and a lone "+".
  for (const auto& c : {Case{"-1", false, -1}, Case{"+3", false, 3}, Case{"3.0", false, std::nullopt},
                        Case{"x", false, std::nullopt}, Case{"+", false, std::nullopt}}) {
    SCOPED_TRACE(c.remaining);
    AccountSummary t{{"DayTradesRemaining", {c.remaining, ""}}};
    auto b = account_from_summary("U1", t);
    EXPECT_EQ(b.pattern_day_trader, c.pdt);
    EXPECT_EQ(b.day_trades_remaining, c.value);
  }
  // With no tags at all the result is still usable: equity is zero rather than absent, and
  // currency and status have defaults.
  auto empty = account_from_summary("U1", {});
  EXPECT_EQ(empty.currency, "USD");
  EXPECT_EQ(empty.status, "active");
  EXPECT_EQ(empty.equity, Decimal::zero());
}

// The multiplier is left blank and the cost is for one whole contract. The mapping assumes 100 for
// an option, so 250 becomes an average price of 2.5.
PositionEvent option_event() {
  return PositionEvent{"SPY", "SPY   261218C00600000", "OPT", "", "USD", " DU111 ", dec("2"), 250, 11};
}

TEST(IbkrMapping, Positions) {
  auto p = position_from_event(option_event()).value();
  EXPECT_EQ(p.symbol, "SPY261218C00600000");
  EXPECT_EQ(p.multiplier, Decimal(100));
  EXPECT_EQ(p.average_price.to_string(), "2.5");
  EXPECT_EQ(p.account, "DU111");
  EXPECT_EQ(p.asset_class, domain::AssetClass::Option);
  // Zero and negative multipliers are treated like a blank one. This also keeps the price division
  // away from zero.
  for (const char* m : {"0", "-5"}) {
    auto e = option_event();
    e.multiplier = m;
    EXPECT_EQ(position_from_event(e)->multiplier, Decimal(100)) << m;
  }
  // A flat position and one without a currency both map to nothing. position_is_flat tells the
  // first case apart, where the position has been closed.
  auto zero = option_event();
  zero.position = Decimal::zero();
  EXPECT_FALSE(position_from_event(zero));
  EXPECT_TRUE(position_is_flat(zero));
  auto no_currency = option_event();
  no_currency.currency = "";
  EXPECT_FALSE(position_from_event(no_currency));
  PositionEvent stock{"aapl", "", "STK", "", "USD", "DU1", dec("10"), 150, 12};
  EXPECT_EQ(position_from_event(stock)->symbol, "AAPL");
  EXPECT_EQ(position_from_event(stock)->multiplier, Decimal(1));
}

// The book stores at most 200 positions but counts each reported contract, so the 201st raises the
// count alone.
TEST(IbkrMapping, BookKeepsTwoHundredAndCountsAll) {
  PositionsBook book;
  IbkrPosition p;
  for (int i = 1; i <= 201; ++i) {
    p.contract_id = i;
    apply_position_change(book, p);
  }
  EXPECT_EQ(book.positions.size(), 200u);
  EXPECT_EQ(book.reported, 201u);
  // Contract ids start at 1 and positions keep their arrival order, so contract 5 sits at index 4.
  // A known id is an update and leaves the count alone.
  p.contract_id = 5;
  p.quantity = Decimal(7);
  apply_position_change(book, p);  // replaced in place
  EXPECT_EQ(book.positions[4].quantity, Decimal(7));
  EXPECT_EQ(book.reported, 201u);
  // Removing an unknown contract must not lower the count. Removing a stored one lowers both
  // numbers, to 199 and 200.
  apply_position_change(book, PositionRemoval{999});
  EXPECT_EQ(book.reported, 201u);
  apply_position_change(book, PositionRemoval{5});
  EXPECT_EQ(book.positions.size(), 199u);
  EXPECT_EQ(book.reported, 200u);
}

// Paper and live accounts side by side give no mode, and neither does an empty list. An unknown
// name such as "XYZ" has no say, so "U1" decides. Case and surrounding spaces do not matter, as
// "du123" and " fop " show.
TEST(IbkrMapping, ModesOfAccountsAndAssetClasses) {
  using M = domain::BrokerMode;
  EXPECT_EQ(mode_of_accounts({"DU123", "U456"}), std::nullopt);
  EXPECT_EQ(mode_of_accounts({"du123"}), M::Paper);
  EXPECT_EQ(mode_of_accounts({"XYZ", "U1"}), M::Live);
  EXPECT_EQ(mode_of_accounts({}), std::nullopt);
  EXPECT_EQ(asset_class_of(" fop "), domain::AssetClass::Option);
  EXPECT_EQ(asset_class_of("CONTFUT"), domain::AssetClass::Future);
  EXPECT_EQ(asset_class_of("FUND"), domain::AssetClass::Etf);
  EXPECT_EQ(asset_class_of(""), domain::AssetClass::Equity);
}

}  // namespace
}  // namespace kova::broker::ibkr
