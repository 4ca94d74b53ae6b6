// The option feed against a loopback MessagePack stream: handshake and its codes, the 12 s
// limit, phases and failure kinds, subscription changes, the contract cap, quote filtering,
// back-off with its never-reset counter, the final stop, cancellation, and a half-open
// connection found by a ping that is never answered.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "alpaca_server.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/option_stream.hpp"

namespace kova::provider::alpaca {
namespace {

using namespace std::chrono_literals;
using test::client_frames;
using test::ClientFrame;
using test::contracts_frame;
using testkit::wait_until;

constexpr const char* kA = "SPY250117C00500000";
constexpr const char* kB = "SPY250117P00500000";
constexpr const char* kC = "QQQ250117C00400000";

std::string contract(int n) { return fmt::format("SPY250117C{:08d}", n); }

// The hub's and the publisher's ends of one feed, a fake stream and the feed's own ends.
struct Feed {
  std::shared_ptr<async::ManualClock> clock;
  async::Runtime runtime;
  testkit::FakeServer server;
  OptionStreamConfig config;
  std::optional<async::watch::Sender<WantedContracts>> wanted_tx;
  std::optional<async::mpsc::Receiver<OptionQuote>> quotes_rx;
  async::watch::Receiver<OptionFeedPhase> phase_rx;
  async::watch::Receiver<FeedFailure> failure_rx;
  async::watch::Receiver<WantedContracts> wanted_rx;
  async::mpsc::Sender<OptionQuote> quotes_tx;
  async::watch::Sender<OptionFeedPhase> phase_tx;
  async::watch::Sender<FeedFailure> failure_tx;
  async::CancellationToken token;
  std::vector<std::uint32_t> delays_asked;  // attempt numbers the loop asked waits for
  std::mutex mu;

  explicit Feed(test::AlpacaServerOptions options = {}, WantedContracts wanted = {kA, kB}, std::size_t quote_slots = 1024,
                std::shared_ptr<async::ManualClock> c = nullptr)
      : Feed(std::move(c), quote_slots, async::watch::channel<WantedContracts>({}),
             async::watch::channel<OptionFeedPhase>(OptionFeedPhase::Connecting),
             async::watch::channel<FeedFailure>(FeedFailure{})) {
    server.websocket("/v1beta1/opra", test::alpaca_server(std::move(options)));
    wanted_tx->send_replace(std::move(wanted));
  }

  OptionFeedPhase phase() const { return *phase_rx.borrow(); }
  FeedFailure failure() const { return *failure_rx.borrow(); }
  std::vector<OptionQuote> quotes() {
    std::vector<OptionQuote> out;
    while (auto q = quotes_rx->try_recv()) out.push_back(std::move(*q));
    return out;
  }
  std::vector<std::uint32_t> delays() {
    std::lock_guard lock(mu);
    return delays_asked;
  }
  async::JoinHandle<ProviderResult<void>> start() {
    return runtime.spawn(run_option_stream(config, wanted_rx, quotes_tx, phase_tx, failure_tx, token));
  }
  bool live() const { return phase() == OptionFeedPhase::Live; }

 private:
  Feed(std::shared_ptr<async::ManualClock> c, std::size_t quote_slots,
       std::pair<async::watch::Sender<WantedContracts>, async::watch::Receiver<WantedContracts>> wanted,
       std::pair<async::watch::Sender<OptionFeedPhase>, async::watch::Receiver<OptionFeedPhase>> phase,
       std::pair<async::watch::Sender<FeedFailure>, async::watch::Receiver<FeedFailure>> failure)
      : clock(std::move(c)),
        runtime(async::RuntimeOptions{2, 2, clock}),
        config(option_stream_config("AKID", "s3cret", AlpacaOptionFeed::Opra, server.ws_url())),
        wanted_tx(std::move(wanted.first)),
        phase_rx(std::move(phase.second)),
        failure_rx(std::move(failure.second)),
        wanted_rx(std::move(wanted.second)),
        quotes_tx(make_quotes(quote_slots)),
        phase_tx(std::move(phase.first)),
        failure_tx(std::move(failure.first)) {
    config.delay = [this](std::uint32_t attempt) {
      std::lock_guard lock(mu);
      delays_asked.push_back(attempt);
      return std::chrono::milliseconds(reconnect_base_delay(attempt));
    };
  }

  async::mpsc::Sender<OptionQuote> make_quotes(std::size_t slots) {
    auto [tx, rx] = async::mpsc::channel<OptionQuote>(slots);
    quotes_rx.emplace(std::move(rx));
    return std::move(tx);
  }
};

TEST(AlpacaOptionFeed, AuthenticatesSubscribesForwardsQuotesAndFollowsTheHub) {
  log::Capture capture;
  Feed f;
  auto run = f.start();
  std::vector<OptionQuote> quotes;
  ASSERT_TRUE(wait_until([&] {
    for (auto& q : f.quotes()) quotes.push_back(std::move(q));
    return quotes.size() == 2;
  }));
  EXPECT_EQ(f.phase(), OptionFeedPhase::Live);
  EXPECT_EQ(f.failure(), FeedFailure{});
  EXPECT_EQ(quotes[0].occ_symbol, kA);
  EXPECT_FALSE(quotes[0].bid);  // bid 0 is no bid
  EXPECT_EQ(quotes[0].ask->to_string(), "1.05");
  EXPECT_EQ(quotes[0].bid_size->to_string(), "5");
  EXPECT_FALSE(quotes[0].indicative);
  ClientFrame auth;
  auth.action = "auth";
  auth.key = "AKID";
  auth.secret = "s3cret";
  EXPECT_EQ(client_frames(f.server), (std::vector<ClientFrame>{auth, contracts_frame("subscribe", {kA, kB})}));
  EXPECT_EQ(capture.events("alpaca_stream_authenticated").size(), 1u);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

  // A, B -> B, C: the unsubscribe of A goes out before the subscribe of C.
  f.wanted_tx->send_replace({kB, " qqq250117c00400000", "not a contract"});
  ASSERT_TRUE(wait_until([&] { return client_frames(f.server).size() == 4; }));
  auto frames = client_frames(f.server);
  EXPECT_EQ(frames[2], contracts_frame("unsubscribe", {kA}));
  EXPECT_EQ(frames[3], contracts_frame("subscribe", {kC}));
  ASSERT_TRUE(wait_until([&] { return f.quotes_rx->size() == 1; }));
  EXPECT_EQ(f.quotes().at(0).occ_symbol, kC);

  // Quotes for contracts no longer (or never) subscribed are dropped; usable ones pass.
  f.server.ws_send_all(test::binary(test::quote_frame(kA, 1.0, 1.1)));
  f.server.ws_send_all(test::binary(test::quote_frame(kB, 0.0, 0.0)));
  f.server.ws_send_all(test::binary(test::quote_frame(kB, 2.5, 0.0)));
  ASSERT_TRUE(wait_until([&] { return f.quotes_rx->size() == 1; }));
  quotes = f.quotes();
  EXPECT_EQ(quotes.at(0).occ_symbol, kB);
  EXPECT_EQ(quotes.at(0).bid->to_string(), "2.5");
  EXPECT_FALSE(quotes.at(0).ask);

  // An empty list unsubscribes everything and sends no subscribe; the session stays live.
  f.wanted_tx->send_replace({});
  ASSERT_TRUE(wait_until([&] { return client_frames(f.server).size() == 5; }));
  EXPECT_EQ(client_frames(f.server)[4], contracts_frame("unsubscribe", {kC, kB}));
  EXPECT_EQ(f.phase(), OptionFeedPhase::Live);

  // Cancelling a live session: one close frame, no stopped phase, no record.
  const auto records = capture.records().size();
  f.token.cancel();
  ASSERT_TRUE(run.join_blocking()->has_value());
  EXPECT_EQ(f.phase(), OptionFeedPhase::Live);
  EXPECT_EQ(capture.records().size(), records);
  EXPECT_TRUE(wait_until([&] { return f.server.open_connections() == 0; }));
}

TEST(AlpacaOptionFeed, SubscribesTheFirstTwoHundredValidContracts) {
  WantedContracts wanted{"BAD"};
  for (int i = 0; i < 250; ++i) wanted.push_back(contract(i));
  Feed f({.quote_on_subscribe = false}, wanted);
  auto run = f.start();
  ASSERT_TRUE(wait_until([&] { return client_frames(f.server).size() == 2; }));
  const auto subscribe = client_frames(f.server)[1];
  ASSERT_EQ(subscribe.quotes.size(), 200u);
  EXPECT_EQ(subscribe.quotes.front(), contract(0));
  EXPECT_EQ(subscribe.quotes.back(), contract(199));
  f.token.cancel();
  EXPECT_TRUE(run.join_blocking()->has_value());
}

TEST(AlpacaOptionFeed, EmptyListSubscribesNothingAndStaysLive) {
  Feed f({}, {});
  auto run = f.start();
  ASSERT_TRUE(wait_until([&] { return f.live(); }));
  f.server.ws_send_all(test::binary(test::success("still here")));
  ASSERT_TRUE(wait_until([&] { return f.server.ws_received().size() == 1; }));
  EXPECT_EQ(client_frames(f.server).at(0).action, "auth");
  f.token.cancel();
  EXPECT_TRUE(run.join_blocking()->has_value());
  EXPECT_EQ(f.server.ws_received().size(), 1u);
}

// Where a failure comes from and what follows: retry with its kind, or the final stop.
TEST(AlpacaOptionFeed, FailuresRetryWithTheirKindOrStopForGood) {
  struct Case {
    const char* name;
    test::AlpacaServerOptions server;
    std::optional<std::string> live_frame;  // sent once live
    ProviderErrorKind kind;
    const char* step_record;  // the session's record naming the failed step
    std::optional<std::string> code_record;
  };
  const Case cases[] = {
      {"welcome refused", {.welcome_error = 402}, {}, ProviderErrorKind::Unauthorized,
       "event=alpaca_welcome_failed kind=Unauthorized", "event=alpaca_handshake_error stage=connected code=402"},
      {"connection limit at auth", {.auth_error = 406}, {}, ProviderErrorKind::RateLimited,
       "event=alpaca_auth_failed kind=RateLimited", "event=alpaca_handshake_error stage=authenticated code=406"},
      {"auth error without code", {.auth_error_without_code = true}, {}, ProviderErrorKind::Unavailable,
       "event=alpaca_auth_failed kind=Unavailable", "event=alpaca_handshake_error stage=authenticated code=0"},
      {"auth answered in text", {.auth_text_frame = true}, {}, ProviderErrorKind::MalformedResponse,
       "event=alpaca_auth_failed kind=MalformedResponse", {}},
      {"live error 407", {}, test::error_frame(407), ProviderErrorKind::RateLimited, nullptr,
       "event=alpaca_stream_error code=407"},
      {"live error 409", {}, test::error_frame(409), ProviderErrorKind::Unauthorized, nullptr,
       "event=alpaca_stream_error code=409"},
      {"live error without code", {}, test::error_frame(std::nullopt), ProviderErrorKind::Unavailable, nullptr,
       "event=alpaca_stream_error code=0"},
      {"undecodable frame", {}, std::string(1, static_cast<char>(0xc1)), ProviderErrorKind::MalformedResponse,
       nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    // Every phase change with the failure kind seen at that moment.
    std::vector<std::pair<OptionFeedPhase, FeedFailure>> seen;
    std::mutex seen_mu;
    Feed f(c.server, {kA});
    auto watcher = f.runtime.spawn([](async::watch::Receiver<OptionFeedPhase> phases,
                                      async::watch::Receiver<FeedFailure> failures, auto* out,
                                      std::mutex* mu) -> async::Task<void> {
      while (co_await phases.changed()) {
        std::lock_guard lock(*mu);
        out->emplace_back(*phases.borrow(), *failures.borrow());
      }
    }(f.phase_rx, f.failure_rx, &seen, &seen_mu));
    auto run = f.start();
    if (c.live_frame) {
      ASSERT_TRUE(wait_until([&] { return f.quotes_rx->size() == 1; }));
      f.server.ws_send_all(test::binary(*c.live_frame));
    }
    if (c.kind == ProviderErrorKind::Unauthorized) {
      auto result = run.join_blocking();
      ASSERT_TRUE(result);
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().kind, ProviderErrorKind::Unauthorized);
      EXPECT_EQ(f.phase(), OptionFeedPhase::Stopped);
      EXPECT_EQ(f.failure(), FeedFailure{ProviderErrorKind::Unauthorized});
      EXPECT_TRUE(capture.events("alpaca_session_failed").empty());
      // The failure kind is in place before the phase says stopped.
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(seen_mu);
        return !seen.empty() && seen.back().first == OptionFeedPhase::Stopped;
      }));
      std::lock_guard lock(seen_mu);
      EXPECT_EQ(seen.back().second, FeedFailure{ProviderErrorKind::Unauthorized});
    } else {
      ASSERT_TRUE(wait_until([&] { return f.phase() == OptionFeedPhase::Retrying; }));
      EXPECT_EQ(f.failure(), FeedFailure{c.kind});
      ASSERT_TRUE(wait_until([&] { return !capture.events("alpaca_session_failed").empty(); }));
      EXPECT_EQ(capture.events("alpaca_session_failed")[0].line,
                fmt::format("event=alpaca_session_failed kind={} attempt=1", kind_name(c.kind)));
      // The delay is asked for once the phase says retrying.
      ASSERT_TRUE(wait_until([&] { return !f.delays().empty(); }));
      EXPECT_EQ(f.delays().at(0), 1u);
      f.token.cancel();
      ASSERT_TRUE(run.join_blocking()->has_value());
      // Cancelled during the wait: stopped is written.
      EXPECT_EQ(f.phase(), OptionFeedPhase::Stopped);
    }
    const auto lines = capture.lines("kova.options");
    if (c.step_record) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.step_record), 1);
    }
    if (c.code_record) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), *c.code_record), 1);
    }
  }
}

TEST(AlpacaOptionFeed, HandshakeAllowsTwelveSeconds) {
  log::Capture capture;
  Feed f({.welcome = false}, {kA}, 1024, std::make_shared<async::ManualClock>());
  auto run = f.start();
  ASSERT_TRUE(wait_until([&] { return f.server.ws_sessions() == 1; }));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(11s);
  EXPECT_FALSE(wait_until([&] { return f.phase() != OptionFeedPhase::Connecting; }, 50ms));
  f.clock->advance(1s);
  ASSERT_TRUE(wait_until([&] { return f.phase() == OptionFeedPhase::Retrying; }));
  EXPECT_EQ(f.failure(), FeedFailure{ProviderErrorKind::Unavailable});
  EXPECT_EQ(capture.events("alpaca_welcome_failed").at(0).line, "event=alpaca_welcome_failed kind=Unavailable");
  f.token.cancel();
  EXPECT_TRUE(run.join_blocking()->has_value());
}

TEST(AlpacaOptionFeed, BackOffGrowsAndIsNotResetByAGoodSession) {
  log::Capture capture;
  Feed f({.quote_on_subscribe = false}, {kA}, 1024, std::make_shared<async::ManualClock>());
  auto run = f.start();
  // Each round: the session goes live, the server drops it, the loop waits its delay.
  for (std::uint32_t round = 1; round <= 7; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_until([&] { return f.live() && client_frames(f.server).size() == 2 * round; }));
    f.server.ws_close_all(1000, "bye");
    ASSERT_TRUE(wait_until([&] { return f.phase() == OptionFeedPhase::Retrying; }));
    EXPECT_EQ(f.failure(), FeedFailure{ProviderErrorKind::Unavailable});
    ASSERT_TRUE(wait_until([&] { return f.delays().size() >= round; }));
    ASSERT_EQ(f.delays().size(), round);
    EXPECT_EQ(f.delays().back(), round);
    ASSERT_TRUE(f.clock->wait_for_sleepers(1));
    f.clock->advance(reconnect_base_delay(round));
  }
  const auto failed = capture.events("alpaca_session_failed");
  ASSERT_EQ(failed.size(), 7u);
  EXPECT_EQ(failed[6].line, "event=alpaca_session_failed kind=Unavailable attempt=7");
  EXPECT_EQ(reconnect_base_delay(f.delays().back()), 30s);
  f.token.cancel();
  EXPECT_TRUE(run.join_blocking()->has_value());
}

TEST(AlpacaOptionFeed, AHalfOpenConnectionIsPingedThenGivenUp) {
  log::Capture capture;
  std::promise<void> release;
  test::AlpacaServerOptions options;
  options.hang_on_subscribe = release.get_future().share();
  Feed f(options, {kA}, 1024, std::make_shared<async::ManualClock>());
  auto run = f.start();
  ASSERT_TRUE(wait_until([&] { return f.live() && f.server.ws_received().size() == 2; }));
  // The server has stopped reading: a ping after 30 s of silence gets no pong, and the session is
  // given up 10 s later (the eighth check). From then on the wait is long: one more move of the
  // clock could end the retry delay before the phase is looked at.
  for (int i = 1; i <= 12 && f.phase() == OptionFeedPhase::Live; ++i) {
    ASSERT_TRUE(f.clock->wait_for_sleepers(1));
    f.clock->advance(5s);
    wait_until([&] { return f.phase() != OptionFeedPhase::Live; }, i < 8 ? 20ms : 2s);
  }
  ASSERT_TRUE(wait_until([&] { return f.phase() == OptionFeedPhase::Retrying; }));
  EXPECT_EQ(f.failure(), FeedFailure{ProviderErrorKind::Unavailable});
  ASSERT_EQ(capture.events("alpaca_stream_silent").size(), 1u);
  EXPECT_TRUE(capture.events("alpaca_stream_silent")[0].line.starts_with("event=alpaca_stream_silent seconds="));
  EXPECT_EQ(f.server.ws_pings_received(), 0u);  // the server stopped reading: the ping lies unread
  release.set_value();
  f.token.cancel();
  EXPECT_TRUE(run.join_blocking()->has_value());
}

TEST(AlpacaOptionFeed, AQuietConnectionThatAnswersPingsStaysLive) {
  log::Capture capture;
  Feed f({.quote_on_subscribe = false}, {kA}, 1024, std::make_shared<async::ManualClock>());
  auto run = f.start();
  ASSERT_TRUE(wait_until([&] { return f.live() && f.server.ws_received().size() == 2; }));
  const auto advance = [&](int steps) {
    for (int i = 0; i < steps; ++i) {
      ASSERT_TRUE(f.clock->wait_for_sleepers(1));
      f.clock->advance(5s);
    }
  };
  // Two rounds of market silence, each ending in a ping that the server answers. The clock
  // runs far ahead of the network, so time stops as soon as the server has the ping, and moves
  // on once what the server sent after its pong (a quote) has reached the channel. No ping can
  // come before 30 s of silence (six checks); from then on each check may bring it, and the
  // wait is long enough for a loaded machine: moving on while the ping is on its way would
  // run the clock past the pong limit.
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    bool pinged = false;
    for (int step = 1; step <= 12 && !pinged; ++step) {
      advance(1);
      pinged = wait_until([&] { return f.server.ws_pings_received() == round; }, step < 6 ? 50ms : 2s);
    }
    ASSERT_TRUE(pinged);
    f.server.ws_send_all(test::binary(test::quote_frame(kA, 1.0, 1.1)));
    ASSERT_TRUE(wait_until([&] { return f.quotes_rx->size() == 1; }));
    f.quotes();
  }
  advance(2);
  EXPECT_EQ(f.phase(), OptionFeedPhase::Live);
  EXPECT_EQ(client_frames(f.server).size(), 2u);  // no second session
  EXPECT_TRUE(capture.events("alpaca_stream_silent").empty());
  f.token.cancel();
  EXPECT_TRUE(run.join_blocking()->has_value());
}

TEST(AlpacaOptionFeed, EndsQuietlyWhenTheHubOrThePublisherGoes) {
  {
    Feed f({}, {kA});
    auto run = f.start();
    ASSERT_TRUE(wait_until([&] { return f.quotes_rx->size() == 1; }));
    f.wanted_tx.reset();  // the hub went away
    ASSERT_TRUE(run.join_blocking()->has_value());
    EXPECT_EQ(f.phase(), OptionFeedPhase::Live);
  }
  {
    Feed f({}, {kA, kB}, 1);
    auto run = f.start();
    // One slot: the second quote waits for room, holding the session.
    ASSERT_TRUE(wait_until([&] { return f.quotes_rx->size() == 1; }));
    EXPECT_FALSE(wait_until([&] { return run.is_finished(); }, 50ms));
    f.quotes_rx.reset();  // the publisher went away
    ASSERT_TRUE(run.join_blocking()->has_value());
    EXPECT_EQ(f.phase(), OptionFeedPhase::Live);
  }
}

TEST(AlpacaOptionFeed, CancelledBeforeStartingWritesStopped) {
  Feed f;
  f.token.cancel();
  EXPECT_TRUE(f.start().join_blocking()->has_value());
  EXPECT_EQ(f.phase(), OptionFeedPhase::Stopped);
  EXPECT_EQ(f.server.ws_sessions(), 0u);
}

}  // namespace
}  // namespace kova::provider::alpaca
