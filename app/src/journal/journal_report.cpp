// The journal's CSV tables.
#include "journal/journal_report.hpp"

#include <algorithm>
#include <charconv>
#include <concepts>
#include <map>

namespace kova::app::journal {

namespace {

using journal_analytics::JournalMetric;
using journal_analytics::JournalView;

// Turns an already built journal view into one CSV table, chosen by the export enum.
// render_journal_csv picks the builder: the summary, trades and days each have their own, and the
// nine breakdowns share write_breakdown_table. The builders start from a fixed header and append
// records straight into the result's string, through Line or the two row writers built on it. Line
// places the commas and sends text cells through the formula guard and quoting, while numeric
// cells skip the guard so that a negative number keeps its bare minus sign. No cell is checked
// against its header, so the order of the calls must match the header by hand.
constexpr std::string_view kSummaryHeader = "metric,value,sample,sufficient\n";
// Fifteen columns, filled in this order by the one chained Line in trades(). A column added,
// dropped or moved here needs the same change there, or later values slide under the wrong names.
constexpr std::string_view kTradesHeader =
    "id,symbol,side,opened_at,closed_at,quantity,entry_price,exit_price,fees,net_profit_loss,currency,net_roi,"
    "r_multiple,hold_seconds,tags\n";
// The order differs from the days' JSON record, where the counts come before the gross result and
// the fees; days() follows this header.
constexpr std::string_view kDaysHeader =
    "date,net_profit_loss,cumulative,gross_profit_loss,fees,trades,wins,losses,break_even,volume,drawdown,largest_win,"
    "largest_loss\n";
// Shared by the nine breakdowns, so a change here changes each of those exports.
constexpr std::string_view kGroupHeader =
    "key,label,trades,wins,losses,break_even,net_profit_loss,gross_win,gross_loss,win_rate,profit_factor,expectancy,"
    "average_hold_seconds\n";

std::string plain(const Decimal& d) { return d.to_plain_string(); }
// An absent value becomes an empty cell, which stays distinct from a real zero.
std::string plain(const std::optional<Decimal>& d) { return d ? d->to_plain_string() : std::string(); }

// The field as a CSV cell, appended: quoted (quotes doubled) when it holds a comma, a quote or a
// line break.
bool needs_quotes(std::string_view text) {
  // A plain loop: find_first_of looks each character up with a library call.
  for (const char c : text) {
    // A lone CR counts as well as LF, since readers may end a record at either.
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

void append_escaped(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out += text;
    return;
  }
  // Doubling the inner quotes lets a reader tell them from the closing one: the text a"b,c is
  // written as "a""b,c".
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A text cell, appended: one a spreadsheet would take for a formula gets a leading "'" first.
void append_text(std::string& out, std::string_view text) {
  // NUL stands in for the first character of an empty text, because front() on an empty view is
  // undefined; it matches none of the guarded characters, so the cell stays empty.
  const char first = text.empty() ? '\0' : text.front();
  if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r') {
    // The apostrophe goes on before the quoting so that it ends up inside the quotes: =SUM(A1,B1)
    // becomes "'=SUM(A1,B1)". Put on afterwards, it would stand before the opening quote and break
    // the cell.
    append_escaped(out, "'" + std::string(text));
    return;
  }
  append_escaped(out, text);
}

// One record: the cells joined by commas, then a line feed. Cells are written straight into the
// text: a table of 20,000 trades has 300,000 of them.
class Line {
 public:
  // Keeps a reference to the caller's string, which must outlive the Line. One Line serves one
  // record: the first-cell flag is not reset by end(), so the next record needs a new object.
  explicit Line(std::string& out) : out_(out) {}
  Line& text(std::string_view t) {
    separate();
    append_text(out_, t);
    return *this;
  }
  // Quotes if needed but adds no apostrophe, so -12.5 stays a number. Text that comes from the
  // user belongs in text() instead.
  Line& number(std::string_view n) {
    separate();
    append_escaped(out_, n);
    return *this;
  }
  // A decimal's plain text has no character that needs quoting. Its canonical text less the
  // trailing zeros of the fraction (and a bare point) is the normalised value's text.
  Line& number(const Decimal& d) {
    separate();
    char text[Decimal::kMaxTextSize];
    std::size_t size = d.write(text);
    // Only a value with a fraction may lose zeros; without this test 100 would shrink to 1. With a
    // scale of 2, 1.50 becomes 1.5, and 2.00 first becomes "2." and then 2. The loop needs no
    // lower bound because it stops at the point at the latest.
    if (d.scale() > 0) {
      while (text[size - 1] == '0') --size;
      if (text[size - 1] == '.') --size;
    }
    out_.append(text, size);
    return *this;
  }
  Line& number(const std::optional<Decimal>& d) {
    // Goes through the text overload so that the separator is still written; returning early would
    // shift the rest of the record one column to the left.
    if (!d) return number(std::string_view());
    return number(*d);
  }
  template <std::integral I>
  Line& number(I i) {
    separate();
    // Room for any 64-bit integer, whose longest form is 20 characters with its sign, so the
    // conversion's error code is not looked at.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, i);
    out_.append(digits, written.ptr);
    return *this;
  }
  void end() { out_ += '\n'; }

 private:
  // Goes by a flag and not by whether the output is empty, as the string already holds the header
  // and earlier records. An empty first cell also clears the flag, so the cell after it still gets
  // its comma.
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

std::string_view window_label(domain::JournalWindow window) {
  using W = domain::JournalWindow;
  switch (window) {
    case W::OneMonth:
      return "1M";
    case W::ThreeMonths:
      return "3M";
    case W::SixMonths:
      return "6M";
    case W::OneYear:
      return "1Y";
  }
  // Reached only by a value outside the enum's four names, which is then labelled like one month.
  return "1M";
}

// Writes 43 records of four cells: three descriptive texts, twenty plain values and twenty
// metrics. Plain values leave sample and sufficient empty; metrics fill them in.
JournalCsv summary(const JournalView& view) {
  const auto& s = view.statistics;
  JournalCsv out;
  out.text = kSummaryHeader;
  write_value_row(out.text, "window", window_label(view.window), true);
  write_value_row(out.text, "scope", view.scope.label, true);
  write_value_row(out.text, "currency", s.currency, true);
  // Takes counts and decimals alike. The branch is chosen at compile time because std::to_string
  // has no overload for a Decimal and plain() none for an integer.
  const auto n = [&](std::string_view name, const auto& v) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(v)>>) {
      write_value_row(out.text, name, std::to_string(v));
    } else {
      write_value_row(out.text, name, plain(v));
    }
  };
  n("net_profit_loss", s.net_profit_loss);
  n("gross_profit_loss", s.gross_profit_loss);
  n("total_fees", s.total_fees);
  n("closed_trades", s.closed_trades);
  n("winning_trades", s.winning_trades);
  n("losing_trades", s.losing_trades);
  n("break_even_trades", s.break_even_trades);
  n("trading_days", s.trading_days);
  n("winning_days", s.winning_days);
  n("break_even_days", s.break_even_days);
  n("total_volume", s.total_volume);
  n("max_consecutive_wins", s.max_consecutive_wins);
  n("max_consecutive_losses", s.max_consecutive_losses);
  n("max_consecutive_winning_days", s.max_consecutive_winning_days);
  n("max_consecutive_losing_days", s.max_consecutive_losing_days);
  n("current_day_streak", s.current_day_streak);
  n("best_trade", s.best_trade);
  n("worst_trade", s.worst_trade);
  n("largest_winning_day", s.largest_winning_day);
  n("largest_losing_day", s.largest_losing_day);
  // Holds pointers into the view's statistics, so no metric is copied; they are used only while
  // the view is alive.
  const std::pair<std::string_view, const JournalMetric*> metrics[] = {
      {"win_rate", &s.win_rate},
      {"profit_factor", &s.profit_factor},
      {"average_win", &s.average_win},
      {"average_loss", &s.average_loss},
      {"average_win_loss_ratio", &s.average_win_loss_ratio},
      {"expectancy", &s.expectancy},
      {"day_win_rate", &s.day_win_rate},
      {"average_daily_profit_loss", &s.average_daily_profit_loss},
      {"max_drawdown", &s.max_drawdown},
      {"max_money_drawdown", &s.max_money_drawdown},
      {"average_money_drawdown", &s.average_money_drawdown},
      {"recovery_factor", &s.recovery_factor},
      {"average_position_size", &s.average_position_size},
      {"average_hold_seconds", &s.average_hold_seconds},
      {"average_winner_hold_seconds", &s.average_winner_hold_seconds},
      {"average_loser_hold_seconds", &s.average_loser_hold_seconds},
      {"average_trades_per_day", &s.average_trades_per_day},
      {"trade_deviation", &s.trade_deviation},
      {"day_deviation", &s.day_deviation},
      {"average_r_multiple", &s.average_r_multiple},
  };
  for (const auto& [name, metric] : metrics) write_metric_row(out.text, name, *metric);
  // Written by hand as 3 + 20 + 20. Adding or removing a row above must change this number too,
  // since it is the row count reported to the caller.
  out.rows = 43;
  return out;
}

JournalCsv trades(const JournalView& view) {
  // Keys and values are views into view.tags, which must not change while the map is in use. If
  // two tags share an id, emplace keeps the first.
  std::map<std::string_view, std::string_view> names;
  for (const auto& tag : view.tags) names.emplace(tag.id, tag.name);
  JournalCsv out;
  const std::size_t n = std::min(view.trades.size(), kMostCsvRows);
  // Reserves about 160 bytes a trade up front to avoid repeated regrowth: a full 20,000 trades ask
  // for some 3.2 MB. It is only an estimate, and longer rows still grow the string.
  out.text.reserve(kTradesHeader.size() + n * 160);
  out.text = kTradesHeader;
  // Declared outside the loop so that its buffer is reused from row to row; it must be cleared for
  // each trade.
  std::string tags;
  // Reading the trades is most of the work: each is large and its texts lie apart on the heap.
  // So each row asks for the trade sixteen rows ahead, and for the texts of the one eight ahead
  // (whose record has arrived by then).
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < n; ++i) {
    // The bound keeps the index inside the rows to be written: with n = 100 the last trade asked
    // for here is number 99, at i = 83. The inner loop steps by 64 bytes to touch each part of a
    // record that spans several cache lines.
    if (i + 2 * kAhead < n) {
      const auto* record = reinterpret_cast<const char*>(&view.trades[i + 2 * kAhead]);
      for (std::size_t at = 0; at < sizeof(journal_analytics::JournalTrade); at += 64) __builtin_prefetch(record + at);
    }
    if (i + kAhead < n) {
      const auto& later = view.trades[i + kAhead];
      __builtin_prefetch(later.id.data());
      __builtin_prefetch(later.entry_at.data());
      __builtin_prefetch(later.exit_at.data());
    }
    const auto& t = view.trades[i];
    tags.clear();
    for (const auto& id : t.tag_ids) {
      auto name = names.find(id);
      // An id with no matching tag in the view is left out of the cell without an error, so the
      // cell can list fewer tags than the trade carries.
      if (name == names.end()) continue;
      // Joined with a semicolon because a comma would force quoting. Testing the text and not the
      // loop index avoids a leading separator when the first ids were skipped.
      if (!tags.empty()) tags += "; ";
      tags += name->second;
    }
    Line(out.text)
        .text(t.id)
        .text(t.symbol)
        .text(t.long_side ? "long" : "short")
        .text(t.entry_at)
        .text(t.exit_at)
        .number(t.quantity)
        .number(t.entry_price)
        .number(t.exit_price)
        .number(t.fees)
        .number(t.profit_loss)
        .text(t.currency)
        .number(t.net_roi)
        .number(t.r_multiple)
        .number(t.hold_seconds)
        .text(tags)
        .end();
  }
  out.rows = static_cast<std::uint32_t>(n);
  return out;
}

JournalCsv days(const JournalView& view) {
  JournalCsv out;
  out.text = kDaysHeader;
  // Rows past the cap are dropped from the end of the list, so the first 20,000 in the view's
  // order are kept.
  const std::size_t n = std::min(view.days.size(), kMostCsvRows);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& d = view.days[i];
    Line(out.text)
        .text(d.date)
        .number(d.profit_loss)
        .number(d.cumulative_profit_loss)
        .number(d.gross_profit_loss)
        .number(d.fees)
        .number(d.trades)
        .number(d.wins)
        .number(d.losses)
        .number(d.break_even)
        .number(d.volume)
        .number(d.drawdown)
        .number(d.largest_win)
        .number(d.largest_loss)
        .end();
  }
  out.rows = static_cast<std::uint32_t>(n);
  return out;
}

}  // namespace

std::string csv_escape_field(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

std::string csv_text_field(std::string_view text) {
  std::string out;
  append_text(out, text);
  return out;
}

void write_value_row(std::string& out, std::string_view name, std::string_view value, bool text) {
  Line line(out);
  line.text(name);
  if (text) line.text(value);
  else line.number(value);
  // The two empty cells keep the record at the header's four columns: a net result of -12.5 gives
  // net_profit_loss,-12.5,, and a line feed.
  line.number("").number("").end();
}

void write_metric_row(std::string& out, std::string_view name, const JournalMetric& metric) {
  // A value of 0.55 over 40 samples gives win_rate,0.55,40,yes. The value is written even when the
  // sample is not sufficient; the last cell carries that warning.
  Line(out).text(name).number(metric.value).number(metric.sample).number(metric.sufficient ? "yes" : "no").end();
}

// Of each metric only the value is written, so a reader of this table cannot see its sample or
// whether that was sufficient. An empty span gives the header alone and zero rows.
JournalCsv write_breakdown_table(std::span<const journal_analytics::JournalGroup> groups) {
  JournalCsv out;
  out.text = kGroupHeader;
  const std::size_t n = std::min(groups.size(), kMostCsvRows);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& g = groups[i];
    Line(out.text)
        .text(g.key)
        .text(g.label)
        .number(g.trades)
        .number(g.wins)
        .number(g.losses)
        .number(g.break_even)
        .number(g.net_profit_loss)
        .number(g.gross_win)
        .number(g.gross_loss)
        .number(g.win_rate.value)
        .number(g.profit_factor.value)
        .number(g.expectancy.value)
        .number(g.average_hold_seconds.value)
        .end();
  }
  out.rows = static_cast<std::uint32_t>(n);
  return out;
}

// The cases return directly and there is no default, which lets a compiler warn when a new table
// is added to the enum and not handled here.
JournalCsv render_journal_csv(const JournalView& view, domain::JournalExportTable table) {
  using T = domain::JournalExportTable;
  const auto& b = view.breakdowns;
  switch (table) {
    case T::Summary:
      return summary(view);
    case T::Trades:
      return trades(view);
    case T::Days:
      return days(view);
    case T::Symbols:
      return write_breakdown_table(b.by_symbol);
    case T::Sides:
      return write_breakdown_table(b.by_side);
    case T::Weekdays:
      return write_breakdown_table(b.by_weekday);
    case T::Hours:
      return write_breakdown_table(b.by_hour);
    case T::Durations:
      return write_breakdown_table(b.by_duration);
    case T::Months:
      return write_breakdown_table(b.by_month);
    case T::Weeks:
      return write_breakdown_table(b.by_week);
    case T::Tags:
      return write_breakdown_table(b.by_tag);
    case T::Playbooks:
      return write_breakdown_table(b.by_playbook);
  }
  // A value outside the enum falls back to the summary, so the caller gets a valid table in any
  // case.
  return summary(view);
}

}  // namespace kova::app::journal
