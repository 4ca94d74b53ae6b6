// The provider's operations against loopback fakes: quotes, price history, and the
// catalogue load (REST catalogue plus the stream's symbol list) behind the search.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::provider::lse {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr ProviderId kProviderId = ProviderId::LondonStrategicEdge;
using domain::BarInterval;
const std::filesystem::path kFixtures = std::filesystem::path(KOVA_TEST_DIR) / "fixtures";

testkit::Reply fixture(const char* name) { return testkit::Reply::file(kFixtures / name); }

// The asset class is left at its default: quote() sets its own, and the history tests use the
// instrument as it is. The currency matters, because the tests expect it on the prices that come
// back.
domain::Instrument apple() {
  domain::Instrument i;
  i.id = "equity:US:AAPL";
  i.symbol = "AAPL";
  i.display_name = "Apple Inc.";
  i.currency = "USD";
  return i;
}

// Runs a real client against one fake server that plays both the REST side and the price stream.
// The order of the members counts: the runtime is built from the clock member, and destruction
// runs backwards, so the client goes before the server and the runtime.
struct ProviderFixture {
  std::shared_ptr<async::ManualClock> clock;
  async::Runtime runtime;
  testkit::FakeServer server;
  std::shared_ptr<LseClient> client;

  // The runtime must take the clock from the member, since c has already been moved from at that
  // point. Tests that need to move time pass in a ManualClock and keep their own pointer to it.
  explicit ProviderFixture(std::shared_ptr<async::ManualClock> c = nullptr, std::string key = "k")
      : clock(std::move(c)), runtime(async::RuntimeOptions{2, 2, clock}) {
    // The REST base ends in "/vault", which is why the routes in these tests begin with it. The
    // stream is served at "/".
    client = *LseClient::create(key, LseClientOptions{{server.base_url() + "/vault", server.ws_url()}, {}});
  }
  // "/vault/candles" answered per timeframe.
  void candles(testkit::Reply daily, testkit::Reply minute) {
    // Any query without timeframe=1m gets the daily reply. Both replies are captured by value
    // because the handler runs after this call has returned.
    server.route("GET", "/vault/candles", [daily, minute](const testkit::RecordedRequest& r) {
      return r.query.find("timeframe=1m") != std::string::npos ? minute : daily;
    });
  }
  std::size_t catalogue_requests() const {
    std::size_t n = 0;
    // Adds 1 for each matching path. Candle requests are not counted, so the number shows how
    // often the catalogue was really fetched and not served from memory.
    for (const auto& r : server.requests()) n += r.path == "/vault/catalog";
    return n;
  }
  ProviderResult<domain::Quote> quote(std::optional<std::string> dataset = "stocks",
                                      domain::AssetClass asset_class = domain::AssetClass::Equity) {
    auto instrument = apple();
    instrument.asset_class = asset_class;
    // The outer dereference unwraps the joined task only. The provider's own result is handed back
    // unopened so that a test can look at its error.
    return *runtime.spawn(client->quote(domain::QuoteRequest{instrument, "AAPL", dataset}, {})).join_blocking();
  }
};

TEST(LseProvider, DeclaresItsCapabilities) {
  ProviderFixture f;
  EXPECT_EQ(f.client->id(), kProviderId);
  const auto caps = f.client->capabilities();
  // Compared as an ordered list, so adding or reordering a capability fails here.
  EXPECT_EQ(std::vector(caps.begin(), caps.end()),
            (std::vector{ProviderCapability::Search, ProviderCapability::Quote, ProviderCapability::PriceHistory}));
}

TEST(LseProvider, QuoteTakesTheMinuteCloseAndTheDailyReference) {
  ProviderFixture f;
  f.candles(fixture("candles_1d_aapl.json"), fixture("candles_1m_aapl.json"));
  auto quote = f.quote();
  ASSERT_TRUE(quote) << quote.error().text();
  // The minute close wins over the newest daily close, which is 171.25 in the same daily fixture,
  // as the fallback cases below show.
  EXPECT_EQ(quote->last.value.to_string(), "171.35");
  EXPECT_EQ(quote->observed_at, sys_days(2024y / 3 / 6) + 16h);
  EXPECT_EQ(quote->previous_close->value.to_string(), "170.00");
  EXPECT_EQ(quote->previous_close->kind, domain::PriceKind::PreviousClose);
  EXPECT_EQ(quote->volume.to_string(), "51234567");
  EXPECT_FALSE(quote->bid);
  EXPECT_FALSE(quote->stale);
  EXPECT_EQ(quote->last.currency, "USD");
  EXPECT_EQ(quote->previous_close->currency, "USD");
  const auto requests = f.server.requests();
  // One quote costs exactly two requests. They are compared by position, so the daily one must
  // reach the server before the minute one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "symbol=AAPL&dataset=stocks&timeframe=1d&order=desc&limit=3");
  EXPECT_EQ(requests[1].query, "symbol=AAPL&dataset=stocks&timeframe=1m&order=desc&limit=1");
}

TEST(LseProvider, QuoteFallsBackToTheDailyRowOrFails) {
  // Where error is set, last and previous are null and must not be compared.
  struct Case {
    const char* name;
    testkit::Reply daily, minute;
    std::optional<ProviderErrorKind> error;
    const char* last;
    const char* previous;
    bool stale;
  };
  // The daily rows are essential and the minute row is not. A 503 or an empty list for the minute
  // falls back to the newest daily close, but a 401 fails the quote because the key itself was
  // refused. Without daily rows the instrument counts as not found, even though a minute row
  // exists. A single daily row serves as both last and previous close, 1.5 for each.
  const Case cases[] = {
      {"minute unavailable", fixture("candles_1d_aapl.json"), testkit::Reply::status_only(503), std::nullopt, "171.25",
       "170.00", true},
      // The fixtures' days lie long before today: only a failed minute request makes a quote stale.
      {"no minute rows", fixture("candles_1d_aapl.json"), testkit::Reply::json("[]"), std::nullopt, "171.25", "170.00",
       false},
      {"one daily row", testkit::Reply::json(R"([{"date":"2024-03-06","open":1,"high":2,"low":1,"close":1.5}])"),
       testkit::Reply::json("[]"), std::nullopt, "1.5", "1.5", false},
      {"minute refused key", fixture("candles_1d_aapl.json"), testkit::Reply::status_only(401),
       ProviderErrorKind::Unauthorized, nullptr, nullptr, false},
      {"no daily rows", testkit::Reply::json("[]"), fixture("candles_1m_aapl.json"), ProviderErrorKind::InstrumentNotFound,
       nullptr, nullptr, false},
      {"daily not an array", testkit::Reply::json("{}"), fixture("candles_1m_aapl.json"),
       ProviderErrorKind::MalformedResponse, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case, so no routes or earlier requests carry over.
    ProviderFixture f;
    f.candles(c.daily, c.minute);
    auto quote = f.quote();
    // Leaves the loop body before the comparisons below, which would read the null strings.
    if (c.error) {
      ASSERT_FALSE(quote);
      EXPECT_EQ(quote.error().kind, *c.error);
      continue;
    }
    ASSERT_TRUE(quote) << quote.error().text();
    EXPECT_EQ(quote->last.value.to_string(), c.last);
    EXPECT_EQ(quote->previous_close->value.to_string(), c.previous);
    EXPECT_EQ(quote->stale, c.stale);
    EXPECT_EQ(quote->last.currency, "USD");
    EXPECT_EQ(quote->previous_close->currency, "USD");
  }
}

TEST(LseProvider, RefusedRequestsSendNothing) {
  ProviderFixture f;
  // A bond without a dataset has nothing to be quoted from.
  auto bond = f.quote(std::nullopt, domain::AssetClass::Bond);
  ASSERT_FALSE(bond);
  // Comparing the whole ProviderError checks its leading flag as well as the kind. In this file
  // the flag is false for refused keys and requests, and true for malformed or unavailable
  // answers.
  EXPECT_EQ(bond.error(), (ProviderError{false, kProviderId, ProviderErrorKind::CapabilityUnavailable}));
  // The "stocks" dataset serves the equity in the other tests, but not an instrument classed as an
  // ETF.
  auto etf = f.quote("stocks", domain::AssetClass::Etf);
  EXPECT_EQ(etf.error().kind, ProviderErrorKind::CapabilityUnavailable);
  // The start, 2 March, lies after the end, 1 March.
  domain::HistoryRequest h{apple(), "AAPL", "stocks", BarInterval::OneDay, sys_days(2024y / 3 / 2), sys_days(2024y / 3 / 1), 10};
  auto backwards = *f.runtime.spawn(f.client->history(h, {})).join_blocking();
  EXPECT_EQ(backwards.error(), (ProviderError{false, kProviderId, ProviderErrorKind::InvalidRequest}));
  // Mends the reversed range first, so that the four-hour interval is what gets refused.
  h.start = h.end;
  h.interval = BarInterval::FourHours;
  auto four_hours = *f.runtime.spawn(f.client->history(h, {})).join_blocking();
  EXPECT_EQ(four_hours.error(), (ProviderError{false, kProviderId, ProviderErrorKind::InvalidRequest}));
  // All four refusals happen before anything is sent, so they cost no request.
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(LseProvider, HistoryComesOldestFirst) {
  ProviderFixture f;
  f.server.route("GET", "/vault/candles", fixture("candles_history_aapl.json"));
  // The end carries half a second on purpose: 12:30:15.5 must go out as 12:30:15.
  domain::HistoryRequest h{apple(), "AAPL", "stocks", BarInterval::OneDay, sys_days(2024y / 3 / 1),
                           sys_days(2024y / 3 / 7) + 12h + 30min + 15s + 500ms, 10};
  auto history = *f.runtime.spawn(f.client->history(h, {})).join_blocking();
  ASSERT_TRUE(history) << history.error().text();
  EXPECT_EQ(history->provider, kProviderId);
  EXPECT_EQ(history->interval, BarInterval::OneDay);
  ASSERT_EQ(history->bars.size(), 3u);
  // The request asks for order=desc, so the newest rows fill the limit, and the client then turns
  // them round to oldest first.
  EXPECT_EQ(history->bars[0].close.value.to_string(), "100.75");
  EXPECT_EQ(history->bars[0].open.value.to_string(), "100.50");
  EXPECT_EQ(history->bars[1].close.value.to_string(), "2");  // same time: answer order kept
  EXPECT_EQ(history->bars[2].volume.to_string(), "1000");
  EXPECT_EQ(history->bars[2].close.currency, "USD");
  // Both limits are sent with a time of day, even the start at midnight, and their colons are
  // escaped as %3A.
  EXPECT_EQ(f.server.requests().at(0).query,
            "symbol=AAPL&dataset=stocks&timeframe=1d&order=desc&limit=10&start=2024-03-01T00%3A00%3A00&end=2024-03-07T12%"
            "3A30%3A15");
}

TEST(LseProvider, OneBadRowFailsTheWholeHistory) {
  const std::string good = R"({"date":"2024-03-05","open":1,"high":1,"low":1,"close":1})";
  // Three ways to spoil a row: no close, an open that is not a number, and a date that cannot be
  // read.
  for (const std::string bad : {R"({"date":"2024-03-04","open":1,"high":1,"low":1})",
                                R"({"date":"2024-03-04","open":"abc","high":1,"low":1,"close":1})",
                                R"({"date":"not a time","open":1,"high":1,"low":1,"close":1})"}) {
    // Each bad row is tried first, in the middle and last, nine runs in all, so neither an early
    // stop nor a check of one end would pass.
    for (const std::string& body : {"[" + bad + "," + good + "," + good + "]", "[" + good + "," + bad + "," + good + "]",
                                    "[" + good + "," + good + "," + bad + "]"}) {
      SCOPED_TRACE(body);
      ProviderFixture f;
      f.server.route("GET", "/vault/candles", testkit::Reply::json(body));
      domain::HistoryRequest h{apple(), "AAPL", "stocks", BarInterval::OneDay, sys_days(2024y / 3 / 1),
                               sys_days(2024y / 3 / 7), 10};
      auto history = *f.runtime.spawn(f.client->history(h, {})).join_blocking();
      ASSERT_FALSE(history);
      // Unlike the option chain reader, history does not drop the bad row and keep the two good
      // ones.
      EXPECT_EQ(history.error(), (ProviderError{true, kProviderId, ProviderErrorKind::MalformedResponse}));
    }
  }
}

// The price stream's side of the catalogue load: sign-in, then the symbol list.
testkit::WsRoute symbol_list(std::string symbols_json, std::atomic<int>* lists = nullptr) {
  // symbols_json is spliced into the answer as it stands, so it must be the text of a JSON value.
  // When lists is given it counts the list requests; null means no counting.
  testkit::WsRoute route;
  route.greeting = {testkit::Frame{testkit::FrameKind::Text, R"({"type":"welcome"})"}};
  route.on_message = [symbols_json, lists](const testkit::Frame& frame) -> std::vector<testkit::Frame> {
    // Matches the raw text, so it relies on the client writing no space after the colon.
    if (frame.data.find(R"("action":"auth")") != std::string::npos) {
      return {{testkit::FrameKind::Text, R"({"type":"authenticated"})"}};
    }
    if (frame.data.find("list_symbols") != std::string::npos) {
      if (lists) ++*lists;
      return {{testkit::FrameKind::Text, R"({"type":"symbols","symbols":)" + symbols_json + "}"}};
    }
    return {};
  };
  return route;
}

TEST(LseProvider, CatalogueJoinsRestRowsAndStreamSymbolsOnce) {
  ProviderFixture f;
  f.server.route("GET", "/vault/catalog", fixture("catalog.json"));
  std::atomic<int> lists{0};
  f.server.websocket("/", symbol_list(R"([{"symbol":"VOD.L"},{"symbol":"AAPL","category":"stocks"},{"symbol":"EUR/USD"}])",
                                      &lists));
  auto catalog = *f.runtime.spawn(f.client->catalog({})).join_blocking();
  ASSERT_TRUE(catalog) << catalog.error().text();
  std::vector<std::string> ids;
  for (const auto& i : catalog->instruments) ids.push_back(i.instrument.id);
  // The stream's AAPL and EUR/USD add no second entry; the latter's id is written without the
  // slash. VOD.L is new and comes last. Its row holds nothing but the symbol, so the equity class
  // and LN are derived from that alone.
  EXPECT_EQ(ids, (std::vector<std::string>{"equity:US:AAPL", "equity:US:BRK.B", "etf:US:SPY", "currency:FX1:EURUSD",
                                           "equity:LN:VOD.L"}));
  // Macro series are kept apart from the instruments and do not show up among the ids above.
  ASSERT_EQ(catalog->macro_series.size(), 1u);
  EXPECT_EQ(catalog->macro_series[0].id, "us_cpi");
  EXPECT_EQ(std::string(f.server.ws_received().at(0).data), R"({"action":"auth","api_key":"k"})");

  // The lower-case query still finds VOD.L, an entry that came from the stream, so the search
  // covers the joined catalogue.
  auto hits = *f.runtime.spawn(f.client->search({"vod", 5, std::nullopt}, {})).join_blocking();
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].provider_symbol, "VOD.L");
  EXPECT_EQ((*hits)[0].provider, kProviderId);
  EXPECT_EQ(f.catalogue_requests(), 1u);  // the search used the cached catalogue
  EXPECT_EQ(lists.load(), 1);
}

TEST(LseProvider, ConcurrentSearchesLoadTheCatalogueOnce) {
  ProviderFixture f;
  // The delay keeps the first load running while the other searches start. With an instant answer
  // they could find a finished catalogue, and the sharing of one load would go untested.
  f.server.route("GET", "/vault/catalog", fixture("catalog.json").after(100ms));
  f.server.websocket("/", symbol_list("[]"));
  std::vector<async::JoinHandle<ProviderResult<std::vector<domain::InstrumentSearchHit>>>> calls;
  // All four are spawned before the first join; joining inside this loop would run them one after
  // another.
  for (int i = 0; i < 4; ++i) calls.push_back(f.runtime.spawn(f.client->search({"aapl", 5, std::nullopt}, {})));
  for (auto& c : calls) {
    auto hits = *c.join_blocking();
    ASSERT_TRUE(hits);
    // A query that equals the symbol apart from case scores 1000.
    EXPECT_EQ(hits->at(0).score, 1000);
  }
  EXPECT_EQ(f.catalogue_requests(), 1u);
}

TEST(LseProvider, CatalogueFailures) {
  {
    SCOPED_TRACE("REST refused, stream answers");
    ProviderFixture f;
    // A failed REST side is tolerated as long as the stream delivers. Macro series are then empty,
    // since the stream lists only symbols.
    f.server.route("GET", "/vault/catalog", testkit::Reply::status_only(503));
    f.server.websocket("/", symbol_list(R"([{"symbol":"VOD.L"}])"));
    auto catalog = *f.runtime.spawn(f.client->catalog({})).join_blocking();
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->instruments.size(), 1u);
    EXPECT_TRUE(catalog->macro_series.empty());
  }
  {
    SCOPED_TRACE("REST refused, stream refuses the key");
    ProviderFixture f;
    f.server.route("GET", "/vault/catalog", testkit::Reply::status_only(401));
    testkit::WsRoute refusing;
    // The refusal arrives as the greeting, before the client has signed in. With both sides
    // refusing the key, the load reports Unauthorized.
    refusing.greeting = {{testkit::FrameKind::Text, R"({"type":"error","code":"INVALID_KEY"})"}};
    f.server.websocket("/", refusing);
    auto catalog = *f.runtime.spawn(f.client->catalog({})).join_blocking();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error(), (ProviderError{false, kProviderId, ProviderErrorKind::Unauthorized}));
  }
  {
    SCOPED_TRACE("catalogue not an array");
    ProviderFixture f;
    // An answer of the wrong shape is worse than none: here the stream has a usable symbol, yet
    // the load fails, while the 503 above did not stop it.
    f.server.route("GET", "/vault/catalog", testkit::Reply::json(R"({"rows":[]})"));
    f.server.websocket("/", symbol_list(R"([{"symbol":"VOD.L"}])"));
    auto catalog = *f.runtime.spawn(f.client->catalog({})).join_blocking();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error(), (ProviderError{true, kProviderId, ProviderErrorKind::MalformedResponse}));
  }
  {
    SCOPED_TRACE("nothing anywhere");
    ProviderFixture f;
    // Both sides answer properly but have no entries. That is reported as Unavailable and not as
    // an empty catalogue.
    f.server.route("GET", "/vault/catalog", testkit::Reply::json("[]"));
    f.server.websocket("/", symbol_list("[]"));
    auto catalog = *f.runtime.spawn(f.client->catalog({})).join_blocking();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error(), (ProviderError{true, kProviderId, ProviderErrorKind::Unavailable}));
  }
}

TEST(LseProvider, CatalogueIsReloadedAfterFifteenMinutes) {
  auto clock = std::make_shared<async::ManualClock>();
  // The test and the runtime share this clock, so advance() moves the time by which the client
  // judges the catalogue's age.
  ProviderFixture f(clock);
  f.server.route("GET", "/vault/catalog", fixture("catalog.json"));
  f.server.websocket("/", symbol_list("[]"));
  ASSERT_TRUE(*f.runtime.spawn(f.client->catalog({})).join_blocking());
  // 899 of the 900 seconds have passed, so the second call is still served from memory.
  clock->advance(899s);
  ASSERT_TRUE(*f.runtime.spawn(f.client->catalog({})).join_blocking());
  EXPECT_EQ(f.catalogue_requests(), 1u);
  // Reaches exactly 900 seconds, at which age the catalogue already counts as old.
  clock->advance(1s);
  ASSERT_TRUE(*f.runtime.spawn(f.client->catalog({})).join_blocking());
  EXPECT_EQ(f.catalogue_requests(), 2u);
}

TEST(LseProvider, ACatalogueWithOneBadRowFailsAndStoresNothing) {
  auto clock = std::make_shared<async::ManualClock>();
  ProviderFixture f(clock);
  std::atomic<bool> broken{false};
  // The handler looks at the flag on each request, so one route can change its answer midway. In
  // the broken list a good MSFT row comes before one without a symbol, which would expose a loader
  // that stored rows as it read them.
  f.server.route("GET", "/vault/catalog", [&broken](const testkit::RecordedRequest&) {
    return testkit::Reply::json(broken ? R"([{"dataset":"stocks","symbol":"MSFT"},{"dataset":"stocks","name":"x"}])"
                                       : R"([{"dataset":"stocks","symbol":"AAPL","country":"US"}])");
  });
  f.server.websocket("/", symbol_list("[]"));
  ASSERT_TRUE(*f.runtime.spawn(f.client->catalog({})).join_blocking());
  // Lets the first catalogue expire; otherwise the next call would not reach the server at all.
  clock->advance(900s);
  broken = true;
  auto failed = *f.runtime.spawn(f.client->catalog({})).join_blocking();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (ProviderError{true, kProviderId, ProviderErrorKind::MalformedResponse}));
  broken = false;
  // The clock moves only when told to, so a wait for the spacing would not end by itself.
  clock->advance(1s);  // the request spacing
  auto again = *f.runtime.spawn(f.client->catalog({})).join_blocking();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->instruments.size(), 1u);  // not MSFT: nothing of the bad list was kept
  EXPECT_EQ(again->instruments[0].instrument.symbol, "AAPL");
  // The first load, the failed one and the repeat: a failure is not remembered as an answer.
  EXPECT_EQ(f.catalogue_requests(), 3u);
}

}  // namespace
}  // namespace kova::provider::lse
