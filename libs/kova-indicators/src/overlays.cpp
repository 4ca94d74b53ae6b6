// Trend-following overlays (state machines walking the bars once, oldest first), price
// levels, price transforms and the volume profile.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "bands.hpp"
#include "computations.hpp"
#include "lanes.hpp"
#include "output.hpp"
#include "studies.hpp"

namespace kova::indicators {
namespace {

using Sides = std::array<Series, 2>;

Series donchian_midline(std::span<const BarRow> rows, std::size_t n) {
  const Series lowest = rolling_lowest(lows(rows), n);
  const Series highest = rolling_highest(highs(rows), n);
  Series out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = (lowest[i] + highest[i]) * 0.5;
  return out;
}

}  // namespace

namespace {

struct SarState {
  bool is_long;
  double sar;
  double ep;
  double af;
};

// The loop reads 16 of each row's 48 bytes and, bound by its chain, leaves the memory idle
// unless asked for rows further ahead than the other row studies do.
inline constexpr std::size_t kSarRowsAhead = 128;

// Bars [from, from + count) of the stop and reverse into the two sides (each bar gives one side
// its value, the other NaN). With Gaps a previous high or low may be NaN and the clamps are
// std::fmax and std::fmin; without, they are the one instruction those give for a value that is
// not NaN (the other value when it beats it, else it), and the result says whether a previous
// high or low was NaN after all. A loop per side keeps the state in registers; a reversal moves
// to the other loop.
// Built for AVX2 as well, where the three-operand forms spare the loop its register copies.
template <bool Gaps, class Bars>
[[gnu::noinline]] __attribute__((target_clones("avx2", "default"))) bool sar_block(
    const Bars& bars, std::size_t from, std::size_t count, double step, double maximum, SarState& state,
    double* long_side, double* short_side) {
  bool is_long = state.is_long;
  double sar = state.sar;
  double ep = state.ep;
  double af = state.af;
  const auto larger = [](double x, double y) {
    if constexpr (Gaps) {
      return std::fmax(x, y);
    } else {
      return x > y ? x : y;
    }
  };
  const auto smaller = [](double x, double y) {
    if constexpr (Gaps) {
      return std::fmin(x, y);
    } else {
      return x < y ? x : y;
    }
  };
  bool gaps = false;
  std::size_t j = 0;
  while (j < count) {
    if (is_long) {
      for (; j < count; ++j) {
        const std::size_t i = from + j;
        fetch_ahead<kSarRowsAhead>(bars, i);
        const double high = high_at(bars, i);
        const double low = low_at(bars, i);
        const double candidate = (ep - sar) * af + sar;
        const double next_af = std::min(af + step, maximum);
        const double new_ep = std::max(ep, high);
        if (candidate > low) {
          long_side[j] = kNaN;
          short_side[j] = new_ep;
          is_long = false;
          sar = new_ep;
          ep = low;
          af = step;
          ++j;
          break;
        }
        gaps |= std::isnan(low_at(bars, i - 1));
        sar = smaller(candidate, low_at(bars, i - 1));
        long_side[j] = sar;
        short_side[j] = kNaN;
        af = high > ep ? next_af : af;
        ep = new_ep;
      }
    } else {
      for (; j < count; ++j) {
        const std::size_t i = from + j;
        fetch_ahead<kSarRowsAhead>(bars, i);
        const double high = high_at(bars, i);
        const double low = low_at(bars, i);
        const double candidate = (ep - sar) * af + sar;
        const double next_af = std::min(af + step, maximum);
        const double new_ep = std::min(ep, low);
        if (high > candidate) {
          long_side[j] = new_ep;
          short_side[j] = kNaN;
          is_long = true;
          sar = new_ep;
          ep = high;
          af = step;
          ++j;
          break;
        }
        gaps |= std::isnan(high_at(bars, i - 1));
        sar = larger(candidate, high_at(bars, i - 1));
        short_side[j] = sar;
        long_side[j] = kNaN;
        af = low < ep ? next_af : af;
        ep = new_ep;
      }
    }
  }
  state = {is_long, sar, ep, af};
  return gaps;
}

bool sar_lanes_available() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

// The steps of sar_block without gaps in eight lanes: lane j writes bars [j run, (j + 1) run)
// (from the columns' pointers) after `warm` steps over the bars before them from a guess (a long
// side at the bar before those), with entry[j] its state after the warm-up and exit[j] its last.
// Each step makes the same choices and roundings as sar_block's, lane by lane, so a lane that
// enters with the state sar_block has there writes its values bit for bit. True when a high or
// low is NaN, whose clamps this does not take (the caller runs sar_block then).
__attribute__((target("avx512f"))) bool sar_lanes(const double* high, const double* low, double* long_side,
                                                  double* short_side, std::size_t run, std::size_t warm, double step,
                                                  double maximum, SarState* entry, SarState* exit) {
  Lanes8 sar, ep, af, previous_high, previous_low;
  Mask8 is_long = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::size_t base[8];
  for (int i = 0; i < 8; ++i) {
    base[i] = static_cast<std::size_t>(i) * run - warm;
    sar[i] = low[base[i] - 1];
    ep[i] = high[base[i] - 1];
    af[i] = step;
    previous_high[i] = high[base[i] - 1];
    previous_low[i] = low[base[i] - 1];
  }
  const Lanes8 steps = step - Lanes8{};
  const Lanes8 most = maximum - Lanes8{};
  const Lanes8 none = kNaN - Lanes8{};
  Mask8 nan = {};
  const auto save = [&](SarState* to) {
    for (int i = 0; i < 8; ++i) to[i] = {is_long[i] != 0, sar[i], ep[i], af[i]};
  };
  for (std::size_t t = 0; t < warm + run; t += 8) {
    if (t == warm) save(entry);
    Lanes8 h[8];
    Lanes8 l[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      std::memcpy(&h[i], high + base[i] + t, sizeof h[i]);
      std::memcpy(&l[i], low + base[i] + t, sizeof l[i]);
    }
    transpose8(h);
    transpose8(l);
#pragma GCC unroll 8
    for (int s = 0; s < 8; ++s) {
      const Lanes8 hi = h[s];
      const Lanes8 lo = l[s];
      nan |= (lo != lo) | (hi != hi);
      const Lanes8 candidate = (ep - sar) * af + sar;
      const Lanes8 raised = af + steps;
      const Lanes8 next_af = most < raised ? most : raised;  // std::min(af + step, maximum)
      // std::max(ep, high) on the long side, std::min(ep, low) on the short one.
      const Lanes8 new_ep = is_long != 0 ? (ep < hi ? hi : ep) : (lo < ep ? lo : ep);
      const Mask8 reverses = is_long != 0 ? candidate > lo : hi > candidate;
      const Lanes8 clamped = is_long != 0 ? (candidate < previous_low ? candidate : previous_low)
                                          : (candidate > previous_high ? candidate : previous_high);
      const Lanes8 value = reverses != 0 ? new_ep : clamped;
      const Mask8 grows = is_long != 0 ? hi > ep : lo < ep;
      af = reverses != 0 ? steps : (grows != 0 ? next_af : af);
      ep = reverses != 0 ? (is_long != 0 ? lo : hi) : new_ep;
      is_long ^= reverses;
      sar = value;
      h[s] = is_long != 0 ? value : none;
      l[s] = is_long != 0 ? none : value;
      previous_high = hi;
      previous_low = lo;
    }
    if (t < warm) continue;
    transpose8(h);
    transpose8(l);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      std::memcpy(long_side + base[i] + t, &h[i], sizeof h[i]);
      std::memcpy(short_side + base[i] + t, &l[i], sizeof l[i]);
    }
  }
  save(exit);
  Mask8 any = nan;
  return (any[0] | any[1] | any[2] | any[3] | any[4] | any[5] | any[6] | any[7]) != 0;
}

}  // namespace

// Stop and reverse; the clamp looks back one bar, the reversal test uses the unclamped
// candidate. fmax/fmin keep the candidate when the clamp value is NaN.
namespace {

template <class Bars>
Sides parabolic_sar_of(const Bars& bars, double step, double maximum) {
  const std::size_t size = bar_count(bars);
  if (size < 2) return Sides{nan_series(size), nan_series(size)};
  Sides out{series_with_nans(size, 1), series_with_nans(size, 1)};
  const double up_move = high_at(bars, 1) - high_at(bars, 0);
  const double down_move = low_at(bars, 0) - low_at(bars, 1);
  const bool is_long = !(down_move > up_move && down_move > 0);
  SarState state{is_long, is_long ? low_at(bars, 0) : high_at(bars, 0),
                 is_long ? high_at(bars, 0) : low_at(bars, 0), step};
  // Each bar's two values are written once, in place.
  grow_unset(out[0], size - 1);
  grow_unset(out[1], size - 1);
  const auto blocks = [&](std::size_t begin, std::size_t end) {
    for (std::size_t from = begin; from < end; from += kBlock) {
      const std::size_t count = std::min(kBlock, end - from);
      double* long_side = out[0].data() + from;
      double* short_side = out[1].data() + from;
      // A clamp value that is NaN is rare: the block runs again with the library's clamps then.
      const SarState start = state;
      if (sar_block<false>(bars, from, count, step, maximum, state, long_side, short_side)) {
        state = start;
        sar_block<true>(bars, from, count, step, maximum, state, long_side, short_side);
      }
    }
  };
  std::size_t done = 1;
  if constexpr (std::is_same_v<Bars, BarColumns>) {
    // Long columns run in lanes, each from a guess some bars back: two sides that start apart
    // meet within a few reversals (a hundred bars or so on prices), and from there take the same
    // steps. A lane that has not met the state the bars before it leave runs again in blocks,
    // so every value is the blocks' own whatever the bars.
    constexpr std::size_t kWarm = 256;
    constexpr std::size_t kLanes = 8;
    if (sar_lanes_available() && size > kWarm + 1 + 2 * kWarm * kLanes) {
      blocks(done, kWarm + 1);
      done = kWarm + 1;
      while (size - done >= 2 * kWarm * kLanes) {
        const std::size_t run = (size - done) / kLanes / 8 * 8;
        SarState entry[kLanes];
        SarState exit[kLanes];
        if (sar_lanes(bars.high + done, bars.low + done, out[0].data() + done, out[1].data() + done, run, kWarm, step,
                      maximum, entry, exit)) {
          blocks(done, done + kLanes * run);
        } else {
          for (std::size_t j = 0; j < kLanes; ++j) {
            const SarState& e = entry[j];
            const bool met = e.is_long == state.is_long && std::bit_cast<std::uint64_t>(e.sar) == std::bit_cast<std::uint64_t>(state.sar) &&
                             std::bit_cast<std::uint64_t>(e.ep) == std::bit_cast<std::uint64_t>(state.ep) &&
                             std::bit_cast<std::uint64_t>(e.af) == std::bit_cast<std::uint64_t>(state.af);
            if (met) {
              state = exit[j];
            } else {
              blocks(done + j * run, done + (j + 1) * run);
            }
          }
        }
        done += kLanes * run;
      }
    }
  }
  blocks(done, size);
  return out;
}

}  // namespace

Sides parabolic_sar(std::span<const BarRow> rows, double step, double maximum) {
  return parabolic_sar_of(rows, step, maximum);
}

Sides parabolic_sar(const BarColumns& bars, double step, double maximum) {
  return parabolic_sar_of(bars, step, maximum);
}

namespace {

Sides supertrend_stops(std::span<const BarRow> rows, std::size_t period, double multiplier) {
  const std::size_t size = rows.size();
  const Series atr = average_true_range(rows, period, false);
  Series upper(size);
  Series lower(size);
  for (std::size_t i = 0; i < size; ++i) {
    const double mid = (rows[i].high + rows[i].low) * 0.5;
    upper[i] = mid + atr[i] * multiplier;
    lower[i] = mid - atr[i] * multiplier;
  }
  Sides out{nan_series(size), nan_series(size)};
  bool up = true;
  for (std::size_t i = 1; i < size; ++i) {
    const double close = rows[i].close;
    if (close > upper[i - 1]) {
      up = true;
      out[0][i] = lower[i];
    } else if (close < lower[i - 1]) {
      up = false;
      out[1][i] = upper[i];
    } else if (up) {
      if (lower[i - 1] > lower[i]) lower[i] = lower[i - 1];
      out[0][i] = lower[i];
    } else {
      if (upper[i] > upper[i - 1]) upper[i] = upper[i - 1];
      out[1][i] = upper[i];
    }
  }
  return out;
}

// Bar 0 is always a pivot; the last pivot moves while its leg extends.
Series zigzag_pivots(Values close, double percent) {
  Series out = nan_series(close.size());
  if (close.size() < 5) return out;
  const double p = percent / 100;
  const double up = 1 + p;
  const double down = 1 - p;
  enum class State { Undecided, Rising, Falling } state = State::Undecided;
  std::vector<std::size_t> pivots{0};
  for (std::size_t i = 1; i < close.size(); ++i) {
    const double g = close[pivots.back()];
    const double h = close[i];
    switch (state) {
      case State::Undecided:
        if (h >= g * up) {
          pivots.push_back(i);
          state = State::Rising;
        } else if (h <= g * down) {
          pivots.push_back(i);
          state = State::Falling;
        }
        break;
      case State::Rising:
        if (h > g) {
          pivots.back() = i;
        } else if (h <= g * down) {
          pivots.push_back(i);
          state = State::Falling;
        }
        break;
      case State::Falling:
        if (h < g) {
          pivots.back() = i;
        } else if (h >= g * up) {
          pivots.push_back(i);
          state = State::Rising;
        }
        break;
    }
  }
  for (std::size_t i : pivots) out[i] = close[i];
  return out;
}

// Largest or smallest finite value of the last `window` values (fewer at the start); a
// monotonic queue of the finite values gives the same extreme as a scan of each window.
Series trailing_extreme(Values values, std::size_t window, bool largest) {
  Series out = nan_series(values.size());
  std::vector<std::size_t> queue(values.size());
  std::size_t head = 0;
  std::size_t tail = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    if (finite(x)) {
      while (tail > head && (largest ? !(values[queue[tail - 1]] > x) : !(values[queue[tail - 1]] < x))) --tail;
      queue[tail++] = i;
    }
    while (tail > head && queue[head] + window <= i) ++head;
    if (tail > head) out[i] = values[queue[head]];
  }
  return out;
}

std::vector<std::pair<double, double>> profile_bins(double low_end, double step, std::size_t count,
                                                   std::span<const BarRow> rows) {
  std::vector<std::pair<double, double>> bins;
  bins.reserve(count);
  for (std::size_t b = 0; b < count; ++b) {
    const double bottom = static_cast<double>(b) * step + low_end;
    const double top = bottom + step;
    const bool last = b + 1 == count;
    double volume = 0;
    for (const auto& row : rows) {
      if (row.close >= bottom && (row.close < top || (last && row.close <= top))) volume += row.volume;
    }
    bins.emplace_back((bottom + top) * 0.5, volume);
  }
  return bins;
}

std::vector<std::pair<double, double>> volume_profile_bins(std::span<const BarRow> rows, std::size_t count) {
  double lo = kNaN;
  double hi = kNaN;
  for (const auto& row : rows) {
    if (!std::isnan(row.low) && (std::isnan(lo) || row.low < lo)) lo = row.low;
    if (!std::isnan(row.high) && (std::isnan(hi) || row.high > hi)) hi = row.high;
  }
  if (count == 0 || !finite(lo) || !finite(hi) || lo >= hi) return {};
  return profile_bins(lo, (hi - lo) / static_cast<double>(count), count, rows);
}

constexpr SeriesStyle dotted(std::string_view label, std::string_view color, std::uint8_t width, std::uint8_t size) {
  return SeriesStyle{label, color, width, std::nullopt, size};
}

}  // namespace

std::optional<StudyOutput> study_ichimoku(std::span<const BarRow> rows) {
  if (rows.size() < 77) return std::nullopt;
  const Series tenkan = donchian_midline(rows, 9);
  const Series kijun = donchian_midline(rows, 26);
  Series mid(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) mid[i] = (tenkan[i] + kijun[i]) * 0.5;
  const Series span_a = lag(mid, 25);
  const Series span_b = lag(donchian_midline(rows, 52), 25);
  StudyOutput output;
  output.series = build_band_series(rows, {{&tenkan, line("Tenkan", "#4fc3f7")},
                                           {&kijun, line("Kijun", "#f06292")},
                                           {&span_a, dashed("Span A", "#66bb6a")},
                                           {&span_b, dashed("Span B", "#ef5350")}});
  return output;
}

std::optional<StudyOutput> study_psar(std::span<const BarRow> rows) {
  if (rows.size() < 2) return std::nullopt;
  const Sides sides = parabolic_sar(rows, 0.02, 0.2);
  StudyOutput output;
  output.series = build_band_series(rows, {{&sides[0], dotted("PSAR Long", "#5fd7a3", 0, 2)},
                                           {&sides[1], dotted("PSAR Short", "#f27983", 0, 2)}});
  return output;
}

std::optional<StudyOutput> study_supertrend(std::span<const BarRow> rows) {
  if (rows.size() < 11) return std::nullopt;
  const Sides sides = supertrend_stops(rows, 10, 3.0);
  StudyOutput output;
  output.series = build_band_series(rows, {{&sides[0], SeriesStyle{"ST Long", "#5fd7a3", 2, {}, {}}},
                                           {&sides[1], SeriesStyle{"ST Short", "#f27983", 2, {}, {}}}});
  return output;
}

std::optional<StudyOutput> study_alligator(std::span<const BarRow> rows) {
  if (rows.size() < 21) return std::nullopt;
  const Series close = closes(rows);
  const Series jaw = lag(exp_smooth(close, 1.0 / 13), 8);
  const Series teeth = lag(exp_smooth(close, 0.125), 5);
  const Series lips = lag(exp_smooth(close, 0.2), 3);
  StudyOutput output;
  output.series = build_band_series(rows, {{&jaw, line("Jaw(13)", "#42a5f5")},
                                           {&teeth, line("Teeth(8)", "#ef5350")},
                                           {&lips, line("Lips(5)", "#66bb6a")}});
  return output;
}

std::optional<StudyOutput> study_chande_kroll(std::span<const BarRow> rows) {
  if (rows.size() < 10) return std::nullopt;
  const Series close = closes(rows);
  const Series atr = average_true_range(rows, 10, false);
  const Series highest = rolling_highest(close, 10);
  const Series lowest = rolling_lowest(close, 10);
  Series stop_long(rows.size());
  Series stop_short(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    stop_long[i] = highest[i] - atr[i] * 1.0;
    stop_short[i] = lowest[i] + atr[i] * 1.0;
  }
  StudyOutput output;
  output.series = build_band_series(rows, {{&stop_long, dashed("CK Stop Long", "#5fd7a3")},
                                           {&stop_short, dashed("CK Stop Short", "#f27983")}});
  return output;
}

std::optional<StudyOutput> study_zigzag(std::span<const BarRow> rows) {
  if (rows.size() < 5) return std::nullopt;
  return single_series_study(rows, zigzag_pivots(closes(rows), 5), 5, line("ZigZag(5%)", "#b0bec5"));
}

std::optional<StudyOutput> study_pivot(std::span<const BarRow> rows) {
  const std::size_t size = rows.size();
  Series p(size), r1(size), r2(size), s1(size), s2(size);
  for (std::size_t i = 0; i < size; ++i) {
    const double h = rows[i].high;
    const double l = rows[i].low;
    p[i] = (h + l + rows[i].close) / 3;
    r1[i] = p[i] * 2 - l;
    s1[i] = p[i] * 2 - h;
    r2[i] = p[i] + (h - l);
    s2[i] = p[i] - (h - l);
  }
  StudyOutput output;
  output.series = build_band_series(rows, {{&p, dashed("Pivot", "#ffffff")},
                                           {&r1, dashed("R1", "#5fd7a3")},
                                           {&r2, SeriesStyle{"R2", "#5fd7a3", 1, 3, {}}},
                                           {&s1, dashed("S1", "#f27983")},
                                           {&s2, SeriesStyle{"S2", "#f27983", 1, 3, {}}}});
  return output;
}

std::optional<StudyOutput> study_52wk(std::span<const BarRow> rows) {
  const Series high = trailing_extreme(highs(rows), 252, true);
  const Series low = trailing_extreme(lows(rows), 252, false);
  StudyOutput output;
  output.series = build_band_series(rows, {{&high, SeriesStyle{"52W High", "#5fd7a3", 1, 3, {}}},
                                           {&low, SeriesStyle{"52W Low", "#f27983", 1, 3, {}}}});
  return output;
}

std::optional<StudyOutput> study_williams_fractal(std::span<const BarRow> rows) {
  if (rows.size() < 5) return std::nullopt;
  const std::size_t size = rows.size();
  Series up = nan_series(size);
  Series down = nan_series(size);
  for (std::size_t i = 2; i + 2 < size; ++i) {
    const double h = rows[i].high;
    const double l = rows[i].low;
    if (h > rows[i - 2].high && h > rows[i - 1].high && h > rows[i + 1].high && h > rows[i + 2].high) up[i] = h;
    if (l < rows[i - 2].low && l < rows[i - 1].low && l < rows[i + 1].low && l < rows[i + 2].low) down[i] = l;
  }
  StudyOutput output;
  output.series = build_band_series(rows, {{&up, dotted("Fractal Up", "#5fd7a3", 0, 3)},
                                           {&down, dotted("Fractal Down", "#f27983", 0, 3)}});
  return output;
}

std::optional<StudyOutput> study_avg_price(std::span<const BarRow> rows) {
  Series value(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    value[i] = (rows[i].open + rows[i].high + rows[i].low + rows[i].close) * 0.25;
  }
  return single_series_study(rows, value, 1, dashed("Avg Price", "#90a4ae"));
}

std::optional<StudyOutput> study_median_price(std::span<const BarRow> rows) {
  Series value(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) value[i] = (rows[i].high + rows[i].low) * 0.5;
  return single_series_study(rows, value, 1, dashed("Median Price", "#a1887f"));
}

std::optional<StudyOutput> study_typical_price(std::span<const BarRow> rows) {
  Series value(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) value[i] = (rows[i].high + rows[i].low + rows[i].close) / 3;
  return single_series_study(rows, value, 1, dashed("Typical Price", "#80cbc4"));
}

std::optional<StudyOutput> study_vol_profile(std::span<const BarRow> rows) {
  auto bins = volume_profile_bins(rows, 40);
  if (bins.empty()) return std::nullopt;
  StudyOutput output;
  output.bins = std::move(bins);
  return output;
}

}  // namespace kova::indicators
