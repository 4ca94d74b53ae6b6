// Peak resident memory of the benchmark process, reported as a counter beside the time.
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

namespace kova::benchkit {

// Peak resident set size of this process so far, in kibibytes.
inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Adds "peak_rss_kib" to a benchmark's counters; call at the end of the benchmark body.
inline void report_peak_memory(benchmark::State& state) {
  state.counters["peak_rss_kib"] = benchmark::Counter(static_cast<double>(peak_rss_kib()));
}

}  // namespace kova::benchkit
