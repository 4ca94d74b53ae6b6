// Chart fundamentals overlay series.
#include "company/chart_fundamentals.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "company/calendar.hpp"

namespace kova::app::chart_fundamentals {

namespace {

using kova::Decimal;
using kova::domain::FactPeriod;

// Turns a company's quarterly and annual facts into chart series, or into a gap with its reason
// where a series has no points. build_overlay adds fourth quarters that were not filed, sorts the
// quarters, and derives trailing sums, per-share ratios and plain quarterly figures as (period
// end, value) lists. Each list then goes through push_overlay_series, which dates its points or
// records the gap. Arithmetic is checked, so a result that cannot be formed costs one point and
// not the whole overlay. Nothing is kept between calls.
struct SeriesId {
  std::string_view id;
  std::string_view reason;
};

// Tied by position to the values array in build_overlay: a row added or moved here needs the same
// change there, or an id gets another series' points.
constexpr SeriesId kSeries[] = {
    {"ttmEps", "no complete four-quarter EPS window"},
    {"ttmRevenuePerShare", "no diluted share count on file"},
    {"bookValuePerShare", "no book value or share count on file"},
    {"ttmRevenue", "no complete four-quarter revenue window"},
    {"ttmNetIncome", "no complete four-quarter earnings window"},
    {"quarterlyRevenue", "no quarterly revenue on file"},
    {"quarterlyNetIncome", "no quarterly earnings on file"},
    {"quarterlyEps", "no quarterly EPS on file"},
};

std::optional<Decimal> line_of(const FactPeriod& period, std::string_view line) {
  if (auto it = period.values.find(std::string(line)); it != period.values.end()) return it->second;
  return std::nullopt;
}

// The fourth quarter of a fiscal year: the annual figures less the year's three filed quarters.
std::optional<FactPeriod> derived_fourth_quarter(const FactPeriod& annual, const std::vector<FactPeriod>& filed) {
  std::vector<const FactPeriod*> year;
  for (const auto& q : filed) {
    // Takes the quarters ending inside the fiscal year. For a year ended 2023-12-31 the ends
    // 03-31, 06-30 and 09-30 lie 275, 184 and 92 days before it and count; 2022-12-31, at 365
    // days, is the year before.
    const auto days = analytics::days_between(q.period_end, annual.period_end);
    if (days >= 1 && days <= 339) year.push_back(&q);
  }
  // With two quarters the remainder would span half a year, and with four too much would be taken
  // off.
  if (year.size() != 3) return std::nullopt;
  const auto earliest = std::min_element(year.begin(), year.end(), [](const auto* a, const auto* b) {
    return a->period_end < b->period_end;
  });
  // The earliest of the three must end about three quarters before the year does: 275 days passes,
  // while an earliest end 184 days before means the first quarter is not among them.
  const auto lead = analytics::days_between((*earliest)->period_end, annual.period_end);
  if (lead < 249 || lead > 289) return std::nullopt;
  FactPeriod q4;
  q4.period_end = annual.period_end;
  for (const auto& [line, value] : annual.values) {
    if (line == "dilutedShares") {
      q4.values.emplace(line, value);  // a share count is not a flow: the year's count stands
      continue;
    }
    // Runs down from the annual figure: 100 less 20, 25 and 30 leaves 25. A quarter without the
    // line, or a failed subtraction, drops this line only; the others still make it into the
    // quarter.
    std::optional<Decimal> rest = value;
    for (const auto* q : year) {
      const auto part = line_of(*q, line);
      if (!part || !rest) {
        rest.reset();
        break;
      }
      auto next = rest->checked_sub(*part);
      rest = next ? std::optional(*next) : std::nullopt;
    }
    if (rest) q4.values.emplace(line, *rest);
  }
  // A quarter without values would still count towards the minimum of four and take a place in the
  // trailing windows.
  if (q4.values.empty()) return std::nullopt;
  return q4;
}

std::vector<OverlayInput> quarterly(const std::vector<FactPeriod>& quarters, std::string_view line) {
  std::vector<OverlayInput> out;
  for (const auto& q : quarters) {
    if (auto v = line_of(q, line)) out.emplace_back(q.period_end, *v);
  }
  return out;
}

}  // namespace

std::vector<OverlayInput> four_quarter_sums(const std::vector<FactPeriod>& quarters, std::string_view line) {
  std::vector<OverlayInput> out;
  // Written as i + 4 <= size because size() - 4 would wrap around for fewer than four quarters.
  for (std::size_t i = 0; i + 4 <= quarters.size(); ++i) {
    // Four quarter ends are three steps apart, so a full window spans about 275 days. With one
    // quarter missing the span grows to about 365, and with one end listed twice it shrinks to
    // about 183; both are skipped.
    const auto span = analytics::days_between(quarters[i].period_end, quarters[i + 3].period_end);
    if (span < 240 || span > 310) continue;
    std::optional<Decimal> sum = Decimal();
    for (std::size_t j = i; j < i + 4 && sum; ++j) {
      const auto v = line_of(quarters[j], line);
      if (!v) {
        sum.reset();
        break;
      }
      auto next = sum->checked_add(*v);
      sum = next ? std::optional(*next) : std::nullopt;
    }
    if (sum) out.emplace_back(quarters[i + 3].period_end, *sum);
  }
  return out;
}

std::vector<kova::domain::ChartFundamentalPoint> overlay_points(const std::vector<OverlayInput>& points) {
  std::vector<kova::domain::ChartFundamentalPoint> out;
  out.reserve(points.size());
  for (const auto& [end, value] : points) {
    // A quarter ended 2023-03-31 is dated 2023-05-15. The point keeps the period end beside that
    // date.
    out.push_back({analytics::add_days(end, kPublicationLagDays).value_or(end), end, value});
  }
  return out;
}

void push_overlay_series(std::vector<kova::domain::ChartFundamentalSeries>& series,
                         std::vector<kova::domain::ChartFundamentalGap>& unavailable, std::string_view id,
                         const std::vector<OverlayInput>& points, std::string_view reason) {
  if (points.empty()) {
    unavailable.push_back({std::string(id), std::string(reason)});
  } else {
    series.push_back({std::string(id), overlay_points(points)});
  }
}

kova::domain::ChartFundamentals empty_overlay(std::string ticker, std::string_view reason) {
  kova::domain::ChartFundamentals out;
  out.ticker = std::move(ticker);
  out.publication_lag_days = kPublicationLagDays;
  for (const auto& s : kSeries) out.unavailable.push_back({std::string(s.id), std::string(reason)});
  return out;
}

kova::domain::ChartFundamentals build_overlay(std::string ticker, const kova::domain::CompanyFacts& facts) {
  std::vector<FactPeriod> quarters = facts.income_quarterly;
  for (const auto& annual : facts.income_annual) {
    const bool filed = std::any_of(facts.income_quarterly.begin(), facts.income_quarterly.end(),
                                   [&](const auto& q) { return q.period_end == annual.period_end; });
    if (filed) continue;  // a fourth quarter the reader supplied is taken as given
    // Derived from the filed quarters and not from the growing copy, so a derived quarter never
    // serves as one of another year's three.
    if (auto q4 = derived_fourth_quarter(annual, facts.income_quarterly)) quarters.push_back(std::move(*q4));
  }
  // Derived quarters were appended at the end, and four_quarter_sums needs ascending ends.
  std::stable_sort(quarters.begin(), quarters.end(),
                   [](const auto& a, const auto& b) { return a.period_end < b.period_end; });
  // Derived quarters count here: three filed ones and their annual figures are enough.
  if (quarters.size() < 4) return empty_overlay(std::move(ticker), kTooFewQuarters);

  std::map<Date, Decimal> shares;
  for (const auto& q : quarters) {
    // Only positive counts are kept, so the divisions below never meet a zero. Of two quarters
    // with the same end, the later in the list wins.
    if (auto v = line_of(q, "dilutedShares"); v && v->is_positive()) shares.insert_or_assign(q.period_end, *v);
  }

  const auto ttm_eps = four_quarter_sums(quarters, "dilutedEPS");
  const auto ttm_revenue = four_quarter_sums(quarters, "totalRevenue");
  const auto ttm_net_income = four_quarter_sums(quarters, "netIncome");

  std::vector<OverlayInput> revenue_per_share;
  for (const auto& [end, revenue] : ttm_revenue) {
    // The trailing sum is divided by the share count of its last quarter: revenue of 400 over 100
    // shares gives 4. A window whose last quarter has no count is left out.
    auto s = shares.find(end);
    if (s == shares.end()) continue;
    if (auto v = revenue.checked_div(s->second)) revenue_per_share.emplace_back(end, *v);
  }
  std::vector<FactPeriod> balance = facts.balance_quarterly;
  std::stable_sort(balance.begin(), balance.end(),
                   [](const auto& a, const auto& b) { return a.period_end < b.period_end; });
  std::vector<OverlayInput> book_per_share;
  for (const auto& b : balance) {
    const auto equity = line_of(b, "totalStockholderEquity");
    // The count comes from the income quarter with exactly the same end; a balance sheet dated a
    // day off yields no point.
    auto s = shares.find(b.period_end);
    if (!equity || s == shares.end()) continue;
    if (auto v = equity->checked_div(s->second)) book_per_share.emplace_back(b.period_end, *v);
  }

  // Same order as kSeries. The loop below runs over kSeries and indexes this array, so it must not
  // have fewer entries.
  const std::vector<OverlayInput> values[] = {
      ttm_eps,
      revenue_per_share,
      book_per_share,
      ttm_revenue,
      ttm_net_income,
      quarterly(quarters, "totalRevenue"),
      quarterly(quarters, "netIncome"),
      quarterly(quarters, "dilutedEPS"),
  };
  kova::domain::ChartFundamentals out;
  out.ticker = std::move(ticker);
  out.publication_lag_days = kPublicationLagDays;
  for (std::size_t i = 0; i < std::size(kSeries); ++i) {
    push_overlay_series(out.series, out.unavailable, kSeries[i].id, values[i], kSeries[i].reason);
  }
  return out;
}

}  // namespace kova::app::chart_fundamentals
