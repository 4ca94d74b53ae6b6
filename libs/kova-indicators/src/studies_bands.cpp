// Bands and channels: envelopes drawn around price.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "bands.hpp"
#include "computations.hpp"
#include "lanes.hpp"
#include "output.hpp"
#include "studies.hpp"

namespace kova::indicators {

std::vector<kova::domain::IndicatorSeries> build_band_series(std::span<const BarRow> rows,
                                                             std::initializer_list<SeriesDescription> descriptions) {
  std::vector<kova::domain::IndicatorSeries> out;
  out.reserve(descriptions.size());
  for (const auto& d : descriptions) out.push_back(make_series(rows, *d.values, d.style));
  return out;
}

namespace {

std::optional<StudyOutput> bands(std::span<const BarRow> rows, std::initializer_list<SeriesDescription> descriptions) {
  StudyOutput output;
  output.series = build_band_series(rows, descriptions);
  return output;
}

}  // namespace

namespace {

// The bands of a block, written straight into their series from the kernel's block buffers.
__attribute__((target_clones("avx2", "default"))) void band_edges(const double* __restrict mean,
                                                                  const double* __restrict deviation,
                                                                  std::size_t count, double multiplier,
                                                                  double* __restrict lower,
                                                                  double* __restrict middle,
                                                                  double* __restrict upper) {
  for (std::size_t j = 0; j < count; ++j) {
    lower[j] = mean[j] - deviation[j] * multiplier;
    middle[j] = mean[j];
    upper[j] = mean[j] + deviation[j] * multiplier;
  }
}

// The three bands of a block written into their long series at once, with the stores that go
// around the caches (see kStreamedSeries): Side -1 the lower band, 0 the middle, 1 the upper.
template <int Side>
__attribute__((target("avx512f"))) void stream_band(const double* mean, const double* deviation, std::size_t count,
                                                    double multiplier, double* to) {
  const auto band = [multiplier](double m, double d) {
    if constexpr (Side < 0) return m - d * multiplier;
    if constexpr (Side > 0) return m + d * multiplier;
    return m;
  };
  std::size_t j = 0;
  for (; j < count && (reinterpret_cast<std::uintptr_t>(to + j) & 63) != 0; ++j) to[j] = band(mean[j], deviation[j]);
  for (; j + 8 <= count; j += 8) {
    Lanes8 m, d;
    std::memcpy(&m, mean + j, sizeof m);
    std::memcpy(&d, deviation + j, sizeof d);
    if constexpr (Side < 0) m = m - d * multiplier;
    if constexpr (Side > 0) m = m + d * multiplier;
    _mm512_stream_pd(to + j, m);
  }
  for (; j < count; ++j) to[j] = band(mean[j], deviation[j]);
}

}  // namespace

std::array<Series, 3> bollinger_bands(Values close, std::size_t n, double multiplier) {
  const std::size_t size = close.size();
  if (n == 0 || n > size) return {nan_series(size), nan_series(size), nan_series(size)};
  std::array<Series, 3> out{series_with_nans(size, n - 1), series_with_nans(size, n - 1),
                            series_with_nans(size, n - 1)};
  for (auto& s : out) grow_unset(s, size + 1 - n);
  // The window kernel works in buffers that stay in the first-level cache (stores into the
  // series would sit a whole number of pages from the loads of the close they follow, and the
  // processor would take them for the same places); the bands are then formed and written into
  // their series in one pass, with no buffer copied over after: in a long series with the stores
  // that go around the caches.
  const bool streamed = size >= kStreamedSeries && __builtin_cpu_supports("avx512f");
  double mean[kBlock];
  double deviation[kBlock];
  for (std::size_t i = n - 1; i < size; i += kBlock) {
    const std::size_t count = std::min(kBlock, size - i);
    mean_and_stdev_of_windows(close.data() + (i + 1 - n), count, n, 1, mean, deviation);
    if (streamed) {
      stream_band<-1>(mean, deviation, count, multiplier, out[0].data() + i);
      stream_band<0>(mean, deviation, count, multiplier, out[1].data() + i);
      stream_band<1>(mean, deviation, count, multiplier, out[2].data() + i);
    } else {
      band_edges(mean, deviation, count, multiplier, out[0].data() + i, out[1].data() + i, out[2].data() + i);
    }
  }
  if (streamed) _mm_sfence();
  return out;
}

std::optional<StudyOutput> study_bb(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const auto [lower, middle, upper] = bollinger_bands(closes(rows), 20, 2.0);
  return bands(rows, {{&upper, dashed("BB Upper", "#3a3a3a")},
                      {&middle, SeriesStyle{"BB Mid", "#3a3a3a", 1, 0, std::nullopt}},
                      {&lower, dashed("BB Lower", "#3a3a3a")}});
}

std::optional<StudyOutput> study_donchian(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const Series upper = rolling_highest(highs(rows), 20);
  const Series lower = rolling_lowest(lows(rows), 20);
  Series middle(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) middle[i] = (lower[i] + upper[i]) * 0.5;
  return bands(rows, {{&lower, dashed("DC Lower", "#4fc3f7")},
                      {&middle, line("DC Mid", "#4fc3f7")},
                      {&upper, dashed("DC Upper", "#4fc3f7")}});
}

std::optional<StudyOutput> study_keltner(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const Series middle = ema(closes(rows), 20);
  const Series width = ema(true_range(rows, false), 20);
  Series lower(rows.size());
  Series upper(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    lower[i] = middle[i] - width[i] * 1.5;
    upper[i] = middle[i] + width[i] * 1.5;
  }
  return bands(rows, {{&lower, dashed("KC Lower", "#ff8a65")},
                      {&middle, line("KC Mid", "#ff8a65")},
                      {&upper, dashed("KC Upper", "#ff8a65")}});
}

std::optional<StudyOutput> study_env(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const Series middle = sma(closes(rows), 20);
  const double down = 1 - 0.025;
  const double up = 1 + 0.025;
  const Series lower = scale(middle, down);
  const Series upper = scale(middle, up);
  return bands(rows, {{&upper, dashed("Env Upper", "#a5d6a7")},
                      {&middle, line("Env Mid", "#a5d6a7")},
                      {&lower, dashed("Env Lower", "#a5d6a7")}});
}

std::optional<StudyOutput> study_price_channel(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const Series upper = rolling_highest(highs(rows), 20);
  const Series lower = rolling_lowest(lows(rows), 20);
  return bands(rows, {{&upper, dashed("PC Upper", "#80deea")}, {&lower, dashed("PC Lower", "#80deea")}});
}

std::optional<StudyOutput> study_std_error_bands(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const Series close = closes(rows);
  const Series middle = linreg(close, 20);
  const Series residual = subtract(close, middle);
  const Series sd = rolling_stdev(residual, 20, 1);
  const double factor = 1 / std::sqrt(20.0);
  Series lower(close.size());
  Series upper(close.size());
  for (std::size_t i = 0; i < close.size(); ++i) {
    const double se = sd[i] * factor;
    lower[i] = middle[i] - 2 * se;
    upper[i] = middle[i] + 2 * se;
  }
  return bands(rows, {{&upper, dashed("SE Upper", "#bcaaa4")},
                      {&middle, line("SE Mid", "#bcaaa4")},
                      {&lower, dashed("SE Lower", "#bcaaa4")}});
}

std::optional<StudyOutput> study_ma_channel(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const Series upper = rolling_mean(highs(rows), 20);
  const Series lower = rolling_mean(lows(rows), 20);
  return bands(rows, {{&upper, dashed("MA Ch Upper", "#80cbc4")}, {&lower, dashed("MA Ch Lower", "#80cbc4")}});
}

}  // namespace kova::indicators
