// A reader of JSON text timed beside simdjson's raw parse of the same bytes in each iteration,
// with the counters the reading benchmarks report. Only for programs that link simdjson.
#pragma once

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <string>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"

namespace kova::benchkit {

// `read` returns false on failure. Reports bytes, bytes per second, "of_simdjson" (our speed as
// a share of simdjson's: 0.2 is a fifth) and peak memory.
template <class Read>
void read_beside_simdjson(benchmark::State& state, const std::string& text, Read&& read) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  const double ratio = time_beside(state, read, [&] {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
    return !doc.error();
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["of_simdjson"] = ratio;
  report_peak_memory(state);
}

}  // namespace kova::benchkit
