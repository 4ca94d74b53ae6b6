// Series alignment: as-of joins, rebasing and expressions.
#include "charts/chart_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "kova/domain/decimal_float.hpp"

namespace kova::app::chart_alignment {

namespace {

// The standard library has no hash for this time type in common use, so the map hashes the raw
// tick count; equal instants have equal counts and land in the same bucket.
struct InstantHash {
  std::size_t operator()(Instant t) const noexcept { return std::hash<std::int64_t>{}(t.time_since_epoch().count()); }
};
using TimeMap = std::unordered_map<Instant, double, InstantHash>;

std::vector<Instant> times_of(const std::vector<PriceBar>& bars) {
  std::vector<Instant> out;
  out.reserve(bars.size());
  for (const auto& b : bars) out.push_back(b.observed_at);
  return out;
}

// A later pair with the same time replaces an earlier one.
TimeMap collect_f64_map(const std::vector<TimedValue>& rows) {
  TimeMap map;
  map.reserve(rows.size());
  for (const auto& r : rows) map[r.time] = r.value;
  return map;
}

// A time before the first usable bar gets no row, so the result can be shorter than `times`.
std::vector<TimedValue> joined(const std::vector<Instant>& times, const std::vector<PriceBar>& bars,
                               ChartSeriesField field) {
  return align_as_of(times, sorted_values_by_source(bars, field));
}

}  // namespace

// Gives nothing when a decimal the field needs has no finite double, so callers skip the bar
// instead of plotting a false zero.
std::optional<TimedValue> bar_value_by_source(const PriceBar& bar, ChartSeriesField field) {
  using domain::decimal_to_finite_f64;
  std::optional<double> value;
  switch (field) {
    case ChartSeriesField::Last: value = decimal_to_finite_f64(bar.close.value); break;
    case ChartSeriesField::Open: value = decimal_to_finite_f64(bar.open.value); break;
    case ChartSeriesField::High: value = decimal_to_finite_f64(bar.high.value); break;
    case ChartSeriesField::Low: value = decimal_to_finite_f64(bar.low.value); break;
    case ChartSeriesField::Volume: value = decimal_to_finite_f64(bar.volume); break;
    case ChartSeriesField::Typical: {
      const auto h = decimal_to_finite_f64(bar.high.value);
      const auto l = decimal_to_finite_f64(bar.low.value);
      const auto c = decimal_to_finite_f64(bar.close.value);
      if (h && l && c) {
        // High 12, low 9 and close 9 give 30 / 3 = 10. Three finite prices can still overflow when
        // summed, hence the second finite check.
        const double typical = (*h + *l + *c) / 3.0;
        if (std::isfinite(typical)) value = typical;
      }
      break;
    }
    case ChartSeriesField::Range: {
      const auto h = decimal_to_finite_f64(bar.high.value);
      const auto l = decimal_to_finite_f64(bar.low.value);
      if (h && l) {
        const double range = *h - *l;
        // A bar whose high lies below its low, such as 9 and 10, yields 0 rather than -1.
        if (std::isfinite(range)) value = std::max(range, 0.0);
      }
      break;
    }
  }
  if (!value) return std::nullopt;
  return TimedValue{bar.observed_at, *value};
}

std::vector<TimedValue> sorted_values_by_source(const std::vector<PriceBar>& bars, ChartSeriesField field) {
  std::vector<TimedValue> out;
  out.reserve(bars.size());
  for (const auto& bar : bars)
    if (auto v = bar_value_by_source(bar, field)) out.push_back(*v);
  // Stability matters: values with one timestamp keep their input order, and align_as_of then lets
  // the last of them win.
  std::stable_sort(out.begin(), out.end(), [](const TimedValue& a, const TimedValue& b) { return a.time < b.time; });
  return out;
}

// Both inputs must ascend in time, because one cursor walks `secondary` and never moves back. With
// times 1, 3, 5 and values 10 at time 2 and 20 at time 3, the result is 20 at 3 and 20 at 5; time
// 1 has nothing to carry. A value is carried forward however old it is.
std::vector<TimedValue> align_as_of(const std::vector<Instant>& primary_times, const std::vector<TimedValue>& secondary) {
  std::vector<TimedValue> out;
  out.reserve(primary_times.size());
  std::size_t index = 0;
  std::optional<double> current;
  for (const auto t : primary_times) {
    while (index < secondary.size() && secondary[index].time <= t) current = secondary[index++].value;
    if (current) out.push_back(TimedValue{t, *current});
  }
  return out;
}

// The points are not sorted here, so they must already ascend in time, as must the bars.
std::vector<TimedValue> align_points_onto_bars(const std::vector<PriceBar>& bars, const std::vector<TimedValue>& points) {
  return align_as_of(times_of(bars), points);
}

// Moves each point forward to the first bar at or after it, while align_points_onto_bars fills
// every bar from the past. With bars at 10, 20 and 30, a point at 12 lands on 20, a further point
// at 20 replaces its value, and one at 35 is dropped. Both inputs must ascend.
std::vector<TimedValue> snap_points_to_bars(const std::vector<PriceBar>& bars, const std::vector<TimedValue>& points) {
  std::vector<TimedValue> out;
  std::size_t index = 0;
  for (const auto& point : points) {
    while (index < bars.size() && bars[index].observed_at < point.time) ++index;
    // The points ascend, so once one lies past the last bar all the remaining ones do too.
    if (index >= bars.size()) break;
    const auto t = bars[index].observed_at;
    if (!out.empty() && out.back().time == t) {
      out.back().value = point.value;
    } else {
      out.push_back(TimedValue{t, point.value});
    }
  }
  return out;
}

// Rebasing states each line as a percentage of its own value at one shared base time. `primary`
// must ascend in time, since the joins and the binary search below depend on it. An empty primary
// returns no series entries at all.
AlignedComparisons align_comparisons(const std::vector<PriceBar>& primary, ChartSeriesField primary_field,
                                     const std::vector<ComparisonBars>& series, bool rebase) {
  AlignedComparisons out;
  if (primary.empty()) return out;
  const auto times = times_of(primary);
  std::vector<std::vector<TimedValue>> values;
  values.reserve(series.size());
  for (const auto& s : series) values.push_back(sorted_values_by_source(s.bars, s.field));

  if (!rebase) {
    for (std::size_t i = 0; i < series.size(); ++i) {
      // Without rebasing the values keep their own units, and `primary` and `base_time` stay
      // unset.
      out.series.push_back(AlignedSeries{series[i].id, align_as_of(times, values[i]), false});
    }
    return out;
  }

  const auto primary_values = sorted_values_by_source(primary, primary_field);
  const TimeMap primary_map = collect_f64_map(align_as_of(times, primary_values));
  std::vector<TimeMap> maps;
  maps.reserve(series.size());
  for (const auto& v : values) maps.push_back(collect_f64_map(align_as_of(times, v)));

  // The base is the earliest primary time at which the primary and each series with values have a
  // nonzero value. If the primary starts at time 1 and a series at time 3, the base is 3.
  std::optional<Instant> base;
  for (const auto t : times) {
    const auto p = primary_map.find(t);
    if (p == primary_map.end() || p->second == 0) continue;
    bool all = true;
    for (std::size_t i = 0; i < series.size() && all; ++i) {
      // Without this skip, one series lacking data would leave every other line without a base.
      if (values[i].empty()) continue;  // takes no part
      const auto it = maps[i].find(t);
      all = it != maps[i].end() && it->second != 0;
    }
    if (all) {
      base = t;
      break;
    }
  }

  // Each series still gets an entry, empty and marked as not rebased, so the output keeps the
  // input's order and length.
  if (!base) {
    for (const auto& s : series) out.series.push_back(AlignedSeries{s.id, {}, false});
    return out;
  }

  const auto from = std::lower_bound(times.begin(), times.end(), *base);
  const std::vector<Instant> tail(from, times.end());
  auto rebased = [&](const std::vector<TimedValue>& v, double base_value) {
    // Joins the full value list, not just its tail, so a value observed before the base still
    // carries into it. With a base value of 50, the base row becomes 100 and a later 75 becomes
    // 150.
    auto rows = align_as_of(tail, v);
    for (auto& r : rows) r.value = (r.value / base_value) * 100.0;
    return rows;
  };
  out.primary = AlignedSeries{"primary", rebased(primary_values, primary_map.at(*base)), true};
  for (std::size_t i = 0; i < series.size(); ++i) {
    const auto it = maps[i].find(*base);
    // Only a series without usable values gets here, as the base search required a nonzero value
    // from the others.
    if (it == maps[i].end() || it->second == 0) {
      out.series.push_back(AlignedSeries{series[i].id, {}, false});
    } else {
      out.series.push_back(AlignedSeries{series[i].id, rebased(values[i], it->second), true});
    }
  }
  out.base_time = base;
  return out;
}

// Returns one entry per expression in input order; an unknown id leaves its rows empty.
std::vector<ExpressionRows> evaluate_expressions(const std::vector<PriceBar>& primary, ChartSeriesField primary_field,
                                                 const std::vector<ComparisonBars>& series,
                                                 const std::vector<ExpressionInput>& expressions) {
  std::vector<ExpressionRows> out;
  out.reserve(expressions.size());
  if (primary.empty() || expressions.empty()) {
    for (const auto& e : expressions) out.push_back(ExpressionRows{e.id, {}});
    return out;
  }
  const auto times = times_of(primary);
  std::unordered_map<std::string, TimeMap> maps;
  maps["primary"] = collect_f64_map(joined(times, primary, primary_field));
  // When two series share an id, the later one replaces the earlier.
  for (const auto& s : series) maps[s.id] = collect_f64_map(joined(times, s.bars, s.field));

  for (const auto& e : expressions) {
    ExpressionRows rows{e.id, {}};
    const auto num = maps.find(e.numerator_id);
    const auto den = maps.find(e.denominator_id);
    if (num != maps.end() && den != maps.end()) {
      for (const auto t : times) {
        const auto n = num->second.find(t);
        const auto d = den->second.find(t);
        if (n == num->second.end() || d == den->second.end()) continue;
        double value = 0;
        if (e.op == domain::ChartExpressionOperator::Divide) {
          // A zero denominator becomes NaN, which the finite check below turns into a gap instead
          // of an infinite point.
          value = d->second == 0 ? std::numeric_limits<double>::quiet_NaN() : n->second / d->second;
        } else {
          // Every operator other than Divide is treated as subtraction.
          value = n->second - d->second;
        }
        if (std::isfinite(value)) rows.rows.push_back(TimedValue{t, value});
      }
    }
    out.push_back(std::move(rows));
  }
  return out;
}

}  // namespace kova::app::chart_alignment
