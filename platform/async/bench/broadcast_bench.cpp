// Broadcast fan-out: one sender, many receivers on the runtime. Reports payloads/s (each
// payload delivered to every receiver), deliveries/s, the p99 delay from send to receipt,
// values lost to lagging, and peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <vector>

#include "kova/async/broadcast.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"

namespace {

using namespace kova::async;
using SteadyClock = std::chrono::steady_clock;

// Measures how a broadcast channel spreads values from one sending task to many receiving tasks.
// The sender stamps each payload with the steady clock, and each receiver subtracts that stamp on
// arrival and files the delay in its own histogram, so the receivers share no counters. When the
// channel closes, the receivers return their results, and the benchmark joins and merges them into
// its counters.
struct Payload {
  SteadyClock::time_point sent;
  std::uint64_t seq;
  double price;
};

// Log-linear histogram of nanoseconds: 16 sub-buckets per power of two (about 6%).
struct Histogram {
  // Values under 16 use slots 0 to 15 and larger ones start at slot 64, so slots 16 to 63 stay
  // empty. The largest index is 63 * 16 + 15 = 1023.
  std::array<std::uint64_t, 64 * 16> counts{};

  static std::size_t bucket(std::uint64_t ns) {
    if (ns < 16) return ns;
    unsigned exp = 63 - std::countl_zero(ns);
    // The four bits below the top bit choose the sub-bucket. For 1000 ns, exp is 9 and 1000 >> 5
    // is 31, so sub is 15 and the slot is 159; lower(159) gives 31 << 5 = 992.
    std::uint64_t sub = (ns >> (exp - 4)) & 15;
    return exp * 16 + sub;
  }
  // Expects a slot that bucket can produce; for 16 to 63 the shift below would wrap.
  static std::uint64_t lower(std::size_t b) {
    if (b < 16) return b;
    std::size_t exp = b / 16, sub = b % 16;
    return (std::uint64_t{16} + sub) << (exp - 4);
  }
  void add(std::uint64_t ns) { ++counts[bucket(ns)]; }
  void merge(const Histogram& o) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += o.counts[i];
  }
  std::uint64_t percentile(double p) const {
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    auto want = static_cast<std::uint64_t>(static_cast<double>(total) * p);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      // With four samples and p = 0.5, want is 2 and the third smallest decides. The result is its
      // bucket's lower edge, so it rounds down.
      if (seen > want) return lower(i);
    }
    // Reached when there are no samples.
    return 0;
  }
};

struct ReceiverResult {
  Histogram delays;
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
};

Task<ReceiverResult> receive_all(broadcast::Receiver<Payload> rx) {
  ReceiverResult out;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) {
      if (v.error().kind == broadcast::RecvError::Kind::Closed) break;
      // Lagging is not the end: the lost values are counted and reading goes on.
      out.missed += v.error().missed;
      continue;
    }
    auto delay = SteadyClock::now() - v->sent;
    out.delays.add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()));
    ++out.received;
  }
  co_return out;
}

Task<void> send_all(broadcast::Sender<Payload> tx, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    tx.send(Payload{SteadyClock::now(), i, 100.0 + static_cast<double>(i % 100)});
    // Let the receivers run: the sender never waits for them, so without a pause it
    // would only measure how fast values can be overwritten.
    if (i % 128 == 127) co_await sleep_for(std::chrono::nanoseconds(0));
  }
}

void BM_BroadcastFanOut(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  const auto payloads = static_cast<std::uint64_t>(state.range(1));
  constexpr std::size_t capacity = 4096;
  Histogram all;
  std::uint64_t received = 0, missed = 0;
  for (auto _ : state) {
    // Created inside the timed loop, so starting and stopping the workers counts towards the time.
    Runtime rt({.worker_threads = static_cast<unsigned>(state.range(2))});
    auto [tx, first] = broadcast::channel<Payload>(capacity);
    std::vector<JoinHandle<ReceiverResult>> hs;
    hs.push_back(rt.spawn(receive_all(std::move(first))));
    // Starts at 1 because the channel came with its first receiver. All subscribe before the
    // sender starts, so none misses the opening payloads.
    for (std::size_t r = 1; r < receivers; ++r) hs.push_back(rt.spawn(receive_all(tx.subscribe())));
    auto sender = rt.spawn(send_all(std::move(tx), payloads));
    (void)sender.join_blocking();
    for (auto& h : hs) {
      auto r = h.join_blocking();
      if (!r) continue;
      all.merge(r->delays);
      received += r->received;
      missed += r->missed;
    }
  }
  auto iterations = static_cast<double>(state.iterations());
  // Counts each payload once, however many receivers got it.
  state.SetItemsProcessed(static_cast<std::int64_t>(payloads) * state.iterations());
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.counters["p50_delay_us"] = benchmark::Counter(static_cast<double>(all.percentile(0.50)) / 1000.0);
  state.counters["p99_delay_us"] = benchmark::Counter(static_cast<double>(all.percentile(0.99)) / 1000.0);
  state.counters["lagged_per_run"] = benchmark::Counter(static_cast<double>(missed) / iterations);
  kova::benchkit::report_peak_memory(state);
}

// Real time is used because the work runs on the runtime's threads, not on the one that waits in
// the joins.
BENCHMARK(BM_BroadcastFanOut)
    ->ArgNames({"receivers", "payloads", "workers"})

    ->Args({100, 1'000'000, 4})
    ->Args({100, 1'000'000, 8})
    ->Args({100, 1'000'000, 15})
    ->Args({10, 1'000'000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
