// The option quote hub's fan-out: a feed pushing quotes for 32 subscriptions of 200 contracts
// each through the 1,024-slot quote channel, the publisher's 250 ms rounds and the outlets.
// Reports quotes in per second, batches out per second, the 99th percentile from a quote's
// send to its batch being read at the outlet, and peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "options/option_quote_stream.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;

// Multiplied by the 200 contracts each, this gives 6,400 contracts. Subscription s takes the run
// that starts at s * 200, so no contract belongs to two subscriptions.
constexpr std::size_t kSubscriptions = 32;
constexpr std::size_t kContractsEach = 200;

// Pads the number to eight digits, so contract(0) is SPY270115C00001000. The number may not exceed
// eight digits, or the subtraction for the padding wraps.
std::string contract(std::size_t n) {
  std::string digits = std::to_string(1000 + n);
  return "SPY270115C" + std::string(8 - digits.size(), '0') + digits;
}

// Holds the feed's ends for the producer while the hub runs.
struct FeedHandle {
  std::mutex mu;
  // Not owned. Null before the feed has started and again once it has been cancelled, so read it
  // only under the mutex.
  OptionFeedEnds* ends = nullptr;
};

// Publishes the ends, then stays suspended until the token is cancelled. The handle is taken by
// value so that the coroutine's frame keeps it alive across the suspension.
async::Task<bool> held_feed(std::shared_ptr<FeedHandle> handle, OptionFeedEnds& ends) {
  {
    // The inner scope releases the mutex before the co_await. Held across it, the lock would block
    // the benchmark thread that polls for the ends.
    std::lock_guard lock(handle->mu);
    handle->ends = &ends;
  }
  ends.report(std::nullopt, OptionFeedPhase::Live);
  co_await ends.token.cancelled();
  {
    std::lock_guard lock(handle->mu);
    handle->ends = nullptr;
  }
  co_return false;
}

async::Task<std::shared_ptr<OptionQuoteHub>> start(std::shared_ptr<FeedHandle> handle, async::CancellationToken parent) {
  OptionFeedLoop loop = [handle](OptionFeedEnds& ends) { return held_feed(handle, ends); };
  co_return option_quote_hub::start_feed(OptionSourceKind::AlpacaOpra, std::move(loop), parent);
}

struct Outlets {
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::size_t batches = 0;
};

// Runs once per subscription and ends when changed() yields nothing, which is what lets the
// benchmark join it after closing the hub.
async::Task<void> drain(OptionBatchReader reader, std::shared_ptr<Outlets> out) {
  for (;;) {
    auto changed = co_await reader.changed();
    if (!changed) co_return;
    const domain::OptionQuoteBatch batch = *reader.borrow();
    // Taken before the lock on the shared results, so waiting for another outlet's drain doesn't
    // count as latency.
    const auto now = async::wall_now();
    if (batch.quotes.empty()) continue;  // the phase and closing rounds
    std::lock_guard lock(out->mu);
    ++out->batches;
    for (const auto& q : batch.quotes)
      if (q.observed_at)
        out->latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - *q.observed_at).count());
  }
}

async::Task<std::size_t> produce(OptionQuoteSender quotes, std::chrono::milliseconds run_for) {
  const auto until = async::now() + run_for;
  std::size_t sent = 0;
  for (std::size_t n = 0; async::now() < until; ++n) {
    domain::OptionQuote q;
    q.occ_symbol = contract(n % (kSubscriptions * kContractsEach));
    q.bid = Decimal::from_u64(1 + n % 100);
    // Stamped before the send, so time spent waiting for a channel slot is part of the latency.
    // The drains read the same wall clock.
    q.observed_at = async::wall_now();
    auto sending = quotes.send(std::move(q));
    if (!co_await std::move(sending)) break;
    ++sent;
  }
  co_return sent;
}

void BM_OptionQuoteHubFanOut(benchmark::State& state) {
  const auto run_for = std::chrono::milliseconds(state.range(0));
  async::Runtime rt({.worker_threads = 2});
  std::size_t quotes_in = 0, batches_out = 0;
  double seconds = 0;
  std::vector<double> latencies;
  for (auto _ : state) {
    auto handle = std::make_shared<FeedHandle>();
    async::CancellationToken app;
    auto hub = rt.block_on(start(handle, app)).value();
    auto outlets = std::make_shared<Outlets>();
    std::vector<async::JoinHandle<void>> drains;
    for (std::size_t s = 0; s < kSubscriptions; ++s) {
      domain::SubscribeOptionQuotesInput input{"s" + std::to_string(s), {}};
      for (std::size_t c = 0; c < kContractsEach; ++c) input.symbols.push_back(contract(s * kContractsEach + c));
      auto subscribed = hub->subscribe("main", input);
      drains.push_back(rt.spawn(drain(std::move(subscribed->batches), outlets)));
    }
    // The feed may not have run yet when start returns, so this polls until the ends appear. The
    // lock is dropped on each turn to let held_feed in.
    std::optional<OptionQuoteSender> sender;
    while (!sender) {
      std::lock_guard lock(handle->mu);
      if (handle->ends) sender = handle->ends->quotes;
    }
    const auto t0 = std::chrono::steady_clock::now();
    quotes_in += rt.block_on(produce(std::move(*sender), run_for)).value();
    const auto t1 = std::chrono::steady_clock::now();
    // Closing ends the drains, and the joins must follow before the outlets' results are read
    // below without their mutex.
    hub->close();
    for (auto& d : drains) (void)d.join_blocking();
    seconds += std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    batches_out += outlets->batches;
    latencies.insert(latencies.end(), outlets->latencies_ms.begin(), outlets->latencies_ms.end());
  }
  std::sort(latencies.begin(), latencies.end());
  // With 1,000 samples the index is 999 * 99 / 100 = 989, and no samples report 0.
  const double p99 = latencies.empty() ? 0 : latencies[(latencies.size() - 1) * 99 / 100];
  state.counters["quotes_in_per_s"] = seconds > 0 ? static_cast<double>(quotes_in) / seconds : 0;
  state.counters["batches_out_per_s"] = seconds > 0 ? static_cast<double>(batches_out) / seconds : 0;
  state.counters["p99_quote_to_outlet_ms"] = p99;
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_OptionQuoteHubFanOut)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova::app
