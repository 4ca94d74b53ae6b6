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

Series on_balance_volume(std::span<const BarRow> rows) {
  // running_total of the signed volumes, which are NaN at index 0.
  const std::size_t size = rows.size();
  Series out;
  out.reserve(size);
  double buffer[kBlock];
  double total = 0;
  for (std::size_t from = 0; from < size; from += kBlock) {
    const std::size_t count = std::min(kBlock, size - from);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = from + j;
      if (i == 0) {
        buffer[j] = kNaN;
        continue;
      }
      const double c = rows[i].close;
      const double p = rows[i - 1].close;
      const double sign = pick(c > p, 1.0, pick(c < p, -1.0, 0.0));
      const double flow = sign * rows[i].volume;
      if (finite(flow)) {
        total += flow;
        buffer[j] = total;
      } else {
        buffer[j] = kNaN;
      }
    }
    append(out, buffer, count);
  }
  return out;
}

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

Series money_flow_index(std::span<const BarRow> rows, std::size_t n) {
  const std::size_t size = rows.size();
  if (rows.empty() || n == 0) return nan_series(size);
  Series mfi;
  mfi.reserve(size);
  // The flows of the last n bars, kept to leave the sliding sums as they entered.
  std::vector<double> window(n, 0.0);
  double positive = 0;
  double negative = 0;
  double previous = (rows[0].high + rows[0].low + rows[0].close) / 3;
  std::size_t at = 1 % n;  // i modulo n
  double buffer[kBlock];
  buffer[0] = kNaN;
  std::size_t used = 1;
  for (std::size_t i = 1; i < size; ++i, at = at + 1 == n ? 0 : at + 1) {
    const double tp = (rows[i].high + rows[i].low + rows[i].close) / 3;
    const double raw = tp * rows[i].volume;
    // An unchanged typical price counts as negative flow. The signs follow the prices, so the
    // sums take each flow without a branch: adding 0 to either sum leaves it as it is, as a sum
    // that starts at 0 and only adds and removes the same non-negative amounts is never -0.
    const double flow = pick(tp > previous, raw, -raw);
    previous = tp;
    const bool inflow = flow > 0;
    positive += pick(inflow, flow, 0.0);
    negative += pick(inflow, 0.0, -flow);
    double& slot = window[at];
    double value = kNaN;
    if (i >= n) {
      // The first bar has no flow; from bar n on the flow of bar i - n leaves.
      const double old = i - n >= 1 ? slot : 0.0;
      const bool old_inflow = old > 0;
      positive -= pick(old_inflow, old, 0.0);
      negative -= pick(old_inflow, 0.0, -old);
      value = positive * 100 / (negative + positive + kEpsilon);
    }
    slot = flow;
    buffer[used++] = value;
    if (used == kBlock) {
      append(mfi, buffer, used);
      used = 0;
    }
  }
  append(mfi, buffer, used);
  return mfi;
}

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
