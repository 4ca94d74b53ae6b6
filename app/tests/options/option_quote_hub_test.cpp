// The option quote hub and its publisher on a manual clock, the forwarding task, and the
// Interactive Brokers feed loop against a scripted TWS session.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "options/option_quotes.hpp"
#include "brokers/ibkr_link.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/testing/scripted_tws.hpp"
#include "kova/log/log.hpp"
#include "kova/testkit/fake_server.hpp"
#include "options/option_quote_stream.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using domain::OptionQuote;
using domain::OptionQuoteBatch;
using domain::OptionQuoteStreamState;
using provider::ProviderErrorKind;

constexpr const char* kCallA = "SPY270115C00100000";
constexpr const char* kCallB = "SPY270115C00105000";
constexpr const char* kPutA = "SPY270115P00100000";

Decimal dec(const char* text) { return Decimal::parse(text).value(); }

OptionQuote quote(const char* symbol, const char* bid) {
  OptionQuote q;
  q.occ_symbol = symbol;
  q.bid = dec(bid);
  q.provider = domain::ProviderId::Alpaca;
  return q;
}

// A feed loop the test drives through the ends it hands over.
struct FeedProbe {
  std::mutex mu;
  OptionFeedEnds* ends = nullptr;
  async::CancellationToken finish;
  std::atomic<bool> refuse{false};

  OptionFeedEnds& held() {
    EXPECT_TRUE(testkit::wait_until([&] {
      std::lock_guard lock(mu);
      return ends != nullptr;
    }));
    std::lock_guard lock(mu);
    return *ends;
  }
};

async::Task<bool> scripted_loop(std::shared_ptr<FeedProbe> probe, OptionFeedEnds& ends) {
  {
    std::lock_guard lock(probe->mu);
    probe->ends = &ends;
  }
  std::vector<async::Task<void>> waits;
  std::optional<bool> finished, cancelled;
  waits.push_back(async::into(probe->finish.cancelled(), finished));
  waits.push_back(async::into(ends.token.cancelled(), cancelled));
  co_await async::first_of(std::move(waits));
  const bool refused = probe->refuse;
  if (refused) ends.report(ProviderErrorKind::Unauthorized, OptionFeedPhase::Stopped);
  {
    std::lock_guard lock(probe->mu);
    probe->ends = nullptr;
  }
  co_return refused;
}

async::Task<std::shared_ptr<OptionQuoteHub>> start_hub(OptionSourceKind kind, OptionFeedLoop loop,
                                                       async::CancellationToken parent) {
  co_return option_quote_hub::start_feed(kind, std::move(loop), parent);
}

struct HubTest : ::testing::Test {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime rt{{.worker_threads = 2, .clock = clock}};
  std::shared_ptr<FeedProbe> probe = std::make_shared<FeedProbe>();
  async::CancellationToken app;
  std::shared_ptr<OptionQuoteHub> hub;

  void start(OptionSourceKind kind, OptionFeedLoop loop = {}) {
    if (!loop) loop = [p = probe](OptionFeedEnds& ends) { return scripted_loop(p, ends); };
    hub = rt.block_on(start_hub(kind, std::move(loop), app)).value();
  }
  OptionQuoteHub::Subscribed subscribe(const char* id, std::vector<std::string> symbols, const char* window = "main") {
    auto s = hub->subscribe(window, domain::SubscribeOptionQuotesInput{id, std::move(symbols)});
    if (!s) throw std::runtime_error(std::string("refused: ") + id);
    return std::move(*s);
  }
  // The next batch the reader has not seen.
  OptionQuoteBatch next(OptionBatchReader& reader) {
    EXPECT_TRUE(testkit::wait_until([&] { return reader.has_changed(); }));
    return *reader.borrow_and_update();
  }
  // Waits until the publisher is idle at its next tick, so that an absence can be checked.
  void settle() { EXPECT_TRUE(clock->wait_for_sleepers(1)); }
  void tick() {
    settle();
    clock->advance(250ms);
    settle();
  }
  bool closed(OptionBatchReader& reader) {
    for (;;) {
      auto changed = rt.block_on(reader.changed()).value();
      if (!changed) return true;
    }
  }
};

TEST_F(HubTest, SubscriptionsAreNormalisedCappedAndReplacedUnderTheirKey) {
  start(OptionSourceKind::AlpacaOpra);
  auto& ends = probe->held();
  auto first = subscribe("s1", {" spy270115c00100000 ", kCallA, "   "});
  const auto batch = *first.batches.borrow();
  EXPECT_EQ(batch.subscription_id, "s1");
  EXPECT_EQ(batch.state, OptionQuoteStreamState::Connecting);
  EXPECT_TRUE(batch.quotes.empty());
  EXPECT_TRUE(batch.warnings.empty());
  EXPECT_FALSE(first.batches.has_changed());
  EXPECT_EQ(*ends.wanted.borrow(), std::vector<std::string>{kCallA});

  // An empty subscription counts but wants nothing.
  for (int i = 2; i <= 32; ++i) subscribe(("s" + std::to_string(i)).c_str(), {});
  EXPECT_EQ(*ends.wanted.borrow(), std::vector<std::string>{kCallA});
  EXPECT_FALSE(hub->subscribe("main", {"s33", {kCallB}}));
  EXPECT_FALSE(hub->subscribe("other", {"s1", {kCallB}}));  // another window's id is another key

  // A held key is accepted while full: new contracts, new outlet; the old reader sees the end.
  auto again = subscribe("s1", {kPutA});
  EXPECT_TRUE(closed(first.batches));
  EXPECT_EQ(*ends.wanted.borrow(), std::vector<std::string>{kPutA});
  EXPECT_EQ(hub->subscription_count(), 32u);

  EXPECT_FALSE(hub->unsubscribe("main", "nobody"));
  EXPECT_FALSE(hub->unsubscribe("main", "s1", first.serial));  // superseded: removes nothing
  EXPECT_TRUE(hub->unsubscribe("main", "s1", again.serial));
  EXPECT_TRUE(closed(again.batches));
  EXPECT_TRUE(ends.wanted.borrow()->empty());
}

TEST_F(HubTest, PublisherCoalescesEachWindowAndPublishesEveryPhaseChange) {
  start(OptionSourceKind::AlpacaIndicative);
  auto& ends = probe->held();
  auto a = subscribe("a", {kCallA});
  auto b = subscribe("b", {kCallB});
  auto a2 = subscribe("a2", {kCallA});
  settle();

  for (const char* bid : {"1", "2", "3"}) ASSERT_TRUE(ends.quotes.try_send(quote(kCallA, bid)));
  ASSERT_TRUE(testkit::wait_until([&] { return hub->latest_quote(kCallA) && hub->latest_quote(kCallA)->bid == dec("3"); }));
  tick();
  const auto got = next(a.batches);
  ASSERT_EQ(got.quotes.size(), 1u);
  EXPECT_EQ(got.quotes[0].bid, dec("3"));
  const auto got2 = next(a2.batches);
  EXPECT_NE(got.batch_sequence, got2.batch_sequence);
  EXPECT_EQ(got2.quotes, got.quotes);
  EXPECT_FALSE(b.batches.has_changed());  // nothing of its contracts in this window

  tick();  // a quiet window sends nothing
  EXPECT_FALSE(a.batches.has_changed());
  EXPECT_FALSE(b.batches.has_changed());

  // Every phase write reaches every subscription, quotes or not.
  ends.report(ProviderErrorKind::Unavailable, OptionFeedPhase::Retrying);
  for (auto* reader : {&a.batches, &b.batches, &a2.batches}) {
    const auto forced = next(*reader);
    EXPECT_EQ(forced.state, OptionQuoteStreamState::Reconnecting);
    EXPECT_TRUE(forced.quotes.empty());
    EXPECT_EQ(forced.warnings, std::vector<std::string>{"Reconnecting to the indicative option feed."});
  }
  // A new subscription starts from the latest-quotes table.
  auto late = subscribe("late", {kCallA, kCallB});
  const auto initial = *late.batches.borrow();
  ASSERT_EQ(initial.quotes.size(), 1u);
  EXPECT_EQ(initial.quotes[0].bid, dec("3"));
}

TEST_F(HubTest, StateAndWarningFollowPhaseFailureAndRefusal) {
  struct Case {
    OptionFeedFailure failure;
    OptionFeedPhase phase;
    OptionQuoteStreamState state;
  } cases[] = {
      {std::nullopt, OptionFeedPhase::Connecting, OptionQuoteStreamState::Connecting},
      {std::nullopt, OptionFeedPhase::Live, OptionQuoteStreamState::Connected},
      {ProviderErrorKind::RateLimited, OptionFeedPhase::Retrying, OptionQuoteStreamState::ConnectionLimited},
      {ProviderErrorKind::Unavailable, OptionFeedPhase::Retrying, OptionQuoteStreamState::Reconnecting},
      {ProviderErrorKind::MalformedResponse, OptionFeedPhase::Retrying, OptionQuoteStreamState::Reconnecting},
      {std::nullopt, OptionFeedPhase::Stopped, OptionQuoteStreamState::Closed},
  };
  start(OptionSourceKind::AlpacaOpra);
  auto& ends = probe->held();
  for (const auto& c : cases) {
    ends.report(c.failure, c.phase);
    EXPECT_EQ(hub->stream_state(), c.state) << static_cast<int>(c.phase);
  }
  struct Warning {
    OptionQuoteStreamState state;
    OptionSourceKind kind;
    const char* text;
  } warnings[] = {
      {OptionQuoteStreamState::Reconnecting, OptionSourceKind::Ibkr,
       "Waiting for the Interactive Brokers link; bid/ask are not live."},
      {OptionQuoteStreamState::Reconnecting, OptionSourceKind::AlpacaOpra, "Reconnecting to the opra option feed."},
      {OptionQuoteStreamState::ConnectionLimited, OptionSourceKind::AlpacaIndicative,
       "Another application is using this Alpaca account's single stream connection; bid/ask are not live."},
      {OptionQuoteStreamState::Unauthorized, OptionSourceKind::AlpacaIndicative,
       "Alpaca rejected the stored credentials; bid/ask are not live."},
      {OptionQuoteStreamState::Unauthorized, OptionSourceKind::AlpacaOpra,
       "Alpaca refused the OPRA stream for the stored credentials; the account may not carry an OPRA subscription. "
       "Choose the indicative feed in Settings \u25B8 Data & API. Bid/ask are not live."},
      {OptionQuoteStreamState::Unauthorized, OptionSourceKind::Ibkr,
       "Interactive Brokers refused market data for this account; bid/ask are not live."},
      {OptionQuoteStreamState::Connected, OptionSourceKind::Ibkr, nullptr},
      {OptionQuoteStreamState::Closed, OptionSourceKind::AlpacaOpra, nullptr},
  };
  for (const auto& w : warnings) {
    auto text = option_batch_warning(w.state, w.kind);
    if (w.text) {
      EXPECT_EQ(text, std::optional<std::string>(w.text));
    } else {
      EXPECT_FALSE(text);
    }
  }
  // The refusal mark outranks every phase.
  ends.report(std::nullopt, OptionFeedPhase::Live);
  hub->mark_refused();
  EXPECT_EQ(hub->stream_state(), OptionQuoteStreamState::Unauthorized);
}

TEST_F(HubTest, FinalStopMarksTheRefusalBeforeTheLastBatch) {
  start(OptionSourceKind::AlpacaOpra);
  auto& ends = probe->held();
  auto s = subscribe("s", {kCallA});
  ends.report(std::nullopt, OptionFeedPhase::Live);
  EXPECT_EQ(next(s.batches).state, OptionQuoteStreamState::Connected);
  log::Capture capture;
  probe->refuse = true;
  probe->finish.cancel();
  ASSERT_TRUE(testkit::wait_until([&] { return s.batches.borrow()->state == OptionQuoteStreamState::Unauthorized; }));
  EXPECT_EQ(s.batches.borrow()->warnings.size(), 1u);
  ASSERT_TRUE(testkit::wait_until([&] { return !capture.events("option_quote_stream_stopped").empty(); }));
  auto stopped = capture.events("option_quote_stream_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].line, "event=option_quote_stream_stopped kind=Unauthorized");
  EXPECT_EQ(stopped[0].target, "kova.options");
  // The refused hub still answers new subscriptions, with the refusal.
  auto late = subscribe("late", {kCallA});
  EXPECT_EQ(late.batches.borrow()->state, OptionQuoteStreamState::Unauthorized);
}

TEST_F(HubTest, ClosedHubSaysClosedOnceAndEndsEveryOutlet) {
  start(OptionSourceKind::Ibkr);
  auto& ends = probe->held();
  auto s = subscribe("s", {kCallA});
  ends.report(std::nullopt, OptionFeedPhase::Live);
  EXPECT_EQ(next(s.batches).state, OptionQuoteStreamState::Connected);
  hub->close();
  // Whatever the feed said last, the last batch says closed; then the outlet ends.
  EXPECT_EQ(next(s.batches).state, OptionQuoteStreamState::Closed);
  EXPECT_TRUE(closed(s.batches));
  EXPECT_EQ(hub->subscription_count(), 0u);
  auto after = hub->subscribe("main", {"t", {kCallA}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->batches.borrow()->state, OptionQuoteStreamState::Closed);
  EXPECT_TRUE(closed(after->batches));
  EXPECT_FALSE(hub->unsubscribe("main", "t"));
}

// A page channel that can be held shut; each payload is kept.
struct PageChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::vector<std::string> payloads;

  shell::Channel channel(std::uint64_t id) {
    auto sink = std::make_shared<const shell::Channel::Sink>([this](std::uint64_t, std::string payload) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !held; });
      payloads.push_back(std::move(payload));
    });
    return shell::Channel(id, std::move(sink));
  }
  void release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return payloads.size();
  }
};

TEST_F(HubTest, ForwardersCopyBeforeSendingAndEndByTheirOwnRegistration) {
  start(OptionSourceKind::AlpacaIndicative);
  auto& ends = probe->held();
  PageChannel slow, quick;
  slow.held = true;
  auto s1 = subscribe("slow", {kCallA});
  auto s2 = subscribe("quick", {kCallA});
  auto f1 = rt.spawn(commands::forward_option_quotes("main", "slow", s1.serial, slow.channel(1), s1.batches, hub,
                                                     app.child_token()));
  auto f2 = rt.spawn(commands::forward_option_quotes("main", "quick", s2.serial, quick.channel(2), s2.batches, hub,
                                                     app.child_token()));
  ASSERT_TRUE(testkit::wait_until([&] { return quick.count() == 1; }));
  // The slow page holds its first send; publishing and the other page go on.
  ends.report(ProviderErrorKind::Unavailable, OptionFeedPhase::Retrying);
  ends.report(std::nullopt, OptionFeedPhase::Live);
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(quick.mu);
    return quick.payloads.back().find(R"("state":"connected")") != std::string::npos;
  }));
  EXPECT_EQ(slow.count(), 0u);
  slow.release();
  // Only the newest batch follows the first: nothing queued up behind the slow send.
  ASSERT_TRUE(testkit::wait_until([&] { return slow.count() == 2; }));
  EXPECT_TRUE(slow.payloads.back().find(R"("state":"connected")") != std::string::npos);
  EXPECT_EQ(slow.count(), 2u);

  // Re-subscribing "quick" ends its first forwarder, which leaves the new registration alone.
  auto renewed = subscribe("quick", {kCallB});
  ASSERT_TRUE(f2.join_blocking());
  EXPECT_EQ(hub->subscription_count(), 2u);

  // A page that is gone ends the forwarder, which removes its registration.
  auto f3 = rt.spawn(commands::forward_option_quotes("main", "quick", renewed.serial, shell::Channel(), renewed.batches,
                                                     hub, app.child_token()));
  ASSERT_TRUE(f3.join_blocking());
  EXPECT_EQ(hub->subscription_count(), 1u);
  app.cancel();
  ASSERT_TRUE(f1.join_blocking());
}

struct IbkrFeedTest : HubTest {
  std::shared_ptr<IbkrLink> link = ibkr::initial_link_state();
  std::shared_ptr<broker::ibkr::testing_tws::ScriptedTws> tws = std::make_shared<broker::ibkr::testing_tws::ScriptedTws>();

  void start_ibkr() {
    start(OptionSourceKind::Ibkr, [l = link](OptionFeedEnds& ends) { return option_quote_stream::run_ibkr_stream(l, ends); });
  }
  void connect() {
    auto guard = rt.block_on(link->state.lock_for(kova::app::kLinkWait)).value().value();
    guard->session = broker::ibkr::testing_tws::scripted_session(tws);
  }
  std::string key(const char* symbol) {
    return broker::ibkr::testing_tws::key_of(*broker::ibkr::options::parse_occ_symbol(symbol));
  }
  bool in_state(OptionQuoteStreamState state) {
    return testkit::wait_until([&] { return hub->stream_state() == state; });
  }
};

TEST_F(IbkrFeedTest, WaitsForTheLinkThenStreamsAndRetriesALostSession) {
  log::Capture capture;
  start_ibkr();
  auto s = subscribe("s", {kCallA, "not-a-contract"});
  ASSERT_TRUE(in_state(OptionQuoteStreamState::Reconnecting));
  ASSERT_TRUE(clock->wait_for_sleepers(2));  // the publisher's tick and the 5 s wait
  clock->advance(5s);
  // The link is looked at again, still absent: the same state and sentence.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  ASSERT_TRUE(in_state(OptionQuoteStreamState::Reconnecting));
  ASSERT_TRUE(testkit::wait_until([&] {
    return s.batches.borrow()->warnings ==
           std::vector<std::string>{"Waiting for the Interactive Brokers link; bid/ask are not live."};
  }));

  connect();
  clock->advance(5s);
  ASSERT_TRUE(in_state(OptionQuoteStreamState::Connected));
  ASSERT_TRUE(testkit::wait_until([&] { return tws->requested(key(kCallA)); }));
  EXPECT_EQ(tws->requests().size(), 1u);  // the invalid symbol gets no stream
  EXPECT_EQ(tws->type_requested, 3);

  tws->push(key(kCallA), broker::ibkr::TickPrice{1, 1.05, std::nullopt});
  ASSERT_TRUE(testkit::wait_until([&] { return hub->latest_quote(kCallA).has_value(); }));
  ASSERT_TRUE(testkit::wait_until([&] {
    clock->advance(250ms);
    auto b = s.batches.borrow();
    return !b->quotes.empty() && b->quotes[0].bid == dec("1.05") && b->state == OptionQuoteStreamState::Connected;
  }));

  // One contract's stream ends: the session is lost, then started again after 5 s.
  tws->end(key(kCallA));
  ASSERT_TRUE(in_state(OptionQuoteStreamState::Reconnecting));
  auto lost = capture.events("ibkr_option_stream_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, log::Level::Warn);
  EXPECT_NE(lost[0].line.find("the market data stream ended"), std::string::npos);
  ASSERT_TRUE(testkit::wait_until([&] {
    clock->advance(1s);
    return tws->requests().size() == 2;
  }));
  ASSERT_TRUE(in_state(OptionQuoteStreamState::Connected));
  EXPECT_EQ(hub->latest_quote(kCallA)->bid, dec("1.05"));  // quotes are never withdrawn
}

TEST_F(IbkrFeedTest, OneContractsMarketDataErrorIsRetriedNotAStopForEveryWindow) {
  log::Capture capture;
  connect();
  tws->push(key(kCallA), broker::ibkr::MarketDataError{200, "No security definition has been found."});
  start_ibkr();
  auto s = subscribe("s", {kCallA});
  ASSERT_TRUE(testkit::wait_until([&] { return !capture.events("ibkr_option_stream_lost").empty(); }));
  ASSERT_TRUE(in_state(OptionQuoteStreamState::Reconnecting));
  EXPECT_TRUE(capture.events("ibkr_option_stream_refused").empty());
  EXPECT_TRUE(capture.events("option_quote_stream_stopped").empty());
  // After the pause the feed asks again.
  ASSERT_TRUE(testkit::wait_until([&] {
    clock->advance(1s);
    return tws->requests().size() == 2;
  }));
}

TEST_F(IbkrFeedTest, CancellingWhileWaitingForTheLinkStopsQuietly) {
  log::Capture capture;
  start_ibkr();
  auto s = subscribe("s", {kCallA});
  ASSERT_TRUE(in_state(OptionQuoteStreamState::Reconnecting));
  app.cancel();
  EXPECT_TRUE(closed(s.batches));
  EXPECT_EQ(s.batches.borrow()->state, OptionQuoteStreamState::Closed);
  EXPECT_TRUE(capture.events("option_quote_stream_stopped").empty());
}

}  // namespace
}  // namespace kova::app
