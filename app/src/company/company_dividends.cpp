// Dividend window sums, growth rates, frequency and the company dividend summary.
#include "company/company_dividends.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "company/calendar.hpp"
#include "company/figures.hpp"
#include "kova/domain/values.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::company_dividends {

namespace {

using kova::domain::DividendGrowth;
using kova::timetext::format_date;

constexpr std::uint8_t kHorizons[] = {1, 3, 5};
// Ex-dates newer than this decide the payment frequency, so a habit given up years ago has no say
// while at least three recent dates exist.
constexpr std::int64_t kRecentMonths = 36;
// Three months more than a year, so a payment that slipped by some weeks is still found. The
// payment count in year_sum keeps the extra months from adding a fifth quarterly payment.
constexpr std::int64_t kYearSumMonths = 15;
constexpr unsigned kFirstDaysCountingAsWholeYear = 40;  // 1 January to 9 February

DividendGrowth unavailable(std::uint8_t years, std::string reason) {
  return DividendGrowth{years, std::nullopt, std::move(reason)};
}

// value / price as a yield rounded to 8 places; none when it cannot be computed.
std::optional<Decimal> yield_of(Decimal value, Decimal price) {
  // A zero or negative price gives no yield, which also keeps the division below away from zero.
  if (!price.is_positive()) return std::nullopt;
  auto y = kova::domain::decimal_from_f64(value.to_f64() / price.to_f64());
  if (!y) return std::nullopt;
  return y->round_dp(8);
}

// GBp is compared with its exact case because GBP means pounds, while GBX has no such twin and
// matches in any case.
bool is_pence(std::string_view code) { return code == "GBp" || kova::text::equals_ignoring_ascii_case(code, "GBX"); }

}  // namespace

// A number makes year_sum count payments and lets basis_summary quote an indicated amount. None
// sends year_sum to the plain twelve-month window and leaves the indicated amount empty.
std::optional<unsigned> payments_per_year(DividendFrequency frequency) {
  switch (frequency) {
    case DividendFrequency::Monthly: return 12;
    case DividendFrequency::Quarterly: return 4;
    case DividendFrequency::SemiAnnual: return 2;
    case DividendFrequency::Annual: return 1;
    case DividendFrequency::Irregular:
    case DividendFrequency::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Decimal> sum_paid_in_window(std::span<const DatedAmount> payments, Date end) {
  const auto start = analytics::add_months(end, -12);
  if (!start) return std::nullopt;
  Decimal sum;
  for (const auto& p : payments) {
    // The start is excluded and the end included, so back-to-back windows count a payment once.
    // For an end of 15 June 2024, a payment of 15 June 2023 is out and one of 16 June 2023 is in.
    if (*start < p.ex_date && p.ex_date <= end) {
      auto next = sum.checked_add(p.amount);
      if (!next) return std::nullopt;  // beyond the decimal range: no figure rather than a wrong one
      sum = *next;
    }
  }
  return sum;
}

// Counts payments rather than days where the frequency is regular. If a quarterly payer goes ex on
// 10 June one year and 20 June the next, a twelve-month window ending on 15 June of the second
// year holds three payments, whereas four are still found here.
std::expected<Decimal, std::string> year_sum(std::span<const DatedAmount> payments, DividendFrequency frequency,
                                             Date end, std::string_view label) {
  const auto per_year = payments_per_year(frequency);
  if (!per_year) {
    auto sum = sum_paid_in_window(payments, end);
    if (!sum) return std::unexpected(std::string("the window is out of range"));
    return *sum;
  }
  const auto lower = analytics::add_months(end, -kYearSumMonths);
  Decimal sum;
  unsigned taken = 0;
  // The walk goes from newest to oldest and relies on the rows being oldest first: rows after the
  // end are skipped, and the first one at or before the lower bound ends the search.
  for (auto it = payments.rbegin(); it != payments.rend() && taken < *per_year; ++it) {
    if (it->ex_date > end) continue;
    if (lower && it->ex_date <= *lower) break;
    auto next = sum.checked_add(it->amount);
    if (!next) return std::unexpected(std::string("the sums are out of range"));
    sum = *next;
    ++taken;
  }
  if (taken == 0) return std::unexpected(fmt::format("nothing was paid in the year to {}", format_date(end)));
  // A short count is a failure, not a smaller sum. Otherwise three payments set against four would
  // show up as a dividend cut.
  if (taken < *per_year) {
    return std::unexpected(fmt::format("only {} of {} payments in the year to {}, so {} is not a year's worth", taken,
                                       *per_year, format_date(end), label));
  }
  return sum;
}

// Compares the year to `end` with the year to `end` minus `years`. For three years to 15 June 2024
// the base year runs from 15 June 2020 to 15 June 2021. Each way of failing gives a row with a
// reason and no rate, so the caller still gets one row per horizon.
DividendGrowth growth_rate(std::span<const DatedAmount> payments, Date end, std::uint8_t years,
                           DividendFrequency frequency) {
  if (payments.empty()) return unavailable(years, "no payments on record");
  const auto base = analytics::add_months(end, -12 * static_cast<std::int64_t>(years));
  const auto window_start = base ? analytics::add_months(*base, -12) : std::nullopt;
  if (!base || !window_start) return unavailable(years, "the window is out of range");
  const Date oldest = payments.front().ex_date;
  // The record has to reach back to the start of the base year. Without this check a base year
  // that the record only partly covers could pass for a full one and inflate the growth.
  if (oldest > *window_start) {
    return unavailable(years, fmt::format("the record starts {}; a {}-year rate needs payments from {}",
                                          format_date(oldest), years, format_date(*window_start)));
  }
  const auto current = year_sum(payments, frequency, end, "the current year");
  const auto previous = year_sum(payments, frequency, *base, "the base year");
  // The base year is tested first, so its reason is the one shown when both years fail.
  if (!previous) return unavailable(years, previous.error());
  if (!current) return unavailable(years, current.error());
  // An irregular or unknown frequency gets its sum from the window, where no payments means zero
  // and not an error. The base must therefore be checked before it becomes the divisor.
  if (!previous->is_positive()) {
    return unavailable(years, fmt::format("nothing was paid in the year to {}", format_date(*base)));
  }
  if (!current->is_positive()) return unavailable(years, "nothing has been paid in the last twelve months");
  const double now = current->to_f64();
  const double then = previous->to_f64();
  if (!std::isfinite(now) || !std::isfinite(then)) return unavailable(years, "the sums are out of range");
  double ratio = now / then;
  // Turns total growth into a yearly rate. Sums of 1.331 now and 1.00 three years ago give a cube
  // root of 1.1, so the rate is 0.1, a fraction and not a percentage.
  if (years >= 2) ratio = std::pow(ratio, 1.0 / years);
  const auto rate = kova::domain::decimal_from_f64(ratio - 1);
  if (!rate) return unavailable(years, "the rate is not a finite number");
  return DividendGrowth{years, rate->round_dp(6), std::nullopt};
}

std::vector<DividendGrowth> growth_rates(std::span<const DatedAmount> payments, Date end,
                                         DividendFrequency frequency) {
  std::vector<DividendGrowth> out;
  for (auto years : kHorizons) out.push_back(growth_rate(payments, end, years, frequency));
  return out;
}

// With an even count the two middle gaps are averaged in whole days: 90, 91, 92 and 95 give (91 +
// 92) / 2 = 91. No gaps give no median.
std::optional<std::int64_t> median_gap_days(std::span<const std::int64_t> gaps) {
  if (gaps.empty()) return std::nullopt;
  std::vector<std::int64_t> sorted(gaps.begin(), gaps.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t mid = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[mid];
  return (sorted[mid - 1] + sorted[mid]) / 2;
}

// Works on the gaps between ex-dates: it picks the recent dates, takes out those that look like
// special payments, then names the frequency from the median of the gaps left. Fewer than three
// distinct dates leave the result Unknown. The input must be oldest first, because the fallback
// takes its last entries.
FrequencyAnalysis classify_frequency(std::span<const Date> ex_dates, Date as_of) {
  FrequencyAnalysis out;
  const Date cutoff = analytics::add_months(as_of, -kRecentMonths).value_or(as_of);
  std::vector<Date> dates;
  for (const auto& d : ex_dates) {
    if (d > cutoff) dates.push_back(d);
  }
  // With too few recent dates the last four of the whole record are used, whatever their age. The
  // minimum keeps the iterator arithmetic inside a shorter list.
  if (dates.size() < 3) {
    const std::size_t take = std::min<std::size_t>(4, ex_dates.size());
    dates.assign(ex_dates.end() - static_cast<std::ptrdiff_t>(take), ex_dates.end());
  }
  std::sort(dates.begin(), dates.end());
  // Two equal dates would make a gap of zero, which the loop below would take for a special
  // payment.
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  if (dates.size() < 3) return out;

  auto gaps_of = [&] {
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < dates.size(); ++i) gaps.push_back(analytics::days_between(dates[i - 1], dates[i]));
    return gaps;
  };

  // At most a third of the dates may be set aside, so twelve dates allow four. The limit is fixed
  // before the loop because erasing shrinks the list.
  const std::size_t max_removals = dates.size() / 3;
  for (std::size_t removed = 0; removed < max_removals; ++removed) {
    const auto gaps = gaps_of();
    if (gaps.size() < 2) break;
    const std::int64_t m = *median_gap_days(gaps);
    const std::size_t k = static_cast<std::size_t>(std::min_element(gaps.begin(), gaps.end()) - gaps.begin());
    // A gap under two fifths of the median marks an extra payment. A median of 91 days gives 182 /
    // 5 = 36, so gaps of 35 days or less qualify. The gaps and the median are worked out afresh
    // after each removal.
    if (!(gaps[k] < (2 * m) / 5)) break;
    std::size_t drop = 0;
    if (k == 0) {
      drop = 0;
    } else if (k == gaps.size() - 1) {
      drop = dates.size() - 1;
    } else {
      // Either end of the short gap could be the extra date, so the one whose removal leaves a gap
      // nearer the median goes. Days 0, 91, 111, 182 and 273 have gaps 91, 20, 71, 91 and a median
      // of 81. Removing day 91 would leave 111 and removing day 111 leaves 91, so day 111 is
      // dropped. A tie drops the earlier date.
      const std::int64_t left = gaps[k - 1] + gaps[k];   // removing date k
      const std::int64_t right = gaps[k] + gaps[k + 1];  // removing date k + 1
      drop = std::llabs(left - m) <= std::llabs(right - m) ? k : k + 1;
    }
    out.special_dates.insert(dates[drop]);
    dates.erase(dates.begin() + static_cast<std::ptrdiff_t>(drop));
  }

  const auto gaps = gaps_of();
  const auto median = median_gap_days(gaps);
  if (!median || *median <= 0) return out;
  const std::int64_t m = *median;
  // Gaps may stray by 35 percent, rounded down. A median of 91 allows 31 days, so 60 to 122 days
  // count as regular.
  const std::int64_t tolerance = (m * 35) / 100;
  std::size_t deviants = 0;
  for (auto g : gaps) {
    if (std::llabs(g - m) > tolerance) ++deviants;
  }
  // More than a quarter of the gaps being off makes the pattern irregular, whatever the median: of
  // eight gaps two may deviate, but three may not. Otherwise the median picks the band, so 30 days
  // is monthly, 91 quarterly, 182 semi-annual and 365 annual.
  if (4 * deviants > gaps.size()) {
    out.frequency = DividendFrequency::Irregular;
  } else if (m <= 45) {
    out.frequency = DividendFrequency::Monthly;
  } else if (m <= 135) {
    out.frequency = DividendFrequency::Quarterly;
  } else if (m <= 270) {
    out.frequency = DividendFrequency::SemiAnnual;
  } else if (m <= 450) {
    out.frequency = DividendFrequency::Annual;
  } else {
    out.frequency = DividendFrequency::Irregular;
  }
  if (m <= std::numeric_limits<std::uint32_t>::max()) out.median_gap_days = static_cast<std::uint32_t>(m);
  return out;
}

kova::domain::DividendSummary basis_summary(kova::domain::DividendBasis basis, std::span<const DatedAmount> rows,
                                            const FrequencyAnalysis& analysis, std::optional<Decimal> usable_price,
                                            Date as_of) {
  kova::domain::DividendSummary out;
  out.basis = basis;
  // No rows leave the trailing sum absent, while rows that are all older than a year give a real
  // zero and, with a price, a yield of zero.
  if (!rows.empty()) out.trailing_twelve_months = sum_paid_in_window(rows, as_of);
  if (out.trailing_twelve_months && usable_price) {
    out.trailing_yield = yield_of(*out.trailing_twelve_months, *usable_price);
  }
  // Projects the newest regular payment over a year: 0.25 paid quarterly indicates 1.00. Special
  // payments are passed over, as multiplying a one-off would overstate the year.
  if (const auto per_year = payments_per_year(analysis.frequency)) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (analysis.special_dates.contains(it->ex_date)) continue;
      if (auto annual = it->amount.checked_mul(Decimal(*per_year))) {
        out.indicated_annual = annual->round_dp(6).normalized();
      }
      // Stops at the newest regular payment even if the multiplication failed, so an older amount
      // never stands in for it.
      break;
    }
  }
  if (out.indicated_annual && usable_price) out.indicated_yield = yield_of(*out.indicated_annual, *usable_price);
  out.growth = growth_rates(rows, as_of, analysis.frequency);
  return out;
}

bool currencies_match(std::string_view dividend_currency, std::string_view price_currency) {
  // Pence against pounds would make every yield a hundred times too large.
  return kova::text::equals_ignoring_ascii_case(dividend_currency, price_currency) &&
         is_pence(dividend_currency) == is_pence(price_currency);
}

// Sorts the rows, restates them for splits, and keeps those with usable amounts up to the as-of
// date in `analysed`. The frequency, both summaries, the yearly totals and the yield history are
// all computed from that list, so its order, oldest first with one row per ex-date, must hold.
kova::domain::CompanyDividends build_dividends(DividendInputs inputs) {
  kova::domain::CompanyDividends out;
  out.ticker = std::move(inputs.ticker);
  out.name = std::move(inputs.name);
  out.currency = std::move(inputs.currency);
  out.source = std::move(inputs.source);
  out.as_of = kova::timetext::format_rfc3339(inputs.generated_at, kova::timetext::Offset::PlusZero);
  out.warnings = std::move(inputs.warnings);
  const Date as_of = inputs.as_of_date;

  auto& rows = inputs.dividend_rows;
  // The sort has to be stable: of several rows with one ex-date, unique keeps the first, which is
  // then the one the provider listed first.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ex_date < b.ex_date; });
  rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ex_date == b.ex_date; }),
             rows.end());
  auto& splits = inputs.splits;
  std::stable_sort(splits.begin(), splits.end(), [](const auto& a, const auto& b) { return a.date < b.date; });

  struct Analysed {
    Date ex_date;
    Decimal as_paid;
    Decimal adjusted;
  };
  std::vector<Analysed> analysed;
  for (const auto& row : rows) {
    // Only splits after the ex-date restate it; one on the ex-date itself does not.
    std::optional<Decimal> factor = Decimal::one();
    for (const auto& split : splits) {
      // Once the product has overflowed, the factor stays empty and the remaining splits are
      // skipped. With a 2/1 and a 3/1 split after the ex-date the factor is 6, so 1.20 as paid
      // becomes 0.20 adjusted.
      if (split.date <= row.ex_date || !factor) continue;
      auto product = factor->checked_mul(split.factor);
      factor = product ? std::optional(*product) : std::nullopt;
    }
    kova::domain::DividendPayment payment;
    payment.ex_date = row.ex_date;
    payment.declaration_date = row.declaration_date;
    payment.record_date = row.record_date;
    payment.payment_date = row.payment_date;
    payment.currency = row.currency;
    payment.as_paid = row.amount;
    if (factor) {
      payment.split_factor = factor->normalized();
      // Tests the combined factor and not the number of splits, so a 2/1 split later undone by a
      // 1/2 leaves the payment unrestated.
      payment.restated = *factor != Decimal::one();
      if (row.amount) {
        if (auto adjusted = row.amount->checked_div(*factor)) payment.adjusted = adjusted->round_dp(6).normalized();
      }
    } else {
      payment.restated = true;  // a factor past the decimal range: restated, with no adjusted amount
    }
    // Payments with a future ex-date, or without an amount in both bases, are still listed in the
    // output but kept out of the figures.
    if (payment.as_paid && payment.adjusted && row.ex_date <= as_of) {
      analysed.push_back({row.ex_date, *payment.as_paid, *payment.adjusted});
    }
    out.payments.push_back(std::move(payment));
  }
  // The output lists run newest first, unlike the working lists, which stay oldest first for the
  // window and year sums.
  std::reverse(out.payments.begin(), out.payments.end());
  for (auto it = splits.rbegin(); it != splits.rend(); ++it) {
    out.splits.push_back({it->date, it->ratio, it->factor.normalized()});
  }

  std::vector<Date> ex_dates;
  std::vector<DatedAmount> adjusted_rows;
  std::vector<DatedAmount> paid_rows;
  for (const auto& a : analysed) {
    ex_dates.push_back(a.ex_date);
    adjusted_rows.push_back({a.ex_date, a.adjusted});
    paid_rows.push_back({a.ex_date, a.as_paid});
  }
  const auto analysis = classify_frequency(ex_dates, as_of);

  // The price is set only when no yield reason was given, the close is recent enough and the
  // currencies match. The history flag is separate: with no price at all the history can still
  // show yields, because it divides by its own daily closes.
  std::optional<Decimal> usable_price;
  bool history_yields = false;
  if (inputs.yield_reason) {
    out.yield_unavailable = inputs.yield_reason;
  } else if (!inputs.price) {
    history_yields = true;
  } else if (inputs.price_age_days > kPriceAgeLimitDays) {
    out.yield_unavailable = fmt::format("the last close is {} days old ({}), which is past the {}-day limit",
                                        inputs.price_age_days, inputs.price->as_of, kPriceAgeLimitDays);
  } else if (!currencies_match(out.currency, inputs.price->currency)) {
    out.yield_unavailable =
        fmt::format("the dividends are in {} and the price is in {}", out.currency, inputs.price->currency);
  } else {
    usable_price = inputs.price->value;
    history_yields = true;
  }

  out.split_adjusted =
      basis_summary(kova::domain::DividendBasis::SplitAdjusted, adjusted_rows, analysis, usable_price, as_of);
  out.as_paid = basis_summary(kova::domain::DividendBasis::AsPaid, paid_rows, analysis, usable_price, as_of);

  if (!analysed.empty()) {
    const Date oldest = analysed.front().ex_date;
    // Splits dated on or before the oldest payment change no factor, so they cannot make the two
    // bases differ.
    const auto later_splits = std::count_if(splits.begin(), splits.end(), [&](const auto& s) { return s.date > oldest; });
    if (later_splits > 0) {
      out.warnings.push_back(fmt::format("{} split{} inside this history, so the two bases differ", later_splits,
                                         later_splits == 1 ? "" : "s"));
    }
  }

  if (!analysed.empty()) {
    std::map<int, kova::domain::DividendYear> years;
    for (const auto& a : analysed) {
      const int year = static_cast<int>(a.ex_date.year());
      auto [it, inserted] = years.try_emplace(year);
      auto& entry = it->second;
      entry.year = year;
      if (auto sum = entry.as_paid.checked_add(a.as_paid)) entry.as_paid = *sum;
      if (auto sum = entry.adjusted.checked_add(a.adjusted)) entry.adjusted = *sum;
      ++entry.payments;
    }
    const Date oldest = analysed.front().ex_date;
    const int oldest_year = static_cast<int>(oldest.year());
    // An oldest ex-date of 9 February is 39 days after 1 January and passes, while 10 February is
    // 40 and does not. A later first payment suggests that earlier ones of that year are absent
    // from the record.
    const bool oldest_year_whole =
        analytics::days_between(Date(oldest.year(), std::chrono::January, std::chrono::day(1)), oldest) <
        static_cast<std::int64_t>(kFirstDaysCountingAsWholeYear);
    for (auto& [year, entry] : years) {
      entry.as_paid = entry.as_paid.normalized();
      entry.adjusted = entry.adjusted.normalized();
      // The as-of year is never marked complete, since payments may still follow.
      entry.complete = year != static_cast<int>(as_of.year()) && (year != oldest_year || oldest_year_whole);
      out.per_year.push_back(entry);
    }
  }

  if (!analysed.empty() && !inputs.daily_closes.empty()) {
    // The history starts a year after the first payment, so that no point's trailing window
    // reaches back before the record.
    if (const auto start = analytics::add_months(analysed.front().ex_date, 12)) {
      const Date final_date = inputs.daily_closes.back().date;
      std::optional<Date> last_taken;
      for (const auto& close : inputs.daily_closes) {
        if (close.date < *start) continue;
        // Thins daily closes to about one a week: after a close on the 1st the next taken is the
        // 8th or the first one after it. The final close is taken regardless, so that the series
        // ends on the latest date.
        const bool take = !last_taken || analytics::days_between(*last_taken, close.date) >= 7 || close.date == final_date;
        if (!take) continue;
        last_taken = close.date;
        const auto sum = sum_paid_in_window(adjusted_rows, close.date);
        if (!sum) continue;
        kova::domain::YieldHistoryPoint point{close.date, sum->normalized(), std::nullopt};
        if (history_yields) point.trailing_yield = yield_of(*sum, close.close);
        out.yield_history.push_back(std::move(point));
      }
    }
  }

  out.frequency = analysis.frequency;
  out.median_gap_days = analysis.median_gap_days;
  out.special_payments = analytics::saturate_u32(analysis.special_dates.size());
  // The price is reported even when it was turned down for yields, so its age and currency can be
  // seen beside the reason.
  if (inputs.price) {
    out.price = kova::domain::DividendPrice{inputs.price->value, inputs.price->as_of, inputs.price->currency,
                                            inputs.price_age_days};
  }
  return out;
}

std::optional<std::pair<Decimal, Decimal>> parse_split_ratio(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto numerator = Decimal::parse(kova::text::trim(text.substr(0, slash)));
  const auto denominator = Decimal::parse(kova::text::trim(text.substr(slash + 1)));
  if (!numerator || !denominator) return std::nullopt;
  return std::pair{*numerator, *denominator};
}

std::optional<Decimal> split_factor(std::optional<Decimal> numerator, std::optional<Decimal> denominator) {
  if (!numerator) return std::nullopt;
  const Decimal below = denominator.value_or(Decimal::one());
  if (!numerator->is_positive() || !below.is_positive()) return std::nullopt;
  const auto factor = numerator->checked_div(below);
  // A factor of one would change nothing. A quotient that is not above zero is refused because
  // build_dividends divides amounts by the product of these factors.
  if (!factor || !factor->is_positive() || *factor == Decimal::one()) return std::nullopt;
  return *factor;
}

std::string dividend_currency(std::string_view provider_text, std::string_view fallback) {
  const auto trimmed = kova::text::trim(provider_text);
  if (trimmed.empty()) return std::string(fallback);
  return kova::text::to_ascii_upper(trimmed);
}

}  // namespace kova::app::company_dividends
