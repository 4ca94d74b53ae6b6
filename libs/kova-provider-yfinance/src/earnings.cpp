// The earnings parser of quote-summary answers.
#include "kova/provider/yfinance/earnings.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "kova/provider/yfinance/summary_values.hpp"

namespace kova::provider::yfinance::earnings {

using domain::CompanyEstimateHorizon;
using kova::json::Array;
using kova::json::Value;
using profile::at_path;
using profile::read_decimal_at;

namespace {

// Folds the two ways a figure can be missing, an absent member and an explicit null, into none
// before profile::read_decimal sees the value.
std::optional<kova::Decimal> decimal_of(const Value* value) {
  if (!value || value->is_null()) return std::nullopt;
  return profile::read_decimal(*value);
}

bool present(const Value& root, std::string_view key) {
  const Value* at = root.find(key);
  return at && !at->is_null();
}

// The first element of the list at the path as a date.
std::optional<std::string> read_first_epoch_date(const Value& root, profile::KeyPath path) {
  const Array* list = profile::list_at(root, path);
  if (!list || list->empty()) return std::nullopt;
  return profile::epoch_date_of(&list->front());
}

// Collects the next report's dates and forecasts. The calendar section must be present, because
// the chart section serves only as a second source for the report date.
std::optional<domain::CompanyEarningsCalendar> read_calendar(const Value& result) {
  const Value* events = at_path(result, {"calendarEvents", "earnings"});
  if (!events || events->is_null()) return std::nullopt;
  domain::CompanyEarningsCalendar calendar;
  calendar.next_report_date = read_first_epoch_date(*events, {"earningsDate"});
  // The chart's date is asked only when the calendar has none, so the calendar's date wins when
  // both exist.
  if (!calendar.next_report_date) {
    calendar.next_report_date = read_first_epoch_date(result, {"earnings", "earningsChart", "earningsDate"});
  }
  const Value* estimated = events->find("isEarningsDateEstimate");
  // Only a JSON true marks the date as estimated; a missing flag or one of another type reads as
  // false.
  calendar.next_report_date_is_estimated = estimated && estimated->is_bool() && estimated->as_bool();
  calendar.call_date = read_first_epoch_date(*events, {"earningsCallDate"});
  calendar.eps_average = read_decimal_at(*events, {"earningsAverage"});
  calendar.eps_low = read_decimal_at(*events, {"earningsLow"});
  calendar.eps_high = read_decimal_at(*events, {"earningsHigh"});
  calendar.revenue_average = read_decimal_at(*events, {"revenueAverage"});
  // A calendar needs a report date or an average EPS forecast to be worth showing. A call date or
  // revenue figure alone does not make one.
  if (!calendar.next_report_date && !calendar.eps_average) return std::nullopt;
  return calendar;
}

// An optional sign ("+" only for unsigned types) and decimal digits within the type; else none.
template <class I>
std::optional<I> whole(std::string_view text) {
  // std::from_chars does not accept a leading plus, so one is removed here; a second one is
  // refused on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  I out{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both tests are needed. The error code catches text without digits and values too large for the
  // type, such as 300 for std::uint8_t, while the end check refuses leftovers, as in "3x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Gives the longest lookback over which the estimate matches today's without a gap. With 2.10 now,
// 2.10 at 7 and 30 days and 2.05 at 60, the answer is 30. None means that no current value exists
// or that the 7-day value is missing or differs.
std::optional<std::uint32_t> unchanged_for_days(const domain::CompanyEstimateTrail& trail) {
  if (!trail.current) return std::nullopt;
  std::optional<std::uint32_t> days;
  // Must stay ordered from youngest to oldest, since the loop stops at the first mismatch. The
  // entries point into `trail`, so nothing is copied.
  const std::array<std::pair<const std::optional<kova::Decimal>*, std::uint32_t>, 4> lookbacks = {
      {{&trail.days_ago_7, 7}, {&trail.days_ago_30, 30}, {&trail.days_ago_60, 60}, {&trail.days_ago_90, 90}}};
  for (const auto& [value, age] : lookbacks) {
    // A missing lookback ends the run just as a different value does: an equal value at 90 days
    // proves nothing across a gap at 60.
    if (!*value || **value != *trail.current) break;
    days = age;
  }
  return days;
}

}  // namespace

// Serves both EPS and revenue, whose objects differ only in the name of the year-ago member, which
// the caller passes in. A missing object gives figures that are all empty, which
// read_company_estimate then tests.
domain::CompanyEstimateFigures read_estimate_figures(const Value* estimate, std::string_view year_ago_key) {
  domain::CompanyEstimateFigures figures;
  if (!estimate || estimate->is_null()) return figures;
  figures.average = decimal_of(estimate->find("avg"));
  figures.low = decimal_of(estimate->find("low"));
  figures.high = decimal_of(estimate->find("high"));
  figures.analyst_count = profile::read_count(estimate->find("numberOfAnalysts"));
  figures.year_ago = decimal_of(estimate->find(year_ago_key));
  figures.growth = decimal_of(estimate->find("growth"));
  return figures;
}

// Picks the first trend entry with the wanted period code and builds one estimate from it. None is
// returned when no entry matches or when neither EPS nor revenue has an average, low or high.
std::optional<domain::CompanyEstimate> read_company_estimate(const Array& trend, CompanyEstimateHorizon horizon,
                                                             std::string_view period_code) {
  const auto entry = std::find_if(trend.begin(), trend.end(), [&](const Value& e) {
    // Comparing optionals means that an entry without a period is simply unequal, with no separate
    // check.
    return profile::read_text(e, {"period"}) == std::optional<std::string>(period_code);
  });
  if (entry == trend.end()) return std::nullopt;
  domain::CompanyEstimate estimate;
  estimate.horizon = horizon;
  estimate.eps = read_estimate_figures(entry->find("earningsEstimate"), "yearAgoEps");
  estimate.revenue = read_estimate_figures(entry->find("revenueEstimate"), "yearAgoRevenue");
  const auto has_range = [](const domain::CompanyEstimateFigures& f) { return f.average || f.low || f.high; };
  // An analyst count, growth rate or year-ago value alone is not a forecast, so such an entry is
  // dropped.
  if (!has_range(estimate.eps) && !has_range(estimate.revenue)) return std::nullopt;
  estimate.period_end = profile::read_text(*entry, {"endDate"});
  if (const Value* trail = entry->find("epsTrend"); trail && !trail->is_null()) {
    // Older values are only of use next to a current one. Without it the whole trail stays empty,
    // even if lookbacks are present.
    if (auto current = decimal_of(trail->find("current"))) {
      estimate.eps_trail = {current, decimal_of(trail->find("7daysAgo")), decimal_of(trail->find("30daysAgo")),
                            decimal_of(trail->find("60daysAgo")), decimal_of(trail->find("90daysAgo"))};
    }
  }
  // Must come after the trail is filled; on an empty trail it gives none.
  estimate.unchanged_for_days = unchanged_for_days(estimate.eps_trail);
  if (const Value* revisions = entry->find("epsRevisions"); revisions && !revisions->is_null()) {
    const auto count = [&](std::string_view key) { return profile::read_count(revisions->find(key)).value_or(0); };
    // The seven-day "down" count is looked up under two spellings. A missing one reads as 0, so
    // the larger is the one that was given, and if both are present they are not added together.
    estimate.revisions = domain::CompanyEstimateRevisions{
        count("upLast7days"), std::max(count("downLast7Days"), count("downLast7days")), count("upLast30days"),
        count("downLast30days")};
  }
  return estimate;
}

// Builds one reported quarter, for which only the end date is required. The chart gives the
// figures, and the history list adds the surprise percentage for the same date.
std::optional<domain::EarningsSurprise> read_reported_quarter(const Value& quarter, const Array& history) {
  auto period_end = profile::read_epoch_date(quarter, {"periodEndDate"});
  if (!period_end) return std::nullopt;
  domain::EarningsSurprise row;
  row.period_end = std::move(*period_end);
  row.eps_actual = decimal_of(quarter.find("actual"));
  row.eps_estimate = decimal_of(quarter.find("estimate"));
  const std::string fiscal = profile::read_text(quarter, {"fiscalQuarter"}).value_or("");
  // Splits "3Q2024" at the 'Q' into quarter 3 and year 2024. Each half is checked by itself, so a
  // bad quarter does not cost the year.
  if (const auto q = fiscal.find('Q'); q != std::string::npos) {
    if (auto number = whole<std::uint8_t>(std::string_view(fiscal).substr(0, q)); number && *number >= 1 &&
                                                                                        *number <= 4) {
      row.fiscal_quarter = number;
    }
    if (auto year = whole<std::int32_t>(std::string_view(fiscal).substr(q + 1)); year && *year >= 1900 &&
                                                                                     *year <= 2200) {
      row.fiscal_year = year;
    }
  }
  if (row.eps_actual && row.eps_estimate) {
    // The surprise is actual minus estimate, so a beat is positive. It stays empty if the
    // subtraction fails.
    if (auto diff = row.eps_actual->checked_sub(*row.eps_estimate)) row.surprise = *diff;
  }
  for (const Value& entry : history) {
    // The history is matched by date, not by position, since the two lists need not line up. An
    // entry without a date never equals the period end and is passed over.
    if (profile::epoch_date_of(entry.find("quarter")) != row.period_end) continue;
    row.surprise_percent = decimal_of(entry.find("surprisePercent"));
    break;
  }
  // The given percentage wins and this is the fallback. Reading the estimate here is allowed
  // because a surprise exists only when both EPS figures do.
  if (!row.surprise_percent && row.surprise && !row.eps_estimate->is_zero()) {
    // Dividing by the absolute estimate keeps the sign of the surprise: -0.40 against -0.50 gives
    // 0.10 / 0.50 = 0.2, a positive result for a smaller loss. The ratio is stored as it is, not
    // times 100.
    if (auto ratio = row.surprise->checked_div(row.eps_estimate->abs())) row.surprise_percent = *ratio;
  }
  row.reported_on = profile::read_epoch_date(quarter, {"reportedDate"});
  return row;
}

// A year without a usable date is dropped, while missing figures are just left empty.
std::optional<domain::EarningsYear> read_annual_figures(const Value& year) {
  const auto date = decimal_of(year.find("date"));
  if (!date) return std::nullopt;
  const auto whole_year = date->trunc().to_i64();
  // The range check comes before the narrowing cast below, so the value is sure to fit 32 bits.
  if (!whole_year || *whole_year < 1900 || *whole_year > 2200) return std::nullopt;
  return domain::EarningsYear{static_cast<std::int32_t>(*whole_year), decimal_of(year.find("revenue")),
                              decimal_of(year.find("earnings")), decimal_of(year.find("profitMargin"))};
}

// Assembles the whole earnings view from one quote-summary result. Each section is read by itself,
// so a missing one leaves its part empty and the rest intact, and the warnings tell the reader why
// a list is empty.
domain::CompanyEarnings parse_company_earnings(std::string_view ticker, const Value& result) {
  domain::CompanyEarnings out;
  out.ticker = std::string(ticker);
  // The name falls back from the long name to the short name and then to the ticker.
  out.name = profile::read_text(result, {"price", "longName"})
                 .value_or(profile::read_text(result, {"price", "shortName"}).value_or(out.ticker));
  if (const Array* trend = profile::list_at(result, {"earningsTrend", "trend"})) {
    // The order here is the order of out.estimates; a horizon without a forecast is skipped and
    // leaves no empty slot.
    constexpr std::array<std::pair<CompanyEstimateHorizon, std::string_view>, 4> kHorizons = {
        {{CompanyEstimateHorizon::CurrentQuarter, "0q"},
         {CompanyEstimateHorizon::NextQuarter, "+1q"},
         {CompanyEstimateHorizon::CurrentYear, "0y"},
         {CompanyEstimateHorizon::NextYear, "+1y"}}};
    for (const auto& [horizon, code] : kHorizons) {
      if (auto estimate = read_company_estimate(*trend, horizon, code)) out.estimates.push_back(std::move(*estimate));
    }
  }
  if (const Array* quarters = profile::list_at(result, {"earnings", "earningsChart", "quarterly"})) {
    // Stands in when the answer has no history, so quarters are still read and get their
    // percentage from the fallback. Being static, it can be passed by reference like a real list.
    static const Array kNoHistory;
    const Array* history = profile::list_at(result, {"earningsHistory", "history"});
    for (const Value& quarter : *quarters) {
      if (auto row = read_reported_quarter(quarter, history ? *history : kNoHistory)) {
        out.surprises.push_back(std::move(*row));
      }
    }
    // Newest quarter first; quarters with the same end keep the answer's order.
    std::stable_sort(out.surprises.begin(), out.surprises.end(),
                     [](const auto& a, const auto& b) { return a.period_end > b.period_end; });
  }
  if (const Array* years = profile::list_at(result, {"earnings", "financialsChart", "yearly"})) {
    for (const Value& year : *years) {
      if (auto row = read_annual_figures(year)) out.annual.push_back(std::move(*row));
    }
    std::stable_sort(out.annual.begin(), out.annual.end(),
                     [](const auto& a, const auto& b) { return a.fiscal_year > b.fiscal_year; });
  }
  out.calendar = read_calendar(result);
  // Covered means that at least one earnings section is there and not null, even if it yields no
  // rows. That separates a security with earnings data but empty lists from one that does not
  // report at all.
  out.covered = present(result, "earnings") || present(result, "earningsTrend") || present(result, "earningsHistory");
  if (out.covered) {
    if (out.estimates.empty()) out.warnings.emplace_back("No analyst publishes a forward estimate for this security.");
    if (out.surprises.empty()) out.warnings.emplace_back("No reported quarter is on file for this security.");
  } else {
    out.warnings.emplace_back("This security does not report earnings.");
  }
  out.currency = profile::read_text(result, {"price", "currency"}).value_or("");
  out.fiscal_year_end_month = profile::read_epoch_month(result, {"defaultKeyStatistics", "lastFiscalYearEnd"});
  return out;
}

}  // namespace kova::provider::yfinance::earnings
