// The decode half of the live option quote path: pre-encoded MessagePack quote frames for 32
// subscriptions of 200 contracts each (6,400 contracts), decoded, checked against the
// subscribed set and sent into the feed's 1,024-slot quote channel while a consumer task
// drains it, as the publisher does. Reports quotes/s in, ns per quote, the decode share of the
// time and peak memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/log/log.hpp"
#include "kova/msgpack/msgpack.hpp"
#include "kova/provider/alpaca/option_stream.hpp"

namespace {

using namespace kova;
using namespace kova::provider::alpaca;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSubscriptions = 32;
constexpr std::size_t kContractsEach = 200;
constexpr std::size_t kContracts = kSubscriptions * kContractsEach;
constexpr std::size_t kQuotesPerFrame = 50;  // Alpaca batches several messages into one frame

std::string contract_of(std::size_t i) {
  // 32 underlyings, 200 strikes each.
  return fmt::format("U{:02d}250117{}{:08d}", i / kContractsEach, i % 2 ? 'P' : 'C', 100000 + i % kContractsEach * 500);
}

std::vector<std::string> encode_frames() {
  std::vector<std::string> frames;
  for (std::size_t first = 0; first < kContracts; first += kQuotesPerFrame) {
    msgpack::Writer w;
    w.array_header(static_cast<std::uint32_t>(kQuotesPerFrame));
    for (std::size_t i = first; i < first + kQuotesPerFrame; ++i) {
      w.map_header(8)
          .string("T").string("q")
          .string("S").string(contract_of(i))
          .string("bx").string("C")
          .string("bp").float64(1.25 + static_cast<double>(i % 97) * 0.05)
          .string("bs").integer(10)
          .string("ap").float64(1.35 + static_cast<double>(i % 97) * 0.05)
          .string("as").integer(12)
          .string("t").string("2025-01-10T15:30:00.123456789Z");
    }
    frames.push_back(w.take());
  }
  return frames;
}

async::Task<std::size_t> drain(async::mpsc::Receiver<OptionQuote> rx) {
  std::size_t n = 0;
  while (auto q = co_await rx.recv()) {
    benchmark::DoNotOptimize(q->bid);
    ++n;
  }
  co_return n;
}

struct Timing {
  double decode_s = 0;
  double total_s = 0;
  std::size_t quotes = 0;
  bool ok = true;
};

async::Task<void> feed(const std::vector<std::string>* frames, const ContractSet* subscribed,
                       async::mpsc::Sender<OptionQuote> tx, Timing* timing) {
  const auto t0 = Clock::now();
  for (const auto& frame : *frames) {
    const auto d0 = Clock::now();
    auto messages = decode_option_frame(frame);
    timing->decode_s += std::chrono::duration<double>(Clock::now() - d0).count();
    if (!messages) {
      timing->ok = false;
      co_return;
    }
    for (const auto& m : *messages) {
      auto quote = quote_from_message(m, *subscribed, AlpacaOptionFeed::Opra);
      if (!quote) continue;
      if (!co_await tx.send(std::move(*quote))) {
        timing->ok = false;
        co_return;
      }
      ++timing->quotes;
    }
  }
  timing->total_s += std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_QuoteFramesIntoTheChannel(benchmark::State& state) {
  log::set_level(log::Level::Warn);
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  const auto frames = encode_frames();
  std::size_t frame_bytes = 0;
  for (const auto& f : frames) frame_bytes += f.size();
  WantedContracts wanted;
  for (std::size_t i = 0; i < kContracts; ++i) wanted.push_back(contract_of(i));
  // One session holds 200 contracts; the hub's whole demand is checked here to load the set
  // as 32 subscriptions would.
  const ContractSet subscribed = collect_stream_contracts(wanted, kContracts);
  if (subscribed.size() != kContracts) state.SkipWithError("contract symbols did not validate");

  Timing timing;
  for (auto _ : state) {
    auto [tx, rx] = async::mpsc::channel<OptionQuote>(kQuoteChannelSlots);
    auto consumer = runtime.spawn(drain(std::move(rx)));
    const double before = timing.total_s;
    runtime.block_on(feed(&frames, &subscribed, std::move(tx), &timing));
    auto drained = consumer.join_blocking();
    if (!timing.ok || !drained || *drained != kContracts) state.SkipWithError("quotes went missing");
    state.SetIterationTime(timing.total_s - before);
  }
  state.counters["contracts"] = static_cast<double>(kContracts);
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  state.counters["quotes_per_s"] = timing.total_s > 0 ? static_cast<double>(timing.quotes) / timing.total_s : 0;
  state.counters["ns_per_quote"] = timing.quotes ? timing.total_s * 1e9 / static_cast<double>(timing.quotes) : 0;
  state.counters["decode_share"] = timing.total_s > 0 ? timing.decode_s / timing.total_s : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame_bytes));
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_QuoteFramesIntoTheChannel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_DecodeOneFrame(benchmark::State& state) {
  const auto frames = encode_frames();
  std::size_t messages = 0;
  for (auto _ : state) {
    auto decoded = decode_option_frame(frames[messages % frames.size()]);
    benchmark::DoNotOptimize(decoded);
    messages += kQuotesPerFrame;
  }
  state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_DecodeOneFrame);

}  // namespace
