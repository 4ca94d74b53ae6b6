// The stream hub against a source driven by the test: demand, coalescing, fan-out, state
// batches, uncarried symbols, unsubscribing, shutdown, and the REST snapshots it reconciles with
// (scripted REST answers on a manual clock).
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/market_data.hpp"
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

  // Whether the demand was sent again since the last look, and the look itself.
  bool demand_sent_since() {
    std::lock_guard lock(mu);
    return demand_rx->borrow_and_update().has_changed();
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
bool sees_end(async::Runtime& runtime, BatchReader& batches) {
  for (int i = 0; i < 100; ++i) {
    auto changed = runtime.block_on(batches.changed());
    if (!changed) return false;
    if (!changed->has_value()) return true;
  }
  return false;
}

// Subscription churn: demand that shrinks waits for the settle time, an unchanged demand is
// never sent, and a subscription that returns within the settle time costs the stream nothing.
struct SettleFixture : ::testing::Test {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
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

TEST_F(SettleFixture, ChurnWithinTheSettleTimeNeverReachesTheStream) {
  start();
  auto a = hub->subscribe("a", {instrument("AAPL"), instrument("MSFT")});
  ASSERT_TRUE(a);
  // A new symbol goes upstream at once.
  ASSERT_TRUE(wait_for([&] { return source->demand_symbols().size() == 2; }));
  (void)source->demand_sent_since();

  // A thousand rounds of a page dropping and re-taking its subscription, and of a second
  // subscriber coming and going on a symbol already followed.
  for (int round = 0; round < 1000; ++round) {
    ASSERT_TRUE(hub->unsubscribe("a"));
    a = hub->subscribe("a", {instrument("AAPL"), instrument("MSFT")});
    ASSERT_TRUE(hub->subscribe("b", {instrument("MSFT")}));
    ASSERT_TRUE(hub->unsubscribe("b"));
  }
  EXPECT_FALSE(source->demand_sent_since());
  ASSERT_TRUE(clock->wait_for_sleepers(2));  // the catalogue's pause and the settle time
  clock->advance(kDemandSettle);
  ASSERT_TRUE(hub->subscribe("probe", {instrument("TSLA")}));
  ASSERT_TRUE(wait_for([&] { return source->demand_symbols().size() == 3; }));
  // The only send since the churn is the one that added TSLA.
  EXPECT_EQ(source->demand_symbols(), (std::vector<std::string>{"AAPL", "MSFT", "TSLA"}));
  (void)source->demand_sent_since();

  // A subscription that really ends leaves the demand once the settle time has passed.
  ASSERT_TRUE(hub->unsubscribe("probe"));
  EXPECT_FALSE(source->demand_sent_since());
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(kDemandSettle);
  EXPECT_TRUE(wait_for([&] { return source->demand_symbols() == std::vector<std::string>{"AAPL", "MSFT"}; }));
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

// 10,000 ticks over 200 symbols while the reader takes only now and then: every symbol's last
// price arrives, and a price seen only inside the burst still shows in the symbol's range.
TEST_F(HubFixture, ASlowReaderLosesNoSymbolsLastPriceNorACrossing) {
  start();
  std::vector<domain::RealtimeInstrument> instruments;
  for (int k = 0; k < 200; ++k) instruments.push_back(instrument("S" + std::to_string(k)));
  auto a = hub->subscribe("a", instruments);
  ASSERT_TRUE(a);
  std::map<std::string, domain::QuoteTick> last;  // what the reader has received, by symbol
  std::map<std::string, LastRange> range;
  auto read = [&] {
    auto taken = a->batches.take();
    if (!taken) return;
    ASSERT_EQ(taken->ranges.size(), taken->batch.quotes.size());
    for (std::size_t q = 0; q < taken->batch.quotes.size(); ++q) {
      const auto& quote = taken->batch.quotes[q];
      last.insert_or_assign(quote.instrument.symbol, quote);
      auto [it, added] = range.try_emplace(quote.instrument.symbol, taken->ranges[q]);
      if (!added) {
        it->second.low = std::min(it->second.low, taken->ranges[q].low);
        it->second.high = std::max(it->second.high, taken->ranges[q].high);
      }
    }
  };
  read();  // the first batch: the state alone
  int second = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<StreamTick> ticks;
    for (int k = 0; k < 50; ++k) {
      const int n = round * 50 + k;
      // S7 spikes to 500 once, mid-burst; every other price stays under 200.
      const std::string price = n == 5007 ? "500" : std::to_string(100 + n % 97) + ".25";
      ticks.push_back(tick("S" + std::to_string(n % 200), price.c_str(), ++second));
    }
    hub->ingest_for_test(std::move(ticks));
    if (round % 37 == 36) read();
  }
  read();
  ASSERT_EQ(last.size(), 200u);
  for (int k = 0; k < 200; ++k) {
    SCOPED_TRACE(k);
    const int final_n = 9800 + k;  // the last tick of symbol S<k>
    const std::string symbol = "S" + std::to_string(k);
    EXPECT_EQ(last.at(symbol).last.value.to_string(), std::to_string(100 + final_n % 97) + ".25");
  }
  EXPECT_EQ(range.at("S7").high, Decimal(500));
  EXPECT_LT(last.at("S7").last.value, Decimal(500));
  EXPECT_FALSE(a->batches.take());  // nothing new since the last take
  EXPECT_EQ(hub->counters().ticks_received, 10'000u);
}

TEST_F(HubFixture, AStateChangeKeepsTheUnreadQuotes) {
  start();
  auto a = hub->subscribe("a", {instrument("AAPL"), instrument("MSFT")});
  ASSERT_TRUE(a);
  (void)a->batches.take();
  hub->ingest_for_test({tick("AAPL", "1.50", 1)});
  hub->ingest_for_test({tick("MSFT", "2.50", 2)});
  source->set_status(StreamStatus::of(StreamState::Reconnecting, std::make_shared<const std::string>("lost")));
  ASSERT_TRUE(wait_for([&] { return a->batches.borrow()->state == domain::StreamConnectionState::Reconnecting; }));
  auto taken = a->batches.take();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->batch.quotes.size(), 2u);
  EXPECT_EQ(taken->batch.quotes[0].last.value.to_string(), "1.50");
  EXPECT_EQ(taken->batch.quotes[1].last.value.to_string(), "2.50");
  EXPECT_EQ(taken->batch.detail, std::optional<std::string>("lost"));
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

// REST quotes by symbol: a price at a time, an error kind, or a delay on the runtime's clock
// before the answer. Records the symbols asked, in order.
class ScriptedRest final : public provider::MarketDataProvider {
 public:
  struct Answer {
    const char* price = nullptr;  // null: fails with `error`
    std::int64_t second = 0;
    provider::ProviderErrorKind error = provider::ProviderErrorKind::Unavailable;
    std::chrono::seconds delay{0};
    bool stale = false;
  };
  provider::ProviderId id() const noexcept override { return provider::ProviderId::LondonStrategicEdge; }
  std::span<const provider::ProviderCapability> capabilities() const noexcept override { return {}; }
  async::Task<provider::ProviderResult<void>> test_connection(async::CancellationToken) override {
    co_return provider::ProviderResult<void>{};
  }
  async::Task<provider::ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(
      domain::InstrumentSearchRequest, async::CancellationToken) override {
    co_return std::vector<domain::InstrumentSearchHit>{};
  }
  async::Task<provider::ProviderResult<domain::Quote>> quote(domain::QuoteRequest request,
                                                             async::CancellationToken) override {
    Answer answer;
    {
      std::lock_guard lock(mu);
      asked.push_back(request.provider_symbol);
      answer = answers[request.provider_symbol];
    }
    if (answer.delay.count() > 0) co_await async::sleep_for(answer.delay);
    if (answer.price == nullptr) co_return std::unexpected(provider::ProviderError{false, id(), answer.error});
    domain::Quote q;
    q.instrument = request.instrument;
    q.observed_at = timetext::Instant(std::chrono::seconds(1'700'000'000 + answer.second));
    q.last = domain::Price{*Decimal::parse(answer.price), "GBP", domain::PriceKind::Last};
    q.bid = domain::Price{*Decimal::parse(answer.price), "GBP", domain::PriceKind::Bid};
    q.volume = *Decimal::parse("10");
    q.stale = answer.stale;
    co_return q;
  }
  async::Task<provider::ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest,
                                                                      async::CancellationToken) override {
    co_return std::unexpected(provider::ProviderError{false, id(), provider::ProviderErrorKind::CapabilityUnavailable});
  }

  std::vector<std::string> asked_so_far() {
    std::lock_guard lock(mu);
    return asked;
  }

  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::string> asked;
};

struct ReconcileFixture : ::testing::Test {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
  std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
  std::shared_ptr<ScriptedRest> rest = std::make_shared<ScriptedRest>();
  std::shared_ptr<StreamHub> hub;

  void start() {
    hub = runtime.block_on([](std::shared_ptr<TestSource> s,
                              std::shared_ptr<ScriptedRest> r) -> async::Task<std::shared_ptr<StreamHub>> {
            co_return StreamHub::start(std::move(s), std::move(r), async::CancellationToken());
          }(source, rest))
              .value();
    ASSERT_TRUE(wait_for([&] { return source->started(); }));
  }
  std::optional<domain::QuoteTick> quote_of(const StreamHub::Subscription& sub, std::string_view symbol) {
    for (const auto& q : sub.batches.borrow()->quotes) {
      if (q.instrument.symbol == symbol) return q;
    }
    return std::nullopt;
  }
  void TearDown() override {
    if (hub) hub->shutdown();
  }
};

TEST_F(ReconcileFixture, NewSymbolsGetASnapshotAndFailuresAreCounted) {
  rest->answers["AAPL"] = {.price = "187.25", .second = 50, .stale = true};
  rest->answers["MSFT"] = {.error = provider::ProviderErrorKind::InstrumentNotFound};
  rest->answers["SLOW"] = {.price = "1", .delay = std::chrono::seconds(60)};
  rest->answers["VOD"] = {.price = "70.5", .second = 40};
  start();
  auto a = hub->subscribe("a", {instrument("AAPL"), instrument("msft"), instrument("SLOW"), instrument("VOD")});
  ASSERT_TRUE(a);

  // AAPL is priced by its snapshot, in the subscriber's instrument; MSFT fails; SLOW hangs.
  ASSERT_TRUE(wait_for([&] { return rest->asked_so_far().size() == 3; }));
  const auto aapl = quote_of(*a, "AAPL");
  ASSERT_TRUE(aapl);
  EXPECT_EQ(aapl->last.value, *Decimal::parse("187.25"));
  EXPECT_EQ(aapl->last.currency, "USD");
  EXPECT_EQ(aapl->bid->kind, domain::PriceKind::Bid);
  EXPECT_EQ(aapl->volume, std::optional(*Decimal::parse("10")));
  EXPECT_TRUE(aapl->stale);
  EXPECT_EQ(aapl->observed_at, timetext::Instant(std::chrono::seconds(1'700'000'050)));

  // A tick for VOD while SLOW hangs: VOD is priced, so its snapshot is not asked at all. The
  // hanging one runs into the time limit.
  hub->ingest_for_test({tick("VOD", "71", 41)});
  ASSERT_TRUE(clock->wait_for_sleepers(3));  // catalogue pause, SLOW's delay, SLOW's limit
  clock->advance(kSnapshotLimit);
  ASSERT_TRUE(wait_for([&] { return hub->counters().snapshot_failures == 2; }));
  EXPECT_EQ(hub->counters().snapshot_reconciliations, 1u);
  EXPECT_EQ(rest->asked_so_far(), (std::vector<std::string>{"AAPL", "MSFT", "SLOW"}));
  EXPECT_FALSE(quote_of(*a, "SLOW"));
}

TEST_F(ReconcileFixture, ANewerTickWinsOverASnapshotAndAReconnectAsksAgain) {
  rest->answers["AAPL"] = {.price = "100", .second = 10, .delay = std::chrono::seconds(5)};
  start();
  auto a = hub->subscribe("a", {instrument("AAPL")});
  ASSERT_TRUE(a);
  ASSERT_TRUE(wait_for([&] { return rest->asked_so_far().size() == 1; }));
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  // The stream prices AAPL at second 20 before the snapshot of second 10 comes back.
  hub->ingest_for_test({tick("AAPL", "101", 20)});
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(wait_for([&] { return hub->counters().snapshot_reconciliations == 1; }));
  EXPECT_EQ(a->batches.borrow()->quotes.at(0).last.value, *Decimal::parse("101"));

  // A silence and its end ask nothing; the end of a reconnect asks every followed symbol again,
  // and a snapshot newer than the last tick reaches the subscriber.
  source->set_status(StreamStatus::of(StreamState::Stale));
  source->set_status(StreamStatus::of(StreamState::Connected));
  ASSERT_TRUE(wait_for([&] { return hub->health_snapshot().state == StreamState::Connected; }));
  EXPECT_EQ(rest->asked_so_far().size(), 1u);
  {
    std::lock_guard lock(rest->mu);
    rest->answers["AAPL"] = {.price = "99.5", .second = 30};
  }
  source->set_status(StreamStatus::of(StreamState::Reconnecting));
  ASSERT_TRUE(wait_for([&] { return hub->health_snapshot().state == StreamState::Reconnecting; }));
  source->set_status(StreamStatus::of(StreamState::Connected));
  ASSERT_TRUE(wait_for([&] { return hub->counters().snapshot_reconciliations == 2; }));
  EXPECT_EQ(rest->asked_so_far().size(), 2u);
  ASSERT_TRUE(wait_for([&] { return !a->batches.borrow()->quotes.empty(); }));
  EXPECT_EQ(a->batches.borrow()->quotes.at(0).last.value, *Decimal::parse("99.5"));
  EXPECT_EQ(hub->counters().snapshot_failures, 0u);
}

TEST_F(ReconcileFixture, ASymbolLeftBeforeItsTurnIsNotAskedAndShutdownEndsAHangingOne) {
  rest->answers["AAA"] = {.price = "1", .delay = std::chrono::seconds(60)};
  rest->answers["BBB"] = {.price = "2"};
  start();
  auto a = hub->subscribe("a", {instrument("AAA"), instrument("BBB")});
  ASSERT_TRUE(a);
  ASSERT_TRUE(wait_for([&] { return rest->asked_so_far().size() == 1; }));
  ASSERT_TRUE(hub->unsubscribe("a"));
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  clock->advance(kSnapshotLimit);
  // AAA's failure is counted; BBB is no longer followed and is never asked.
  ASSERT_TRUE(wait_for([&] { return hub->counters().snapshot_failures == 1; }));
  EXPECT_EQ(rest->asked_so_far(), std::vector<std::string>{"AAA"});

  auto b = hub->subscribe("b", {instrument("AAA")});
  ASSERT_TRUE(wait_for([&] { return rest->asked_so_far().size() == 2; }));
  hub->shutdown();
  EXPECT_TRUE(sees_end(runtime, b->batches));
  EXPECT_EQ(hub->counters().snapshot_failures, 1u);
  EXPECT_EQ(hub->counters().snapshot_reconciliations, 0u);
}

}  // namespace
}  // namespace kova::realtime
