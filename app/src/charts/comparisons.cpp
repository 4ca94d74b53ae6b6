// The chart comparisons command.
#include "charts/comparisons.hpp"

#include <algorithm>

#include "charts/chart_distribution.hpp"
#include "charts/chart_alignment.hpp"
#include "providers/chart_macro.hpp"
#include "charts/chart_market.hpp"
#include "commands/provider_operation.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/decimal_float.hpp"
#include "kova/provider/lse/bars.hpp"
#include "kova/provider/lse/catalogue.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "providers/lse_reference_state.hpp"
#include "market/market_validation.hpp"

namespace kova::app::commands {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;
using domain::ChartComparisonsRequest;
using domain::ChartComparisonsResponse;
using domain::ChartMacroOverlay;
using domain::ChartValuePoint;

// Builds the reply that lays other instruments, macro series and expressions over a primary chart.
// The primary's bars are loaded first and set the time axis onto which the rest is aligned.
// Comparison loads follow one by one, then macro series are moved to estimated release dates and
// placed on the bars, then expressions and comparisons are computed from the loaded bars. A failed
// primary load ends the command, while a failed comparison load becomes a warning on its series.
// Numbers stay double during the arithmetic and become decimals on the way into the reply.
constexpr std::string_view kNoCommonStart = "These series share no common starting point, so they cannot be rebased.";
constexpr std::string_view kNoOverlap = "No overlap with the primary to rebase from.";
constexpr std::string_view kNoExpressionRows = "These series share no bars, so the expression has no value.";

// A value that does not convert to a decimal is left out, so the result can be shorter than the
// rows: match points by time, not by index.
std::vector<ChartValuePoint> value_points(const std::vector<chart_alignment::TimedValue>& rows) {
  std::vector<ChartValuePoint> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    if (auto d = domain::decimal_from_f64_micro(r.value)) out.push_back(ChartValuePoint{r.time, *d});
  return out;
}

// For figures whose field must hold a number; a value that cannot be converted shows as 0.
kova::Decimal decimal_or_zero(double v) { return domain::decimal_from_f64_micro(v).value_or(kova::Decimal::zero()); }

ChartMacroOverlay error_overlay(const domain::ChartMacroTarget& target, const AppError& error) {
  ChartMacroOverlay o;
  o.id = target.id;
  o.series_id = target.series_id;
  o.label = target.series_id;
  o.axis = domain::ChartSeriesAxis::OwnHidden;
  o.shape = domain::ChartMacroShape::StepLine;
  o.warning = error.display_text();
  return o;
}

// The id "primary" is reserved for the main instrument and is tested first, so a comparison with
// the same id would not be found. An unknown id is shown as it is.
std::string expression_label(const ChartComparisonsRequest& request, const std::string& id) {
  if (id == "primary") return request.instrument.symbol;
  for (const auto& c : request.comparisons)
    if (c.id == id) return c.instrument.symbol;
  return id;
}

// Turns one expression's rows into points, label, distribution and band lines. With symbols ABC
// and XYZ a division is labelled "ABC / XYZ".
domain::ChartExpressionSeries expression_series(const ChartComparisonsRequest& request,
                                                const domain::ChartExpressionSpec& spec,
                                                const std::vector<chart_alignment::TimedValue>& rows) {
  domain::ChartExpressionSeries out;
  out.id = spec.id;
  const std::string sign = spec.op == domain::ChartExpressionOperator::Divide ? "/" : "\u2212";
  out.label = expression_label(request, spec.numerator_id) + " " + sign + " " +
              expression_label(request, spec.denominator_id);
  out.points = value_points(rows);
  std::vector<double> values;
  values.reserve(rows.size());
  for (const auto& r : rows) values.push_back(r.value);
  // Computed from the unrounded rows, not from the decimal points. Below 8 finite values there is
  // no distribution and there are no bands, yet the points are still sent.
  if (auto d = chart_distribution::compute_distribution(values)) {
    domain::ChartDistribution dist;
    for (const auto& bin : d->bins) {
      auto low = domain::decimal_from_f64_micro(bin.low);
      auto high = domain::decimal_from_f64_micro(bin.high);
      if (low && high) dist.bins.push_back(domain::ChartDistributionBin{*low, *high, bin.count});
    }
    dist.max_count = d->max_count;
    // The count is 64 bits wide in the distribution and 32 in the reply, so it is capped before
    // the cast.
    dist.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(d->count, UINT32_MAX));
    dist.mean = decimal_or_zero(d->mean);
    dist.std_dev = decimal_or_zero(d->std_dev);
    dist.median = decimal_or_zero(d->median);
    // Bands need a distribution, which is why they are built inside this branch.
    if (spec.bands != domain::ChartDistributionBands::NoBands) {
      const bool quartiles = spec.bands == domain::ChartDistributionBands::Quartile;
      for (const auto& band : chart_distribution::distribution_bands(*d, quartiles)) {
        if (auto price = domain::decimal_from_f64_micro(band.price)) {
          out.bands.push_back(domain::ChartDistributionBand{*price, band.label, band.emphasis});
        }
      }
    }
    out.distribution = std::move(dist);
  }
  if (rows.empty()) out.warning = std::string(kNoExpressionRows);
  return out;
}

// One load of the comparison: the request's window and interval, without Heikin-Ashi bars.
domain::ChartHistoryRequest comparison_history_request(const ChartComparisonsRequest& request,
                                                       const domain::Instrument& instrument, const std::string& symbol,
                                                       const std::optional<std::string>& dataset) {
  domain::ChartHistoryRequest out;
  out.instrument = instrument;
  out.provider_symbol = symbol;
  out.provider_dataset = dataset;
  out.interval = request.interval;
  out.window = request.window;
  return out;
}

// Shifts by calendar days and reports through ok whether the result is a real date in the years 0
// to 9999; if not, the unshifted date comes back.
year_month_day add_days(year_month_day date, int n, bool& ok) {
  const year_month_day out{sys_days(date) + days(n)};
  ok = out.ok() && out.year() >= std::chrono::year(0) && out.year() <= std::chrono::year(9999);
  return ok ? out : date;
}

}  // namespace

// Estimates when an observation became known: the end of its period plus a publication lag, both
// in days. Plotting by the observation date would show values on bars that came before their
// release. A weekly value dated 2024-01-01 has its period end on 01-07 and counts from 01-12. An
// unknown frequency keeps its date.
year_month_day macro_release_date(year_month_day date, std::string_view frequency) {
  int period = 0;
  int lag = 0;
  if (frequency == "monthly") {
    bool ok = true;
    // The true month end is used because months differ in length, and the day given does not
    // matter: any date in February 2024 leads to 02-29 and then to 03-16.
    const year_month_day end{date.year() / date.month() / std::chrono::last};
    const auto released = add_days(end, 16, ok);
    return ok ? released : date;
  }
  if (frequency == "daily") {
    period = 0, lag = 1;
  } else if (frequency == "weekly") {
    period = 6, lag = 5;
  } else if (frequency == "biweekly") {
    period = 13, lag = 7;
  } else if (frequency == "bi-monthly") {
    period = 59, lag = 20;
  } else if (frequency == "quarterly") {
    // From 2024-01-01, 91 days lead to 04-01 and 30 more to 05-01.
    period = 91, lag = 30;
  } else if (frequency == "biannually" || frequency == "bi-annually") {
    period = 182, lag = 60;
  } else if (frequency == "yearly") {
    period = 364, lag = 90;
  } else {
    return date;
  }
  bool ok = true;
  const auto period_end = add_days(date, period, ok);
  const auto released = add_days(period_end, lag, ok);
  return ok ? released : date;
}

// The index-based loops further down rely on the comparisons, their bars and their load warnings
// having the same order and length.
async::Task<Result<ChartComparisonsResponse>> get_chart_comparisons(Context& ctx, const ChartComparisonsRequest& request) {
  auto& state = ctx.state();
  if (auto checked = validate_comparisons_request(request); !checked) {
    co_return std::unexpected(app_error_to_command_error(checked.error()));
  }
  auto providers = chart_providers(state);
  if (!providers) co_return std::unexpected(app_error_to_command_error(providers.error()));

  auto primary_request =
      comparison_history_request(request, request.instrument, request.provider_symbol, request.provider_dataset);
  std::string primary_operation = "chart_comparison_primary";
  // run_chart_load takes the providers by value, so each load gets a copy of the shared pointers
  // and the original serves the next one.
  auto primary_providers = *providers;
  auto primary = co_await run_chart_load(state, std::move(primary_providers), std::move(primary_request),
                                         std::move(primary_operation));
  if (!primary) co_return std::unexpected(app_error_to_command_error(primary.error()));
  const auto& bars = primary->bars;

  ChartComparisonsResponse response;
  response.warnings = primary->warnings;

  std::vector<chart_alignment::ComparisonBars> compared;
  std::vector<std::optional<std::string>> load_warnings;
  for (const auto& target : request.comparisons) {
    auto series_request =
        comparison_history_request(request, target.instrument, target.provider_symbol, target.provider_dataset);
    std::string operation = "chart_comparison_series";
    auto series_providers = *providers;
    auto loaded = co_await run_chart_load(state, std::move(series_providers), std::move(series_request),
                                          std::move(operation));
    chart_alignment::ComparisonBars entry{target.id, {}, target.field};
    // A failed load still adds an entry with no bars, and a successful one an empty warning;
    // skipping either would shift the later series onto the wrong target.
    if (loaded) {
      entry.bars = std::move(loaded->bars);
      load_warnings.emplace_back();
    } else {
      load_warnings.emplace_back(loaded.error().display_text());
    }
    compared.push_back(std::move(entry));
  }

  // Without bars there is no axis to place macro values on, so no macro overlay is made at all.
  if (!bars.empty() && !request.macros.empty()) {
    auto reference = lse_reference_state(state);
    auto client = lse_reference_client(state);
    // A missing client ends the command, unlike the failures inside the loop, which concern one
    // series and become an overlay with a warning.
    if (!client) co_return std::unexpected(app_error_to_command_error(client.error()));
    auto lse = std::move(*client);
    const auto first_time = bars.front().observed_at;
    // Reaches 800 days back from the first bar because the step line carries earlier values
    // forward. A quarterly value counts only from 121 days after its date, so a start at the first
    // bar would leave the left edge of the line empty.
    const std::string start =
        timetext::format_date(year_month_day{std::chrono::floor<days>(first_time) - days(800)});
    for (const auto& target : request.macros) {
      const std::string trimmed(text::trim(target.series_id));
      auto token = state.shutdown_token().child_token();
      auto index = co_await chart_macro::load_chart_macro_index(reference->macro_index_cache(), lse, token);
      if (!index) {
        response.macro_series.push_back(error_overlay(target, index.error()));
        continue;
      }
      // Points into the index, which stays alive through the index variable until the end of this
      // loop pass.
      const chart_macro::ChartMacroIndexEntry* found = nullptr;
      for (const auto& entry : **index) {
        if (entry.series.series_id == trimmed) {
          found = &entry;
          break;
        }
      }
      if (found == nullptr) {
        response.macro_series.push_back(error_overlay(target, AppError(AppErrorKind::InvalidMarketRequest)));
        continue;
      }
      const auto& series = found->series;
      const std::string symbol = text::to_ascii_lower(text::trim(series.series_id));
      // The id goes into the provider query, so it must have the shape of a macro id even though
      // the index already lists it.
      if (!provider::lse::is_macro_series_id(symbol)) {
        response.macro_series.push_back(error_overlay(target, AppError(AppErrorKind::InvalidMarketRequest)));
        continue;
      }
      // Newest first, so that the limit costs the oldest observations; the ascending order needed
      // for alignment is restored below.
      provider::lse::QueryPairs query{{"symbol", symbol}, {"order", "desc"}, {"limit", "5000"}};
      if (!text::trim(start).empty()) query.emplace_back("start", start);
      std::string path = "/series";
      auto answer = co_await lse->get(std::move(path), std::move(query), token);
      if (!answer) {
        response.macro_series.push_back(error_overlay(target, provider_error_to_app_error(answer.error())));
        continue;
      }
      std::vector<chart_alignment::TimedValue> points;
      for (const auto& [date, value] : provider::lse::read_macro_observations(*answer)) {
        const auto released = macro_release_date(date, series.frequency);
        // A release date beyond what an instant holds is left out rather than wrapped.
        const auto at = timetext::to_instant(sys_days(released));
        if (!at) continue;
        points.push_back(chart_alignment::TimedValue{*at, value});
      }
      // The stable sort keeps the order of reading among equal times, on which the next loop
      // depends.
      std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
      std::vector<chart_alignment::TimedValue> unique;
      for (const auto& p : points) {
        // Several observations can share a release time, as two dates in the same month of a
        // monthly series do; the one read last stays, which leaves one value per instant.
        if (!unique.empty() && unique.back().time == p.time) {
          unique.back() = p;
        } else {
          unique.push_back(p);
        }
      }
      ChartMacroOverlay overlay;
      overlay.id = target.id;
      overlay.series_id = series.series_id;
      overlay.label = series.name;
      overlay.unit = series.unit;
      overlay.frequency = series.frequency;
      // Counts the releases from the first bar on; the older ones, fetched only to be carried
      // forward, are left out.
      overlay.print_count = static_cast<std::uint32_t>(std::min<std::size_t>(
          std::count_if(unique.begin(), unique.end(), [&](const auto& p) { return p.time >= first_time; }),
          UINT32_MAX));
      const auto shape = macro_shape::classify_series(series.category, series.name, series.unit, series.frequency);
      domain::ChartMacroShape default_shape = domain::ChartMacroShape::StepLine;
      // The reference line is chosen in order: zero for a histogram, 50 where the classification
      // names it, zero if any value is negative, else none. With values of 1.2, -0.3 and 0.8 the
      // third case applies.
      if (shape.histogram) {
        default_shape = domain::ChartMacroShape::Histogram;
        overlay.reference = kova::Decimal::zero();
      } else if (shape.has_reference && shape.reference == 50) {
        overlay.reference = kova::Decimal(50);
      } else if (std::any_of(unique.begin(), unique.end(), [](const auto& p) { return p.value < 0; })) {
        overlay.reference = kova::Decimal::zero();
      }
      // The caller's shape wins over the default, but the reference line above has already been
      // chosen from the classification and does not follow it.
      overlay.shape = target.shape.value_or(default_shape);
      // A histogram shows each release once, on one bar, while the step line repeats the latest
      // value on each bar until the next release.
      if (overlay.shape == domain::ChartMacroShape::Histogram) {
        overlay.points = value_points(chart_alignment::snap_points_to_bars(bars, unique));
      } else {
        overlay.points = value_points(chart_alignment::align_points_onto_bars(bars, unique));
      }
      const int unit_kind = macro_shape::classify_unit(series.unit);
      overlay.rebasable = unit_kind >= 1 && unit_kind <= 3;
      overlay.axis = domain::ChartSeriesAxis::OwnHidden;
      response.macro_series.push_back(std::move(overlay));
    }
  }

  std::vector<chart_alignment::ExpressionInput> expressions;
  expressions.reserve(request.expressions.size());
  for (const auto& e : request.expressions) expressions.push_back({e.id, e.numerator_id, e.denominator_id, e.op});
  const auto evaluated = chart_alignment::evaluate_expressions(bars, request.primary_field, compared, expressions);
  for (std::size_t i = 0; i < evaluated.size(); ++i) {
    // Pairs results with specs by position, so evaluate_expressions has to return one entry per
    // input in input order.
    response.expressions.push_back(expression_series(request, request.expressions[i], evaluated[i].rows));
  }

  const bool rebase = request.normalization == domain::ChartNormalization::Rebase100;
  auto aligned = chart_alignment::align_comparisons(bars, request.primary_field, compared, rebase);
  // Without comparisons there is nothing to rebase against, so the warning would only confuse.
  if (rebase && !aligned.base_time && !request.comparisons.empty()) response.warnings.emplace_back(kNoCommonStart);
  for (std::size_t i = 0; i < aligned.series.size(); ++i) {
    const auto& target = request.comparisons[i];
    domain::ChartComparisonSeries entry;
    entry.id = target.id;
    entry.symbol = target.instrument.symbol;
    entry.points = value_points(aligned.series[i].rows);
    entry.rebased = aligned.series[i].rebased;
    entry.axis = request.normalization == domain::ChartNormalization::SeparateAxes ? domain::ChartSeriesAxis::OwnHidden
                                                                                   : domain::ChartSeriesAxis::Shared;
    // The load's own error comes first, since a series that did not load is also empty and would
    // otherwise be reported as having no overlap.
    if (load_warnings[i]) {
      entry.warning = load_warnings[i];
    } else if (rebase && entry.points.empty()) {
      entry.warning = std::string(kNoOverlap);
    }
    response.series.push_back(std::move(entry));
  }
  // The primary is sent back only when rebasing changed its values; otherwise the field stays
  // unset.
  if (aligned.primary && aligned.primary->rebased) response.primary = value_points(aligned.primary->rows);
  response.base_time = aligned.base_time;
  response.requested_at = async::wall_now();
  co_return response;
}

}  // namespace kova::app::commands
