// The tick path of the price stream: a text frame from the price server to a tick on the
// hub's channel, with 400 symbols over 25 loopback connections. Each iteration sends one
// frame per symbol to every connection (10,000 ticks) and reports ticks/s and the p99 delay
// from the send to the tick's arrival; simdjson's raw parse of the same 400 frames is timed
// in the same iteration as the yardstick ("simdjson_ns_per_frame" beside "ns_per_tick").
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../tests/price_server.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/lse/realtime/pool.hpp"
#include "kova/testkit/fake_server.hpp"

namespace {

using namespace kova;
using namespace kova::provider;
using namespace kova::provider::lse::realtime;
using Clock = std::chrono::steady_clock;

// Runs the whole pool against an in-process server and measures it from the benchmark's own
// thread. Each frame carries its sequence number as the price, which lets the receiving loop find
// the matching send time. The pool must be up before the first frame goes out, and each iteration
// must drain its ticks before the next one moves the sequence on. The pool is cancelled and joined
// before the counters are filled.
constexpr std::size_t kSymbols = 400;

// Yields S1000 to S1399, so the symbols have equal length and the frames differ in size only
// through the price.
std::string symbol_of(std::size_t i) { return "S" + std::to_string(1000 + i); }

std::string frame_of(std::size_t i, std::size_t sequence) {
  return R"({"type":"tick","symbol":")" + symbol_of(i) + R"(","ts":1700000000,"price":")" +
         std::to_string(sequence) + R"(","bid":"100.10","ask":"100.20","volume":"1200"})";
}

void BM_TickPath400Symbols25Connections(benchmark::State& state) {
  log::set_level(log::Level::Warn);
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  testkit::FakeServer server;
  // The tick count and the index taken from the price hold only if every tick stems from a frame
  // sent in the loop below.
  server.websocket("/", lse::test::price_server({.tick_on_subscribe = false}));
  StreamDemand demand;
  for (std::size_t i = 0; i < kSymbols; ++i) {
    domain::RealtimeInstrument r;
    r.provider_symbol = symbol_of(i);
    demand.push_back(r);
  }
  auto [demand_tx, demand_rx] = async::watch::channel<StreamDemand>(demand);
  auto [tick_tx, tick_rx] = async::mpsc::channel<StreamTick>(1024);
  auto [status_tx, status_rx] = async::watch::channel<StreamStatus>(StreamStatus{});
  async::CancellationToken stop;
  StreamAccess access{std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of("k")),
                      StreamConnect{server.ws_url()}};
  auto pool = runtime.spawn(run_pool(access, std::move(demand_rx), tick_tx, std::move(status_tx), stop));
  // The Connected state alone is not enough: the server must also have received 425 messages, 400
  // for the symbols and 25 for the connections.
  const bool ready = testkit::wait_until(
      [&] { return status_rx.borrow()->state == StreamState::Connected && server.ws_received().size() >= kSymbols + 25; },
      std::chrono::seconds(30));
  // After this the loop body does not run, but control still reaches the cancel and join below.
  if (!ready) state.SkipWithError("the pool did not come up");

  const std::size_t connections = server.ws_sessions();
  std::vector<double> delays_us;
  std::vector<Clock::time_point> sent_at(kSymbols);
  double tick_seconds = 0, simd_seconds = 0;
  std::size_t ticks = 0, sequence = 0;
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // Frames are built before t0 so that formatting them is not timed.
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < kSymbols; ++i) frames.push_back(frame_of(i, sequence + i));
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < kSymbols; ++i) {
      // One stamp serves every connection's copy of the frame, so the delay includes the time
      // spent sending to all of them.
      sent_at[i] = Clock::now();
      server.ws_send_all(testkit::Frame{testkit::FrameKind::Text, frames[i]});
    }
    const std::size_t want = kSymbols * connections;
    std::size_t got = 0;
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (got < want && Clock::now() < limit) {
      // Polls without sleeping, so no wake-up time of this thread is added to the delay.
      auto tick = tick_rx.try_recv();
      if (!tick) continue;
      const auto now = Clock::now();
      // In the second iteration sequence is 400, so a price of 437 gives index 37, the frame of
      // S1037.
      const auto index = static_cast<std::size_t>(*tick->price.to_i64()) - sequence;
      delays_us.push_back(std::chrono::duration<double, std::micro>(now - sent_at[index]).count());
      ++got;
    }
    const auto t1 = Clock::now();
    if (got < want) state.SkipWithError("ticks went missing");
    for (const auto& f : frames) {
      // simdjson reads past the end of its input and needs padding there; this copy is part of the
      // timed span.
      const simdjson::padded_string padded(f);
      auto doc = parser.parse(padded);
      benchmark::DoNotOptimize(doc);
    }
    const auto t2 = Clock::now();
    tick_seconds += std::chrono::duration<double>(t1 - t0).count();
    simd_seconds += std::chrono::duration<double>(t2 - t1).count();
    ticks += got;
    sequence += kSymbols;
  }
  stop.cancel();
  (void)pool.join_blocking();
  std::sort(delays_us.begin(), delays_us.end());
  // With 20 full iterations there are 200,000 samples and this reads index 198,000; the index
  // stays below the size for any non-empty vector.
  const double p99 = delays_us.empty() ? 0 : delays_us[delays_us.size() * 99 / 100];
  state.counters["connections"] = static_cast<double>(connections);
  state.counters["ticks_per_s"] = tick_seconds > 0 ? static_cast<double>(ticks) / tick_seconds : 0;
  state.counters["p99_delay_us"] = p99;
  state.counters["ns_per_tick"] = ticks ? tick_seconds * 1e9 / static_cast<double>(ticks) : 0;
  // Divides by frames parsed, 8,000 over 20 iterations, whereas ns_per_tick divides by ticks
  // received, 25 for each frame.
  state.counters["simdjson_ns_per_frame"] =
      state.iterations() ? simd_seconds * 1e9 / static_cast<double>(state.iterations() * kSymbols) : 0;
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_TickPath400Symbols25Connections)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
