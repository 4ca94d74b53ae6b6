// The stream hub against a source driven by the test: demand, coalescing, fan-out, state
// batches, uncarried symbols, unsubscribing and shutdown.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "kova/async/runtime.hpp"
#include "kova/realtime/stream_hub.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::realtime {
namespace {

using provider::StreamState;
using provider::StreamStatus;
using provider::StreamTick;

// Hands its channels to the test and runs until stopped.
class TestSource final : public provider::PriceStreamSource {
 public:
  provider::ProviderId id() const noexcept override { return provider::ProviderId::LondonStrategicEdge; }
  async::Task<provider::ProviderResult<void>> run(async::watch::Receiver<provider::StreamDemand> demand,
                                                  async::mpsc::Sender<StreamTick> ticks,
                                                  async::watch::Sender<StreamStatus> status,
                                                  async::CancellationToken stop) override {
    {
      std::lock_guard lock(mu);
      demand_rx.emplace(std::move(demand));
      tick_tx.emplace(std::move(ticks));
      status_tx.emplace(std::move(status));
    }
    co_await stop.cancelled();
    std::lock_guard lock(mu);
    tick_tx.reset();
    co_return provider::ProviderResult<void>{};
  }
  async::Task<std::optional<provider::SymbolSet>> stream_catalogue(async::CancellationToken) override {
    co_return catalogue;
  }

  bool started() {
    std::lock_guard lock(mu);
    return tick_tx.has_value();
  }
  std::vector<std::string> demand_symbols() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& entry : *demand_rx->borrow()) out.push_back(entry.provider_symbol);
    return out;
  }
  void send_ticks(std::vector<StreamTick> ticks) {
    std::lock_guard lock(mu);
    for (auto& tick : ticks) ASSERT_TRUE(tick_tx->try_send(std::move(tick)).has_value());
  }
  void set_status(StreamStatus status) {
    std::lock_guard lock(mu);
    status_tx->send_replace(std::move(status));
  }

  std::optional<provider::SymbolSet> catalogue;
  std::mutex mu;
  std::optional<async::watch::Receiver<provider::StreamDemand>> demand_rx;
  std::optional<async::mpsc::Sender<StreamTick>> tick_tx;
  std::optional<async::watch::Sender<StreamStatus>> status_tx;
};

domain::RealtimeInstrument instrument(std::string symbol) {
  domain::RealtimeInstrument r;
  r.instrument.id = "equity:" + symbol;
  r.instrument.symbol = symbol;
  r.instrument.display_name = symbol;
  r.instrument.currency = "USD";
  r.provider_symbol = symbol;
  return r;
}

StreamTick tick(std::string symbol, const char* price, std::int64_t second) {
  StreamTick t;
  t.symbol = std::move(symbol);
  t.price = *Decimal::parse(price);
  t.ts = timetext::Instant(std::chrono::seconds(1'700'000'000 + second));
  return t;
}

bool wait_for(const std::function<bool()>& cond) { return testkit::wait_until(cond); }

// True when the receiver sees the end of its batches (after any it has not seen yet).
bool sees_end(async::Runtime& runtime, async::watch::Receiver<domain::PriceBatch>& batches) {
  for (int i = 0; i < 100; ++i) {
    auto changed = runtime.block_on(batches.changed());
    if (!changed) return false;
    if (!changed->has_value()) return true;
  }
  return false;
}

struct HubFixture : ::testing::Test {
  async::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
  std::shared_ptr<StreamHub> hub;

  void start() {
    hub = runtime.block_on([](std::shared_ptr<TestSource> s) -> async::Task<std::shared_ptr<StreamHub>> {
            co_return StreamHub::start(std::move(s), nullptr, async::CancellationToken());
          }(source))
              .value();
    ASSERT_TRUE(wait_for([&] { return source->started(); }));
  }
  void TearDown() override {
    if (hub) hub->shutdown();
  }
};

TEST_F(HubFixture, DemandFollowsSubscribersAndTicksReachOnlyTheirWatchers) {
  start();
  auto a = hub->subscribe("a", {instrument("AAPL"), instrument(" msft ")});
  auto b = hub->subscribe("b", {instrument("MSFT")});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(wait_for([&] { return source->demand_symbols().size() == 2; }));
  EXPECT_EQ(a->batches.borrow()->state, domain::StreamConnectionState::Connecting);
  EXPECT_TRUE(a->batches.borrow()->quotes.empty());

  // Two AAPL ticks in one round: the newest wins; TSLA has no watcher.
  hub->ingest_for_test({tick("AAPL", "1", 1), tick("AAPL", "2", 2), tick("TSLA", "9", 3), tick("MSFT", "5", 4)});
  const auto batch_a = *a->batches.borrow();
  ASSERT_EQ(batch_a.quotes.size(), 2u);
  EXPECT_EQ(batch_a.quotes[0].instrument.symbol, "AAPL");
  EXPECT_EQ(batch_a.quotes[0].last.value, *Decimal::parse("2"));
  EXPECT_EQ(batch_a.quotes[0].last.kind, domain::PriceKind::Last);
  const auto batch_b = *b->batches.borrow();
  ASSERT_EQ(batch_b.quotes.size(), 1u);
  EXPECT_EQ(batch_b.quotes[0].instrument.symbol, "MSFT");
  EXPECT_GT(batch_a.batch_sequence, 1u);

  auto counters = hub->counters();
  EXPECT_EQ(counters.ticks_received, 4u);
  EXPECT_EQ(counters.coalesced_ticks, 1u);
  EXPECT_EQ(counters.quotes_delivered, 3u);
  EXPECT_EQ(counters.active_consumers, 2);
  EXPECT_EQ(counters.active_symbols, 2);
  EXPECT_EQ(counters.ingress_capacity, 1024);
  EXPECT_EQ(hub->latest_event_time(), timetext::Instant(std::chrono::seconds(1'700'000'004)));

  // Unsubscribed: its receiver sees the end, its symbols leave the demand, its ticks go nowhere.
  EXPECT_TRUE(hub->unsubscribe("a"));
  EXPECT_FALSE(hub->unsubscribe("a"));
  EXPECT_TRUE(sees_end(runtime, a->batches));
  EXPECT_TRUE(wait_for([&] { return source->demand_symbols() == std::vector<std::string>{"MSFT"}; }));
  const auto before = b->batches.borrow()->batch_sequence;
  hub->ingest_for_test({tick("AAPL", "3", 5)});
  EXPECT_EQ(b->batches.borrow()->batch_sequence, before);
}

TEST_F(HubFixture, SourceTicksStatusAndCatalogueReachTheBatches) {
  source->catalogue = provider::SymbolSet{"AAPL"};
  start();
  auto a = hub->subscribe("a", {instrument("ZZZ"), instrument("AAPL"), instrument("BBB")});
  ASSERT_TRUE(a);
  EXPECT_TRUE(wait_for([&] { return a->batches.borrow()->uncarried == std::vector<std::string>{"BBB", "ZZZ"}; }));

  source->set_status(StreamStatus::of(StreamState::Reconnecting, std::make_shared<const std::string>("lost")));
  EXPECT_TRUE(wait_for([&] { return a->batches.borrow()->state == domain::StreamConnectionState::Reconnecting; }));
  EXPECT_EQ(a->batches.borrow()->detail, std::optional<std::string>("lost"));
  source->set_status(StreamStatus::of(StreamState::Connected));
  EXPECT_TRUE(wait_for([&] { return hub->health_snapshot().state == StreamState::Connected; }));
  EXPECT_EQ(hub->health_snapshot().reconnects, 1u);

  source->send_ticks({tick("AAPL", "101.5", 1)});
  EXPECT_TRUE(wait_for([&] { return !a->batches.borrow()->quotes.empty(); }));
  EXPECT_EQ(a->batches.borrow()->quotes[0].last.value, *Decimal::parse("101.5"));
  EXPECT_EQ(a->batches.borrow()->state, domain::StreamConnectionState::Connected);
}

TEST_F(HubFixture, ShutdownClosesEverySubscriberAndRefusesNewOnes) {
  start();
  auto a = hub->subscribe("a", {instrument("AAPL")});
  ASSERT_TRUE(a);
  hub->shutdown();
  EXPECT_TRUE(sees_end(runtime, a->batches));
  EXPECT_FALSE(hub->subscribe("b", {instrument("AAPL")}));
  EXPECT_EQ(hub->health_snapshot().state, StreamState::Closed);
  EXPECT_EQ(hub->health_snapshot().consumers, 0);
}

TEST_F(HubFixture, ReplacedSubscriptionEndsTheOldReceiverOnly) {
  start();
  auto first = hub->subscribe("a", {instrument("AAPL")});
  auto second = hub->subscribe("a", {instrument("MSFT")});
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(sees_end(runtime, first->batches));
  // The old generation cannot remove its successor.
  EXPECT_FALSE(hub->unsubscribe("a", first->generation));
  EXPECT_TRUE(hub->unsubscribe("a", second->generation));
}

}  // namespace
}  // namespace kova::realtime
