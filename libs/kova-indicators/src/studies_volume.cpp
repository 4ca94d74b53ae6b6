// Volume studies: traded volume and the accumulation of price moves.
#include <algorithm>
#include <cmath>
#include <vector>

#include "computations.hpp"
#include "kernels.hpp"
#include "output.hpp"
#include "studies.hpp"

namespace kova::indicators {
namespace {

// A finite element is added to the total, which is the output; a non-finite one leaves the
// total as it was and outputs NaN.
Series running_total(Values values) {
  Series out(values.size());
  double total = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (finite(values[i])) {
      total += values[i];
      out[i] = total;
    } else {
      out[i] = kNaN;
    }
  }
  return out;
}

// Close location value times volume.
Series money_flow_volume(std::span<const BarRow> rows) {
  const Series r = guarded_diff(highs(rows), lows(rows));
  Series out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    out[i] = (row.close * 2 - (row.low + row.high)) * row.volume / r[i];
  }
  return out;
}

Series typical_prices(std::span<const BarRow> rows) {
  Series tp(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) tp[i] = (rows[i].high + rows[i].low + rows[i].close) / 3;
  return tp;
}

// ema over the part of the values that starts at their first finite element.
Series ema_from_first_finite(Values values, std::size_t n) {
  Series out = nan_series(values.size());
  std::size_t m = 0;
  while (m < values.size() && !finite(values[m])) ++m;
  if (m == values.size()) return out;
  const Series tail = ema(values.subspan(m), n);
  for (std::size_t i = 0; i < tail.size(); ++i) out[m + i] = tail[i];
  return out;
}

}  // namespace

namespace {

// The signed volume of each bar of a block: +volume on a higher close, -volume on a lower one,
// 0 times the volume on an unchanged close.
__attribute__((target_clones("avx2", "default"))) void signed_volumes(const double* close, const double* volume,
                                                                      std::size_t count, double* out) {
  for (std::size_t j = 0; j < count; ++j) {
    const double c = close[j + 1];
    const double p = close[j];
    const double sign = c > p ? 1.0 : (c < p ? -1.0 : 0.0);
    out[j] = sign * volume[j + 1];
  }
}

// running_total over a block, in place, from `total` on; answers the new total. A function of
// its own keeps the total in a register (see SeededAverage::run).
[[gnu::noinline]] double running_total_block(double* values, std::size_t count, double total) {
  for (std::size_t j = 0; j < count; ++j) {
    const double flow = values[j];
    if (finite(flow)) {
      total += flow;
      values[j] = total;
    } else {
      values[j] = kNaN;
    }
  }
  return total;
}

}  // namespace

namespace {

template <class Bars>
Series on_balance_volume_of(const Bars& bars) {
  // running_total of the signed volumes, which are NaN at index 0.
  const std::size_t size = bar_count(bars);
  Series out;
  out.reserve(size);
  RowColumns columns;
  double buffer[kRowBlock];
  double total = 0;
  for (std::size_t from = 0; from < size; from += kRowBlock) {
    const std::size_t count = std::min(kRowBlock, size - from);
    columns.load(bars, from, count);
    signed_volumes(columns.close, columns.volume, count, buffer);
    if (from == 0) buffer[0] = kNaN;
    total = running_total_block(buffer, count, total);
    append(out, buffer, count);
  }
  return out;
}

}  // namespace

Series on_balance_volume(std::span<const BarRow> rows) { return on_balance_volume_of(rows); }
Series on_balance_volume(const BarColumns& bars) { return on_balance_volume_of(bars); }

std::optional<StudyOutput> study_obv(std::span<const BarRow> rows) {
  if (rows.size() < 2) return std::nullopt;
  return single_series_study(rows, on_balance_volume(rows), 2, line("OBV", "#7e57c2"));
}

std::optional<StudyOutput> study_acc_dist(std::span<const BarRow> rows) {
  return single_series_study(rows, running_total(money_flow_volume(rows)), 1, line("A/D", "#5c6bc0"));
}

std::optional<StudyOutput> study_cmf(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  return single_series_study(rows, divide(rolling_sum(money_flow_volume(rows), 20), rolling_sum(volumes(rows), 20)),
                             20, line("CMF(20)", "#26c6da"));
}

std::optional<StudyOutput> study_chaikin_osc(std::span<const BarRow> rows) {
  if (rows.size() < 10) return std::nullopt;
  const Series ad = running_total(money_flow_volume(rows));
  return single_series_study(rows, subtract(ewm_mean(ad, 0.5), ewm_mean(ad, 0.18181818181818182)), 10,
                             line("Chaikin Osc", "#42a5f5"));
}

namespace {

// The money flow of each bar of a block: the typical price times the volume, negative unless
// the typical price rose (an unchanged one counts as negative flow). typical[0] is the previous
// bar's typical price on entry; typical[1 + j] bar j's on return.
__attribute__((target_clones("avx2", "default"))) void money_flows(const double* high, const double* low,
                                                                   const double* close, const double* volume,
                                                                   std::size_t count, double* typical,
                                                                   double* flows) {
  for (std::size_t j = 1; j <= count; ++j) typical[j] = (high[j] + low[j] + close[j]) / 3;
  for (std::size_t j = 0; j < count; ++j) {
    const double tp = typical[j + 1];
    const double raw = tp * volume[j + 1];
    flows[j] = tp > typical[j] ? raw : -raw;
  }
}

__attribute__((target_clones("avx2", "default"))) void money_flow_ratios(const double* positive,
                                                                         const double* negative, std::size_t count,
                                                                         double* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = positive[j] * 100 / (negative[j] + positive[j] + kEpsilon);
}

// The sliding sums of positive and negative flow over a block (see SeededAverage::run for the
// local copies). `window` holds the last n flows, `at` the slot of the next one.
[[gnu::noinline]] void flow_sums_block(const double* flows, std::size_t from, std::size_t first, std::size_t count,
                                       std::size_t n, double* window, std::size_t& at, double& positive,
                                       double& negative, double* positives, double* negatives) {
  double in = positive;
  double out = negative;
  std::size_t slot_at = at;
  for (std::size_t j = first; j < count; ++j) {
    const std::size_t i = from + j;
    const double flow = flows[j];
    // The signs follow the prices, so the sums take each flow without a branch: adding 0 to
    // either sum leaves it as it is, as a sum that starts at 0 and only adds and removes the
    // same non-negative amounts is never -0.
    const bool inflow = flow > 0;
    in += pick(inflow, flow, 0.0);
    out += pick(inflow, 0.0, -flow);
    double& slot = window[slot_at];
    if (i >= n) {
      // From bar n on the flow of bar i - n leaves (bar 0 had none).
      const double old = i - n >= 1 ? slot : 0.0;
      const bool old_inflow = old > 0;
      in -= pick(old_inflow, old, 0.0);
      out -= pick(old_inflow, 0.0, -old);
    }
    slot = flow;
    slot_at = slot_at + 1 == n ? 0 : slot_at + 1;
    positives[j] = in;
    negatives[j] = out;
  }
  positive = in;
  negative = out;
  at = slot_at;
}

}  // namespace

namespace {

template <class Bars>
Series money_flow_index_of(const Bars& bars, std::size_t n) {
  const std::size_t size = bar_count(bars);
  if (size == 0 || n == 0) return nan_series(size);
  Series mfi;
  mfi.reserve(size);
  // The flows of the last n bars, kept to leave the sliding sums as they entered.
  std::vector<double> window(n, 0.0);
  double positive = 0;
  double negative = 0;
  std::size_t at = 0;  // i modulo n
  RowColumns columns;
  double typical[kRowBlock + 1];
  double flows[kRowBlock];
  double positives[kRowBlock];
  double negatives[kRowBlock];
  double values[kRowBlock];
  for (std::size_t from = 0; from < size; from += kRowBlock) {
    const std::size_t count = std::min(kRowBlock, size - from);
    columns.load(bars, from, count);
    typical[0] = from == 0 ? kNaN : typical[kRowBlock];
    money_flows(columns.high, columns.low, columns.close, columns.volume, count, typical, flows);
    // Bar 0 has no flow; the sums start with bar 1.
    const std::size_t first = from == 0 ? 1 : 0;
    positives[0] = negatives[0] = 0;
    flow_sums_block(flows, from, first, count, n, window.data(), at, positive, negative, positives, negatives);
    money_flow_ratios(positives, negatives, count, values);
    // No value before bar n.
    for (std::size_t j = 0; j < count && from + j < n; ++j) values[j] = kNaN;
    append(mfi, values, count);
  }
  return mfi;
}

}  // namespace

Series money_flow_index(std::span<const BarRow> rows, std::size_t n) { return money_flow_index_of(rows, n); }
Series money_flow_index(const BarColumns& bars, std::size_t n) { return money_flow_index_of(bars, n); }

std::optional<StudyOutput> study_mfi(std::span<const BarRow> rows) {
  if (rows.size() < 15) return std::nullopt;
  return single_series_study(rows, money_flow_index(rows, 14), 15, line("MFI(14)", "#26a69a"));
}

std::optional<StudyOutput> study_eom(std::span<const BarRow> rows) {
  if (rows.size() < 15) return std::nullopt;
  const Series r = guarded_diff(highs(rows), lows(rows));
  Series mid(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) mid[i] = (rows[i].high + rows[i].low) * 0.5;
  const Series dm = subtract(mid, lag(mid, 1));
  Series raw(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) raw[i] = dm[i] / ((rows[i].volume / 1e8) / r[i]);
  return single_series_study(rows, sma(raw, 14), 15, line("EOM(14)", "#8d6e63"));
}

std::optional<StudyOutput> study_force_index(std::span<const BarRow> rows) {
  if (rows.size() < 13) return std::nullopt;
  return single_series_study(rows, ema(multiply(change(closes(rows), 1), volumes(rows)), 13), 13,
                             line("Force(13)", "#66bb6a"));
}

std::optional<StudyOutput> study_pvt(std::span<const BarRow> rows) {
  if (rows.size() < 2) return std::nullopt;
  return single_series_study(rows, running_total(multiply(roc(closes(rows), 1), volumes(rows))), 2,
                             line("PVT", "#ff7043"));
}

std::optional<StudyOutput> study_klinger(std::span<const BarRow> rows) {
  if (rows.size() < 68) return std::nullopt;
  const Series tp = typical_prices(rows);
  Series vf = nan_series(rows.size());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const double trend = tp[i] > tp[i - 1] ? 1.0 : (tp[i] < tp[i - 1] ? -1.0 : 0.0);
    vf[i] = trend * rows[i].volume;
  }
  const Series kvo = subtract(ema_from_first_finite(vf, 34), ema_from_first_finite(vf, 55));
  return two_series_study(rows, 68, kvo, line("KVO", "#42a5f5"), ema_from_first_finite(kvo, 13),
                          line("KVO Signal", "#ef5350"));
}

std::optional<StudyOutput> study_net_volume(std::span<const BarRow> rows) {
  Series net(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) net[i] = rows[i].open <= rows[i].close ? rows[i].volume : -rows[i].volume;
  return histogram_study(rows, net, 1, "Net Vol");
}

std::optional<StudyOutput> study_vol_osc(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const Series v = volumes(rows);
  const Series f = ewm_mean(v, 0.3333333333333333);
  const Series s = ewm_mean(v, 0.09523809523809523);
  Series value(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) value[i] = (f[i] - s[i]) / s[i] * 100;
  return single_series_study(rows, value, 20, line("Vol Osc", "#78909c"));
}

std::optional<StudyOutput> study_acc_swing(std::span<const BarRow> rows) {
  if (rows.size() < 2) return std::nullopt;
  Series asi(rows.size());
  asi[0] = 0;
  for (std::size_t j = 1; j < rows.size(); ++j) {
    const auto& bar = rows[j];
    const double cp = rows[j - 1].close;
    const double op = rows[j - 1].open;
    const double tr = std::max({bar.high - bar.low, std::fabs(bar.high - cp), std::fabs(bar.low - cp)});
    if (tr == 0) {
      asi[j] = asi[j - 1];
      continue;
    }
    const double k = std::max(std::fabs(bar.high - cp), std::fabs(bar.low - cp));
    const double n = (bar.close - cp) + 0.5 * (bar.close - bar.open) + 0.25 * (cp - op);
    const double si = (50 * n / tr) * (k / tr);
    asi[j] = asi[j - 1] + si;
  }
  return single_series_study(rows, asi, 2, line("ASI", "#a1887f"));
}

}  // namespace kova::indicators
