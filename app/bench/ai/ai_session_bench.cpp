// The Claude session's output path: stream-json text deltas read from a pipe line by line, parsed,
// turned into session events and handed to the widget's channel. Two programs in one:
// - 10,000 text-delta lines through the reader's line reading and payload writing, beside simdjson parsing the
//   same lines in the same iteration (of_simdjson: its time over ours; within 4x is 0.25 or more);
// - the same lines written into a pipe at 10,000 a second, each line's time from its write to
//   its channel message, p50 and p99 in microseconds.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/claude.hpp"
#include "ai/events.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/json/parse.hpp"
#include "kova/process/lines.hpp"

namespace kova::app::ai {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 10'000;

std::string delta_line(std::int64_t stamp) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         std::to_string(stamp) + R"( and some words of the answer"}},"session_id":"s-1","uuid":"00000000-0000-0000-0000-000000000000"})";
}

void BM_AiClaudeDeltaLinesBesideSimdjson(benchmark::State& state) {
  std::vector<std::string> lines;
  std::vector<simdjson::padded_string> padded;
  for (int i = 0; i < kLines; ++i) {
    lines.push_back(delta_line(i));
    padded.emplace_back(lines.back());
  }
  simdjson::dom::parser parser;
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  const double ratio = benchkit::time_beside(
      state,
      [&] {
        std::size_t sent = 0;
        for (const auto& line : lines) {
          // As the session's reader takes a line.
          if (auto payload = stream_event_payload(line)) {
            sent += payload->size();
            continue;
          }
          for (const auto& e : parse_stream_line(line)) sent += serialize_event(e).size();
        }
        benchmark::DoNotOptimize(sent);
        return sent > 0;
      },
      [&] {
        for (const auto& p : padded) {
          auto doc = parser.parse(p);
          if (doc.error()) return false;
          benchmark::DoNotOptimize(doc);
        }
        return true;
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["of_simdjson"] = ratio;
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_AiClaudeDeltaLinesBesideSimdjson)->UseManualTime()->Unit(benchmark::kMillisecond);

async::Task<std::size_t> pump(process::LineReader reader, shell::Channel channel) {
  std::size_t n = 0;
  while (auto line = co_await reader.next()) {
    if (auto payload = stream_event_payload(*line)) {
      if (!payload->empty()) {
        (void)channel.send(std::move(*payload));
        ++n;
      }
      continue;
    }
    for (const auto& e : parse_stream_line(*line)) {
      send_event(channel, e);
      ++n;
    }
  }
  co_return n;
}

void BM_AiClaudeLineToChannelLatency(benchmark::State& state) {
  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  std::vector<double> latencies_us;
  std::mutex mu;
  const auto origin = Clock::now();
  auto sink = std::make_shared<const shell::Channel::Sink>([&](std::uint64_t, std::string payload) {
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count();
    // The text starts with the nanoseconds at which its line was written.
    const auto start = payload.find("\"text\":\"") + 8;
    const auto written = std::stoll(payload.substr(start, payload.find(' ', start) - start));
    std::lock_guard lock(mu);
    latencies_us.push_back(static_cast<double>(at - written) / 1000.0);
  });
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    auto reading = runtime.spawn(pump(process::LineReader(process::UniqueFd(fds[0])), shell::Channel(1, sink)));
    std::thread writer([&, fd = fds[1]] {
      auto next = Clock::now();
      for (int i = 0; i < kLines; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(100);
        const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count();
        (void)process::write_all(fd, delta_line(stamp) + "\n");
      }
      ::close(fd);
    });
    writer.join();
    auto n = reading.join_blocking();
    if (!n || *n != static_cast<std::size_t>(kLines)) state.SkipWithError("lines lost");
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  if (!latencies_us.empty()) {
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
  }
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_AiClaudeLineToChannelLatency)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova::app::ai
