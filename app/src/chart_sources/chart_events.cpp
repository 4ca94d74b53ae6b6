// Chart event markers and their builders.
#include "chart_sources/chart_events.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <tuple>

#include "kova/json/read.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::chart_events {

namespace {

// Builds chart markers from rows of corporate data. Each row builder writes a short summary and a
// typed detail, then passes both to chart_event_new, which adds the id, label and title. Earnings,
// dividends and splits give one marker per row, in input order. Filings and insider trades are
// first folded into groups through an ordered map, so the rows of one key share a marker and the
// groups come out by ascending date. The functions share no state, and a value that cannot be had
// becomes a shorter text or an unset field, not an error.
struct TypeTexts {
  std::string_view label;
  std::string_view title;
};

// The switch has no default, so a compiler can warn about a type added without texts. The empty
// pair is returned only for a value outside the listed types.
TypeTexts texts_of(ChartEventType type) {
  switch (type) {
    case ChartEventType::Earnings: return {"E", "Earnings"};
    case ChartEventType::Dividend: return {"D", "Dividend"};
    case ChartEventType::Split: return {"S", "Split"};
    case ChartEventType::Filing: return {"F", "Filing"};
    case ChartEventType::Insider: return {"I", "Insider"};
  }
  return {"", ""};
}

std::string shortest(kova::Decimal value) { return value.to_plain_string(); }

std::optional<std::string> date_text(const std::optional<Date>& date) {
  if (!date) return std::nullopt;
  return timetext::format_date(*date);
}

// Turns a present but empty text into none, so the detail has a single form of "not given".
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Zero would give the singular too, but the callers only pass counts above zero.
std::string event_plural(std::uint32_t n) { return n > 1 ? "s" : ""; }

}  // namespace

ChartEvent chart_event_new(ChartEventType type, Date date, std::string summary, ChartEventDetail detail,
                           std::string_view id_suffix) {
  const auto texts = texts_of(type);
  ChartEvent event;
  event.date = timetext::format_date(date);
  // The suffix keeps ids apart for events of one type on one date: a 10-K and an 8-K filed on the
  // same day differ only by ":10-K" and ":8-K".
  event.id = std::string(kova::json::enum_name(type)) + ":" + event.date + std::string(id_suffix);
  event.type = type;
  event.label = texts.label;
  event.title = texts.title;
  event.summary = std::move(summary);
  event.detail = std::move(detail);
  return event;
}

std::string format_decimal_abbreviated(kova::Decimal value) {
  struct Threshold {
    std::int64_t size;
    std::string_view suffix;
  };
  // Ordered from large to small, because the loop returns at the first size that fits.
  static constexpr Threshold kThresholds[] = {{1'000'000'000, "B"}, {1'000'000, "M"}, {1'000, "K"}};
  using namespace kova::bounded_decimal;  // divided by 1,000 or more: the quotient fits
  // The size is chosen by magnitude while the signed value is divided, so -1,500 becomes "-1.5K".
  const auto magnitude = value.abs();
  for (const auto& t : kThresholds) {
    const kova::Decimal size(t.size);
    if (magnitude >= size) {
      // 1,250,000 / 1,000,000 is 1.25, which rounds half to even to 1.2 and gives "1.2M".
      // 2,000,000 gives "2M", with or without a ".0" from the conversion.
      std::string text = (value / size).round_dp(1).to_string();
      if (text.ends_with(".0")) text.resize(text.size() - 2);
      return text + std::string(t.suffix);
    }
  }
  return value.round_dp(0).normalized().to_string();
}

ChartEvent earnings_row_to_event(const EarningsRow& row) {
  std::string summary;
  // With both figures the text reads like "EPS 1.52 vs 1.4 est (+8.6%)". The surprise is shown
  // only in this case and is taken from the row, not computed from the two figures.
  if (row.eps_actual && row.eps_estimate) {
    summary = fmt::format("EPS {} vs {} est", shortest(*row.eps_actual), shortest(*row.eps_estimate));
    if (row.surprise_percent) {
      // A negative number brings its own minus sign, so only the others need a sign added.
      const std::string sign = row.surprise_percent->is_negative() ? "" : "+";
      summary += fmt::format(" ({}{}%)", sign, shortest(*row.surprise_percent));
    }
  } else if (row.eps_actual) {
    summary = fmt::format("EPS {}", shortest(*row.eps_actual));
  } else if (row.eps_estimate) {
    summary = fmt::format("EPS {} est", shortest(*row.eps_estimate));
  } else {
    summary = "Earnings report";
  }
  domain::EarningsEventDetail detail{row.eps_actual, row.eps_estimate, row.surprise_percent, std::nullopt};
  // The outcome depends on the surprise alone, so it can be set even when the summary shows no
  // percentage. Without a surprise it stays none instead of counting as Inline.
  if (row.surprise_percent) {
    const int sign = row.surprise_percent->signum();
    detail.outcome = sign > 0 ? domain::EarningsOutcome::Beat
                              : (sign < 0 ? domain::EarningsOutcome::Miss : domain::EarningsOutcome::Inline);
  }
  return chart_event_new(ChartEventType::Earnings, row.date, std::move(summary), std::move(detail));
}

ChartEvent dividend_row_to_event(const DividendRow& row) {
  std::string summary = "Dividend";
  // Without an amount the summary is just "Dividend", but the detail still carries the currency
  // and the dates.
  if (row.amount) summary = fmt::format("Dividend {} {}", shortest(*row.amount), row.currency);
  domain::DividendEventDetail detail{row.amount,           row.currency,
                                     date_text(row.declaration_date), date_text(row.record_date),
                                     date_text(row.payment_date),     row.frequency};
  return chart_event_new(ChartEventType::Dividend, row.date, std::move(summary), std::move(detail));
}

ChartEvent split_row_to_event(const SplitRow& row) {
  // An empty ratio would leave "Split " with a trailing blank, so the text is trimmed to "Split".
  std::string summary(text::trim_end("Split " + row.ratio));
  domain::SplitEventDetail detail;
  if (!row.ratio.empty()) detail.ratio = row.ratio;
  return chart_event_new(ChartEventType::Split, row.date, std::move(summary), std::move(detail));
}

ChartEvent filing_group_to_event(const FilingGroup& group) {
  std::string summary = group.form + " filed";
  // The form text already stands for one filing, so the rest are counted: three 8-K filings read
  // "8-K filed +2".
  if (group.count >= 2) summary += fmt::format(" +{}", group.count - 1);
  domain::FilingEventDetail detail{group.form, group.count, non_empty(group.url), non_empty(group.accession_number),
                                   date_text(group.period_of_report)};
  // Groups are keyed by date and form, so the form is needed in the id to tell two groups of one
  // day apart.
  return chart_event_new(ChartEventType::Filing, group.date, std::move(summary), std::move(detail), ":" + group.form);
}

std::optional<ChartEvent> insider_group_to_event(const InsiderGroup& g) {
  // This early exit also guarantees that the Other branch below has a count above zero.
  if (g.buys == 0 && g.sells == 0 && g.other == 0) return std::nullopt;
  domain::InsiderEventDetail detail;
  std::string summary;
  // Other transactions do not affect the direction once there is a buy or a sell: 2 buys and 5
  // others are Buy with "2 insider buys". The 5 still reach the detail.
  if (g.buys > 0 && g.sells == 0) {
    detail.direction = domain::InsiderDirection::Buy;
    summary = fmt::format("{} insider buy{}", g.buys, event_plural(g.buys));
  } else if (g.buys == 0 && g.sells > 0) {
    detail.direction = domain::InsiderDirection::Sell;
    summary = fmt::format("{} insider sell{}", g.sells, event_plural(g.sells));
  } else if (g.buys == 0 && g.sells == 0) {
    detail.direction = domain::InsiderDirection::Other;
    summary = fmt::format("{} insider transaction{}", g.other, event_plural(g.other));
  } else {
    detail.direction = domain::InsiderDirection::Mixed;
    summary = fmt::format("{} buy / {} sell", g.buys, g.sells);
  }
  // A zero total means that no trade had a usable value, so no amount is shown. A total of
  // 1,234,567.89 shows as "$1.2M" and is stored in the detail as 1234568.
  if (g.total_value.is_positive()) {
    summary += " \u00b7 $" + format_decimal_abbreviated(g.total_value);
    detail.total_value = g.total_value.round_dp(0);
  }
  detail.buys = g.buys;
  detail.sells = g.sells;
  detail.other = g.other;
  // Takes at most the first six owners. The minimum keeps the end iterator inside a shorter list.
  detail.owners.assign(g.owners.begin(), g.owners.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, g.owners.size())));
  return chart_event_new(ChartEventType::Insider, g.date, std::move(summary), std::move(detail));
}

std::vector<ChartEvent> earnings_rows_to_chart_events(const std::vector<EarningsRow>& rows) {
  std::vector<ChartEvent> out;
  for (const auto& r : rows) out.push_back(earnings_row_to_event(r));
  return out;
}
std::vector<ChartEvent> dividend_rows_to_chart_events(const std::vector<DividendRow>& rows) {
  std::vector<ChartEvent> out;
  for (const auto& r : rows) out.push_back(dividend_row_to_event(r));
  return out;
}
std::vector<ChartEvent> split_rows_to_chart_events(const std::vector<SplitRow>& rows) {
  std::vector<ChartEvent> out;
  for (const auto& r : rows) out.push_back(split_row_to_event(r));
  return out;
}
std::vector<ChartEvent> filing_groups_to_chart_events(const std::vector<FilingGroup>& groups) {
  std::vector<ChartEvent> out;
  for (const auto& g : groups) out.push_back(filing_group_to_event(g));
  return out;
}
// The result can be shorter than the input, because groups without transactions give no marker.
std::vector<ChartEvent> insider_groups_to_chart_events(const std::vector<InsiderGroup>& groups) {
  std::vector<ChartEvent> out;
  for (const auto& g : groups)
    if (auto e = insider_group_to_event(g)) out.push_back(std::move(*e));
  return out;
}

// The first filing of a key supplies the link, accession number and period. Later ones only raise
// the count, so the input order decides which filing the marker points to.
std::vector<FilingGroup> chart_events_collect_by_key(const std::vector<FilingRow>& filings) {
  std::map<std::tuple<std::chrono::sys_days, std::string>, FilingGroup> groups;
  for (const auto& f : filings) {
    std::tuple<std::chrono::sys_days, std::string> key{std::chrono::sys_days(f.filing_date), f.form};
    auto [it, inserted] = groups.try_emplace(std::move(key));
    if (inserted) {
      it->second = FilingGroup{f.filing_date, f.form, 1, f.url, f.accession_number, f.period_of_report};
    } else {
      ++it->second.count;
    }
  }
  std::vector<FilingGroup> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) out.push_back(std::move(g));
  return out;
}

// The order of the tests matters: "Stock purchase" is a buy because the word is searched before
// the leading "s" is looked at.
InsiderSide classify_insider_transaction(std::string_view transaction_type) {
  const std::string t = text::to_ascii_lower(text::trim(transaction_type));
  if (t.find("purchase") != std::string::npos || t.find("buy") != std::string::npos || t.starts_with('p')) {
    return InsiderSide::Buy;
  }
  if (t.find("sale") != std::string::npos || t.find("sell") != std::string::npos) return InsiderSide::Sell;
  if (t.empty()) return InsiderSide::Other;
  if (t.starts_with('s')) return InsiderSide::Sell;
  return InsiderSide::Other;
}

std::vector<InsiderGroup> group_insider_trades(const std::vector<InsiderTradeRow>& rows) {
  std::map<std::chrono::sys_days, InsiderGroup> groups;
  // Rows past the limit are ignored altogether, so the last day inside it may be counted only in
  // part.
  const std::size_t n = std::min<std::size_t>(rows.size(), 400);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = rows[i];
    auto [it, inserted] = groups.try_emplace(std::chrono::sys_days(row.date));
    auto& g = it->second;
    if (inserted) g.date = row.date;
    switch (classify_insider_transaction(row.transaction_type)) {
      case InsiderSide::Buy: ++g.buys; break;
      case InsiderSide::Sell: ++g.sells; break;
      case InsiderSide::Other: ++g.other; break;
    }
    // Both figures are needed for a value. A trade without them still counts towards the direction
    // and the owners.
    if (row.shares && row.price) {
      // A product or sum beyond the decimal range leaves the total as it was, without that trade.
      // The absolute value makes sales add to the total instead of cancelling purchases.
      if (auto product = row.shares->checked_mul(*row.price)) {
        if (auto sum = g.total_value.checked_add(product->abs())) g.total_value = *sum;
      }
    }
    // A linear search keeps the owners in the order first seen. The list is not capped here;
    // insider_group_to_event shortens it.
    if (row.owner && std::find(g.owners.begin(), g.owners.end(), *row.owner) == g.owners.end()) {
      g.owners.push_back(*row.owner);
    }
  }
  std::vector<InsiderGroup> out;
  out.reserve(groups.size());
  for (auto& [day, g] : groups) out.push_back(std::move(g));
  return out;
}

// The remaining dates and the frequency stay unset, and dividend_row_to_event passes them on as
// none.
DividendRow yahoo_dividend_to_row(Date date, std::optional<kova::Decimal> amount, std::string listing_currency) {
  DividendRow row;
  row.date = date;
  row.amount = amount;
  row.currency = std::move(listing_currency);
  return row;
}

std::vector<ChartEvent> insider_trades_to_chart_events(const std::vector<InsiderTradeRow>& rows) {
  return insider_groups_to_chart_events(group_insider_trades(rows));
}

}  // namespace kova::app::chart_events
