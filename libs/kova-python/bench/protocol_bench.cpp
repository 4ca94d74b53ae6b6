// Reading kernel lines: one 10 MB table line and 100,000 stream lines, each beside simdjson's DOM
// parse of the same bytes in the same iteration (of_simdjson: our speed as a share of its).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kova/benchkit/beside_simdjson.hpp"
#include "kova/python/protocol.hpp"

namespace {

using kova::python::Event;

// Rows are added until the text reaches the wanted size, and the closing keys come on top, so the
// result ends a little above `bytes`.
std::string table_line(std::size_t bytes) {
  std::string line = R"({"type":"display_table","id":"c1","name":null,"columns":["date","open","high","low","close","volume"],"rows":[)";
  std::size_t i = 0;
  while (line.size() < bytes) {
    if (i) line += ',';
    // The remainder keeps the day at two digits, 10 to 29. Row 123 reads "2024-01-13", "187.23",
    // "189.25", "186.50", "188.26", "50000123".
    line += "[\"2024-01-" + std::to_string(10 + i % 20) + "\",\"187." + std::to_string(i % 100) +
            "\",\"189.25\",\"186.50\",\"188." + std::to_string(i % 97) + "\",\"" + std::to_string(50000000 + i) + "\"]";
    ++i;
  }
  // i went up after each row, so here it equals the number of rows written.
  line += "],\"totalRows\":" + std::to_string(i) + ",\"omittedRows\":0}";
  return line;
}

void BM_TableLine(benchmark::State& state) {
  const std::string line = table_line(10u * 1024 * 1024);
  kova::benchkit::read_beside_simdjson(state, line, [&] {
    auto ev = Event::parse_line(line);
    benchmark::DoNotOptimize(ev);
    // A type the reader does not know still yields a value (Unknown), so has_value() alone would
    // not prove that the line was read as a table.
    return ev.has_value() && ev->get<kova::python::event::DisplayTable>() != nullptr;
  });
}
BENCHMARK(BM_TableLine)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StreamLines(benchmark::State& state) {
  std::vector<std::string> lines;
  lines.reserve(100000);
  std::string joined;
  for (int i = 0; i < 100000; ++i) {
    // Inside the raw strings \n stays a backslash and an n, the JSON escape, so no line holds a
    // real line feed.
    lines.push_back(R"({"type":"stream","id":"c1","name":"stdout","text":"row )" + std::to_string(i) +
                    R"( value=1.2345 status=ok\n"})");
  }
  simdjson::dom::parser parser;
  // simdjson needs spare bytes after its input; these padded copies are made outside the timed
  // callbacks.
  std::vector<simdjson::padded_string> padded;
  padded.reserve(lines.size());
  std::size_t bytes = 0;
  for (const auto& l : lines) {
    padded.emplace_back(l);
    bytes += l.size();
  }
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        for (const auto& l : lines) {
          auto ev = Event::parse_line(l);
          benchmark::DoNotOptimize(ev);
          if (!ev) return false;
        }
        return true;
      },
      [&] {
        for (const auto& p : padded) {
          // The one parser reuses its buffers, so doc is valid only until the next parse.
          auto doc = parser.parse(p);
          benchmark::DoNotOptimize(doc);
          if (doc.error()) return false;
        }
        return true;
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["of_simdjson"] = ratio;
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_StreamLines)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
