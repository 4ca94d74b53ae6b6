// The journal view's assembly and figures.
#include "journal/journal_analytics.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "journal/journal_score.hpp"
#include "kova/decimal/checked.hpp"
#include "kova/decimal/sqrt.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::journal_analytics {

namespace {

using storage::journal::JournalRuleKind;
using storage::journal::JournalRuleRow;

// Sample sizes from which metric marks a figure as sufficient. They hold no value back: a win rate
// over 5 trades is still given, with sufficient false. Figures sampled in trades are measured
// against 20, figures sampled in days against 10.
constexpr std::uint32_t kTradeSample = 20;
constexpr std::uint32_t kDaySample = 10;

// Saturates at 4294967295 instead of wrapping, so an oversized count cannot come out as a small
// one.
std::uint32_t count32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(n);
}

// The count is capped at 2147483647 before the sign is applied, so both the cast and the negation
// fit in 32 bits. Three losing days in a row come out as -3, three winning ones as 3.
std::int32_t streak32(std::size_t n, bool negative) {
  const auto capped = static_cast<std::int32_t>(std::min<std::size_t>(n, 2'147'483'647u));
  return negative ? -capped : capped;
}

Decimal dec(std::uint64_t n) { return Decimal::from_u64(n); }

constexpr std::string_view kOutOfRange = "This figure lies beyond the range of exact decimals.";

// A figure of the view: its value, none (nothing to form it from), or beyond the decimal range.
struct Figure {
  std::optional<Decimal> value;
  bool out_of_range = false;
  Figure() = default;
  Figure(std::nullopt_t) {}                         // NOLINT: implicit by design
  Figure(std::optional<Decimal> v) : value(v) {}    // NOLINT
  // An empty CheckedDecimal means the arithmetic left the decimal range, so it sets the flag; an
  // empty optional, taken by the constructor above, leaves the flag false. Calling optional() on a
  // result before making a Figure of it would lose that difference, and metric would then give the
  // wrong refusal.
  Figure(CheckedDecimal v) : value(v.optional()), out_of_range(!v) {}  // NOLINT
};

Figure beyond_range() {
  Figure f;
  f.out_of_range = true;
  return f;
}

// Rounds once, after the division: 2 over 3 gives 0.666667. There is no test for a zero divisor
// here, so a caller has to rule it out first or go through quotient.
CheckedDecimal ratio(CheckedDecimal a, CheckedDecimal b) { return (a / b).round_dp(6); }

// A value wins over a refusal, and the range refusal wins over the caller's text. With no value,
// no range failure and an empty refusal, the metric carries neither value nor reason.
JournalMetric metric(Figure figure, std::uint32_t sample, std::uint32_t threshold, std::string_view refusal = {}) {
  JournalMetric m;
  m.sample = sample;
  m.sufficient = sample >= threshold;
  if (figure.value) {
    m.value = *figure.value;
  } else if (figure.out_of_range) {
    m.refusal = std::string(kOutOfRange);
  } else if (!refusal.empty()) {
    m.refusal = std::string(refusal);
  }
  return m;
}

// The quotient rounded to 6 places when the divisor is not zero.
Figure quotient(CheckedDecimal a, CheckedDecimal b) {
  // A divisor that could not be formed is not zero but unknown: it falls through to ratio, and the
  // figure reports the range. A zero divisor gives no figure, whatever the dividend holds.
  if (b && (*b).is_zero()) return std::nullopt;
  return ratio(a, b);
}

// The date as written in the exit text, in that text's own offset, with no conversion to UTC. The
// result is a view into the trade, so it must not outlive the trade or a change of its exit_at.
std::string_view day_key(const JournalTrade& t) { return std::string_view(t.exit_at).substr(0, 10); }

}  // namespace

// The windows are fixed spans of 30, 90, 180 and 365 days rather than calendar months. The return
// after the switch gives 30 days for a value outside the four enumerators.
std::chrono::seconds window_length(domain::JournalWindow window) {
  using W = domain::JournalWindow;
  switch (window) {
    case W::OneMonth:
      return std::chrono::seconds(2'592'000);
    case W::ThreeMonths:
      return std::chrono::seconds(7'776'000);
    case W::SixMonths:
      return std::chrono::seconds(15'552'000);
    case W::OneYear:
      return std::chrono::seconds(31'536'000);
  }
  return std::chrono::seconds(2'592'000);
}

// --- Annotations ---

AnnotationIndex annotation_index(const TradeAnnotations& annotations) {
  AnnotationIndex index;
  for (const auto& [key, tag] : annotations.trade_tags) index.tag_ids[key].push_back(tag);
  index.noted.insert(annotations.noted_trades.begin(), annotations.noted_trades.end());
  for (const auto& [key, count] : annotations.attachment_counts) index.attachments[key] = count;
  // The index keeps pointers into annotations.trade_meta, so the annotations must outlive it and
  // that list must not grow or move meanwhile. When a trade key occurs twice the later entry wins
  // here, while the emplace on the next line keeps the first name of a playbook id.
  for (const auto& meta : annotations.trade_meta) index.meta[meta.trade_key] = &meta;
  for (const auto& playbook : annotations.playbooks) index.playbook_names.emplace(playbook.id, playbook.name);
  return index;
}

// The journal counts calendar days between the two written dates, each in its own offset (a
// Friday-evening entry closed on Monday morning is held three days), where the paper book counts
// whole elapsed days. The times have been read already, so their first ten characters are dates.
std::int64_t calendar_days_between(std::string_view entry_at, std::string_view exit_at) {
  auto entry = timetext::parse_date(entry_at.substr(0, 10));
  auto exit = timetext::parse_date(exit_at.substr(0, 10));
  // Zero also answers for a trade without legs, whose exit text is empty.
  if (!entry || !exit) return 0;
  // Two offsets can put the exit's written date before the entry's. An entry at 00:30 on 2 March
  // in +09:00 and an exit at 20:00 on 1 March in UTC are four and a half hours apart in the right
  // order, yet the dates differ by -1; the floor makes that 0.
  return std::max<std::int64_t>(0, (std::chrono::sys_days(*exit) - std::chrono::sys_days(*entry)).count());
}

// Copies the trip and hands the copy to the overload below, so the field mapping exists once. That
// overload empties the strings of the trip it is given.
JournalTrade closed_trade(const paper_account::RoundTrip& trip) { return closed_trade(paper_account::RoundTrip(trip)); }

JournalTrade closed_trade(paper_account::RoundTrip&& trip) {
  JournalTrade t;
  t.id = std::move(trip.trade_key);
  t.symbol = std::move(trip.symbol);
  t.long_side = trip.long_side;
  t.quantity = trip.entry_quantity;
  t.entry_price = trip.entry_price;
  t.exit_price = trip.exit_price;
  t.profit_loss = trip.net_profit;
  t.currency = std::move(trip.currency);
  t.fees = trip.fees;
  t.entry_at = std::move(trip.opened_at);
  // Copied, not moved, and done before the loop below moves filled_at out of the legs. The last
  // leg is taken as the exit, so the legs have to be in the order they were filled.
  t.exit_at = trip.legs.empty() ? std::string() : trip.legs.back().filled_at;
  // Reads the texts from t, because trip.opened_at has been moved from by now.
  t.hold_days = calendar_days_between(t.entry_at, t.exit_at);
  t.hold_seconds = trip.hold_seconds;
  t.entry_hour = static_cast<std::uint8_t>(trip.entry_hour);
  t.exit_weekday = static_cast<std::uint8_t>(trip.exit_weekday);
  t.net_roi = trip.net_return;
  t.fills.reserve(trip.legs.size());
  for (auto& leg : trip.legs) {
    t.fills.push_back(
        TradeLeg{leg.fill_id, leg.entry, leg.quantity, leg.price, leg.fee_share, std::move(leg.filled_at)});
  }
  t.opening_fill_id = trip.opening_fill_id;
  t.contract_multiplier = trip.multiplier;
  return t;
}

void annotate_trade(const AnnotationIndex& index, JournalTrade& trade) {
  // Tags, notes, attachments and plans are all looked up by the fill that opened the trade, not by
  // trade.id.
  const std::int64_t key = trade.opening_fill_id;
  if (auto it = index.tag_ids.find(key); it != index.tag_ids.end()) trade.tag_ids = it->second;
  trade.has_note = index.noted.contains(key);
  if (auto it = index.attachments.find(key); it != index.attachments.end()) trade.attachments = it->second;
  auto found = index.meta.find(key);
  // Without a plan entry the trade keeps its tags, note and attachment count, but gets no plan, no
  // r_multiple and no stop_honoured from here.
  if (found == index.meta.end()) return;
  const auto& meta = *found->second;
  TradePlan plan;
  plan.planned_stop = meta.planned_stop;
  plan.planned_target = meta.planned_target;
  plan.planned_risk = meta.planned_risk;
  plan.conviction = meta.conviction;
  plan.playbook_id = meta.playbook_id;
  plan.updated_at = meta.updated_at;
  if (meta.playbook_id) {
    // A playbook id without a matching playbook stays in the plan with no name. journal_breakdowns
    // then forms no group for it, while the EveryTradeInAPlaybook rule still counts the trade as
    // being in one, since it looks at the id.
    if (auto name = index.playbook_names.find(*meta.playbook_id); name != index.playbook_names.end()) {
      plan.playbook_name = name->second;
    }
  }
  // A recorded risk takes precedence over the stop, and a recorded risk of zero leaves the risk
  // unset without falling back on the stop. From a stop, an entry at 100, a stop at 95, a quantity
  // of 10 and a multiplier of 1 give a risk of 50.
  if (meta.planned_risk) {
    if (!meta.planned_risk->is_zero()) plan.risk = meta.planned_risk->abs();
  } else if (meta.planned_stop) {
    // Figures beyond the decimal range stay null.
    const CheckedDecimal at_risk =
        (CheckedDecimal(trade.entry_price) - *meta.planned_stop).abs() * trade.quantity * trade.contract_multiplier;
    if (at_risk && !(*at_risk).is_zero()) plan.risk = *at_risk;
  }
  // A stop equal to the entry price would make the divisor zero. Distances are absolute, so long
  // and short trades share the formula: entry 100, stop 95 and target 115 give 15 / 5 = 3.
  if (meta.planned_stop && meta.planned_target && *meta.planned_stop != trade.entry_price) {
    plan.planned_reward_risk = ((CheckedDecimal(*meta.planned_target) - trade.entry_price).abs() /
                                (CheckedDecimal(trade.entry_price) - *meta.planned_stop).abs())
                                   .round_dp(2)
                                   .optional();
  }
  if (plan.risk) {
    // With a risk of 50, a loss of 75 gives -1.5 and the stop counts as not honoured; a loss of 50
    // gives -1 and still counts as honoured. The comparison uses the multiple after rounding to 2
    // places. plan.risk is non-zero whenever it is set, so the division has a divisor.
    trade.r_multiple = (CheckedDecimal(trade.profit_loss) / *plan.risk).round_dp(2).optional();
    if (trade.r_multiple) trade.stop_honoured = *trade.r_multiple >= Decimal(-1);
  }
  trade.plan = std::move(plan);
}

// --- Days ---

std::vector<JournalDay> journal_days(std::span<const JournalTrade> trades) {
  // The view admits only trades whose sums stay in the decimal range (build_view); a sum that
  // still leaves it makes the day's ratios refuse.
  struct Acc {
    JournalDay day;
    CheckedDecimal profit_loss = Decimal::zero();
    CheckedDecimal gross = Decimal::zero();
    CheckedDecimal fees = Decimal::zero();
    CheckedDecimal volume = Decimal::zero();
    CheckedDecimal wins = Decimal::zero();
    CheckedDecimal losses = Decimal::zero();
  };
  // Dates written year first sort as text in calendar order. The running total and the peak below
  // depend on walking the days in that order.
  std::map<std::string, Acc, std::less<>> by_date;
  for (const auto& t : trades) {
    const auto key = day_key(t);
    auto it = by_date.find(key);
    if (it == by_date.end()) it = by_date.emplace(std::string(key), Acc{}).first;
    Acc& a = it->second;
    JournalDay& d = a.day;
    a.profit_loss += t.profit_loss;
    // The trade's result is already net of fees, so adding them back gives the gross result.
    a.gross += CheckedDecimal(t.profit_loss) + t.fees;
    a.fees += t.fees;
    a.volume += t.quantity;
    ++d.trades;
    if (t.profit_loss.is_positive()) {
      ++d.wins;
      a.wins += t.profit_loss;
      if (!d.largest_win || t.profit_loss > *d.largest_win) d.largest_win = t.profit_loss;
    } else if (t.profit_loss.is_negative()) {
      ++d.losses;
      // Losses are summed as positive amounts, so that the profit factor comes out positive.
      // largest_loss keeps its sign, which is why the next line looks for the smallest value.
      a.losses += t.profit_loss.abs();
      if (!d.largest_loss || t.profit_loss < *d.largest_loss) d.largest_loss = t.profit_loss;
    } else {
      ++d.break_even;
    }
  }
  std::vector<JournalDay> out;
  out.reserve(by_date.size());
  CheckedDecimal cumulative = Decimal::zero();
  Decimal peak;
  for (auto& [date, a] : by_date) {
    JournalDay d = std::move(a.day);
    d.date = date;
    cumulative += a.profit_loss;
    // The peak starts at zero, so a losing first day already counts as a drawdown. Days of +100,
    // -30 and +50 give running totals of 100, 70 and 120 and drawdowns of 0, 30 and 0. If the
    // running total cannot be formed, the failed value itself is passed on and formed below
    // becomes false.
    const CheckedDecimal drawdown = cumulative ? CheckedDecimal(std::max(peak, *cumulative)) - *cumulative : cumulative;
    if (cumulative) peak = std::max(peak, *cumulative);
    // The plain fields have no way to say that a sum failed, so they fall back to zero; the two
    // metrics carry the range refusal instead.
    d.profit_loss = a.profit_loss.value_or(Decimal::zero());
    d.gross_profit_loss = a.gross.value_or(Decimal::zero());
    d.fees = a.fees.value_or(Decimal::zero());
    d.volume = a.volume.value_or(Decimal::zero());
    d.cumulative_profit_loss = cumulative.value_or(Decimal::zero());
    d.drawdown = drawdown.value_or(Decimal::zero());
    const bool formed = a.profit_loss && a.gross && a.fees && a.volume && drawdown;
    // Break-even trades count in the divisor: two wins, one loss and one flat trade give 0.5. A
    // day in the map holds at least one trade, so ratio can be used directly.
    d.win_rate = metric(formed ? Figure(ratio(dec(d.wins), dec(d.trades))) : beyond_range(), d.trades, kTradeSample);
    d.profit_factor = metric(formed ? quotient(a.wins, a.losses) : beyond_range(), d.trades, kTradeSample,
                             "Nothing lost on this day, so there is nothing to divide by.");
    out.push_back(std::move(d));
  }
  return out;
}

// --- Groups ---

void add_to_group(GroupAccumulator& g, const JournalTrade& t) {
  ++g.trades;
  // A sum that would leave the decimal range keeps its last value and marks the group.
  const auto add = [&g](Decimal& sum, Decimal v) {
    if (auto next = sum.checked_add(v)) {
      sum = *next;
    } else {
      g.out_of_range = true;
    }
  };
  if (t.profit_loss.is_positive()) {
    ++g.wins;
    add(g.gross_win, t.profit_loss);
  } else if (t.profit_loss.is_negative()) {
    ++g.losses;
    add(g.gross_loss, t.profit_loss.abs());
  } else {
    ++g.break_even;
  }
  add(g.net, t.profit_loss);
  add(g.hold_sum, Decimal(t.hold_seconds));
  ++g.holds;
}

JournalGroup group_figures(GroupAccumulator g, std::string key) {
  JournalGroup out;
  out.key = std::move(key);
  out.label = std::move(g.label);
  out.trades = g.trades;
  out.wins = g.wins;
  out.losses = g.losses;
  out.break_even = g.break_even;
  out.net_profit_loss = g.net;
  out.gross_win = g.gross_win;
  out.gross_loss = g.gross_loss;
  const Decimal n = dec(g.trades);
  // One failed sum makes the four metrics refuse, even the win rate, which is formed from counts
  // alone. The money totals above still show the last value that fitted.
  const auto formed = [&g](Figure f) { return g.out_of_range ? beyond_range() : f; };
  out.win_rate = metric(formed(quotient(dec(g.wins), n)), g.trades, kTradeSample);
  out.profit_factor =
      metric(formed(quotient(g.gross_win, g.gross_loss)), g.trades, kTradeSample, "No losing trade in this group.");
  out.expectancy = metric(formed(quotient(g.net, n)), g.trades, kTradeSample);
  out.average_hold_seconds = metric(formed(quotient(g.hold_sum, dec(g.holds))), g.trades, kTradeSample);
  return out;
}

namespace {

// Groups keyed by K (ascending), each made by `keys` calling `add(key, label)` for a trade.
template <class K, class KeysOf>
std::vector<JournalGroup> grouped(std::span<const JournalTrade> trades, KeysOf keys) {
  // The key type decides the order of the groups. Integer keys put hour 2 before hour 10, where
  // the same numbers as text would sort the other way round.
  std::map<K, std::pair<std::string, GroupAccumulator>> groups;
  for (const auto& t : trades) {
    // The callback may call add no times, once or several times for a trade. An untagged trade
    // enters no tag group, and one with three known tags is counted in full in three, so tag
    // groups can add up to more than the trades. The label of a group is the one given with its
    // first trade.
    keys(t, [&](K key, std::string_view text, std::string_view label) {
      auto it = groups.find(key);
      if (it == groups.end()) {
        GroupAccumulator acc;
        acc.label = std::string(label);
        it = groups.emplace(std::move(key), std::make_pair(std::string(text), std::move(acc))).first;
      }
      add_to_group(it->second.second, t);
    });
  }
  std::vector<JournalGroup> out;
  out.reserve(groups.size());
  for (auto& [key, group] : groups) out.push_back(group_figures(std::move(group.second), std::move(group.first)));
  return out;
}

// Largest absolute result first; equal ones by key or by label; at most `keep`.
void rank(std::vector<JournalGroup>& groups, bool by_label, std::size_t keep) {
  // The size of the result counts, not its sign: a group at -500 comes before one at +300. Cutting
  // after the sort drops the groups that moved the result least.
  std::stable_sort(groups.begin(), groups.end(), [by_label](const JournalGroup& a, const JournalGroup& b) {
    const Decimal x = a.net_profit_loss.abs();
    const Decimal y = b.net_profit_loss.abs();
    if (x != y) return x > y;
    return by_label ? a.label < b.label : a.key < b.key;
  });
  if (groups.size() > keep) groups.resize(keep);
}

constexpr std::string_view kWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// A bound belongs to the bucket it opens: 59 seconds is bucket 0, 60 seconds bucket 1, and 604800
// seconds, seven days, is bucket 7. Negative holds land in bucket 0.
int duration_bucket(std::int64_t h) {
  constexpr std::int64_t bounds[] = {60, 300, 1'800, 7'200, 86'400, 259'200, 604'800};
  int bucket = 0;
  while (bucket < 7 && h >= bounds[bucket]) ++bucket;
  return bucket;
}

constexpr std::string_view kSmallNumbers[] = {"0",  "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11",
                                              "12", "13", "14", "15", "16", "17", "18", "19", "20", "21", "22", "23"};
constexpr std::string_view kHourLabels[] = {"00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "07:00",
                                            "08:00", "09:00", "10:00", "11:00", "12:00", "13:00", "14:00", "15:00",
                                            "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00"};

// Indexed by duration_bucket, so these eight labels must follow its seven bounds in number and
// order.
constexpr std::string_view kBuckets[] = {"< 1m",         "1\u20135m", "5\u201330m", "30m\u20132h",
                                         "2h\u20131d",   "1\u20133d", "3\u20137d",  "7d+"};

}  // namespace

std::optional<std::string> iso_week(std::string_view date) {
  if (date.size() < 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (date[i] < '0' || date[i] > '9') return std::nullopt;
      v = v * 10 + (date[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4);
  auto m = digits(5, 2);
  auto d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  // Rejects numbers that name no day, such as 30 February, before they are turned into a day
  // count.
  if (!ymd.ok()) return std::nullopt;
  const sys_days day_of{ymd};
  const unsigned iso = weekday{day_of}.iso_encoding();
  // An ISO week belongs to the year that holds its Thursday. 2021-01-01 is a Friday, so its
  // Thursday is 2020-12-31, 365 days after 1 January 2020; 365 / 7 + 1 is 53 and the answer is
  // 2020-W53.
  const sys_days thursday = day_of + days(4 - static_cast<int>(iso));
  const year_month_day th{thursday};
  const sys_days first{th.year() / January / 1};
  const auto week = (thursday - first).count() / 7 + 1;
  return fmt::format("{:04}-W{:02}", static_cast<int>(th.year()), week);
}

Breakdowns journal_breakdowns(std::span<const JournalTrade> trades, const TradeAnnotations& annotations) {
  std::map<std::string, std::string, std::less<>> tag_names;
  for (const auto& tag : annotations.tags) tag_names.emplace(tag.id, tag.name);
  std::map<std::string, std::string, std::less<>> playbook_names;
  for (const auto& p : annotations.playbooks) playbook_names.emplace(p.id, p.name);

  Breakdowns b;
  // The map keys are views into the trades' symbols, which spares a string per trade. The groups
  // returned hold their own copies of the key and the label.
  b.by_symbol =
      grouped<std::string_view>(trades, [](const JournalTrade& t, auto add) { add(t.symbol, t.symbol, t.symbol); });
  rank(b.by_symbol, false, 60);
  b.by_side = grouped<int>(trades, [](const JournalTrade& t, auto add) {
    add(t.long_side ? 0 : 1, t.long_side ? "0" : "1", t.long_side ? "Long" : "Short");
  });
  b.by_weekday = grouped<int>(trades, [](const JournalTrade& t, auto add) {
    // Keeps the index inside the seven weekday names; a larger value would be counted as Sunday.
    const int w = std::min<int>(t.exit_weekday, 6);
    add(w, kSmallNumbers[w], kWeekdays[w]);
  });
  b.by_hour = grouped<int>(trades, [](const JournalTrade& t, auto add) {
    // The tables cover hours 0 to 23. A larger hour gets its own group with a formatted label
    // instead of reading past their end.
    if (t.entry_hour < 24) {
      add(t.entry_hour, kSmallNumbers[t.entry_hour], kHourLabels[t.entry_hour]);
    } else {
      add(t.entry_hour, std::to_string(t.entry_hour), fmt::format("{:02}:00", t.entry_hour));
    }
  });
  b.by_duration = grouped<int>(trades, [](const JournalTrade& t, auto add) {
    const int bucket = duration_bucket(t.hold_seconds);
    add(bucket, kSmallNumbers[bucket], kBuckets[bucket]);
  });
  b.by_month = grouped<std::string_view>(trades, [](const JournalTrade& t, auto add) {
    const std::string_view month = std::string_view(t.exit_at).substr(0, 7);
    add(month, month, month);
  });
  // Trades come in close order, so one date's week serves the trades after it on that date.
  std::string_view week_of_date;
  std::optional<std::string> week;
  b.by_week = grouped<std::string>(trades, [&](const JournalTrade& t, auto add) {
    // The null test marks the first trade. An empty exit text has a size of zero but a non-null
    // pointer, so it is not mistaken for that state.
    if (week_of_date.data() == nullptr || day_key(t) != week_of_date) {
      week_of_date = day_key(t);
      week = iso_week(week_of_date);
    }
    // A date that iso_week cannot read keeps the trade out of the week groups, although by_month
    // still files it under the first seven characters of its exit text.
    if (week) add(*week, *week, *week);
  });
  b.by_tag = grouped<std::string>(trades, [&](const JournalTrade& t, auto add) {
    for (const auto& id : t.tag_ids) {
      // A tag id that is missing from annotations.tags forms no group, so the trade still carries
      // the id but is not counted under it.
      if (auto name = tag_names.find(id); name != tag_names.end()) add(id, id, name->second);
    }
  });
  rank(b.by_tag, true, 60);
  b.by_playbook = grouped<std::string>(trades, [&](const JournalTrade& t, auto add) {
    if (!t.plan || !t.plan->playbook_id) return;
    if (auto name = playbook_names.find(*t.plan->playbook_id); name != playbook_names.end()) {
      add(*t.plan->playbook_id, *t.plan->playbook_id, name->second);
    }
  });
  // Playbooks are ordered like tags but not cut, whereas symbols and tags stop at 60 groups.
  rank(b.by_playbook, true, std::numeric_limits<std::size_t>::max());
  return b;
}

std::vector<HistogramBin> journal_histogram(std::span<const JournalTrade> trades) {
  std::vector<HistogramBin> bins;
  if (trades.size() < 2) return bins;
  Decimal low = trades.front().profit_loss;
  Decimal high = low;
  for (const auto& t : trades) {
    low = std::min(low, t.profit_loss);
    high = std::max(high, t.profit_loss);
  }
  // Equal results would give bins of zero width, so one bin holds them all. With fewer than two
  // trades there are no bins.
  if (low == high) {
    bins.push_back(HistogramBin{low, high, count32(trades.size())});
    return bins;
  }
  // The view's trades keep these within the decimal range (build_view); without a width there
  // are no bins.
  const CheckedDecimal width = (CheckedDecimal(high) - low) / Decimal(11);
  for (int i = 0; i < 11; ++i) {
    HistogramBin bin;
    const CheckedDecimal lower = CheckedDecimal(low) + CheckedDecimal(Decimal(i)) * width;
    // The last bin ends at the highest result itself rather than at 11 times the width, since the
    // division may have been rounded.
    const CheckedDecimal upper = i == 10 ? CheckedDecimal(high) : CheckedDecimal(low) + CheckedDecimal(Decimal(i + 1)) * width;
    if (!lower || !upper) return {};
    bin.lower = *lower;
    bin.upper = *upper;
    bins.push_back(bin);
  }
  for (const auto& t : trades) {
    // A bin includes its lower edge and excludes its upper one. With results from 0 to 110 the
    // width is 10, and a result of 10 goes to the second bin. The highest result lies below no
    // upper edge, so it keeps this starting index and joins the last bin.
    std::size_t at = 10;
    for (std::size_t i = 0; i < 11; ++i) {
      if (bins[i].upper > t.profit_loss) {
        at = i;
        break;
      }
    }
    ++bins[at].trades;
  }
  return bins;
}

// --- Rules ---

namespace {

struct TradingDay {
  std::string date;
  // Pointers into the span given to rule_adherence, valid for the length of that call.
  std::vector<const JournalTrade*> trades;
  CheckedDecimal result = Decimal::zero();
};

// The earliest entry minute of the day as written; none when no trade gives one.
std::optional<Decimal> first_entry_minute(const TradingDay& day) {
  std::optional<int> best;
  for (const auto* t : day.trades) {
    // Characters 14 and 15 are the minutes of a text like 2024-03-01T09:35. The hour comes from
    // entry_hour, so 09:35 gives 9 * 60 + 35 = 575. A trade whose minutes cannot be read is passed
    // over, and the other trades of the day decide.
    if (t->entry_at.size() < 16) continue;
    const char a = t->entry_at[14];
    const char b = t->entry_at[15];
    if (a < '0' || a > '9' || b < '0' || b > '9') continue;
    const int minute = t->entry_hour * 60 + (a - '0') * 10 + (b - '0');
    if (!best || minute < *best) best = minute;
  }
  if (!best) return std::nullopt;
  return Decimal(*best);
}

// The figure of one rule on one day and whether it was kept; none when the day is not measured.
std::optional<RuleDay> measure(const JournalRuleRow& rule, const TradingDay& day) {
  using K = JournalRuleKind;
  RuleDay out;
  out.date = day.date;
  const bool limit = rule.kind == K::StartByTime || rule.kind == K::MaxLossPerTrade || rule.kind == K::MaxLossPerDay ||
                     rule.kind == K::MaxTradesPerDay;
  // The four limit rules compare against the condition, so without one the day is left unmeasured
  // rather than counted as kept or broken. The three rules on every trade need no condition.
  if (limit && !rule.condition) return std::nullopt;
  std::size_t missing = 0;
  switch (rule.kind) {
    case K::StartByTime: {
      auto first = first_entry_minute(day);
      if (!first) return std::nullopt;
      out.observed = *first;
      break;
    }
    case K::MaxLossPerTrade: {
      // Starts at zero, so a day without a losing trade is measured as 0 and not skipped.
      Decimal worst;
      for (const auto* t : day.trades) {
        if (t->profit_loss.is_negative()) worst = std::max(worst, t->profit_loss.abs());
      }
      out.observed = worst;
      break;
    }
    case K::MaxLossPerDay:
      if (!day.result) return std::nullopt;  // a day whose result cannot be formed is not measured
      out.observed = (*day.result).is_negative() ? (*day.result).abs() : Decimal::zero();
      break;
    case K::MaxTradesPerDay:
      out.observed = dec(count32(day.trades.size()));
      break;
    case K::EveryTradeTagged:
      for (const auto* t : day.trades) missing += t->tag_ids.empty() ? 1 : 0;
      break;
    case K::EveryTradeHasStop:
      // Looks at the risk worked out by annotate_trade, not at the stop itself. A trade with a
      // recorded non-zero risk and no stop passes, and one whose stop equals its entry price, with
      // no recorded risk, counts as missing.
      for (const auto* t : day.trades) missing += (!t->plan || !t->plan->risk) ? 1 : 0;
      break;
    case K::EveryTradeInAPlaybook:
      for (const auto* t : day.trades) missing += (!t->plan || !t->plan->playbook_id) ? 1 : 0;
      break;
  }
  if (limit) {
    // Reaching the limit exactly still keeps the rule: with a limit of 3 trades, a day of 3 is
    // kept and a day of 4 is not.
    out.met = out.observed <= *rule.condition;
  } else {
    out.observed = dec(missing);
    out.met = missing == 0;
  }
  return out;
}

JournalMetric average(std::span<const CheckedDecimal> values, std::string_view refusal) {
  Figure value;
  // No values leaves the figure empty, and the caller's refusal explains it. One value that could
  // not be formed makes the whole average refuse as out of range.
  if (!values.empty()) {
    CheckedDecimal sum = Decimal::zero();
    for (const auto& v : values) sum += v;
    value = ratio(sum, dec(values.size()));
  }
  return metric(value, count32(values.size()), kDaySample, refusal);
}

}  // namespace

RulesSection rule_adherence(std::span<const JournalRuleRow> rules, std::span<const JournalTrade> trades) {
  RulesSection out;
  if (rules.empty()) {
    out.score = metric(std::nullopt, 0, kDaySample, "No rule is being tracked yet.");
    return out;
  }
  std::map<std::string, TradingDay, std::less<>> by_date;
  for (const auto& t : trades) {
    const auto key = day_key(t);
    auto it = by_date.find(key);
    if (it == by_date.end()) it = by_date.emplace(std::string(key), TradingDay{std::string(key), {}, Decimal::zero()}).first;
    it->second.trades.push_back(&t);
    it->second.result += t.profit_loss;
  }
  std::map<std::string, HeatmapDay> heat;
  for (const auto& rule : rules) {
    RuleReport report;
    report.rule = rule;
    std::vector<CheckedDecimal> kept;
    std::vector<CheckedDecimal> broken;
    for (const auto& [date, day] : by_date) {
      auto measured = measure(rule, day);
      // An unmeasured day goes into neither the rule's days nor the heatmap, so it neither breaks
      // nor lengthens a streak.
      if (!measured) continue;
      HeatmapDay& h = heat[date];
      h.date = date;
      ++h.total;
      if (measured->met) {
        ++h.met;
        kept.push_back(day.result);
      } else {
        broken.push_back(day.result);
      }
      report.days.push_back(std::move(*measured));
    }
    const std::size_t m = report.days.size();
    std::size_t followed = 0;
    std::size_t run = 0;
    std::size_t longest = 0;
    for (const auto& d : report.days) {
      followed += d.met ? 1 : 0;
      // Days kept, kept, broken, kept, kept, kept give runs of 1, 2, 0, 1, 2, 3, so the longest is
      // 3.
      run = d.met ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    report.followed = count32(followed);
    report.longest_streak = count32(longest);
    report.follow_rate = metric(m > 0 ? quotient(dec(followed), dec(m)) : std::nullopt, count32(m), kDaySample,
                                "No day in this window traded, so there is nothing to have kept this rule on.");
    if (m > 0) {
      const bool last = report.days.back().met;
      std::size_t trailing = 0;
      // Counts back from the latest measured day for as long as the outcome stays the same. The
      // sign tells which: 3 for three days kept at the end, -2 for two days broken.
      for (auto it = report.days.rbegin(); it != report.days.rend() && it->met == last; ++it) ++trailing;
      report.streak = streak32(trailing, !last);
    }
    report.average_when_met = average(kept, "This rule was not kept on any day in this window.");
    report.average_when_broken = average(broken, "This rule was kept every day in this window.");
    out.reports.push_back(std::move(report));
  }
  std::uint64_t met = 0;
  std::uint64_t total = 0;
  for (auto& [date, h] : heat) {
    met += h.met;
    total += h.total;
    out.heatmap.push_back(std::move(h));
  }
  // The share is taken over the checks of all rules pooled, while the sample counts days. Two
  // rules measured on the same 10 days with 15 of 20 checks kept give 0.75 with a sample of 10. A
  // rule measured on more days therefore weighs more.
  out.score = metric(total > 0 ? quotient(dec(met), dec(total)) : std::nullopt, count32(out.heatmap.size()), kDaySample,
                     "No active rule has a trading day in this window to be measured on.");
  if (!out.heatmap.empty()) {
    // The heatmap was filled from a map keyed by date, so its last entry is the latest day with a
    // measured rule.
    out.latest_date = out.heatmap.back().date;
    out.latest_met = out.heatmap.back().met;
    out.latest_total = out.heatmap.back().total;
  }
  return out;
}

// --- Statistics ---

std::optional<Decimal> population_deviation(std::span<const Decimal> values) {
  if (values.size() < 2) return std::nullopt;
  // Divides by the number of values, not by one less. The values 2, 4, 4, 4, 5, 5, 7 and 9 have a
  // mean of 5, squared distances adding up to 32, a variance of 4 and a deviation of 2.
  const Decimal n = dec(values.size());
  CheckedDecimal sum = Decimal::zero();
  for (const auto& v : values) sum += v;
  const CheckedDecimal mean = sum / n;
  if (!mean) return std::nullopt;
  CheckedDecimal squares = Decimal::zero();
  Decimal largest;  // the largest distance from the mean
  for (const auto& v : values) {
    const CheckedDecimal d = CheckedDecimal(v) - *mean;
    if (!d) return std::nullopt;
    squares += d * d;
    // Gathered in the same pass because the fallback below needs it as a divisor. That path is
    // reached when the squares have overflowed, which takes a distance above zero.
    largest = std::max(largest, (*d).abs());
  }
  if (auto variance = (squares / n).round_dp(6); variance) return decimal_sqrt(*variance);
  // The squares of large distances leave the decimal range, although the deviation does not:
  // the distances as shares of the largest one, whose squares are at most 1.
  CheckedDecimal shares = Decimal::zero();
  for (const auto& v : values) {
    const CheckedDecimal share = (CheckedDecimal(v) - *mean) / largest;
    shares += share * share;
  }
  const CheckedDecimal mean_share = shares / n;
  if (!mean_share) return std::nullopt;
  const auto root = decimal_sqrt(*mean_share);
  if (!root) return std::nullopt;
  // Scales the root back: distances of 3 and -3 become shares of 1 and -1, the mean square is 1,
  // its root is 1, and 1 * 3 gives the deviation.
  return (CheckedDecimal(*root) * largest).optional();
}

JournalStatistics compute_journal_statistics(std::span<const JournalTrade> trades, std::span<const JournalDay> days,
                                             const std::string& base_currency) {
  JournalStatistics s;
  s.currency = base_currency;
  std::vector<const JournalTrade*> counted;
  for (const auto& t : trades) {
    // Amounts in different currencies cannot be added, so trades outside the base currency are
    // left out of the figures, and their currency is listed once. The days passed in are not
    // filtered here and have to be in the base currency already.
    if (t.currency == base_currency) {
      counted.push_back(&t);
    } else if (std::find(s.excluded_currencies.begin(), s.excluded_currencies.end(), t.currency) ==
               s.excluded_currencies.end()) {
      s.excluded_currencies.push_back(t.currency);
    }
  }
  std::sort(s.excluded_currencies.begin(), s.excluded_currencies.end());

  // The view admits only trades whose sums stay in the decimal range (build_view); a sum that
  // still leaves it makes the figures formed from it refuse.
  CheckedDecimal net = Decimal::zero();
  CheckedDecimal total_fees = Decimal::zero();
  CheckedDecimal total_volume = Decimal::zero();
  CheckedDecimal gross_win = Decimal::zero();
  CheckedDecimal gross_loss = Decimal::zero();  // negative or zero
  CheckedDecimal winner_holds = Decimal::zero();
  CheckedDecimal loser_holds = Decimal::zero();
  CheckedDecimal all_holds = Decimal::zero();
  CheckedDecimal r_sum = Decimal::zero();
  std::size_t r_count = 0;
  std::size_t wins = 0, losses = 0, flat = 0, run_win = 0, run_loss = 0, best_win = 0, best_loss = 0;
  std::vector<Decimal> results;
  results.reserve(counted.size());
  // The runs are counted in the order of the span, so the trades must come in the order they
  // closed. A flat trade ends a winning run as well as a losing one: win, win, flat, win has a
  // longest run of 2.
  for (const auto* t : counted) {
    const Decimal r = t->profit_loss;
    results.push_back(r);
    net += r;
    total_fees += t->fees;
    total_volume += t->quantity;
    const Decimal hold(t->hold_seconds);
    all_holds += hold;
    if (!s.best_trade || r > *s.best_trade) s.best_trade = r;
    if (!s.worst_trade || r < *s.worst_trade) s.worst_trade = r;
    if (r.is_positive()) {
      ++wins;
      gross_win += r;
      winner_holds += hold;
      ++run_win;
      run_loss = 0;
    } else if (r.is_negative()) {
      ++losses;
      gross_loss += r;
      loser_holds += hold;
      ++run_loss;
      run_win = 0;
    } else {
      ++flat;
      run_win = run_loss = 0;
    }
    best_win = std::max(best_win, run_win);
    best_loss = std::max(best_loss, run_loss);
    if (t->r_multiple) {
      r_sum += *t->r_multiple;
      // Counted apart from the trades, because the average R divides by the trades that have a
      // multiple. Dividing by all trades would treat a missing plan as a result of 0 R.
      ++r_count;
    }
  }
  const std::size_t closed = counted.size();
  s.closed_trades = count32(closed);
  s.winning_trades = count32(wins);
  s.losing_trades = count32(losses);
  s.break_even_trades = count32(flat);
  s.net_profit_loss = net.value_or(Decimal::zero());
  s.total_fees = total_fees.value_or(Decimal::zero());
  s.total_volume = total_volume.value_or(Decimal::zero());
  // Results are net of fees, so the gross figure is formed by adding the fees back.
  const CheckedDecimal gross = net + total_fees;
  s.gross_profit_loss = gross.value_or(Decimal::zero());
  s.max_consecutive_wins = count32(best_win);
  s.max_consecutive_losses = count32(best_loss);

  // Days.
  Decimal peak;
  CheckedDecimal money_drawdown = Decimal::zero();
  CheckedDecimal drawdown_sum = Decimal::zero();
  std::size_t winning_days = 0, flat_days = 0, day_run_win = 0, day_run_loss = 0, best_day_win = 0, best_day_loss = 0;
  std::vector<Decimal> day_results;
  day_results.reserve(days.size());
  for (const auto& d : days) {
    day_results.push_back(d.profit_loss);
    // The peak starts at zero and rises with the running total. A record that stays at or below
    // zero leaves it there, and max_drawdown then gives its refusal through the zero divisor.
    if (d.cumulative_profit_loss > peak) peak = d.cumulative_profit_loss;
    const CheckedDecimal fall = CheckedDecimal(peak) - d.cumulative_profit_loss;
    money_drawdown = fall && money_drawdown ? CheckedDecimal(std::max(*money_drawdown, *fall)) : fall;
    drawdown_sum += d.drawdown;
    if (d.profit_loss.is_positive()) {
      ++winning_days;
      ++day_run_win;
      day_run_loss = 0;
      if (!s.largest_winning_day || d.profit_loss > *s.largest_winning_day) s.largest_winning_day = d.profit_loss;
    } else if (d.profit_loss.is_negative()) {
      ++day_run_loss;
      day_run_win = 0;
      if (!s.largest_losing_day || d.profit_loss < *s.largest_losing_day) s.largest_losing_day = d.profit_loss;
    } else {
      ++flat_days;
      day_run_win = day_run_loss = 0;
    }
    best_day_win = std::max(best_day_win, day_run_win);
    best_day_loss = std::max(best_day_loss, day_run_loss);
  }
  const std::size_t trading_days = days.size();
  s.trading_days = count32(trading_days);
  s.winning_days = count32(winning_days);
  s.break_even_days = count32(flat_days);
  s.max_consecutive_winning_days = count32(best_day_win);
  s.max_consecutive_losing_days = count32(best_day_loss);
  // A flat latest day leaves the streak unset here. Otherwise the count goes back until a flat day
  // or one of the opposite sign: +20, -5, -10 gives -2.
  if (!days.empty() && !days.back().profit_loss.is_zero()) {
    const bool losing = days.back().profit_loss.is_negative();
    std::size_t n = 0;
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
      if (it->profit_loss.is_zero() || it->profit_loss.is_negative() != losing) break;
      ++n;
    }
    s.current_day_streak = streak32(n, losing);
  }

  const std::uint32_t n_trades = s.closed_trades;
  const std::uint32_t n_days = s.trading_days;
  const Decimal trades_d = dec(closed);
  const Decimal days_d = dec(trading_days);
  s.win_rate = metric(quotient(dec(wins), trades_d), n_trades, kTradeSample, "No closed trades in this window.");
  // gross_loss is negative or zero, so its absolute value is needed for a positive factor. With no
  // losing trade it is zero, and quotient gives no figure.
  s.profit_factor = metric(quotient(gross_win, gross_loss.abs()), n_trades, kTradeSample,
                           "No losing trade in this window, so there is nothing to divide the wins by.");
  s.average_win = metric(quotient(gross_win, dec(wins)), s.winning_trades, kTradeSample);
  s.average_loss =
      metric(losses > 0 ? Figure(ratio(gross_loss, dec(losses)).abs()) : std::nullopt, s.losing_trades, kTradeSample);
  {
    Figure value;
    // Both averages go in unrounded and the result is rounded once. Wins of 300 over 3 trades and
    // losses of 100 over 2 give 100 / 50 = 2. If wins are missing but losses exist, the metric has
    // neither a value nor a refusal.
    if (wins > 0 && losses > 0) value = ratio(gross_win / dec(wins), (gross_loss / dec(losses)).abs());
    s.average_win_loss_ratio = metric(value, n_trades, kTradeSample,
                                      losses == 0 ? "No losing trade to compare an average win against." : "");
  }
  s.day_win_rate = metric(quotient(dec(winning_days), days_d), n_days, kDaySample, "No day in this window closed a trade.");
  s.average_daily_profit_loss = metric(quotient(net, days_d), n_days, kDaySample);
  s.max_drawdown = metric(quotient(money_drawdown, peak), n_days, kDaySample,
                          "The record never rose above where it started, so there is no peak to fall from.");
  s.recovery_factor =
      metric(quotient(net, money_drawdown), n_days, kDaySample, "There was no drawdown to recover from.");
  s.expectancy = metric(quotient(net, trades_d), n_trades, kTradeSample,
                        "No closed trade to expect anything from.");
  s.average_position_size = metric(quotient(total_volume, trades_d), n_trades, kTradeSample);
  s.average_hold_seconds = metric(quotient(all_holds, trades_d), n_trades, kTradeSample);
  s.average_winner_hold_seconds =
      metric(quotient(winner_holds, dec(wins)), s.winning_trades, kTradeSample, "No winning trade to time.");
  s.average_loser_hold_seconds =
      metric(quotient(loser_holds, dec(losses)), s.losing_trades, kTradeSample, "No losing trade to time.");
  s.max_money_drawdown =
      metric(trading_days > 0 ? Figure(money_drawdown.round_dp(6)) : std::nullopt, n_days, kDaySample);
  s.average_money_drawdown = metric(quotient(drawdown_sum, days_d), n_days, kDaySample);
  s.average_trades_per_day = metric(quotient(trades_d, days_d), n_days, kDaySample);
  {
    auto dev = population_deviation(results);
    s.trade_deviation = metric(dev ? std::optional<Decimal>(dev->round_dp(6)) : std::nullopt, n_trades, kTradeSample,
                               "A spread needs at least two trades to be a spread.");
    auto day_dev = population_deviation(day_results);
    s.day_deviation = metric(day_dev ? std::optional<Decimal>(day_dev->round_dp(6)) : std::nullopt, n_days, kDaySample,
                             "A spread needs at least two days to be a spread.");
  }
  s.average_r_multiple =
      metric(quotient(r_sum, dec(r_count)), count32(r_count), kTradeSample,
             "No trade in this window has a planned risk recorded, so there is no R to average.");
  return s;
}

// --- The view ---

namespace {

// The ranks set the order of the books: Alpaca first, then other brokers, and fills without a
// broker last. Within a broker rank, mode_rank puts fills without a mode first and Live ahead of
// other modes.
int broker_rank(const std::optional<domain::BrokerId>& broker) {
  if (!broker) return 2;
  return *broker == domain::BrokerId::Alpaca ? 0 : 1;
}

int mode_rank(const std::optional<domain::BrokerMode>& mode) {
  if (!mode) return 0;
  return *mode == domain::BrokerMode::Live ? 1 : 2;
}

std::vector<JournalBook> books_of(std::span<const storage::paper::PaperFillRow> fills) {
  std::map<std::pair<int, int>, JournalBook> books;
  for (const auto& f : fills) {
    JournalBook& book = books[{broker_rank(f.broker), mode_rank(f.broker_mode)}];
    book.broker = f.broker;
    book.mode = f.broker_mode;
    if (book.fills < std::numeric_limits<std::uint32_t>::max()) ++book.fills;
    // The latest fill in the span that names an account decides the book's account; fills without
    // one do not clear it.
    if (f.broker_account) book.account = f.broker_account;
  }
  std::vector<JournalBook> out;
  out.reserve(books.size());
  for (auto& [rank, book] : books) out.push_back(std::move(book));
  return out;
}

}  // namespace

// Fills of the scope become round trips, these become annotated trades inside the window, and the
// days, breakdowns, rules and statistics are formed from those. The trades are put newest first at
// the very end, because the figures rely on close order.
JournalView build_view(domain::JournalWindow window, const domain::JournalScopeView& descriptor,
                       const paper_account::PortfolioSnapshot& snapshot,
                       std::span<const storage::paper::PaperFillRow> fills, const TradeAnnotations& annotations,
                       timetext::Instant now) {
  JournalView view;
  view.window = window;
  // Taken from the fills as given, before the scope is applied, so the view lists books that the
  // chosen scope leaves out.
  view.books = books_of(fills);

  // The fills of the scope; copied only when the scope leaves some out (a whole book in one
  // scope, the usual case, is read where it is).
  std::vector<storage::paper::PaperFillRow> kept;
  std::span<const storage::paper::PaperFillRow> in_scope;
  // A connected scope without a broker must come out empty. Without this test its missing broker
  // would equal the missing broker of unconnected fills, and belongs would let those in when the
  // modes match too.
  const bool nothing = descriptor.requested.tag == domain::JournalScopeTag::Connected && !descriptor.broker;
  if (!nothing) {
    const auto belongs = [&](const storage::paper::PaperFillRow& f) {
      return f.broker == descriptor.broker && f.broker_mode == descriptor.mode;
    };
    if (std::all_of(fills.begin(), fills.end(), belongs)) {
      in_scope = fills;
    } else {
      for (const auto& f : fills) {
        if (belongs(f)) kept.push_back(f);
      }
      in_scope = kept;
    }
  }
  paper_account::FillBook book = paper_account::aggregate_by_symbol(in_scope);
  // The swap releases the copied fills at once, where clear would keep their memory. in_scope may
  // point into that storage and must not be read from here on.
  std::vector<storage::paper::PaperFillRow>().swap(kept);

  const timetext::Instant start = now - window_length(window);
  const AnnotationIndex index = annotation_index(annotations);
  std::vector<JournalTrade> inside;
  std::vector<timetext::Instant> exits;
  inside.reserve(book.round_trips.size());
  exits.reserve(book.round_trips.size());
  std::size_t outside = 0;
  // Every running sum of the view stays in the decimal range: twice the results plus the fees
  // bound the days' and groups' sums, the cumulative result and its drawdowns. A trade that would
  // take them beyond it is left out of the view.
  CheckedDecimal reach = Decimal::zero();
  CheckedDecimal volume = Decimal::zero();
  for (auto& trip : book.round_trips) {
    JournalTrade trade = closed_trade(std::move(trip));
    auto exit = timetext::parse_rfc3339(trade.exit_at);
    // An exit at the very start of the window is inside. An exit time that cannot be read is
    // counted as outside.
    if (!exit || *exit < start) {
      ++outside;
      continue;
    }
    // A result of -50 with fees of 2 adds 102 to the reach.
    const CheckedDecimal next_reach = reach + CheckedDecimal(trade.profit_loss.abs()) * Decimal(2) + trade.fees;
    const CheckedDecimal next_volume = volume + trade.quantity;
    // A trade skipped here is not counted in trades_outside_window. The two totals keep their last
    // values, so a smaller trade after it can still be admitted.
    if (!next_reach || !next_volume) continue;
    reach = next_reach;
    volume = next_volume;
    annotate_trade(index, trade);
    inside.push_back(std::move(trade));
    // exits runs parallel to inside, one instant per admitted trade, so the two have to be filled
    // together.
    exits.push_back(*exit);
  }
  view.trades_outside_window = count32(outside);

  book.round_trips.clear();
  book.round_trips.shrink_to_fit();

  // The trades in the base currency; copied only when some are in another.
  std::vector<JournalTrade> base_currency_trades;
  // Either this view of inside or one of the filtered copy. In the first case it reads the very
  // vector that is reordered below, so its uses have to come before that.
  std::span<const JournalTrade> in_currency = inside;
  const auto in_base = [&](const JournalTrade& t) { return t.currency == snapshot.account.base_currency; };
  if (!std::all_of(inside.begin(), inside.end(), in_base)) {
    for (const auto& t : inside) {
      if (in_base(t)) base_currency_trades.push_back(t);
    }
    in_currency = base_currency_trades;
  }
  view.days = journal_days(in_currency);
  view.breakdowns = journal_breakdowns(in_currency, annotations);
  view.histogram = journal_histogram(in_currency);
  view.rules = rule_adherence(annotations.rules, in_currency);
  // Takes the trades of all currencies, unlike the calls above, so that it can name the excluded
  // ones. It has to follow journal_days, whose result it reads.
  view.statistics = compute_journal_statistics(inside, view.days, snapshot.account.base_currency);
  const auto& s = view.statistics;
  view.score = journal_score::journal_score(journal_score::ScoreInputs{
      s.win_rate, s.profit_factor, s.average_win_loss_ratio, s.max_drawdown, s.recovery_factor, s.day_win_rate,
      s.closed_trades});
  view.scatter_readable = in_currency.size() >= 30;

  // Newest exit first by the instant it denotes, equal instants in close order.
  std::vector<std::size_t> order(inside.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return exits[a] > exits[b]; });
  // Each trade moved to its place along the cycles of the order, in the same vector: a second
  // vector of every trade cost as much as the sort.
  for (std::size_t start = 0; start < order.size(); ++start) {
    // For trades A, B, C and the order 2, 0, 1, A is held, C moves to place 0, B to place 2, and A
    // is put down at place 1, giving C, A, B. Filled places are marked by order[at] = at, so later
    // starts skip them. The index start hides the window's start instant inside this loop.
    if (order[start] == start) continue;
    JournalTrade held = std::move(inside[start]);
    std::size_t at = start;
    for (;;) {
      const std::size_t from = order[at];
      order[at] = at;
      if (from == start) {
        inside[at] = std::move(held);
        break;
      }
      inside[at] = std::move(inside[from]);
      at = from;
    }
  }
  // exits was not moved along with the trades, so its entries no longer match them by position.
  view.trades = std::move(inside);

  view.open_positions = snapshot.positions;
  view.broker = snapshot.broker;
  view.scope = descriptor;
  view.tags = annotations.tags;
  view.playbooks = annotations.playbooks;
  view.as_of = timetext::format_rfc3339(now, timetext::Offset::PlusZero);
  return view;
}

}  // namespace kova::app::journal_analytics
