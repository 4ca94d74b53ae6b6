// Option market data through a scripted TWS session: tick rules, the 6-second snapshot, the
// stream cap and a streaming session following the wanted contracts.
#include <gtest/gtest.h>

#include <limits>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "kova/async/clock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/async/watch.hpp"
#include "kova/broker/ibkr/market_data.hpp"
#include "kova/broker/ibkr/option_streams.hpp"
#include "kova/broker/ibkr/tws_session.hpp"
#include "kova/broker/ibkr/testing/scripted_tws.hpp"
#include "kova/log/log.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::broker::ibkr {
namespace {

using namespace std::chrono_literals;
using options::OccContract;
using options::parse_occ_symbol;
using testing_tws::key_of;
using testing_tws::ScriptedTws;

Decimal dec(const char* text) { return Decimal::parse(text).value(); }

// The ticks are applied in order, and each tick type fills its own field of the row. The types
// used here are 1 for the bid, 2 for the ask, 3 for the ask size and 8 for the volume.
TEST(OptionTicks, RulesForPricesSizesComputationsAndDelay) {
  std::vector<MarketDataMessage> ticks = {
      TickPrice{1, 0.0, std::nullopt},            // no price: ignored
      TickPrice{1, 1.25, dec("7")},               // bid with its size
      TickPrice{2, 1.5, std::nullopt},
      TickSize{8, dec("0")},                      // a size of zero counts
      TickSize{3, dec("-1")},                     // a negative size does not
      TickOptionComputation{13, 0.30, 0.5, 0.02, 0.1, -0.05, 101.0},
      TickOptionComputation{10, 0.50, 0.9, std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // lower rank
      TickOptionComputation{13, 0.35, std::nullopt, std::nullopt, std::nullopt, std::nullopt, -1.0},  // same rank
  };
  auto row = option_quote_from_ticks("SPY270115C00100000", ticks, timetext::Instant{});
  EXPECT_EQ(row.bid, dec("1.25"));
  EXPECT_EQ(row.bid_size, dec("7"));
  EXPECT_EQ(row.ask, dec("1.5"));
  // The ask came without a size and the only separate size was negative, so the field stays empty.
  // The volume of zero below is a real value and is kept.
  EXPECT_FALSE(row.ask_size);
  EXPECT_EQ(row.volume, dec("0"));
  EXPECT_FALSE(row.delayed);
  ASSERT_TRUE(row.model);
  // The second computation of type 13 replaces the first as a whole. Its delta is empty, and the
  // earlier 0.5 must not survive beside a volatility it was not computed with.
  EXPECT_EQ(row.model->implied_volatility, dec("0.35"));
  EXPECT_FALSE(row.model->delta);             // the counted computation left it out
  EXPECT_FALSE(row.model->underlying_price);  // a negative price is no price

  // Any one of these messages alone marks the row as delayed: a delayed price, size or
  // computation, or the notice that announces delayed data. The notice with type 1 after the loop
  // does not.
  struct Case {
    const char* name;
    MarketDataMessage message;
  } delaying[] = {
      {"delayed bid", TickPrice{66, 1.0, std::nullopt}},
      {"delayed volume", TickSize{74, dec("3")}},
      {"delayed computation", TickOptionComputation{83, 0.2, {}, {}, {}, {}, {}}},
      {"delayed type", MarketDataTypeNotice{3}},
  };
  for (const auto& c : delaying) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(option_quote_from_ticks("X", {c.message}, {}).delayed);
  }
  EXPECT_FALSE(option_quote_from_ticks("X", {MarketDataTypeNotice{1}}, {}).delayed);
}

// A computation counts when it has a finite implied volatility above zero and its type ranks no
// lower than the one already held. One that does not count is dropped entirely, including its
// effect on the delayed flag.
TEST(OptionTicks, AComputationCountsOnlyWithAnImpliedVolatilityAndAtItsPriority) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<MarketDataMessage> ticks;
    std::optional<Decimal> iv;
    std::optional<double> delta;
    bool delayed;
  };
  // Type 13 outranks 10, so the model values stay even though the bid computation came later. Two
  // of type 12 rank equally and the later wins, with its NaN delta read as no delta. Delayed type
  // 83 without a volatility, or type 80 after a 13, leaves the row not delayed.
  const Case cases[] = {
      {"model, then a bid computation", {TickOptionComputation{13, 0.3, 0.5, {}, {}, {}, 100.0},
                                         TickOptionComputation{10, 0.4, 0.6, {}, {}, {}, 100.0}},
       dec("0.3"), 0.5, false},
      {"no implied volatility", {TickOptionComputation{13, std::nullopt, 0.5, {}, {}, {}, 100.0}}, std::nullopt,
       std::nullopt, false},
      {"implied volatility not finite or zero", {TickOptionComputation{13, nan, 0.5, {}, {}, {}, {}},
                                                 TickOptionComputation{13, 0.0, 0.5, {}, {}, {}, {}}},
       std::nullopt, std::nullopt, false},
      {"equal priority replaces", {TickOptionComputation{12, 0.3, 0.5, {}, {}, {}, {}},
                                   TickOptionComputation{12, 0.4, nan, {}, {}, {}, {}}},
       dec("0.4"), std::nullopt, false},
      {"a delayed computation without volatility", {TickOptionComputation{83, std::nullopt, 0.5, {}, {}, {}, {}}},
       std::nullopt, std::nullopt, false},
      {"a delayed computation below the priority", {TickOptionComputation{13, 0.3, 0.5, {}, {}, {}, {}},
                                                    TickOptionComputation{80, 0.4, 0.6, {}, {}, {}, {}}},
       dec("0.3"), 0.5, false},
      {"a delayed computation that counts", {TickOptionComputation{83, 0.3, 0.5, {}, {}, {}, {}}}, dec("0.3"), 0.5,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = option_quote_from_ticks("X", c.ticks, {});
    // A row without a model and a model without this value compare the same, so a case states what
    // is readable and not which of the two it was.
    EXPECT_EQ(row.model ? row.model->implied_volatility : std::nullopt, c.iv);
    EXPECT_EQ(row.model ? row.model->delta : std::nullopt, c.delta);
    EXPECT_EQ(row.delayed, c.delayed);
  }
}

// Time stands still until a test advances the manual clock, so the six-second limit is tested
// without waiting. The clock is declared before the runtime because members are initialised in
// that order and the runtime takes it over.
struct SnapshotFixture : ::testing::Test {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime rt{{.worker_threads = 2, .clock = clock}};
  std::shared_ptr<ScriptedTws> tws = std::make_shared<ScriptedTws>();
  OccContract contract = *parse_occ_symbol("SPY270115C00100000");

  // The snapshot begins running on a worker thread at once. Tests that script an answer push it
  // before this call, and the scripted session holds it until the contract is requested.
  async::JoinHandle<std::expected<options::IbkrOptionSnapshot, IbkrLinkError>> start() {
    return rt.spawn(contract_snapshot(tws, contract));
  }
};

TEST_F(SnapshotFixture, ContractWithoutAMarketAnswersAnEmptyRowAfterSixSeconds) {
  auto handle = start();
  // The snapshot must already be sleeping on its timer before time moves. If the clock were
  // advanced earlier, the six seconds would start from the later time and the join below would not
  // return.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // 5999 ms is still inside the limit, and one more millisecond reaches 6000 and ends the wait.
  // Silence is an answer here: the row comes back empty and without an error.
  clock->advance(5999ms);
  EXPECT_FALSE(handle.is_finished());
  clock->advance(1ms);
  auto row = handle.join_blocking().value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->symbol, "SPY270115C00100000");
  EXPECT_FALSE(row->bid);
  EXPECT_FALSE(row->ask);
  // After the time limit the request is withdrawn exactly once, so no subscription is left open at
  // the host.
  EXPECT_EQ(*tws->cancels, 1);
  auto requests = tws->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second, MarketDataMode::Snapshot);
  // The request is built from the parsed symbol: 270115 becomes the full date 20270115, and the
  // strike field 00100000 is in thousandths, which gives 100.0.
  EXPECT_EQ(requests[0].first, (OptionContractSpec{"SPY", "20270115", 100.0, options::OptionRight::Call, "SMART", "USD"}));
}

// Once a tick has arrived, an error no longer discards the row. It ends the reading, travels
// inside the successful result and is logged as one warning.
TEST_F(SnapshotFixture, ErrorAfterATickKeepsTheTicksAndCarriesTheError) {
  log::Capture capture;
  tws->push(key_of(contract), TickPrice{1, 2.5, std::nullopt});
  tws->push(key_of(contract), MarketDataError{10091, "Part of requested market data requires additional subscription"});
  tws->push(key_of(contract), TickPrice{2, 2.7, std::nullopt});  // after the error: not read
  auto row = start().join_blocking().value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->bid, dec("2.5"));
  // The ask pushed behind the error is missing, which shows that reading stopped at the error.
  EXPECT_FALSE(row->ask);
  ASSERT_TRUE(row->error);
  EXPECT_EQ(row->error->code, 10091);
  EXPECT_EQ(row->error->text, "Part of requested market data requires additional subscription");
  auto warned = capture.events("option_snapshot_error");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_NE(warned[0].line.find("code=10091"), std::string::npos);
}

// The notice about the data type is not a tick, so nothing has been gathered when the error comes.
// The whole request then fails, and the host's code and text become part of the user sentence.
TEST_F(SnapshotFixture, ErrorBeforeAnyTickIsAnIncompleteRequest) {
  tws->push(key_of(contract), MarketDataTypeNotice{3});
  tws->push(key_of(contract), MarketDataError{354, "Requested market data is not subscribed."});
  auto row = start().join_blocking().value();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().kind, IbkrLinkErrorKind::RequestFailed);
  EXPECT_EQ(error_user_message(row.error()),
            "Interactive Brokers did not complete the request. Interactive Brokers answered 354: Requested market "
            "data is not subscribed.");
}

// The clock is not advanced in this test, so the join returns because of the end message and not
// through the time limit. Dropping that message would leave the test waiting. The notice at the
// start is passed over and does not show up as an error.
TEST_F(SnapshotFixture, DelayedTicksUntilTheEndGiveADelayedRow) {
  tws->push(key_of(contract), MarketDataNotice{2104, "Market data farm connection is OK"});
  tws->push(key_of(contract), TickPrice{66, 1.1, std::nullopt});
  tws->push(key_of(contract), TickPrice{67, 1.3, dec("4")});
  tws->push(key_of(contract), MarketDataEnd{});
  auto row = start().join_blocking().value();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->delayed);
  EXPECT_EQ(row->bid, dec("1.1"));
  EXPECT_EQ(row->ask, dec("1.3"));
  EXPECT_EQ(row->ask_size, dec("4"));
  EXPECT_FALSE(row->error);
}

// A refused request fails at once, without the timer. The first two kinds get the fixed texts of
// error_from_api, while the last keeps the text of the client error.
TEST_F(SnapshotFixture, RequestThatCannotBeSentIsTheMappedClientError) {
  struct Case {
    TwsApiError::Kind kind;
    IbkrLinkErrorKind expected;
    const char* text;
  } cases[] = {
      {TwsApiError::Kind::ConnectionFailed, IbkrLinkErrorKind::HostAbsent, "the host went away"},
      {TwsApiError::Kind::Shutdown, IbkrLinkErrorKind::HostUnauthenticated, "the session closed while reading"},
      {TwsApiError::Kind::Other, IbkrLinkErrorKind::RequestFailed, "socket write failed"},
  };
  for (const auto& c : cases) {
    tws->refuse_requests = TwsApiError{c.kind, "socket write failed"};
    auto row = start().join_blocking().value();
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind, c.expected);
    EXPECT_EQ(row.error().text, c.text);
  }
}

// Builds an option symbol from a strike in thousandths, padded to eight digits: 5000 gives
// "SPY270115C00005000". The strike must have at most eight digits, because the padding length is
// an unsigned subtraction that would wrap around.
std::string occ(int strike_thousandths, char right = 'C') {
  std::string digits = std::to_string(strike_thousandths);
  return std::string("SPY270115") + right + std::string(8 - digits.size(), '0') + digits;
}

// The list holds 81 distinct contracts, one more than the cap. Their middle strike is 41, so 200
// lies 159 away and is the one dropped, while strike 1 is only 40 away.
TEST(OptionStreamCap, KeepsTheEightyNearestTheMiddleStrike) {
  std::vector<std::string> wanted;
  for (int strike = 1; strike <= 80; ++strike) wanted.push_back(occ(strike * 1000));
  wanted.push_back(occ(200000));         // farthest from the middle strike (41)
  wanted.push_back(occ(5000));           // repeated
  wanted.push_back("not a contract");    // dropped, counts for nothing
  log::Capture capture;
  auto capped = options::cap_option_streams(wanted);
  ASSERT_EQ(capped.size(), 80u);
  for (const auto& c : capped) EXPECT_NE(c.symbol, occ(200000));
  auto records = capture.events("option_stream_capped");
  ASSERT_EQ(records.size(), 1u);
  // The demanded number is counted after repeats and unreadable symbols are removed: 83 entries
  // come in and 81 are reported.
  EXPECT_EQ(records[0].line, "event=option_stream_capped demanded=81 streamed=80");
  EXPECT_EQ(records[0].target, "kova.ibkr");

  // Up to 80: sorted by strike, nothing logged.
  capture.clear();
  // Under the cap the result is ordered by strike, which differs from the nearest-first order of a
  // capped list in the next test.
  auto few = options::cap_option_streams({occ(3000, 'P'), occ(1000), occ(2000)});
  ASSERT_EQ(few.size(), 3u);
  EXPECT_EQ(few[0].symbol, occ(1000));
  EXPECT_EQ(few[2].symbol, occ(3000, 'P'));
  EXPECT_TRUE(capture.events("option_stream_capped").empty());
}

TEST(OptionStreamCap, EqualDistancesGoByStrikeThenSymbol) {
  // 100 strikes of calls and puts: the middle strike is 51; the last two places go to the
  // nearer of the strikes 20 away, 31, its call and its put, not to the two calls.
  std::vector<std::string> wanted;
  // The middle strike takes 2 places and the distances 1 to 19 take 4 each, 76 in all, which
  // leaves 2 of the 80. At distance 20 both 31 and 71 would fit, and the lower strike wins.
  for (int strike = 1; strike <= 100; ++strike) {
    wanted.push_back(occ(strike * 1000, 'C'));
    wanted.push_back(occ(strike * 1000, 'P'));
  }
  auto capped = options::cap_option_streams(wanted);
  ASSERT_EQ(capped.size(), 80u);
  // The order is by distance, then by strike, then by symbol. Strike 50 therefore comes before 52
  // at the same distance, and a call before the put of its strike.
  EXPECT_EQ(capped[0].symbol, occ(51000, 'C'));
  EXPECT_EQ(capped[1].symbol, occ(51000, 'P'));
  EXPECT_EQ(capped[2].symbol, occ(50000, 'C'));
  EXPECT_EQ(capped[3].symbol, occ(50000, 'P'));
  EXPECT_EQ(capped[78].symbol, occ(31000, 'C'));
  EXPECT_EQ(capped[79].symbol, occ(31000, 'P'));
}

// A streaming session has two channels: the watch channel tells it which contracts are wanted, and
// the queue carries its quotes out. No manual clock is set, so the tests poll with wait_until for
// what the worker threads do.
struct StreamSession : ::testing::Test {
  async::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<ScriptedTws> tws = std::make_shared<ScriptedTws>();
  std::pair<async::watch::Sender<std::vector<std::string>>, async::watch::Receiver<std::vector<std::string>>> wanted =
      async::watch::channel(std::vector<std::string>{});
  std::pair<async::mpsc::Sender<domain::OptionQuote>, async::mpsc::Receiver<domain::OptionQuote>> quotes =
      async::mpsc::channel<domain::OptionQuote>(16);
  async::CancellationToken token;

  // The handle yields no value when the session was cancelled and the error when a stream failed,
  // so the tests read an empty result as an orderly end.
  async::JoinHandle<std::optional<IbkrLinkError>> start() {
    return rt.spawn(options::run_option_streams(tws, wanted.second, quotes.first, token));
  }
};

TEST_F(StreamSession, FollowsTheWantedContractsAndEndsWithTheFirstStreamFailure) {
  const std::string a = occ(100000), b = occ(105000), c = occ(110000);
  const std::string key_a = key_of(*parse_occ_symbol(a)), key_b = key_of(*parse_occ_symbol(b)),
                    key_c = key_of(*parse_occ_symbol(c));
  // The unreadable entry is skipped and does not keep the two real contracts from being streamed.
  wanted.first.send_replace({a, b, "junk"});
  auto session = start();
  // Both requests must have gone out before the wanted list changes below; otherwise the session
  // might see just the second list, and the counts of requests and cancels would differ.
  ASSERT_TRUE(testkit::wait_until([&] { return tws->requested(key_a) && tws->requested(key_b); }));
  EXPECT_EQ(tws->type_requested, 3);
  for (const auto& [spec, mode] : tws->requests()) EXPECT_EQ(mode, MarketDataMode::Streaming);

  tws->push(key_a, TickPrice{1, 0.95, dec("10")});
  auto quote = rt.block_on(quotes.second.recv()).value();
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->occ_symbol, a);
  EXPECT_EQ(quote->bid, dec("0.95"));
  EXPECT_EQ(quote->provider, domain::ProviderId::InteractiveBrokers);

  // A, B -> B, C: A's stream is cancelled, C's started, B's left alone.
  wanted.first.send_replace({b, c});
  ASSERT_TRUE(testkit::wait_until([&] { return tws->requested(key_c); }));
  ASSERT_TRUE(testkit::wait_until([&] { return *tws->cancels == 1; }));
  // Three requests in total, for A, B and C, prove that B was not closed and opened again when the
  // list changed.
  EXPECT_EQ(tws->requests().size(), 3u);

  // The end of one stream ends the whole session. C is still healthy at this point and is closed
  // along with it.
  tws->end(key_b);
  auto outcome = session.join_blocking().value();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, IbkrLinkErrorKind::HostAbsent);
  EXPECT_EQ(outcome->text, "the market data stream ended");
  EXPECT_TRUE(options::is_lost_class(*outcome));
  // One cancel came from dropping A, and B and C add two more. The count is polled because it may
  // still be rising when the session has already returned.
  ASSERT_TRUE(testkit::wait_until([&] { return *tws->cancels == 3; }));  // every stream closed
}

TEST_F(StreamSession, OneContractsErrorIsAFailedRequestAndATypeFailureEndsAtOnce) {
  const std::string a = occ(100000);
  wanted.first.send_replace({a});
  // The error is queued before the session starts and is delivered as soon as the contract is
  // requested.
  tws->push(key_of(*parse_occ_symbol(a)), MarketDataError{200, "No security definition has been found."});
  auto failed = start().join_blocking().value();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, IbkrLinkErrorKind::RequestFailed);
  EXPECT_EQ(failed->text, "Interactive Brokers answered 200: No security definition has been found.");
  EXPECT_TRUE(options::is_lost_class(*failed));  // the hub retries

  // Here the request for the data type is refused, which comes before any contract is streamed.
  // The error has an empty text, and the mapping supplies the fixed reason for a reset connection.
  tws->refuse_type = TwsApiError{TwsApiError::Kind::ConnectionReset, ""};
  auto lost = start().join_blocking().value();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->text, "the session closed while reading");
}

TEST_F(StreamSession, OnlyTheBidTheAskAndTheirSizesMoveAQuote) {
  const std::string a = occ(100000);
  const std::string key = key_of(*parse_occ_symbol(a));
  wanted.first.send_replace({a});
  auto session = start();
  ASSERT_TRUE(testkit::wait_until([&] { return tws->requested(key); }));
  tws->push(key, TickPrice{1, 0.95, dec("10")});
  auto first = rt.block_on(quotes.second.recv()).value();
  ASSERT_TRUE(first);
  // A quote goes out as soon as one side is known, without waiting for the other.
  EXPECT_FALSE(first->ask);
  // The order of these three ticks carries the test. Had the last price or the volume sent a
  // quote, it would come out of the queue first and have no ask, and the check below would fail.
  tws->push(key, TickPrice{4, 0.97, std::nullopt});  // last price
  tws->push(key, TickSize{8, dec("12")});             // volume
  tws->push(key, TickPrice{2, 1.05, dec("4")});
  auto next = rt.block_on(quotes.second.recv()).value();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ask, dec("1.05"));  // the last price and the volume sent nothing of their own
  token.cancel();
  EXPECT_FALSE(session.join_blocking().value());
}

TEST_F(StreamSession, EightyOneContractsRunEightyStreams) {
  std::vector<std::string> list;
  for (int strike = 1; strike <= 81; ++strike) list.push_back(occ(strike * 1000));
  wanted.first.send_replace(list);
  // The capture has to exist before the session starts, since the cap is applied and logged on a
  // worker thread right after the list is read.
  log::Capture capture;
  auto session = start();
  ASSERT_TRUE(testkit::wait_until([&] { return tws->requests().size() == 80; }));
  EXPECT_EQ(capture.events("option_stream_capped").size(), 1u);
  // Strikes 1 and 81 lie equally far from the middle (41): the symbol order keeps 1.
  EXPECT_TRUE(tws->requested(key_of(*parse_occ_symbol(occ(1000)))));
  // Strike 81 is the one left out, so the session streams the capped list and not the one it was
  // given.
  EXPECT_FALSE(tws->requested(key_of(*parse_occ_symbol(occ(81000)))));
  token.cancel();
  EXPECT_FALSE(session.join_blocking().value());
  // Still 80 after the end: closing the streams did not free a place for the contract that was
  // left out.
  EXPECT_EQ(tws->requests().size(), 80u);
}

TEST_F(StreamSession, CancellationEndsWithoutFailure) {
  wanted.first.send_replace({occ(100000)});
  auto session = start();
  // Waiting for the request makes sure the cancellation meets an open stream and not a session
  // that has yet to begin.
  ASSERT_TRUE(testkit::wait_until([&] { return tws->requests().size() == 1; }));
  token.cancel();
  EXPECT_FALSE(session.join_blocking().value());
}

}  // namespace
}  // namespace kova::broker::ibkr
