// Fan-out of LSE ticks through the stream hub: 32 subscriptions of 200 symbols each (400
// symbols, each followed by 16 subscriptions) over the LSE price stream against the loopback
// WebSocket price server (25 connections of 16 symbols). Each iteration sends one tick frame per
// symbol to every connection (the server cannot tell them apart); 32 forwarding tasks take the
// subscriptions' latest batches as the command's forwarding task does. Reports ticks/s into the
// hub, the p99 delay from a frame's send to the first batch carrying it on a subscription's
// channel, and the peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "../../kova-provider-lse/tests/price_server.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/lse/realtime/stream_endpoint.hpp"
#include "kova/realtime/stream_hub.hpp"
#include "kova/testkit/fake_server.hpp"

namespace {

using namespace kova;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSymbols = 400;
constexpr std::size_t kSubscriptions = 32;
constexpr std::size_t kPerSubscription = 200;
// The pool carries 16 symbols per connection. The server's session count is no guide: the
// catalogue request holds a connection of its own for a while, and it forwards no ticks.
constexpr std::size_t kConnections = (kSymbols + 15) / 16;

std::string symbol_of(std::size_t i) { return "S" + std::to_string(1000 + i); }

// The frame's price is its sequence number, so a batch tells which frame it carries.
std::string frame_of(std::size_t i, std::uint64_t sequence) {
  return R"({"type":"tick","symbol":")" + symbol_of(i) + R"(","ts":1700000000,"price":")" + std::to_string(sequence) +
         R"(","bid":"100.10","ask":"100.20","volume":"1200"})";
}

// When each symbol's current frame went out, and which frame that is.
struct SendBook {
  std::array<std::atomic<std::int64_t>, kSymbols> sent_ns{};
  std::array<std::atomic<std::uint64_t>, kSymbols> sequence{};
};

struct Delays {
  std::mutex mu;
  std::vector<double> us;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The forwarding task of one subscription: the first batch that carries a frame gives its delay.
async::Task<void> forward(realtime::BatchReader batches, const SendBook& book, Delays& delays) {
  std::vector<std::uint64_t> seen(kSymbols, 0);
  std::vector<double> mine;
  for (;;) {
    auto changed = co_await batches.changed();
    if (!changed) break;
    auto taken = batches.take();
    if (!taken) continue;
    const auto& batch = taken->batch;
    const auto at = now_ns();
    for (const auto& quote : batch.quotes) {
      const auto sequence = static_cast<std::uint64_t>(*quote.last.value.to_i64());
      const std::size_t index = sequence % kSymbols;
      if (sequence <= seen[index] || book.sequence[index].load() != sequence) continue;
      seen[index] = sequence;
      mine.push_back(static_cast<double>(at - book.sent_ns[index].load()) / 1000.0);
    }
  }
  std::lock_guard lock(delays.mu);
  delays.us.insert(delays.us.end(), mine.begin(), mine.end());
}

void BM_HubFanOut32x200(benchmark::State& state) {
  log::set_level(log::Level::Warn);
  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  testkit::FakeServer server;
  server.websocket("/", provider::lse::test::price_server({.tick_on_subscribe = false}));
  auto source = std::make_shared<provider::lse::realtime::LseStreamEndpoint>(
      secret_store::SecretBytes::copy_of("k"), provider::lse::realtime::StreamConnect{server.ws_url()});
  auto started = runtime.block_on([](std::shared_ptr<provider::PriceStreamSource> s)
                                      -> async::Task<std::shared_ptr<realtime::StreamHub>> {
    co_return realtime::StreamHub::start(std::move(s), nullptr, async::CancellationToken());
  }(source));
  if (!started) {
    state.SkipWithError("the hub did not start");
    return;
  }
  auto hub = *started;

  SendBook book;
  Delays delays;
  std::vector<async::JoinHandle<void>> forwarders;
  for (std::size_t s = 0; s < kSubscriptions; ++s) {
    std::vector<domain::RealtimeInstrument> instruments;
    for (std::size_t k = 0; k < kPerSubscription; ++k) {
      domain::RealtimeInstrument r;
      r.instrument.symbol = symbol_of((s * kPerSubscription / 2 + k) % kSymbols);
      r.instrument.id = "equity:" + r.instrument.symbol;
      r.instrument.currency = "GBP";
      r.provider_symbol = r.instrument.symbol;
      instruments.push_back(std::move(r));
    }
    auto subscription = hub->subscribe("sub-" + std::to_string(s), std::move(instruments));
    forwarders.push_back(runtime.spawn(forward(std::move(subscription->batches), book, delays)));
  }
  const bool ready = testkit::wait_until(
      [&] {
        return hub->health_snapshot().state == provider::StreamState::Connected &&
               server.ws_received().size() >= kSymbols + 25;
      },
      std::chrono::seconds(30));
  if (!ready) state.SkipWithError("the stream did not come up");
  const std::size_t connections = kConnections;

  double seconds = 0;
  std::uint64_t sequence = 0;
  std::uint64_t expected = hub->counters().ticks_received;
  for (auto _ : state) {
    std::vector<std::string> frames;
    frames.reserve(kSymbols);
    for (std::size_t i = 0; i < kSymbols; ++i) frames.push_back(frame_of(i, sequence + kSymbols + i));
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < kSymbols; ++i) {
      book.sent_ns[i].store(now_ns());
      book.sequence[i].store(sequence + kSymbols + i);
      server.ws_send_all(testkit::Frame{testkit::FrameKind::Text, frames[i]});
    }
    // Every copy has gone through the hub (its batches are written under the same lock).
    expected += kSymbols * connections;
    if (!testkit::wait_until([&] { return hub->counters().ticks_received >= expected; }, std::chrono::seconds(30)))
      state.SkipWithError("ticks went missing");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    sequence += kSymbols;
  }
  const auto counters = hub->counters();
  hub->shutdown();
  for (auto& forwarder : forwarders) (void)forwarder.join_blocking();
  std::sort(delays.us.begin(), delays.us.end());
  const double p99 = delays.us.empty() ? 0 : delays.us[delays.us.size() * 99 / 100];
  state.counters["connections"] = static_cast<double>(connections);
  state.counters["ticks_per_s"] = seconds > 0 ? static_cast<double>(kSymbols * connections * state.iterations()) / seconds : 0;
  state.counters["p99_frame_to_batch_us"] = p99;
  state.counters["batches_emitted"] = static_cast<double>(counters.batches_emitted);
  state.counters["coalesced_ticks"] = static_cast<double>(counters.coalesced_ticks);
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_HubFanOut32x200)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
