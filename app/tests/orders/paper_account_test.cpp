// The fill book: partial closes at the average cost, round trips from flat to flat both ways,
// a fill that closes and reverses, fees shared by quantity, time order across offsets, the
// figures of a round trip as its times are written, and times that do not read.
#include <gtest/gtest.h>

#include <algorithm>

#include "kova/decimal/checked.hpp"
#include "kova/log/log.hpp"
#include "orders/paper_account.hpp"

namespace kova::app::paper_account {
namespace {

using storage::paper::PaperFillRow;

// Fills are replayed by aggregate_by_symbol into positions, completed round trips, a realized
// result and a cash effect; value then joins that book with a broker snapshot and price marks to
// give a portfolio with totals. The first group of tests checks the book alone, the second the
// valuation. Figures are parsed from text, so comparisons are exact, and sums are worked out in
// CheckedDecimal. Fills or positions whose figures leave the decimal range are left out and
// reported, and the rest still adds up.
Decimal d(const char* text) { return Decimal::parse(text).value(); }

// A positive quantity buys and a negative one sells. The instrument id is built from the symbol,
// so fills with the same symbol land in one position.
PaperFillRow fill(std::int64_t id, const char* quantity, const char* price, const char* at, const char* fees = "0",
                  const char* symbol = "AAPL", const char* multiplier = "1") {
  PaperFillRow f;
  f.id = id;
  f.instrument.id = std::string("equity:XNAS:") + symbol;
  f.instrument.symbol = symbol;
  f.instrument.currency = "USD";
  f.instrument.contract_multiplier = d(multiplier);
  f.provider_symbol = symbol;
  f.quantity = d(quantity);
  f.price = d(price);
  f.fees = d(fees);
  f.filled_at = at;
  return f;
}

TEST(FillBook, APartialCloseRealisesNothingUntilFlat) {
  std::vector<PaperFillRow> fills{fill(1, "10", "100", "2025-01-06T15:00:00Z"), fill(2, "-4", "110", "2025-01-07T15:00:00Z")};
  auto book = aggregate_by_symbol(fills);
  // The sale of 4 at 110 is 40 above cost, yet nothing is realized while 6 are still held.
  EXPECT_EQ(book.realized, d("0"));
  EXPECT_TRUE(book.round_trips.empty());
  ASSERT_EQ(book.positions.size(), 1u);
  EXPECT_EQ(book.positions[0].quantity, d("6"));
  // The sale takes out cost at the average, not at its own price: 1000 - 4 x 100 = 600.
  EXPECT_EQ(book.positions[0].cost, d("600"));
  EXPECT_EQ(book.positions[0].opened_at, "2025-01-06T15:00:00Z");
  EXPECT_EQ(book.positions[0].fill_count, 2u);

  // The book keeps no state between calls, so the whole list is aggregated again with the closing
  // fill added.
  fills.push_back(fill(3, "-6", "90", "2025-01-08T15:00:00Z"));
  book = aggregate_by_symbol(fills);
  ASSERT_EQ(book.round_trips.size(), 1u);
  const auto& t = book.round_trips[0];
  // The key joins the symbol, the opening time as written and a running number, which is not the
  // fill id: a trip opened by fill 2 further down also ends in 1.
  EXPECT_EQ(t.trade_key, "AAPL-2025-01-06T15:00:00Z-1");
  EXPECT_TRUE(t.long_side);
  EXPECT_EQ(t.entry_notional, d("1000"));
  // Both sales count: 440 + 540 = 980, so the average exit is 98 and the return is -20 / 1000.
  EXPECT_EQ(t.exit_notional, d("980"));
  EXPECT_EQ(t.net_profit, d("-20"));
  EXPECT_EQ(t.net_return, d("-0.02"));
  EXPECT_EQ(t.entry_price, d("100"));
  EXPECT_EQ(t.exit_price, d("98"));
  EXPECT_EQ(t.legs.size(), 3u);
  EXPECT_EQ(book.realized, d("-20"));
  // A flat instrument keeps its entry with quantity 0 and an empty opening time.
  EXPECT_EQ(book.positions[0].quantity, d("0"));
  EXPECT_EQ(book.positions[0].opened_at, "");
  EXPECT_EQ(book.cash_effect, *(CheckedDecimal(d("-1000")) + d("440") + d("540")));
}

TEST(FillBook, ShortsReversalsAndFeeShares) {
  // A short from flat, covered: the gross is entry notional less exit notional.
  std::vector<PaperFillRow> shorts{fill(1, "-10", "50", "2025-01-06T15:00:00Z"), fill(2, "10", "45", "2025-01-06T16:00:00Z")};
  auto book = aggregate_by_symbol(shorts);
  ASSERT_EQ(book.round_trips.size(), 1u);
  EXPECT_FALSE(book.round_trips[0].long_side);
  EXPECT_EQ(book.round_trips[0].net_profit, d("50"));

  // A buy of 10 while short 4: 4 close the short, 6 open a long; the fees of 1 are shared 0.4 and 0.6.
  std::vector<PaperFillRow> reversal{fill(1, "-4", "50", "2025-01-06T15:00:00Z"),
                                     fill(2, "10", "48", "2025-01-06T16:00:00Z", "1")};
  book = aggregate_by_symbol(reversal);
  ASSERT_EQ(book.round_trips.size(), 1u);
  EXPECT_EQ(book.round_trips[0].fees, d("0.4"));
  // The short took in 4 x 50 = 200 and cost 4 x 48 = 192 to cover: 8 gross, 7.6 after its fee
  // share.
  EXPECT_EQ(book.round_trips[0].net_profit, *(CheckedDecimal(d("8")) - d("0.4")));
  EXPECT_EQ(book.positions[0].quantity, d("6"));
  // The long starts with 6 x 48 = 288; its fee share of 0.6 is not added to the cost.
  EXPECT_EQ(book.positions[0].cost, d("288"));
  EXPECT_EQ(book.positions[0].opened_at, "2025-01-06T16:00:00Z");
  reversal.push_back(fill(3, "-6", "50", "2025-01-07T15:00:00Z"));
  book = aggregate_by_symbol(reversal);
  ASSERT_EQ(book.round_trips.size(), 2u);
  // The closing fill has no fees, so this 0.6 was carried from the reversing fill until the long
  // closed.
  EXPECT_EQ(book.round_trips[1].fees, d("0.6"));
  EXPECT_EQ(book.round_trips[1].net_profit, *(CheckedDecimal(d("12")) - d("0.6")));
  EXPECT_EQ(book.round_trips[1].trade_key, "AAPL-2025-01-06T16:00:00Z-2");
  EXPECT_EQ(book.completed, 2u);
}

TEST(FillBook, MultipliersAndSeparateInstruments) {
  std::vector<PaperFillRow> fills{fill(1, "2", "1.5", "2025-01-06T15:00:00Z", "1.3", "SPY250117C00600000", "100"),
                                  fill(2, "5", "10", "2025-01-06T15:00:00Z", "0", "MSFT"),
                                  fill(3, "-2", "2", "2025-01-06T17:00:00Z", "1.3", "SPY250117C00600000", "100")};
  auto book = aggregate_by_symbol(fills);
  ASSERT_EQ(book.round_trips.size(), 1u);
  // With the multiplier of 100, entry is 2 x 1.5 x 100 = 300 and exit 400. Both fees of 1.3 come
  // off the gross of 100.
  EXPECT_EQ(book.round_trips[0].net_profit, *(CheckedDecimal(d("100")) - d("2.6")));
  EXPECT_EQ(book.round_trips[0].net_return, d("0.324667"));  // 97.4 / 300
  ASSERT_EQ(book.positions.size(), 2u);  // by identifier
  EXPECT_EQ(book.positions[0].instrument.symbol, "MSFT");
  EXPECT_EQ(book.positions[1].quantity, d("0"));
  // Cash also counts the 50 paid for the MSFT position that is still open, which no round trip
  // shows.
  EXPECT_EQ(book.cash_effect, *(CheckedDecimal(d("-300")) - d("1.3") - d("50") + d("400") - d("1.3")));
}

TEST(FillBook, FillsReplayInTimeOrderAcrossOffsets) {
  // By text the buy comes first; in time the sell at 08:00Z does, so the book holds a short.
  std::vector<PaperFillRow> fills{fill(1, "5", "10", "2025-01-10T09:00:00Z"),
                                  fill(2, "-5", "12", "2025-01-10T10:00:00+02:00")};
  auto book = aggregate_by_symbol(fills);
  ASSERT_EQ(book.round_trips.size(), 1u);
  const auto& t = book.round_trips[0];
  EXPECT_FALSE(t.long_side);
  // Sold 5 at 12 and bought back at 10, so the short gains 10; replayed in list order it would
  // have been a long closed at 12.
  EXPECT_EQ(t.net_profit, d("10"));
  EXPECT_EQ(t.opened_at, "2025-01-10T10:00:00+02:00");
  EXPECT_EQ(t.hold_seconds, 3600);
  // In UTC the entry hour would be 8; the fill's own offset is kept.
  EXPECT_EQ(t.entry_hour, 10);  // as written
  EXPECT_EQ(t.exit_weekday, 4);  // a Friday
}

// Fits a decimal by itself, but multiplied by itself gives 1e40, far past the largest value of
// about 7.9e28.
constexpr const char* k1e20 = "100000000000000000000";
// Fits once, but two of them add up to 1e29, which does not.
constexpr const char* k5e28 = "50000000000000000000000000000";

TEST(FillBook, AFillWhoseFiguresLeaveTheDecimalRangeIsLeftOut) {
  // 1e20 at 1e20 cannot be booked; the round trip around it completes without it.
  std::vector<PaperFillRow> fills{fill(1, "10", "100", "2025-01-06T15:00:00Z"),
                                  fill(2, k1e20, k1e20, "2025-01-07T15:00:00Z"),
                                  fill(3, "-10", "110", "2025-01-08T15:00:00Z")};
  log::Capture capture;
  auto book = aggregate_by_symbol(fills);
  // The fill is named by its id, so a caller can tell which one the figures lack.
  EXPECT_EQ(book.left_out, std::vector<std::int64_t>{2});
  ASSERT_EQ(book.round_trips.size(), 1u);
  EXPECT_EQ(book.round_trips[0].net_profit, d("100"));
  ASSERT_EQ(book.round_trips[0].legs.size(), 2u);
  EXPECT_EQ(book.round_trips[0].legs[0].fill_id, 1);
  EXPECT_EQ(book.round_trips[0].legs[1].fill_id, 3);
  EXPECT_EQ(book.realized, d("100"));
  EXPECT_EQ(book.cash_effect, d("100"));
  ASSERT_EQ(book.positions.size(), 1u);
  // Only booked fills are counted, so the one left out does not show here either.
  EXPECT_EQ(book.positions[0].fill_count, 2u);
  auto warnings = capture.events("paper_fill_not_computed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].line.find("fill_id=2"), std::string::npos) << warnings[0].line;

  // Each fits alone, but the second would take the open trip's sums past the range.
  fills = {fill(1, "1", k5e28, "2025-01-06T15:00:00Z"), fill(2, "1", k5e28, "2025-01-07T15:00:00Z"),
           fill(3, "1", "10", "2025-01-08T15:00:00Z", "0", "MSFT")};
  book = aggregate_by_symbol(fills);
  EXPECT_EQ(book.left_out, std::vector<std::int64_t>{2});
  ASSERT_EQ(book.positions.size(), 2u);
  // A fill is booked whole or not at all: the second leaves neither its quantity nor its cost
  // behind, and MSFT is still booked after it.
  EXPECT_EQ(book.positions[0].quantity, d("1"));
  EXPECT_EQ(book.positions[0].cost, d(k5e28));
  EXPECT_EQ(book.positions[1].quantity, d("1"));

  // An instrument whose only fill is left out has no position.
  fills = {fill(1, k1e20, k1e20, "2025-01-06T15:00:00Z", "0", "TSLA")};
  book = aggregate_by_symbol(fills);
  EXPECT_TRUE(book.positions.empty());
  EXPECT_EQ(book.cash_effect, d("0"));

  // A book only tried (before a fill is recorded) leaves the same out and logs nothing.
  log::Capture quiet;
  // The ids are still returned in quiet mode; only the warning is held back.
  EXPECT_EQ(aggregate_by_symbol(fills, LeftOutWarnings::Quiet).left_out, std::vector<std::int64_t>{1});
  EXPECT_TRUE(quiet.events("paper_fill_not_computed").empty());
}

TEST(FillBook, HoldsAndTimesAsWritten) {
  // Entry Friday 23:30 in New York (Saturday 04:30Z), exit Monday 09:15 there.
  std::vector<PaperFillRow> fills{fill(1, "1", "10", "2025-01-10T23:30:00-05:00"),
                                  fill(2, "-1", "11", "2025-01-13T09:15:00-05:00")};
  auto book = aggregate_by_symbol(fills);
  ASSERT_EQ(book.round_trips.size(), 1u);
  EXPECT_EQ(book.round_trips[0].entry_hour, 23);
  EXPECT_EQ(book.round_trips[0].exit_weekday, 0);
  // Whole days elapsed, not calendar dates, which would give 3. Friday 23:30 to Sunday 23:30 is 2
  // days, and 9 h 45 min more lead to Monday 09:15.
  EXPECT_EQ(book.round_trips[0].hold_days, 2);
  EXPECT_EQ(book.round_trips[0].hold_seconds, 2 * 86400 + 9 * 3600 + 45 * 60);

  // A round trip whose time does not read is counted and left out; such fills replay last.
  std::vector<PaperFillRow> unread{fill(1, "1", "10", "soon"), fill(2, "1", "10", "2025-01-10T10:00:00Z"),
                                   fill(3, "-1", "12", "2025-01-10T11:00:00Z"), fill(4, "-1", "11", "later")};
  book = aggregate_by_symbol(unread);
  // Fills 2 and 3 make one trip, then the two unreadable times make another. Both are completed,
  // but only the first can be listed.
  EXPECT_EQ(book.completed, 2u);
  ASSERT_EQ(book.round_trips.size(), 1u);
  EXPECT_EQ(book.round_trips[0].trade_key, "AAPL-2025-01-10T10:00:00Z-1");
  // The unreadable trip's gain of 1 is missing here, while the cash effect below takes in all four
  // fills and comes to 3.
  EXPECT_EQ(book.realized, d("2"));
  EXPECT_EQ(book.cash_effect, *(CheckedDecimal(d("-10")) + d("12") - d("10") + d("11")));
}

}  // namespace
}  // namespace kova::app::paper_account

namespace kova::app::paper_account {
namespace {

using domain::BrokerPosition;

Decimal v(const char* text) { return Decimal::parse(text).value(); }

// Without a current price the position can only be valued through a mark. Previous close and the
// broker's market value stay unset, and tests fill them in by index.
BrokerPosition held(const char* symbol, const char* quantity, const char* average, std::optional<const char*> current,
                    const char* currency = "USD") {
  BrokerPosition p;
  p.symbol = symbol;
  p.currency = currency;
  p.quantity = v(quantity);
  p.average_price = v(average);
  if (current) p.current_price = v(*current);
  return p;
}

constexpr auto kAt = timetext::Instant(std::chrono::seconds(1'736'523'000));  // 2025-01-10T15:30:00Z

// Each call of snapshot() builds a fresh account, so a test can change its copy freely. Equity of
// 10500 against 10000 before gives the daily 500 and 5 percent checked below, and the 30 s before
// kAt become the age of the broker's prices.
struct Valuation : ::testing::Test {
  storage::paper::PaperAccountRow paper{"USD", v("100000"), "2025-01-01T00:00:00+00:00"};
  domain::BrokerAccountSnapshot snapshot() {
    domain::BrokerAccountSnapshot s;
    s.account.currency = "USD";
    s.account.cash = v("5000");
    s.account.equity = v("10500");
    s.account.last_equity = v("10000");
    s.observed_at = kAt - std::chrono::seconds(30);
    return s;
  }
};

TEST_F(Valuation, WithoutABrokerAccountOnlyTheFillsCount) {
  std::vector<storage::paper::PaperFillRow> fills{fill(1, "1", "10", "2025-01-06T15:00:00Z"),
                                                  fill(2, "-1", "12", "2025-01-07T15:00:00Z")};
  auto snap = value(paper, fills, {}, std::nullopt, domain::BrokerAccountView{}, kAt);
  EXPECT_TRUE(snap.positions.empty());
  EXPECT_EQ(snap.totals.currency, "USD");
  EXPECT_EQ(snap.totals.positions_currency, "USD");
  // The paper account's 100000 is not passed off as cash when there is no broker account.
  EXPECT_FALSE(snap.totals.cash);
  EXPECT_FALSE(snap.totals.equity);
  EXPECT_FALSE(snap.totals.daily);
  EXPECT_FALSE(snap.totals.positions_market_value);
  EXPECT_EQ(snap.totals.realized, v("2"));
  ASSERT_EQ(snap.fills.size(), 2u);
  EXPECT_EQ(snap.fills[0].id, 2);  // newest first
  EXPECT_EQ(snap.as_of, "2025-01-10T15:30:00+00:00");
}

TEST_F(Valuation, TheGapNamesTheFillsTheBookLeavesOut) {
  std::vector<storage::paper::PaperFillRow> fills{fill(4, "1", "10", "2025-01-06T15:00:00Z"),
                                                  fill(9, k1e20, k1e20, "2025-01-05T15:00:00Z"),
                                                  fill(2, k1e20, k1e20, "2025-01-07T15:00:00Z")};
  auto snap = value(paper, fills, {}, std::nullopt, domain::BrokerAccountView{}, kAt);
  // Ids come in ascending order, although fill 9 is both earlier in time and earlier in the list.
  EXPECT_EQ(snap.totals.gap.left_out_fills, (std::vector<std::int64_t>{2, 9}));
  // The list of fills still shows those the book could not compute.
  EXPECT_EQ(snap.fills.size(), 3u);
}

TEST_F(Valuation, MarksRefusalsOrderAndTotals) {
  auto s = snapshot();
  s.positions = {held("AAPL", "10", "150", "160"), held("MSFT", "-5", "400", std::nullopt),
                 held("SAP", "2", "200", "210", "EUR"), held("IBM", "3", "100", std::nullopt),
                 held("TSLA", "1", "300", "250")};
  // Indexes follow the list above: 0 is AAPL and 4 is TSLA.
  s.positions[0].previous_close = v("158");
  s.positions[4].previous_close = v("0");
  Marks marks;
  // Marks are keyed by the identifier value gives a broker position, "alpaca:" and the symbol. IBM
  // has no broker price, so this mark values it at 3 x 110 = 330 and is the one stale mark counted
  // below.
  marks["alpaca:IBM"] = PositionMark{v("110"), "USD", MarkProvenance{domain::ProviderId::YFinance, "t", 900, true}};
  // TSLA has a broker price of 250, but the supplied mark comes first, and its currency differs
  // from the position's USD, so the position stays unvalued.
  marks["alpaca:TSLA"] = PositionMark{v("255"), "EUR", MarkProvenance{}};
  marks["alpaca:MSFT"] = MarkRefusal::NoProvider;
  auto snap = value(paper, {}, marks, s, domain::BrokerAccountView{}, kAt);
  ASSERT_EQ(snap.positions.size(), 5u);
  // Valued first by size (AAPL 1600, SAP 420, IBM 330), then the unvalued by symbol.
  const char* expected_order[] = {"AAPL", "SAP", "IBM", "MSFT", "TSLA"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(snap.positions[i].instrument.symbol, expected_order[i]);
  EXPECT_EQ(snap.positions[0].instrument.id, "alpaca:AAPL");
  EXPECT_EQ(snap.positions[0].mark_provenance->provider, domain::ProviderId::Alpaca);
  EXPECT_EQ(snap.positions[0].mark_provenance->age_seconds, 30);
  // Per unit, not for the 10 held: 160 - 158 = 2, and 2 / 158 gives the percentage.
  EXPECT_EQ(snap.positions[0].day_change, v("2"));
  EXPECT_EQ(snap.positions[0].day_change_percent, v("1.265823"));
  EXPECT_EQ(snap.positions[0].unrealized_percent->round_dp(6), v("6.666667"));  // not rounded itself
  // Returns a copy, and expects the symbol to be in the list, as the result is dereferenced at
  // once.
  const auto by_symbol = [&](std::string_view symbol) {
    return *std::find_if(snap.positions.begin(), snap.positions.end(),
                         [&](const PortfolioPosition& p) { return p.instrument.symbol == symbol; });
  };
  EXPECT_EQ(by_symbol("MSFT").refusal, MarkRefusal::NoProvider);
  EXPECT_EQ(by_symbol("TSLA").refusal, MarkRefusal::CurrencyMismatch);
  // Still worked out from the broker's price, 250 - 0, though the mark was refused. A previous
  // close of zero leaves no base for a percentage.
  EXPECT_EQ(by_symbol("TSLA").day_change, v("250"));
  EXPECT_FALSE(by_symbol("TSLA").day_change_percent);
  EXPECT_EQ(by_symbol("SAP").market_value, v("420"));
  EXPECT_EQ(snap.totals.positions_currency, "USD");
  // AAPL 1600 + IBM 330. SAP has a value, but in euros, so it is counted as foreign instead of
  // being added.
  EXPECT_EQ(snap.totals.positions_market_value, v("1930"));
  EXPECT_EQ(snap.totals.unrealized, v("130"));
  // The base is the cost of the valued dollar positions only, 1500 + 300, so it matches the 130
  // gained on them.
  EXPECT_EQ(snap.totals.unrealized_percent, v("7.222222"));  // 130 / 1800
  // Unlike that base, this takes in the unvalued MSFT and TSLA too, and a short counts as
  // negative: 1500 - 2000 + 300 + 300 = 100.
  EXPECT_EQ(snap.totals.cost_basis, *(CheckedDecimal(v("1500")) - v("2000") + v("300") + v("300")));
  EXPECT_EQ(snap.totals.gap.unvalued_positions, 2u);
  EXPECT_EQ(snap.totals.gap.foreign_positions, 1u);
  EXPECT_EQ(snap.totals.gap.foreign_currencies, std::vector<std::string>{"EUR"});
  EXPECT_EQ(snap.totals.gap.stale_marks, 1u);
  EXPECT_EQ(snap.totals.cash, v("5000"));
  EXPECT_EQ(snap.totals.daily, v("500"));
  EXPECT_EQ(snap.totals.daily_percent, v("5"));
}

TEST_F(Valuation, FiguresBeyondTheDecimalRangeLeaveAPositionUnvalued) {
  auto s = snapshot();
  s.positions = {held("AAPL", k1e20, k1e20, k1e20), held("MSFT", "10", "100", "110"), held("IBM", "1", k5e28, k5e28),
                 held("SPY", "1", k5e28, k5e28)};
  auto snap = value(paper, {}, {}, s, domain::BrokerAccountView{}, kAt);
  ASSERT_EQ(snap.positions.size(), 4u);
  const auto by_symbol = [&](std::string_view symbol) {
    return *std::find_if(snap.positions.begin(), snap.positions.end(),
                         [&](const PortfolioPosition& p) { return p.instrument.symbol == symbol; });
  };
  const auto aapl = by_symbol("AAPL");
  EXPECT_FALSE(aapl.cost_basis);
  EXPECT_FALSE(aapl.market_value);
  EXPECT_FALSE(aapl.unrealized);
  EXPECT_FALSE(aapl.unrealized_percent);
  // A product out of range is not a refused mark, so no refusal is given; quantity and average
  // price are still shown.
  EXPECT_FALSE(aapl.refusal);
  EXPECT_EQ(aapl.quantity, v(k1e20));
  EXPECT_EQ(aapl.average_price, v(k1e20));
  // Each of the two large positions is valued; both together would take the totals past the range.
  EXPECT_EQ(by_symbol("IBM").market_value, v(k5e28));
  EXPECT_EQ(by_symbol("SPY").market_value, v(k5e28));
  // AAPL is one; the other is whichever large position no longer fits the totals, although it has
  // a market value of its own.
  EXPECT_EQ(snap.totals.gap.unvalued_positions, 2u);
  // MSFT's 10 x 100 and one of the large positions; cost and market value leave out the other
  // alike.
  EXPECT_EQ(snap.totals.cost_basis, *(CheckedDecimal(v("1000")) + v(k5e28)));
  EXPECT_EQ(snap.totals.positions_market_value, *(CheckedDecimal(v("1100")) + v(k5e28)));

  // A daily result beyond the range is not shown.
  s.positions.clear();
  // The largest and the smallest decimal: each is valid, but their difference is twice the range.
  s.account.equity = v("79228162514264337593543950335");
  s.account.last_equity = v("-79228162514264337593543950335");
  snap = value(paper, {}, {}, s, domain::BrokerAccountView{}, kAt);
  EXPECT_FALSE(snap.totals.daily);
  EXPECT_FALSE(snap.totals.daily_percent);
}

TEST_F(Valuation, ForeignOnlyAccountsAndADisagreeingBroker) {
  auto s = snapshot();
  s.positions = {held("SAP", "2", "200", "210", "EUR"), held("ASML", "1", "600", "650", "EUR")};
  auto snap = value(paper, {}, {}, s, domain::BrokerAccountView{}, kAt);
  // With no dollar position, the totals take the currency the positions share, though the account
  // is in USD. They are then not foreign, and 420 + 650 add up.
  EXPECT_EQ(snap.totals.positions_currency, "EUR");
  EXPECT_EQ(snap.totals.positions_market_value, v("1070"));
  EXPECT_EQ(snap.totals.gap.foreign_positions, 0u);

  s.positions = {held("AAPL", "10", "99", "100.00"), held("bad symbol", "1", "1", "1")};
  // One cent away from quantity times price, 10 x 100.00, which is enough to set off the warning.
  s.positions[0].market_value = v("1000.01");
  log::Capture capture;
  snap = value(paper, {}, {}, s, domain::BrokerAccountView{}, kAt);
  ASSERT_EQ(snap.positions.size(), 1u);  // a symbol that makes no identifier is dropped
  // The computed value is kept; the broker's figure only appears in the log.
  EXPECT_EQ(snap.positions[0].market_value, v("1000.00"));
  auto warnings = capture.events("broker_market_value_disagrees");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "kova.portfolio");
  EXPECT_NE(warnings[0].line.find("ours=1000.00 broker=1000.01"), std::string::npos) << warnings[0].line;
}

}  // namespace
}  // namespace kova::app::paper_account
