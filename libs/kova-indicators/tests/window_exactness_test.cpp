// The window means, sums and deviations against their exact values: every value is no further
// from the exact figure than the window summed afresh (oldest to newest, then divided), or within
// an ulp of it, and the warm-ups and NaN rules are the kernels' own. The exact figures are taken
// in __float128, whose sums are exact for windows that span fewer than 55 binades: every window
// the running form takes spans at most 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "../bench/synthetic_bars.hpp"
#include "computations.hpp"
#include "window_blocks.hpp"

namespace kova::indicators {
namespace {

using Quad = __float128;

Quad quad_abs(Quad x) { return x < 0 ? -x : x; }

Quad quad_sqrt(Quad a) {
  if (!(a > 0)) return 0;
  Quad r = std::sqrt(static_cast<double>(a));
  for (int k = 0; k < 2; ++k) r = (r + a / r) / 2;
  return r;
}

// The unit in the last place of a double of the exact value's magnitude.
Quad ulp_at(Quad exact) {
  const Quad magnitude = quad_abs(exact);
  if (magnitude == 0) return std::numeric_limits<double>::denorm_min();
  double d = static_cast<double>(magnitude);
  // Rounded up into the next binade: the value's own binade is the one below.
  if (static_cast<Quad>(d) > magnitude) d = std::nextafter(d, 0.0);
  return std::ldexp(1.0, std::max(std::ilogb(d) - 52, -1074));
}

// A window's exact sum and the exact sum of the squares of its deviations from the exact mean.
struct ExactWindow {
  Quad sum = 0;
  Quad squares = 0;
};

ExactWindow exact_window(const double* window, std::size_t n) {
  ExactWindow w;
  for (std::size_t k = 0; k < n; ++k) w.sum += window[k];
  const Quad mean = w.sum / static_cast<Quad>(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Quad d = window[k] - mean;
    w.squares += d * d;
  }
  return w;
}

// The figures of a window summed afresh, as the kernels defined them before the running form.
struct AfreshWindow {
  double sum = 0;
  double mean = 0;
  double squares = 0;
};

AfreshWindow afresh_window(const double* window, std::size_t n) {
  AfreshWindow w;
  for (std::size_t k = 0; k < n; ++k) w.sum += window[k];
  w.mean = w.sum / static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double d = window[k] - w.mean;
    w.squares += d * d;
  }
  return w;
}

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// How the values of one figure compare with the exact ones.
struct Tally {
  std::size_t values = 0;
  std::size_t unlike_afresh = 0;  // values whose bits differ from the afresh figure's
  double worst_ulps = 0;          // the largest distance from the exact value, in its ulps
};

// ours no further from the exact value than the afresh figure, or within an ulp of it.
::testing::AssertionResult as_near(double ours, double afresh, Quad exact, Tally& tally) {
  ++tally.values;
  const Quad ulp = ulp_at(exact);
  const Quad ours_off = quad_abs(static_cast<Quad>(ours) - exact);
  tally.worst_ulps = std::max(tally.worst_ulps, static_cast<double>(ours_off / ulp));
  if (same_value(ours, afresh)) return ::testing::AssertionSuccess();
  ++tally.unlike_afresh;
  const Quad afresh_off = quad_abs(static_cast<Quad>(afresh) - exact);
  if (std::isfinite(ours) && (ours_off <= afresh_off || ours_off <= ulp)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ours << " is " << static_cast<double>(ours_off / ulp)
                                       << " ulps from the exact value, afresh " << afresh << " is "
                                       << static_cast<double>(afresh_off / ulp);
}

bool finite_window(const double* window, std::size_t n) {
  return std::all_of(window, window + n, [](double x) { return std::isfinite(x); });
}

struct Figures {
  Tally mean, sum;        // sma and rolling_sum
  Tally band_mean;        // the means of sma_and_stdev (and the bands' middle)
  Tally sample, population;
};

// Every window figure of the values with a window of n, tallied into tally.
void expect_exact_figures(const std::vector<double>& values, std::size_t n, Figures& tally) {
  const Series means = sma(values, n);
  const Series checked_means = rolling_mean(values, n);
  const Series sums = rolling_sum(values, n);
  const Series sample = rolling_stdev(values, n, 1);
  const Series population = rolling_stdev(values, n, 0);
  const auto both = sma_and_stdev(values, n, 1);
  const auto bands = bollinger_bands(values, n, 2.0);
  const Series sample_afresh = rolling_stdev_afresh(values, n, 1);
  const double count = static_cast<double>(n);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "index " << i);
    if (i + 1 < n) {
      for (const Series* s :
           {&means, &checked_means, &sums, &sample, &population, &both[0], &both[1], &bands[1], &sample_afresh}) {
        ASSERT_TRUE(std::isnan((*s)[i]));
      }
      continue;
    }
    const double* window = values.data() + (i + 1 - n);
    const AfreshWindow afresh = afresh_window(window, n);
    // The bands are formed from the mean and deviation of one kernel.
    ASSERT_TRUE(same_value(bands[1][i], both[0][i]));
    ASSERT_TRUE(same_value(bands[0][i], both[0][i] - both[1][i] * 2.0));
    ASSERT_TRUE(same_value(bands[2][i], both[0][i] + both[1][i] * 2.0));
    ASSERT_TRUE(same_value(both[1][i], sample[i]));
    if (!finite_window(window, n)) {
      // sma has no finiteness test: the window's arithmetic decides, as it did afresh.
      ASSERT_TRUE(same_value(means[i], afresh.mean)) << means[i] << " against " << afresh.mean;
      for (const Series* s : {&checked_means, &sums, &sample, &population, &both[1], &sample_afresh}) {
        ASSERT_TRUE(std::isnan((*s)[i]));
      }
      continue;
    }
    const ExactWindow exact = exact_window(window, n);
    const Quad exact_mean = exact.sum / static_cast<Quad>(n);
    ASSERT_TRUE(as_near(means[i], afresh.mean, exact_mean, tally.mean));
    ASSERT_TRUE(same_value(checked_means[i], means[i]));
    ASSERT_TRUE(as_near(sums[i], afresh.sum, exact.sum, tally.sum));
    ASSERT_TRUE(as_near(both[0][i], afresh.mean, exact_mean, tally.band_mean));
    ASSERT_TRUE(as_near(population[i], std::sqrt(afresh.squares / count), quad_sqrt(exact.squares / count),
                        tally.population));
    if (n > 1) {
      // The kernel summed afresh, which the running form falls back on, is the plain loop's.
      ASSERT_TRUE(same_value(sample_afresh[i], std::sqrt(afresh.squares / (count - 1))));
      ASSERT_TRUE(as_near(sample[i], std::sqrt(afresh.squares / (count - 1)), quad_sqrt(exact.squares / (count - 1)),
                          tally.sample));
    }
  }
}

constexpr std::size_t kWindows[] = {1, 2, 3, 4, 5, 7, 16, 20, 33, 64, 65};

std::vector<double> noise(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> out(count);
  for (double& x : out) x = unit(random);
  return out;
}

// Enough values for several blocks of the running form and a rest.
constexpr std::size_t kLength = 2200;

struct NamedSeries {
  const char* name;
  std::vector<double> values;
};

std::vector<NamedSeries> adversarial_series() {
  const std::vector<double> u = noise(kLength, 89);
  std::vector<NamedSeries> out;
  out.push_back({"constant", std::vector<double>(kLength, 101.37)});
  out.push_back({"constant decimal", std::vector<double>(kLength, 0.1)});
  std::vector<double> v(kLength);
  for (std::size_t i = 0; i < kLength; ++i) v[i] = 1e9 + u[i];
  out.push_back({"mean 1e9 times the spread", v});
  for (std::size_t i = 0; i < kLength; ++i) v[i] = 123.456 + 1e-7 * u[i];
  out.push_back({"mean 1e9 times the spread, small", v});
  // Up by 1e15 and back down: the sums of the windows after the step down are small again.
  for (std::size_t i = 0; i < kLength; ++i) v[i] = (i >= 700 && i < 1500 ? 1e15 : 0.0) + 100 + u[i];
  out.push_back({"a step of 1e15", v});
  for (std::size_t i = 0; i < kLength; ++i) v[i] = 7.9228e28 * (1 - 0.01 * u[i]);
  out.push_back({"near the largest decimal", v});
  // A steady rise with flat stretches: runs that move far with windows that do not move at all.
  double price = 100;
  for (std::size_t i = 0; i < kLength; ++i) {
    if (i % 200 >= 150) {
      v[i] = price;
    } else {
      price *= 1.004 + 0.002 * (u[i] - 0.5);
      v[i] = price;
    }
  }
  out.push_back({"rising with flat stretches", v});
  for (std::size_t i = 0; i < kLength; ++i) v[i] = 50 + 100 * u[i];
  v[500] = kNaN;
  v[1600] = std::numeric_limits<double>::infinity();
  out.push_back({"prices with a NaN and an infinity", v});
  // Log returns: both signs, so summed afresh.
  for (std::size_t i = 0; i < kLength; ++i) v[i] = 0.01 * (u[i] - 0.5);
  out.push_back({"returns", v});
  return out;
}

TEST(WindowExactness, AdversarialSeries) {
  for (const auto& series : adversarial_series()) {
    for (const std::size_t n : kWindows) {
      SCOPED_TRACE(::testing::Message() << series.name << ", n=" << n);
      Figures tally;
      expect_exact_figures(series.values, n, tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Zeros of either sign, subnormal values, sums that overflow, infinities and NaN among ordinary
// values over many magnitudes of both signs: these windows are summed afresh and keep their
// arithmetic (the exact comparison only looks at figures that differ from it).
TEST(WindowExactness, ValuesAtTheEndsOfTheRange) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-40, 40);
  std::vector<double> spread(3000);
  for (double& x : spread) x = std::ldexp(mantissa(random), exponent(random));
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const struct {
    const char* name;
    std::vector<double> pattern;
  } cases[] = {
      {"negative zeros", {-0.0}},
      {"zeros of both signs", {-0.0, 0.0, -0.0}},
      {"cancelling", {1.5, -1.5}},
      {"subnormal", {tiny, -0.0, 3 * tiny}},
      {"near the bottom", {0x1p-1000, 0x1p-899, -0x1p-950}},
      {"near the top", {0x1p+1000, 0x1p+899, -0x1p+950}},
      {"overflowing", {0x1p+1023, 0x1p+1023, -0x1p+1023}},
      {"infinite", {1.0, inf, 2.0, -inf}},
      {"not a number", {1.0, kNaN, 2.0}},
  };
  for (const auto& c : cases) {
    std::vector<double> values(1200);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = c.pattern[i % c.pattern.size()];
    for (std::size_t i = 0; i < values.size(); i += 11) values[i] = spread[i];
    for (const auto& input : {values, spread}) {
      for (const std::size_t n : {1, 2, 3, 7, 20, 33}) {
        SCOPED_TRACE(::testing::Message() << c.name << " n=" << n << " size=" << input.size());
        Figures tally;
        expect_exact_figures(input, n, tally);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// A single non-finite value at the edges of the running form's runs and blocks: the first and
// last value a run spans, the values two runs share, the last value of a block and of the
// series. The windows that hold it are NaN (the finiteness pass is left out only when the exact
// sums show a block clean), the others keep their figures.
TEST(WindowExactness, ANonFiniteValueAtTheEdgesOfTheRuns) {
  std::vector<double> prices(kLength);
  const std::vector<double> u = noise(kLength, 31);
  double price = 80;
  for (std::size_t i = 0; i < kLength; ++i) {
    price *= 1 + 0.01 * (u[i] - 0.5);
    prices[i] = price;
  }
  const double inf = std::numeric_limits<double>::infinity();
  constexpr std::size_t kRun = blocks::kRun;
  for (const std::size_t n : {std::size_t{20}, std::size_t{33}}) {
    // Blocks of windows start every kBlock values from the first; a run spans run + n - 1 values.
    const std::size_t edges[] = {0,
                                 kRun - 1,
                                 kRun,
                                 kRun + n - 2,
                                 2 * kRun + n - 2,
                                 blocks::kBlock + n - 2,
                                 blocks::kBlock + n - 1,
                                 3 * blocks::kBlock + 3 * kRun,
                                 kLength - n,
                                 kLength - 1};
    for (const std::size_t at : edges) {
      for (const double bad : {kNaN, inf, -inf}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << ", " << bad << " at " << at);
        std::vector<double> values = prices;
        values[at] = bad;
        Figures tally;
        expect_exact_figures(values, n, tally);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// The benchmark's million bars, with the benchmark's window: the running form takes every
// window's deviation there.
TEST(WindowExactness, TheBenchmarksMillionBars) {
  const auto rows = reference::synthetic_rows(1'000'000);
  const Series close = closes(rows);
  const std::vector<double> values(close.begin(), close.end());
  Figures tally;
  expect_exact_figures(values, 20, tally);
  EXPECT_EQ(tally.band_mean.values, values.size() - 19);
  // Processors without AVX2 and FMA sum afresh, which the figures above allow.
  if (!blocks::fused_blocks_available()) return;
  // The afresh sums round at each step: about half their means are not the nearest double.
  EXPECT_GT(tally.band_mean.unlike_afresh, tally.band_mean.values / 3);
  // The running form rounds once from exact sums: the means to the nearest double, the
  // deviations (a quotient rounded, then its root) within an ulp.
  EXPECT_LE(tally.band_mean.worst_ulps, 0.5);
  EXPECT_LE(tally.sample.worst_ulps, 1.0);
  EXPECT_LE(tally.population.worst_ulps, 1.0);
}

}  // namespace
}  // namespace kova::indicators
