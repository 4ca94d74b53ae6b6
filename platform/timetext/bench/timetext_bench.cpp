// Writing and reading one million RFC 3339 texts.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "kova/benchkit/peak_memory.hpp"
#include "kova/timetext/timetext.hpp"

namespace {

// Times the writer and the reader over the same instants, drawn from a fixed seed so that runs
// compare. Input is built before each timed loop, and items are counted per instant, not per pass.
constexpr std::size_t kCount = 1'000'000;

std::vector<kova::timetext::Instant> instants() {
  std::mt19937_64 rng(11);
  std::vector<kova::timetext::Instant> out;
  out.reserve(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    std::int64_t ns = 1'700'000'000'000'000'000LL + static_cast<std::int64_t>(rng() % 100'000'000'000'000'000ULL);
    // Even entries lose their sub-second part and so are written without a fraction, which puts
    // both text shapes into the measurement.
    if (i % 2 == 0) ns -= ns % 1'000'000'000;  // half on whole seconds, as bars are
    out.emplace_back(std::chrono::nanoseconds{ns});
  }
  return out;
}

void BM_WriteRfc3339(benchmark::State& state) {
  const auto in = instants();
  std::string out;
  // The longest text here, with nine fraction digits and "Z", takes 30 bytes, so 32 each spares
  // the timed loop any regrowth; clear keeps the capacity.
  out.reserve(kCount * 32);
  for (auto _ : state) {
    out.clear();
    for (auto t : in) kova::timetext::append_rfc3339(out, t);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_WriteRfc3339)->Unit(benchmark::kMillisecond);

void BM_ReadRfc3339(benchmark::State& state) {
  std::vector<std::string> texts;
  texts.reserve(kCount);
  for (auto t : instants()) texts.push_back(kova::timetext::format_rfc3339(t));
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto t = kova::timetext::parse_rfc3339(text);
      benchmark::DoNotOptimize(t);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_ReadRfc3339)->Unit(benchmark::kMillisecond);

}  // namespace
