// Ratio analysis.
#include "company/ratio_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "company/figures.hpp"
#include "kova/domain/values.hpp"

namespace kova::app::ratio_analysis {

namespace {

using analytics::DatedValue;
using analytics::JoinedPoint;
using kova::domain::decimal_from_f64;
using kova::domain::RatioPeriod;

// Zero takes the plural too, so an empty overlap reads "0 sessions" and a single one "1 session".
std::string_view session_plural(std::size_t n) { return n == 1 ? "" : "s"; }

using analytics::decimal_of;

// The simple returns of the two close columns of J, paired by date (both dated by the later
// session).
std::vector<JoinedPoint> paired_returns(const std::vector<JoinedPoint>& joined) {
  // The security's column stays first and the benchmark's second, and the code that reads the
  // pairs relies on that order. Returns are computed per column and then matched by date again, so
  // a pair needs a return on both sides for its date.
  std::vector<DatedValue> security;
  std::vector<DatedValue> benchmark;
  security.reserve(joined.size());
  benchmark.reserve(joined.size());
  for (const auto& p : joined) {
    security.push_back({p.date, p.first});
    benchmark.push_back({p.date, p.second});
  }
  return analytics::join_by_date(analytics::simple_returns(security), analytics::simple_returns(benchmark));
}

// Drops the dates but keeps order and count, so pair i still belongs to point i; the rolling loop
// depends on this to date its windows.
std::vector<std::pair<double, double>> as_pairs(std::span<const JoinedPoint> points) {
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(points.size());
  for (const auto& p : points) pairs.emplace_back(p.first, p.second);
  return pairs;
}

}  // namespace

std::uint32_t period_months(RatioPeriod period) {
  switch (period) {
    case RatioPeriod::OneMonth: return 1;
    case RatioPeriod::ThreeMonths: return 3;
    case RatioPeriod::SixMonths: return 6;
    case RatioPeriod::OneYear: return 12;
    case RatioPeriod::TwoYears: return 24;
    case RatioPeriod::FiveYears: return 60;
  }
  // Reached only by a value outside the enumerators, which then counts as one year.
  return 12;
}

// Fills one result in stages: the security's own facts, the shared window, the price ratio, the
// regression and the rolling correlation. A stage that cannot be computed leaves a sentence in its
// place and the later stages still run, but a missing benchmark ends the work at once.
kova::domain::RatioAnalysis compute_ratio_analysis(const PriceSeries& security, const Benchmark& benchmark,
                                                   RatioPeriod period, std::uint16_t rolling_window,
                                                   kova::timetext::Instant as_of) {
  kova::domain::RatioAnalysis out;
  // A request for 2 becomes 5 and one for 1000 becomes 500; the result reports the clamped window.
  const std::uint16_t w = std::clamp(rolling_window, kMinRollingWindow, kMaxRollingWindow);
  const std::uint32_t months = period_months(period);
  out.period = period;
  out.rolling_window = w;
  out.as_of = as_of;
  out.security.symbol = security.symbol;
  out.security.name = security.name;
  out.security.currency = security.currency;

  const auto sw = analytics::points_since(security.closes, months, 0);
  out.security.sessions = analytics::saturate_u32(sw.size());

  // This exit leaves the security with its names and session count but no prices or dates, since
  // those are taken from shared sessions.
  if (const auto* failure = std::get_if<BenchmarkFailure>(&benchmark)) {
    out.benchmark.symbol = failure->symbol;
    out.warnings.push_back(failure->message);
    out.regression.unavailable = failure->message;
    out.ratio_unavailable = "No benchmark loaded.";
    out.rolling_unavailable = "No benchmark loaded.";
    return out;
  }
  const auto& bench = std::get<PriceSeries>(benchmark);
  const std::string& s = security.symbol;
  const std::string& b = bench.symbol;
  out.benchmark.symbol = bench.symbol;
  out.benchmark.name = bench.name;
  out.benchmark.currency = bench.currency;

  const auto bw = analytics::points_since(bench.closes, months, 0);
  out.benchmark.sessions = analytics::saturate_u32(bw.size());
  const auto joined = analytics::join_by_date(sw, bw);
  out.overlap_sessions = analytics::saturate_u32(joined.size());
  // Both closes come from the last shared session, so they belong to one date even if one series
  // runs on further. With no shared session the dates and closes are left as they were.
  if (!joined.empty()) {
    out.start = joined.front().date;
    out.end = joined.back().date;
    out.security.last_close = decimal_from_f64(joined.back().first);
    out.benchmark.last_close = decimal_from_f64(joined.back().second);
  }
  for (const auto& p : joined) {
    if (auto v = decimal_from_f64(p.first)) out.security.prices.push_back({p.date, *v});
    if (auto v = decimal_from_f64(p.second)) out.benchmark.prices.push_back({p.date, *v});
  }

  if (joined.size() < 2) {
    out.warnings.push_back(fmt::format("{} and {} share {} session{} in this window.", s, b, joined.size(),
                                       session_plural(joined.size())));
  }

  if (security.currency != bench.currency) {
    auto sentence = fmt::format(
        "No ratio \u2014 {} is quoted in {} and {} in {}. A ratio of two currencies is not a ratio; the correlation "
        "and beta beside it are unaffected.",
        s, security.currency, b, bench.currency);
    // Copied before the move on the next line; in the other order the warning would be taken from
    // a moved-from string.
    out.warnings.push_back(sentence);
    out.ratio_unavailable = std::move(sentence);
  } else {
    std::optional<double> last;
    std::optional<double> low;
    std::optional<double> high;
    // The three figures change only after a ratio has been stored, so they describe the listed
    // points. Ratios of 2.0, 1.5 and 1.8 give last 1.8, low 1.5 and high 2.0. A zero benchmark
    // close is skipped because the division would give an infinity or NaN.
    for (const auto& p : joined) {
      if (p.second == 0) continue;
      const double ratio = p.first / p.second;
      auto value = decimal_from_f64(ratio);
      if (!value) continue;
      out.ratio.push_back({p.date, *value});
      last = ratio;
      if (!low || ratio < *low) low = ratio;
      if (!high || ratio > *high) high = ratio;
    }
    out.ratio_last = decimal_of(last);
    out.ratio_low = decimal_of(low);
    out.ratio_high = decimal_of(high);
    if (out.ratio.empty()) {
      out.ratio_unavailable =
          fmt::format("No ratio \u2014 {} and {} share no session on which both published a usable close.", s, b);
    }
  }

  const auto pairs = paired_returns(joined);
  // The axes swap here: pairs hold the security first, while a scatter point takes the benchmark's
  // return as x and the security's as y. A point needs both decimals.
  for (const auto& p : pairs) {
    auto security_return = decimal_from_f64(p.first);
    auto benchmark_return = decimal_from_f64(p.second);
    if (security_return && benchmark_return) out.scatter.push_back({p.date, *benchmark_return, *security_return});
  }

  auto& regression = out.regression;
  regression.overlap_days = analytics::saturate_u32(joined.size());
  // The minimum counts shared sessions, not returns: ten sessions pass and yield at most nine
  // returns.
  if (joined.size() < kMinRegressionSessions) {
    regression.unavailable = fmt::format(
        "No regression \u2014 {} and {} share {} session{}. Below {} a correlation is arithmetic rather than "
        "evidence.",
        s, b, joined.size(), session_plural(joined.size()), kMinRegressionSessions);
  } else if (pairs.size() < 2) {
    regression.unavailable = fmt::format("No regression \u2014 {} and {} produced too few paired returns.", s, b);
  } else {
    const auto stats = analytics::paired_series_statistics(as_pairs(pairs));
    if (!stats.beta) {
      regression.unavailable =
          fmt::format("No regression \u2014 {} did not move over these sessions, so there is no line to fit.", b);
    } else {
      regression.beta = decimal_from_f64(*stats.beta);
      regression.correlation = decimal_of(stats.correlation);
      regression.alpha = decimal_of(stats.alpha);
      regression.r_squared = decimal_of(stats.r_squared);
      regression.residual_deviation = decimal_of(stats.residual_deviation);
      regression.standard_error_alpha = decimal_of(stats.standard_error_alpha);
      regression.standard_error_beta = decimal_of(stats.standard_error_beta);
      if (stats.alpha) {
        std::optional<double> xmin;
        std::optional<double> xmax;
        // Finds the span of x for the fitted line. A NaN taken as the first value would stick,
        // because comparisons with NaN are false and nothing could replace it.
        for (const auto& p : pairs) {
          if (std::isnan(p.second)) continue;
          if (!xmin || p.second < *xmin) xmin = p.second;
          if (!xmax || p.second > *xmax) xmax = p.second;
        }
        if (xmin && xmax) {
          // Two end points describe the line. With beta 1.5, alpha 0.001 and x from -0.02 to 0.03,
          // y runs from -0.029 to 0.046. If one of the four decimals is missing, no line is set.
          auto from_x = decimal_from_f64(*xmin);
          auto from_y = decimal_from_f64(*xmin * *stats.beta + *stats.alpha);
          auto to_x = decimal_from_f64(*xmax);
          auto to_y = decimal_from_f64(*xmax * *stats.beta + *stats.alpha);
          if (from_x && from_y && to_x && to_y) regression.fit = kova::domain::RegressionFit{*from_x, *from_y, *to_x, *to_y};
        }
      }
    }
  }

  // The rolling figures start from a longer history so the first window ends near the
  // period's start: L = w + ceil(365 w / 252) calendar days.
  const std::uint32_t lead_in = w + static_cast<std::uint32_t>((365U * w + 251U) / 252U);
  // Adding 251 before dividing by 252 rounds up: for w = 20, 7551 / 252 gives 29, so the lead-in
  // is 49 days.
  const auto sx = analytics::points_since(security.closes, months, lead_in);
  const auto bx = analytics::points_since(bench.closes, months, lead_in);
  const auto px = paired_returns(analytics::join_by_date(sx, bx));
  // A window of w returns takes w + 1 closes, hence the larger number in the sentence.
  if (px.size() < w) {
    out.rolling_unavailable = fmt::format(
        "No rolling correlation \u2014 a {}-session window needs {} shared sessions and these two share {}.", w,
        w + 1, out.overlap_sessions);
  } else {
    const auto all_pairs = as_pairs(px);
    const std::span<const std::pair<double, double>> view(all_pairs);
    // `end` is one past the window's last return, which also dates the point. With w = 5 and seven
    // returns, the windows are 0-4, 1-5 and 2-6. A window without a correlation leaves a gap
    // rather than a zero.
    for (std::size_t end = w; end <= all_pairs.size(); ++end) {
      const auto stats = analytics::paired_series_statistics(view.subspan(end - w, w));
      if (!stats.correlation) continue;
      if (auto v = decimal_from_f64(*stats.correlation)) out.rolling_correlation.push_back({px[end - 1].date, *v});
    }
    if (out.rolling_correlation.empty()) {
      out.rolling_unavailable = "No rolling correlation \u2014 one of the two did not move over any whole window.";
    } else {
      out.rolling_start = out.rolling_correlation.front().date;
    }
  }
  return out;
}

}  // namespace kova::app::ratio_analysis
