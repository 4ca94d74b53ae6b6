// The journal view's figures from built fills, annotations and a portfolio snapshot: the trades,
// the window, the scopes and books, the annotations, days, breakdowns, histogram, rules and
// statistics, each against the worked cases of the journal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "journal/journal_analytics.hpp"
#include "portfolio/portfolio.hpp"

namespace kova::app::journal_analytics {
namespace {

using domain::BrokerId;
using domain::BrokerMode;
using domain::JournalScope;
using domain::JournalScopeTag;
using domain::JournalWindow;
using storage::paper::PaperFillRow;

// Figures are given as text so that they are exact decimals, with no rounding through a double.
// Text that does not parse makes value() throw.
Decimal d(const char* text) { return Decimal::parse(text).value(); }

// The sign of the quantity is the side: positive buys, negative sells. The broker fields stay
// unset, which puts a fill in the local book unless a test fills them in.
PaperFillRow fill(std::int64_t id, const char* quantity, const char* price, const char* at, const char* fees = "0",
                  const char* symbol = "AAPL", const char* currency = "USD") {
  PaperFillRow f;
  f.id = id;
  f.instrument.id = std::string("equity:XNAS:") + symbol;
  f.instrument.symbol = symbol;
  f.instrument.currency = currency;
  f.provider_symbol = symbol;
  f.quantity = d(quantity);
  f.price = d(price);
  f.fees = d(fees);
  f.filled_at = at;
  return f;
}

timetext::Instant at(const char* text) { return timetext::parse_rfc3339(text).value(); }

// The fixed present that view_of() hands to build_view(), so the window cuts do not depend on the
// day the tests run.
const timetext::Instant kNow = at("2025-03-31T12:00:00Z");

// Without a broker the snapshot has no connection and no account. With one it also carries the
// account PA-1, which the connected scope then reports.
paper_account::PortfolioSnapshot snapshot(std::optional<BrokerId> broker = std::nullopt,
                                          std::optional<BrokerMode> mode = std::nullopt) {
  paper_account::PortfolioSnapshot s;
  s.account.base_currency = "USD";
  s.broker.broker = broker;
  s.broker.mode = mode;
  if (broker) {
    domain::BrokerAccount account;
    account.account_number = "PA-1";
    s.broker.account = account;
  }
  return s;
}

// Builds the view along the two steps a caller needs: the scope and the snapshot's broker give a
// descriptor, and the descriptor then decides which fills build_view() keeps. The default scope is
// the local one, which matches fills made without a broker.
JournalView view_of(const std::vector<PaperFillRow>& fills, const TradeAnnotations& annotations = {},
                    JournalWindow window = JournalWindow::ThreeMonths,
                    JournalScope scope = {JournalScopeTag::Local, std::nullopt, std::nullopt},
                    const paper_account::PortfolioSnapshot& snap = snapshot()) {
  const auto descriptor = portfolio::connection_descriptor(scope, snap.broker);
  return build_view(window, descriptor, snap, fills, annotations, kNow);
}

TEST(JournalTrades, AddsAndPartialClosesMakeOneTrade) {
  // The entry averages (10 × 100 + 10 × 110) / 20 = 105 and the exit (15 × 120 + 5 × 90) / 20 =
  // 112.5. That is 7.5 × 20 = 150 before fees of 4, so 146 net.
  const auto view = view_of({fill(11, "10", "100", "2025-03-03T14:30:00Z", "1"),
                             fill(12, "10", "110", "2025-03-03T15:00:00Z", "1"),
                             fill(13, "-15", "120", "2025-03-04T15:00:00Z", "1.5"),
                             fill(14, "-5", "90", "2025-03-05T16:00:00Z", "0.5")});
  ASSERT_EQ(view.trades.size(), 1u);
  const auto& t = view.trades[0];
  EXPECT_EQ(t.id, "AAPL-2025-03-03T14:30:00Z-1");
  EXPECT_TRUE(t.long_side);
  EXPECT_EQ(t.quantity, d("20"));
  EXPECT_EQ(t.entry_price, d("105"));
  EXPECT_EQ(t.exit_price, d("112.5"));
  EXPECT_EQ(t.fees, d("4"));
  EXPECT_EQ(t.profit_loss, d("146"));
  ASSERT_TRUE(t.net_roi);
  // 146 over the entry cost of 20 × 105 = 2100, rounded to six places.
  EXPECT_EQ(*t.net_roi, d("0.069524"));
  EXPECT_EQ(t.fills.size(), 4u);
  EXPECT_EQ(t.opening_fill_id, 11);
  EXPECT_EQ(t.entry_at, "2025-03-03T14:30:00Z");
  EXPECT_EQ(t.exit_at, "2025-03-05T16:00:00Z");
  // Two days and an hour and a half have passed; the part of a day is dropped.
  EXPECT_EQ(t.hold_days, 2);
  EXPECT_EQ(t.entry_hour, 14);
  // Weekdays count from Monday as 0, and 5 March 2025 is a Wednesday.
  EXPECT_EQ(t.exit_weekday, 2);
}

TEST(JournalTrades, AReversingFillClosesOneTradeAndOpensTheNext) {
  // The second fill sells 15 against 10 held. Ten of them close the long and carry 10/15 of the
  // fee of 3, which is 2, so the result is 100 − 2 − 2 = 96. The other five open a short, which is
  // not listed while it is open.
  auto view = view_of({fill(1, "10", "100", "2025-03-03T14:30:00Z", "2"), fill(2, "-15", "110", "2025-03-04T14:30:00Z", "3")});
  ASSERT_EQ(view.trades.size(), 1u);
  EXPECT_EQ(view.trades[0].profit_loss, d("96"));
  EXPECT_EQ(view.trades[0].fills[1].fees, d("2"));
  // The third fill buys the five back: (110 − 100) × 5 = 50, less the remaining fee of 1, gives
  // 49.
  view = view_of({fill(1, "10", "100", "2025-03-03T14:30:00Z", "2"), fill(2, "-15", "110", "2025-03-04T14:30:00Z", "3"),
                  fill(3, "5", "100", "2025-03-05T14:30:00Z", "0")});
  ASSERT_EQ(view.trades.size(), 2u);
  const auto& short_trip = view.trades[0];  // newest exit first
  EXPECT_FALSE(short_trip.long_side);
  EXPECT_EQ(short_trip.fees, d("1"));
  EXPECT_EQ(short_trip.profit_loss, d("49"));
  // The reversing fill belongs to both trades: it is the last fill of the long and the opening one
  // of the short.
  EXPECT_EQ(short_trip.opening_fill_id, 2);
}

TEST(JournalWindowCut, ByTheInstantAnExitDenotes) {
  // The first exit lies one second before noon on 28 February. Seen from noon on 31 March it is
  // outside one month but inside three, and a trade that is cut is still counted in
  // trades_outside_window.
  const std::vector<PaperFillRow> fills{fill(1, "1", "10", "2025-02-27T10:00:00Z"), fill(2, "-1", "11", "2025-02-28T11:59:59Z"),
                                        fill(3, "1", "10", "2025-03-10T10:00:00Z"), fill(4, "-1", "12", "2025-03-10T11:00:00Z")};
  auto month = view_of(fills, {}, JournalWindow::OneMonth);
  EXPECT_EQ(month.trades.size(), 1u);
  EXPECT_EQ(month.trades_outside_window, 1u);
  auto quarter = view_of(fills, {}, JournalWindow::ThreeMonths);
  EXPECT_EQ(quarter.trades.size(), 2u);
  EXPECT_EQ(quarter.trades_outside_window, 0u);
  // The instant is written with a numeric offset, not with the Z it was parsed from.
  EXPECT_EQ(quarter.as_of, "2025-03-31T12:00:00+00:00");
}

TEST(JournalWindowCut, DatesAreAsWrittenAndTradesNewestExitByInstant) {
  // 23:30 at −05:00 is the next day in UTC, yet its day is the one written; it exits after the
  // 02:00Z trade although its text sorts before it.
  const auto view = view_of({fill(1, "1", "10", "2025-03-10T20:00:00-05:00"), fill(2, "-1", "11", "2025-03-10T23:30:00-05:00"),
                             fill(3, "1", "10", "2025-03-11T01:00:00Z", "0", "MSFT"),
                             fill(4, "-1", "9", "2025-03-11T02:00:00Z", "0", "MSFT")});
  ASSERT_EQ(view.trades.size(), 2u);
  // 23:30 at −05:00 is 04:30Z on the 11th, two and a half hours after the MSFT exit.
  EXPECT_EQ(view.trades[0].symbol, "AAPL");
  ASSERT_EQ(view.days.size(), 2u);
  // Days run oldest first, the opposite of the trades.
  EXPECT_EQ(view.days[0].date, "2025-03-10");
  // Monday, from the date as written; the UTC date would give Tuesday.
  EXPECT_EQ(view.trades[0].exit_weekday, 0);
  EXPECT_EQ(view.breakdowns.by_month[0].key, "2025-03");
}

TEST(JournalWindowCut, TradesReorderedNewestExitFirstWithTiesInCloseOrder) {
  // Closed A, D, B, C (the same instant as B, written at -05:00), E; listed E, B, C, D, A.
  const auto view = view_of({fill(1, "1", "10", "2025-03-10T09:00:00Z", "0", "A"), fill(2, "-1", "11", "2025-03-10T10:00:00Z", "0", "A"),
                             fill(3, "1", "10", "2025-03-10T09:00:00Z", "0", "B"), fill(4, "-1", "11", "2025-03-10T12:00:00Z", "0", "B"),
                             fill(5, "1", "10", "2025-03-10T06:30:00-05:00", "0", "C"),
                             fill(6, "-1", "11", "2025-03-10T07:00:00-05:00", "0", "C"),
                             fill(7, "1", "10", "2025-03-10T09:00:00Z", "0", "D"), fill(8, "-1", "11", "2025-03-10T11:00:00Z", "0", "D"),
                             fill(9, "1", "10", "2025-03-10T09:00:00Z", "0", "E"), fill(10, "-1", "11", "2025-03-10T13:00:00Z", "0", "E")});
  std::vector<std::string> symbols;
  for (const auto& t : view.trades) symbols.push_back(t.symbol + ":" + std::to_string(t.opening_fill_id));
  // Simply reversing the close order would put C before B. Sorting by exit instant and leaving
  // ties alone keeps B first, since 07:00 at −05:00 and 12:00Z are one instant.
  EXPECT_EQ(symbols, (std::vector<std::string>{"E:9", "B:3", "C:5", "D:7", "A:1"}));
}

TEST(JournalWindowCut, ATradeInAnotherCurrencyIsListedButNotCounted) {
  // The snapshot's base currency is USD, so the EUR trade's gain of 5 must not be added to the
  // dollar figures. It still appears in the list, ahead of AAPL because it exits a day later.
  const auto view = view_of({fill(1, "1", "10", "2025-03-10T09:00:00Z"), fill(2, "-1", "12", "2025-03-10T10:00:00Z"),
                             fill(3, "1", "10", "2025-03-11T09:00:00Z", "0", "SAP", "EUR"),
                             fill(4, "-1", "15", "2025-03-11T10:00:00Z", "0", "SAP", "EUR")});
  ASSERT_EQ(view.trades.size(), 2u);
  EXPECT_EQ(view.trades[0].symbol, "SAP");
  ASSERT_EQ(view.days.size(), 1u);
  EXPECT_EQ(view.days[0].profit_loss, d("2"));
  ASSERT_EQ(view.breakdowns.by_symbol.size(), 1u);
  EXPECT_EQ(view.breakdowns.by_symbol[0].key, "AAPL");
  EXPECT_EQ(view.statistics.closed_trades, 1u);
  // The currency left out is named, so a reader can tell why the count is lower than the list.
  EXPECT_EQ(view.statistics.excluded_currencies, (std::vector<std::string>{"EUR"}));
}

TEST(JournalScopes, DescriptorsBooksAndTheFillsKept) {
  // Three round trips with results 1, 2 and 3, so a result alone shows which book a trade came
  // from: Interactive Brokers, Alpaca, then the local one.
  std::vector<PaperFillRow> fills{fill(1, "1", "10", "2025-03-10T10:00:00Z"), fill(2, "-1", "11", "2025-03-10T11:00:00Z"),
                                  fill(3, "1", "10", "2025-03-11T10:00:00Z"), fill(4, "-1", "12", "2025-03-11T11:00:00Z"),
                                  fill(5, "1", "10", "2025-03-12T10:00:00Z"), fill(6, "-1", "13", "2025-03-12T11:00:00Z")};
  for (int i : {0, 1}) {
    fills[i].broker = BrokerId::Ibkr;
    fills[i].broker_mode = BrokerMode::Paper;
    // Only one of the two fills names its account. They must still form one book of two fills,
    // which takes the account that is known.
    fills[i].broker_account = i == 0 ? std::optional<std::string>("DU1") : std::nullopt;
  }
  for (int i : {2, 3}) {
    fills[i].broker = BrokerId::Alpaca;
    fills[i].broker_mode = BrokerMode::Paper;
  }
  const JournalScope connected{JournalScopeTag::Connected, std::nullopt, std::nullopt};
  // The connected scope with nothing connected matches no fills, yet the books are listed, since
  // they come from the fills and not from the scope. The book without a broker comes last.
  auto none = view_of(fills, {}, JournalWindow::OneMonth, connected);
  EXPECT_EQ(none.scope.label, "No brokerage connected");
  EXPECT_TRUE(none.trades.empty());
  ASSERT_EQ(none.books.size(), 3u);
  EXPECT_EQ(none.books[0].broker, BrokerId::Alpaca);
  EXPECT_EQ(none.books[1].broker, BrokerId::Ibkr);
  EXPECT_EQ(none.books[1].account, "DU1");
  EXPECT_EQ(none.books[1].fills, 2u);
  EXPECT_FALSE(none.books[2].broker);

  // The same scope now follows the snapshot's broker. The account shown is the snapshot's, as the
  // Alpaca fills name none.
  auto alpaca = view_of(fills, {}, JournalWindow::OneMonth, connected, snapshot(BrokerId::Alpaca, BrokerMode::Paper));
  EXPECT_EQ(alpaca.scope.label, "Alpaca \u00B7 Paper");
  EXPECT_EQ(alpaca.scope.account, "PA-1");
  ASSERT_EQ(alpaca.trades.size(), 1u);
  EXPECT_EQ(alpaca.trades[0].profit_loss, d("2"));

  // A book can be opened while another broker is connected. The account then stays empty, because
  // PA-1 belongs to the Alpaca connection.
  auto ibkr = view_of(fills, {}, JournalWindow::OneMonth, {JournalScopeTag::Book, BrokerId::Ibkr, BrokerMode::Paper},
                      snapshot(BrokerId::Alpaca, BrokerMode::Paper));
  EXPECT_EQ(ibkr.scope.label, "Interactive Brokers \u00B7 Paper");
  EXPECT_FALSE(ibkr.scope.account);
  ASSERT_EQ(ibkr.trades.size(), 1u);
  EXPECT_EQ(ibkr.trades[0].profit_loss, d("1"));

  // The local scope keeps just the two fills without a broker, so the result is 13 − 10 = 3.
  auto local = view_of(fills, {}, JournalWindow::OneMonth);
  EXPECT_EQ(local.scope.label, "Local records");
  ASSERT_EQ(local.trades.size(), 1u);
  EXPECT_EQ(local.trades[0].profit_loss, d("3"));
}

TEST(JournalScopes, NoFillsAtAll) {
  TradeAnnotations annotations;
  // An active rule with no trading day to judge: it keeps its report, and both its rate and the
  // overall score give a reason in place of a number.
  annotations.rules.push_back({"r1", storage::journal::JournalRuleKind::EveryTradeTagged, "Tag", std::nullopt, true, "t"});
  const auto view = view_of({}, annotations);
  EXPECT_TRUE(view.trades.empty() && view.days.empty() && view.books.empty() && view.histogram.empty());
  EXPECT_TRUE(view.breakdowns.by_symbol.empty() && view.breakdowns.by_tag.empty());
  EXPECT_FALSE(view.scatter_readable);
  ASSERT_EQ(view.rules.reports.size(), 1u);
  EXPECT_EQ(view.rules.reports[0].follow_rate.refusal,
            "No day in this window traded, so there is nothing to have kept this rule on.");
  EXPECT_EQ(view.rules.score.refusal, "No active rule has a trading day in this window to be measured on.");
  EXPECT_FALSE(view.rules.latest_date);
}

// The opening fill id of 7 is the key the annotations below use to find this trade. Quantity 10
// and multiplier 1 make the money at risk ten times the distance to the stop.
JournalTrade trade_of(const char* entry, const char* pl, const char* quantity = "10", const char* stop = nullptr) {
  JournalTrade t;
  t.entry_price = d(entry);
  t.profit_loss = d(pl);
  t.quantity = d(quantity);
  t.contract_multiplier = d("1");
  t.opening_fill_id = 7;
  (void)stop;
  return t;
}

TEST(TradeAnnotationsOfAPlan, RiskRewardAndR) {
  // An empty expected value means the field must be null, not zero.
  struct Case {
    const char* name;
    std::optional<const char*> stop, target, risk;
    const char* pl;
    std::optional<const char*> want_risk, want_rr, want_r;
    std::optional<bool> honoured;
  };
  // Risk is the planned amount when one is given, else |entry − stop| × quantity: (100 − 95) × 10
  // = 50. The reward ratio uses prices alone, 15 / 5 = 3, so it survives a planned risk of 0,
  // which gives no risk and no R. A loss of 300 on a risk of 250 is −1.20 R, past the one R a kept
  // stop allows. In the last case the ratio leaves the decimal range while R, 50 / 10⁻²⁴, still
  // fits.
  const std::vector<Case> cases = {
      {"planned risk 250, lost 300", std::nullopt, std::nullopt, "250", "-300", "250", std::nullopt, "-1.20", false},
      {"planned risk 0 with a stop", "95", "115", "0", "50", std::nullopt, "3.00", std::nullopt, std::nullopt},
      {"stop at the entry", "100", "110", std::nullopt, "50", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"stop 95, target 115", "95", "115", std::nullopt, "150", "50", "3.00", "3.00", true},
      // An R multiple of 5e29 cannot be formed: null, and the stop is not judged.
      {"planned risk of the smallest step", std::nullopt, std::nullopt, "0.0000000000000000000000000001", "50",
       "0.0000000000000000000000000001", std::nullopt, std::nullopt, std::nullopt},
      {"a target past the range", "99.9999999999999999999999999", "79228162514264337593543950335", std::nullopt, "50",
       "0.000000000000000000000001", std::nullopt, "50000000000000000000000000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TradeAnnotations a;
    storage::journal::JournalTradeMetaRow meta;
    meta.trade_key = 7;
    if (c.stop) meta.planned_stop = d(*c.stop);
    if (c.target) meta.planned_target = d(*c.target);
    if (c.risk) meta.planned_risk = d(*c.risk);
    // No playbook of this id is in the annotations. The plan keeps the id and leaves the name
    // null, as after a playbook is deleted.
    meta.playbook_id = "gone";
    a.trade_meta.push_back(meta);
    JournalTrade t = trade_of("100", c.pl);
    annotate_trade(annotation_index(a), t);
    ASSERT_TRUE(t.plan);
    EXPECT_EQ(t.plan->risk.has_value(), c.want_risk.has_value());
    if (c.want_risk) {
      EXPECT_EQ(*t.plan->risk, d(*c.want_risk));
    }
    // Presence is compared before the value, so a missing figure fails the check instead of being
    // dereferenced.
    EXPECT_EQ(t.plan->planned_reward_risk.has_value(), c.want_rr.has_value());
    if (c.want_rr) {
      EXPECT_EQ(*t.plan->planned_reward_risk, d(*c.want_rr));
    }
    EXPECT_EQ(t.r_multiple.has_value(), c.want_r.has_value());
    if (c.want_r) {
      EXPECT_EQ(*t.r_multiple, d(*c.want_r));
    }
    EXPECT_EQ(t.stop_honoured, c.honoured);
    EXPECT_EQ(t.plan->playbook_id, "gone");
    EXPECT_FALSE(t.plan->playbook_name);
  }
}

TEST(TradeAnnotationsOfAPlan, TagsNotesAndPictures) {
  TradeAnnotations a;
  // The tag rows of trades 7 and 8 are mixed; only those keyed by this trade's opening fill may
  // reach it.
  a.trade_tags = {{7, "a-tag"}, {7, "b-tag"}, {8, "c"}};
  a.noted_trades = {7};
  a.attachment_counts = {{7, 3}};
  JournalTrade t = trade_of("1", "1");
  annotate_trade(annotation_index(a), t);
  EXPECT_EQ(t.tag_ids, (std::vector<std::string>{"a-tag", "b-tag"}));
  EXPECT_TRUE(t.has_note);
  EXPECT_EQ(t.attachments, 3u);
  // Tags, notes and pictures alone do not make a plan; that takes a row in trade_meta.
  EXPECT_FALSE(t.plan);
}

// Entry and exit share one instant, so these trades have no holding time. A test that needs an
// hour, a symbol or a duration sets it on the result.
std::vector<JournalTrade> trades_of(std::initializer_list<std::pair<const char*, const char*>> exits_and_results) {
  std::vector<JournalTrade> out;
  for (const auto& [exit, pl] : exits_and_results) {
    JournalTrade t;
    t.exit_at = exit;
    t.entry_at = exit;
    t.profit_loss = d(pl);
    t.quantity = d("1");
    t.currency = "USD";
    out.push_back(t);
  }
  return out;
}

TEST(JournalDays, ResultsCountsAndDrawdown) {
  // Both exits fall on one day: 100 − 40 = 60, one win in two trades, and 100 / 40 = 2.5.
  auto days = journal_days(trades_of({{"2025-03-03T10:00:00Z", "100"}, {"2025-03-03T11:00:00Z", "-40"}}));
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].profit_loss, d("60"));
  EXPECT_EQ(*days[0].win_rate.value, d("0.5"));
  EXPECT_EQ(*days[0].profit_factor.value, d("2.5"));
  EXPECT_EQ(*days[0].largest_win, d("100"));
  EXPECT_EQ(*days[0].largest_loss, d("-40"));
  // The running total goes −50, 30, −70. Drawdown is measured from the highest total so far,
  // starting at 0: 0 − (−50) = 50, then 0 at the new peak, then 30 − (−70) = 100.
  days = journal_days(trades_of({{"2025-03-03T10:00:00Z", "-50"}, {"2025-03-04T10:00:00Z", "80"}, {"2025-03-05T10:00:00Z", "-100"}}));
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[2].cumulative_profit_loss, d("-70"));
  EXPECT_EQ(days[0].drawdown, d("50"));
  EXPECT_EQ(days[1].drawdown, d("0"));
  EXPECT_EQ(days[2].drawdown, d("100"));
  EXPECT_EQ(days[1].profit_factor.refusal, "Nothing lost on this day, so there is nothing to divide by.");
  EXPECT_FALSE(days[1].largest_loss);
}

TEST(JournalBreakdowns, BucketsWeeksAndOrder) {
  // An ISO week belongs to the year of its Thursday. 30 December 2024 is in the week of Thursday 2
  // January 2025, and 3 January 2021 in that of Thursday 31 December 2020.
  EXPECT_EQ(iso_week("2024-12-30"), "2025-W01");
  EXPECT_EQ(iso_week("2024-02-01"), "2024-W05");
  EXPECT_EQ(iso_week("2021-01-03"), "2020-W53");
  std::vector<JournalTrade> trades;
  // Seconds on both sides of the bucket edges. A bucket includes its lower bound: 59 is under a
  // minute, 60 and 299 share the next one, 300 starts the third, and 604,800 is exactly seven
  // days.
  for (std::int64_t h : {59, 60, 299, 300, 604'800}) {
    auto t = trades_of({{"2025-03-03T10:00:00Z", "10"}})[0];
    t.hold_seconds = h;
    t.symbol = "S" + std::to_string(h);
    trades.push_back(t);
  }
  auto b = journal_breakdowns(trades, {});
  std::vector<std::string> keys;
  for (const auto& g : b.by_duration) keys.push_back(g.key + ":" + std::to_string(g.trades) + ":" + g.label);
  // Buckets without trades are left out, while the keys keep their fixed numbers; hence the jump
  // from 2 to 7.
  EXPECT_EQ(keys, (std::vector<std::string>{"0:1:< 1m", "1:2:1\u20135m", "2:1:5\u201330m", "7:1:7d+"}));
  EXPECT_EQ(b.by_side[0].label, "Long");
  EXPECT_EQ(b.by_weekday[0].label, "Monday");
  EXPECT_EQ(b.by_symbol[0].profit_factor.refusal, "No losing trade in this group.");
  // A single trade gives a rate, but one marked as resting on too few trades.
  EXPECT_FALSE(b.by_symbol[0].win_rate.sufficient);
  EXPECT_TRUE(b.by_tag.empty() && b.by_playbook.empty());

  // Largest absolute result first, and at most 60 symbols; hours in number order.
  std::vector<JournalTrade> many;
  // One symbol more than the limit of 60. X00 lost 500 and X01 won 400, so ordering by signed
  // result would put X01 first.
  for (int i = 0; i < 61; ++i) {
    auto t = trades_of({{"2025-03-03T10:00:00Z", i == 0 ? "-500" : (i == 1 ? "400" : "1")}})[0];
    t.symbol = fmt::format("X{:02}", i);
    t.entry_hour = static_cast<std::uint8_t>(i % 24);
    many.push_back(t);
  }
  b = journal_breakdowns(many, {});
  ASSERT_EQ(b.by_symbol.size(), 60u);
  EXPECT_EQ(b.by_symbol[0].key, "X00");
  EXPECT_EQ(b.by_symbol[1].key, "X01");
  // Sorted as text, the third key would be 10.
  EXPECT_EQ(b.by_hour[2].key, "2");
  EXPECT_EQ(b.by_hour[9].label, "09:00");
}

TEST(JournalBreakdowns, TagsByNameAndDeletedOnesLeftOut) {
  TradeAnnotations a;
  // Two tags share a name, so the id settles their order: t1 comes first although t2 is listed
  // first here.
  a.tags = {{"t2", "Same", domain::JournalTagKind::Setup, "red", 1}, {"t1", "Same", domain::JournalTagKind::Mistake, "red", 1}};
  auto trades = trades_of({{"2025-03-03T10:00:00Z", "10"}});
  // The trade counts once under each tag that still exists; an id without a tag row forms no
  // group.
  trades[0].tag_ids = {"t1", "t2", "deleted"};
  auto b = journal_breakdowns(trades, a);
  ASSERT_EQ(b.by_tag.size(), 2u);
  EXPECT_EQ(b.by_tag[0].key, "t1");
  EXPECT_EQ(b.by_tag[1].key, "t2");
}

TEST(JournalHistogram, ElevenBinsAndTheMaximumInTheLast) {
  // The range from −10 to 100 in eleven bins gives a width of 10. A value on an edge goes to the
  // bin above it, so 0 falls in the second. By that rule 100 would need a twelfth bin, and is put
  // in the last instead.
  auto bins = journal_histogram(trades_of({{"2025-03-03T10:00:00Z", "-10"}, {"2025-03-03T10:00:00Z", "0"},
                                           {"2025-03-03T10:00:00Z", "10"}, {"2025-03-03T10:00:00Z", "20"},
                                           {"2025-03-03T10:00:00Z", "100"}}));
  ASSERT_EQ(bins.size(), 11u);
  EXPECT_EQ(bins[0].lower, d("-10"));
  EXPECT_EQ(bins[0].upper, d("0"));
  EXPECT_EQ(bins[10].upper, d("100"));
  std::vector<std::uint32_t> counts;
  for (const auto& b : bins) counts.push_back(b.trades);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1}));
  // Equal results have no range to divide, so they share one bin; a single trade gives no
  // histogram.
  bins = journal_histogram(trades_of({{"2025-03-03T10:00:00Z", "5"}, {"2025-03-03T10:00:00Z", "5"}, {"2025-03-03T10:00:00Z", "5"}}));
  ASSERT_EQ(bins.size(), 1u);
  EXPECT_EQ(bins[0].trades, 3u);
  EXPECT_TRUE(journal_histogram(trades_of({{"2025-03-03T10:00:00Z", "5"}})).empty());
}

// A condition left out stays null, which is not the same as a limit of 0.
storage::journal::JournalRuleRow rule(storage::journal::JournalRuleKind kind, std::optional<const char*> condition,
                                      bool active = true) {
  storage::journal::JournalRuleRow r;
  r.id = "r";
  r.kind = kind;
  r.label = "rule";
  if (condition) r.condition = d(*condition);
  r.active = active;
  return r;
}

TEST(RuleAdherence, StartTimesLossesAndStreaks) {
  using K = storage::journal::JournalRuleKind;
  auto trades = trades_of({{"2025-03-03T16:00:00Z", "10"}, {"2025-03-04T16:00:00Z", "10"}});
  trades[0].entry_at = "2025-03-03T09:30:00-05:00";
  trades[0].entry_hour = 9;
  trades[1].entry_at = "2025-03-04T09:31:00-05:00";
  trades[1].entry_hour = 9;
  // The condition is in minutes after midnight: 570 is 9 × 60 + 30. The limit itself still keeps
  // the rule, and the time is read as written, at −05:00. An inactive rule is reported all the
  // same.
  auto start = rule_adherence(std::vector{rule(K::StartByTime, "570", false)}, trades);
  ASSERT_EQ(start.reports[0].days.size(), 2u);
  EXPECT_TRUE(start.reports[0].days[0].met);
  EXPECT_EQ(start.reports[0].days[0].observed, d("570"));
  EXPECT_FALSE(start.reports[0].days[1].met);
  EXPECT_EQ(start.reports[0].days[1].observed, d("571"));
  EXPECT_FALSE(start.reports[0].rule.active);

  // The day's net result is what counts. The first day loses 150 + 100 = 250, over the limit of
  // 200. The second ends 50 up, so its observed loss is 0 although one trade lost 250.
  auto loss = rule_adherence(std::vector{rule(K::MaxLossPerDay, "200"), rule(K::MaxTradesPerDay, std::nullopt)},
                             trades_of({{"2025-03-03T10:00:00Z", "-150"}, {"2025-03-03T11:00:00Z", "-100"},
                                        {"2025-03-04T10:00:00Z", "300"}, {"2025-03-04T11:00:00Z", "-250"}}));
  EXPECT_EQ(loss.reports[0].days[0].observed, d("250"));
  EXPECT_FALSE(loss.reports[0].days[0].met);
  EXPECT_EQ(loss.reports[0].days[1].observed, d("0"));
  EXPECT_TRUE(loss.reports[0].days[1].met);
  // A limit rule without its limit cannot be judged, so it has no days and does not add to the
  // heatmap's total.
  EXPECT_TRUE(loss.reports[1].days.empty());
  EXPECT_EQ(loss.heatmap[0].total, 1u);

  // Kept, kept, broken, kept, kept, kept.
  std::vector<JournalTrade> six;
  for (int day = 1; day <= 6; ++day) {
    auto t = trades_of({{"2025-03-01T10:00:00Z", "5"}})[0];
    t.exit_at = fmt::format("2025-03-0{}T10:00:00Z", day);
    if (day != 3) t.tag_ids = {"x"};
    six.push_back(t);
  }
  // Five of six days kept give 0.833333. The current streak counts back from the latest day to the
  // break on the third, which makes three; the run before the break was two.
  auto tagged = rule_adherence(std::vector{rule(K::EveryTradeTagged, std::nullopt)}, six);
  const auto& report = tagged.reports[0];
  EXPECT_EQ(report.streak, 3);
  EXPECT_EQ(report.longest_streak, 3u);
  EXPECT_EQ(*report.follow_rate.value, d("0.833333"));
  EXPECT_EQ(*tagged.score.value, d("0.833333"));
  EXPECT_EQ(tagged.latest_date, "2025-03-06");
  // Drops the first three days, the broken one among them, which leaves nothing to average for
  // broken days.
  auto all_kept = rule_adherence(std::vector{rule(K::EveryTradeTagged, std::nullopt)},
                                 std::span<const JournalTrade>(six).subspan(3));
  EXPECT_EQ(all_kept.reports[0].average_when_broken.refusal, "This rule was kept every day in this window.");
  EXPECT_TRUE(rule_adherence({}, six).reports.empty());
  EXPECT_EQ(rule_adherence({}, six).score.refusal, "No rule is being tracked yet.");
}

TEST(JournalStatisticsOf, FiguresWithinTheDecimalRangeAreFormedWithoutOverflow) {
  // Squared, the distances of these results from their mean (1e15) leave the decimal range.
  auto trades = trades_of({{"2025-03-03T10:00:00Z", "1000000000000000"}, {"2025-03-04T10:00:00Z", "3000000000000000"}});
  // The mean is 2e15 and both distances are 1e15. Their squares, 1e30, exceed the decimal maximum
  // of about 7.9e28, though the deviation itself is a plain 1e15.
  EXPECT_EQ(population_deviation(std::vector<Decimal>{d("1000000000000000"), d("3000000000000000")}), d("1000000000000000"));
  auto days = journal_days(trades);
  auto s = compute_journal_statistics(trades, days, "USD");
  EXPECT_EQ(s.trade_deviation.value, d("1000000000000000"));
  EXPECT_EQ(s.day_deviation.value, d("1000000000000000"));
  // Here even the gap between the two values, 1.4e29, is out of range, while each distance from
  // the mean of 0 fits.
  EXPECT_EQ(population_deviation(std::vector<Decimal>{d("-70000000000000000000000000000"), d("70000000000000000000000000000")}),
            d("70000000000000000000000000000"));

  // R multiples whose sum leaves the range: their average refuses.
  trades[0].r_multiple = d("50000000000000000000000000000");
  // The sum would be 1e29. The average, 5e28, would fit, but the figure refuses once its sum
  // cannot be formed.
  trades[1].r_multiple = d("50000000000000000000000000000");
  s = compute_journal_statistics(trades, days, "USD");
  EXPECT_FALSE(s.average_r_multiple.value);
  EXPECT_EQ(s.average_r_multiple.refusal, "This figure lies beyond the range of exact decimals.");
  // A quotient past the range refuses too: an average loss over a loss of the smallest step.
  auto tiny = trades_of({{"2025-03-03T10:00:00Z", "70000000000000000000000000000"},
                         {"2025-03-04T10:00:00Z", "-0.0000000000000000000000000001"}});
  s = compute_journal_statistics(tiny, journal_days(tiny), "USD");
  EXPECT_FALSE(s.profit_factor.value);
  EXPECT_EQ(s.profit_factor.refusal, "This figure lies beyond the range of exact decimals.");
  // The exact sum needs more digits than a decimal holds, so the tiny loss is rounded away and the
  // net result still stands.
  EXPECT_EQ(s.net_profit_loss, d("70000000000000000000000000000"));
}

TEST(JournalStatisticsOf, EmptyRecord) {
  const auto s = compute_journal_statistics({}, {}, "USD");
  EXPECT_EQ(s.closed_trades, 0u);
  EXPECT_FALSE(s.best_trade || s.worst_trade || s.largest_winning_day || s.largest_losing_day);
  EXPECT_EQ(s.win_rate.refusal, "No closed trades in this window.");
  EXPECT_EQ(s.max_drawdown.refusal, "The record never rose above where it started, so there is no peak to fall from.");
  EXPECT_EQ(s.trade_deviation.refusal, "A spread needs at least two trades to be a spread.");
  // Figures have three states: a value, a refusal with its reason, or neither. The average win and
  // the money drawdown stay silent on an empty record.
  EXPECT_FALSE(s.average_win.value || s.average_win.refusal);
  EXPECT_FALSE(s.max_money_drawdown.value || s.max_money_drawdown.refusal);
  EXPECT_EQ(s.current_day_streak, 0);
}

TEST(JournalStatisticsOf, CurrenciesDeviationDrawdownAndSufficiency) {
  auto trades = trades_of({{"2025-03-03T10:00:00Z", "1"}, {"2025-03-04T10:00:00Z", "-1"}, {"2025-03-05T10:00:00Z", "7"},
                           {"2025-03-06T10:00:00Z", "7"}});
  trades[2].currency = "EUR";
  // Currency codes are compared exactly, so the lower-case code counts as another currency and is
  // excluded under its own spelling.
  trades[3].currency = "usd";
  // The days are built by the caller from the two USD trades; compute_journal_statistics() takes
  // them as given.
  auto days = journal_days(std::vector<JournalTrade>(trades.begin(), trades.begin() + 2));
  auto s = compute_journal_statistics(trades, days, "USD");
  EXPECT_EQ(s.closed_trades, 2u);
  EXPECT_EQ(s.excluded_currencies, (std::vector<std::string>{"EUR", "usd"}));
  EXPECT_EQ(*s.trade_deviation.value, d("1"));
  EXPECT_EQ(s.average_win_loss_ratio.value, d("1"));

  // The running total goes 100, 0, 300. The largest fall is 100 in money, and as a share it is set
  // against the high of 300, not the 100 it fell from: 0.333333.
  auto walk = journal_days(trades_of({{"2025-03-03T10:00:00Z", "100"}, {"2025-03-04T10:00:00Z", "-100"}, {"2025-03-05T10:00:00Z", "300"}}));
  // No trades are passed: the drawdowns and day streaks come from the days alone.
  s = compute_journal_statistics({}, walk, "USD");
  EXPECT_EQ(*s.max_drawdown.value, d("0.333333"));
  EXPECT_EQ(*s.max_money_drawdown.value, d("100"));

  // Winning, winning, flat, losing, losing.
  auto streaks = journal_days(trades_of({{"2025-03-03T10:00:00Z", "1"}, {"2025-03-04T10:00:00Z", "1"}, {"2025-03-05T10:00:00Z", "0"},
                                         {"2025-03-06T10:00:00Z", "-1"}, {"2025-03-07T10:00:00Z", "-1"}}));
  s = compute_journal_statistics({}, streaks, "USD");
  EXPECT_EQ(s.max_consecutive_winning_days, 2u);
  EXPECT_EQ(s.max_consecutive_losing_days, 2u);
  // Losing streaks are negative. The flat day ends the winning run without starting a losing one.
  EXPECT_EQ(s.current_day_streak, -2);

  // Counts just below and at the two thresholds: a trade figure needs 20 trades to be sufficient,
  // a day figure 10 days.
  for (int n : {9, 10, 19, 20}) {
    std::vector<JournalTrade> all_win;
    for (int i = 0; i < n; ++i) all_win.push_back(trades_of({{"2025-03-03T10:00:00Z", "2"}})[0]);
    // Default days are enough, since the check on them concerns their number.
    std::vector<JournalDay> n_days(static_cast<std::size_t>(n));
    s = compute_journal_statistics(all_win, n_days, "USD");
    EXPECT_EQ(s.win_rate.sufficient, n >= 20) << n;
    EXPECT_EQ(s.day_win_rate.sufficient, n >= 10) << n;
    EXPECT_EQ(s.profit_factor.refusal, "No losing trade in this window, so there is nothing to divide the wins by.");
    // Sufficiency is set even where the figure itself is refused.
    EXPECT_EQ(s.profit_factor.sufficient, n >= 20);
    EXPECT_EQ(s.average_win_loss_ratio.refusal, "No losing trade to compare an average win against.");
  }
  auto losers = trades_of({{"2025-03-03T10:00:00Z", "-2"}});
  s = compute_journal_statistics(losers, {}, "USD");
  // With losers but no winner the ratio is left empty without a reason, unlike the opposite case
  // above.
  EXPECT_FALSE(s.average_win_loss_ratio.value || s.average_win_loss_ratio.refusal);
  EXPECT_EQ(s.average_winner_hold_seconds.refusal, "No winning trade to time.");
}

}  // namespace
}  // namespace kova::app::journal_analytics
