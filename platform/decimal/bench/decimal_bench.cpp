// Parsing and printing one million decimals, beside std::from_chars / std::to_chars of the
// same texts as doubles for scale.
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "kova/benchkit/peak_memory.hpp"
#include "kova/decimal/decimal.hpp"

namespace {

// Times four passes over one shared list of generated decimal texts: parsing and printing them as
// Decimal, then the same two jobs as double. The list is built on first use, and each benchmark
// prepares its inputs before its timed loop, so generation and conversion stay out of the figures.
constexpr std::size_t kCount = 1'000'000;

// Prices and quantities as providers send them: up to 8 places, a few large amounts.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    // The fixed seed yields the same texts on every run, which keeps runs comparable; adding or
    // reordering draws below changes the whole list.
    std::mt19937_64 rng(7);
    std::vector<std::string> out;
    out.reserve(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      const auto scale = static_cast<unsigned>(rng() % 9);
      // Every hundredth item takes all 64 random bits, up to about 1.8e19; the rest stay below
      // 1e11, so 12345678901 at scale 8 is 123.45678901.
      const auto digits = (i % 100 == 0) ? rng() : rng() % 100'000'000'000ULL;
      const auto value = kova::Decimal::from_parts(digits, scale, (rng() & 3) == 0);
      out.push_back(value->to_string());
    }
    return out;
  }();
  return all;
}

std::vector<kova::Decimal> decimals() {
  std::vector<kova::Decimal> out;
  out.reserve(kCount);
  for (const auto& t : texts()) out.push_back(*kova::Decimal::parse(t));
  return out;
}

void BM_DecimalParse(benchmark::State& state) {
  const auto& in = texts();
  for (auto _ : state) {
    for (const auto& t : in) {
      auto value = kova::Decimal::parse(t);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
  // The peak covers the whole process so far, so a later benchmark's figure includes memory used
  // by earlier ones.
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_DecimalParse)->Unit(benchmark::kMillisecond);

void BM_DecimalPrint(benchmark::State& state) {
  const auto values = decimals();
  std::string out;
  // Reserved before timing, and clear() keeps the capacity, so the loop measures printing rather
  // than buffer growth.
  out.reserve(kCount * kova::Decimal::kMaxTextSize);
  for (auto _ : state) {
    out.clear();
    for (const auto& v : values) v.append_to(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_DecimalPrint)->Unit(benchmark::kMillisecond);

void BM_DoubleFromChars(benchmark::State& state) {
  const auto& in = texts();
  for (auto _ : state) {
    for (const auto& t : in) {
      double value = 0;
      std::from_chars(t.data(), t.data() + t.size(), value);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_DoubleFromChars)->Unit(benchmark::kMillisecond);

void BM_DoubleToChars(benchmark::State& state) {
  std::vector<double> values;
  values.reserve(kCount);
  for (const auto& d : decimals()) values.push_back(d.to_f64());
  std::string out;
  out.reserve(kCount * 32);
  for (auto _ : state) {
    out.clear();
    // The shortest round-trip form of a double needs at most 24 characters, so 32 suffice and r.ec
    // goes unread.
    char buf[32];
    for (double v : values) {
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, r.ptr);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_DoubleToChars)->Unit(benchmark::kMillisecond);

}  // namespace
