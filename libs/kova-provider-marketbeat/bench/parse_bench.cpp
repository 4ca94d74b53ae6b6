// The transcript reader on a 16 MiB file beside simdjson parsing the same lines ("of_simdjson"
// is our speed as a share of simdjson's), and the board parser on an 8 MiB page; both with the
// process's peak memory.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/marketbeat/parse.hpp"

namespace {

using kova::provider::marketbeat::Instant;

std::string transcript_file(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i % 5000 == 0) text += R"({"type":"section","name":"prepared_remarks"})" "\n";
    text += R"({"t":"word)" + std::to_string(i % 97) + R"(","S":"spk)" + std::to_string((i / 40) % 3) +
            R"(","p":")" + std::to_string(i / 40) + R"(","s":)" + std::to_string(i) + R"(.25,"e":)" +
            std::to_string(i) + ".75}\n";
  }
  return text;
}

void TranscriptOf16MiB(benchmark::State& state) {
  const std::string text = transcript_file(16u << 20);
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(text);
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        auto t = kova::provider::marketbeat::parse_transcript(text, Instant{});
        benchmark::DoNotOptimize(t);
        return !t.paragraphs.empty();
      },
      [&] {
        std::size_t words = 0;
        simdjson::ondemand::document_stream stream;
        if (parser.iterate_many(padded).get(stream) != simdjson::SUCCESS) return false;
        for (auto doc : stream) {
          std::string_view word;
          if (doc["t"].get_string().get(word) == simdjson::SUCCESS) ++words;
        }
        return words > 0;
      });
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["of_simdjson"] = ratio;
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(TranscriptOf16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BoardOf8MiB(benchmark::State& state) {
  std::string page = "<html><body>";
  for (int i = 0; page.size() < (8u << 20) - 1024; ++i) {
    page += R"(<div class="earnings-card"><img src="/logos/T)" + std::to_string(i) +
            R"(.png"><span class="h4">T)" + std::to_string(i) +
            R"(</span><small>NYSE</small><span class="h5">Company )" + std::to_string(i) +
            R"(</span><span class="stock-badge badge-live">Live 1h 5m ago</span>)"
            R"(<a href="/earnings/reports/2025-10-30-t)" + std::to_string(i) + R"(/">Report</a></div>)";
  }
  for (auto _ : state) {
    auto calls = kova::provider::marketbeat::parse_calls_board(page, Instant{} + std::chrono::hours(24 * 365 * 50),
                                                               "https://site.test");
    benchmark::DoNotOptimize(calls);
  }
  state.counters["bytes"] = static_cast<double>(page.size());
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BoardOf8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
