// Alpaca option readers and requests: latest quotes, snapshot pages, the client's refusals,
// the paging of one expiry and the sentence of every failure, against a loopback fake.
#include <gtest/gtest.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/market_data.hpp"
#include "kova/provider/alpaca/option_snapshots.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::alpaca {
namespace {

using domain::AlpacaOptionFeed;
using namespace std::chrono_literals;

// Unwraps the result at once, so it suits literals that are well-formed JSON. The refusals tested
// through it concern what the JSON holds, not its syntax.
json::Value parse(const char* text) { return json::parse(text).value(); }

// Matches a part of a line, so a caller can name just the start of an event and leave the rest
// open. It also serves for the opposite check, that an event was not written.
bool logged(const log::Capture& capture, std::string_view text) {
  for (const auto& line : capture.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(AlpacaLatestQuote, KeepsPositiveSidesAndWrittenScales) {
  // Prices and sizes follow different rules. A bid price of 0 is dropped, while an ask size of 0
  // is kept; the bid size goes because -5 is negative. The symbol comes back in upper case
  // although it went in as lower case.
  auto q = read_option_quote("spy250117c00500000", parse(R"({"bp":0,"ap":"1.05","bs":-5,"as":0})"),
                             AlpacaOptionFeed::Indicative);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->occ_symbol, "SPY250117C00500000");
  EXPECT_FALSE(q->bid);
  EXPECT_EQ(q->ask->to_string(), "1.05");
  EXPECT_FALSE(q->bid_size);
  EXPECT_EQ(q->ask_size->to_string(), "0");
  EXPECT_TRUE(q->indicative);
  // With both prices at 0 no side is left, and the whole quote is refused instead of being
  // returned hollow.
  EXPECT_FALSE(read_option_quote("X", parse(R"({"bp":0,"ap":0})"), AlpacaOptionFeed::Opra));
  // One usable side is enough for a quote. The text "1.50" must keep its last zero, which a detour
  // through a double would lose.
  EXPECT_EQ(read_option_quote("X", parse(R"({"bp":"1.50"})"), AlpacaOptionFeed::Opra)->bid->to_string(), "1.50");
}

TEST(AlpacaTimes, SecondsMillisecondsOffsetsAndRefusals) {
  // Takes JSON text, so numbers and strings pass through the same reader. A time in string form
  // therefore carries its own quotes inside the raw literal.
  const auto at = [](const char* text) { return read_alpaca_time(parse(text)); };
  const auto expected = timetext::parse_rfc3339("2023-11-14T22:13:20Z").value();
  EXPECT_EQ(at("1700000000"), expected);
  // Thirteen digits are read as milliseconds, and the 123 left over is dropped: the result equals
  // the whole second above.
  EXPECT_EQ(at("1700000000123"), expected);
  // Read as seconds: year 2286 lies beyond the instant type's range (2262), so it is absent.
  EXPECT_FALSE(at("10000000000"));
  // One more than the number above and the unit changes: 10000000001 is taken as milliseconds,
  // which is 10000000 whole seconds or 115 days, 17:46:40 after the epoch. 10000000000 itself
  // still counts as seconds.
  EXPECT_EQ(at("10000000001"), timetext::parse_rfc3339("1970-04-26T17:46:40Z").value());
  // The offset is applied and the half second survives: 13:30:00.5 at -04:00 is 17:30:00.5 in UTC.
  // Fractions are thus kept in strings, unlike the milliseconds of a number.
  EXPECT_EQ(at(R"("2024-05-01T13:30:00.5-04:00")"), timetext::parse_rfc3339("2024-05-01T17:30:00.5Z").value());
  // The value would be a whole second well inside the range; it is the exponent form that is not
  // accepted.
  EXPECT_FALSE(at("1.7e9"));
  EXPECT_FALSE(at("true"));
  // The edges of the instant type, in every form: held inside, absent outside, never wrapped.
  EXPECT_EQ(at("9223372036"), timetext::parse_rfc3339("2262-04-11T23:47:16Z").value());
  // The same last whole second as above, reached from milliseconds: 9223372036854 loses its 854
  // and gives 9223372036. The next whole second, in either unit, is already absent.
  EXPECT_EQ(at("9223372036854"), timetext::parse_rfc3339("2262-04-11T23:47:16Z").value());
  EXPECT_FALSE(at("9223372037"));
  EXPECT_FALSE(at("9223372037000"));
  EXPECT_EQ(at("-9223372036"), timetext::parse_rfc3339("1677-09-21T00:12:44Z").value());
  EXPECT_FALSE(at("-9223372037"));
  // Taken as milliseconds this would be a moment in 1969 and would fit. Its absence shows that a
  // large negative number is still read as seconds; the switch to milliseconds seen above is for
  // large positive ones.
  EXPECT_FALSE(at("-14831769600"));  // 1500-01-01
  EXPECT_FALSE(at(R"("1500-01-01T00:00:00Z")"));
  EXPECT_FALSE(at(R"("9999-12-31T23:59:59Z")"));
}

TEST(AlpacaSnapshotPage, RowsInNameOrderAndTheToken) {
  // Five entries go in and three rows come out. The one with the short symbol is dropped although
  // it has a volume, and the 520 call is dropped because its only value, a volatility of -1, is
  // unusable. The put stands second in the JSON but comes last, since rows are ordered by symbol.
  auto page = read_snapshot_page(parse(R"({
    "snapshots": {
      " spy 250117c00500000": {"latestQuote": {"bp": 1, "ap": 1.2, "t": 1700000000},
                               "latestTrade": {"p": 0, "t": 1700000000}, "impliedVolatility": "0.3"},
      "SPY250117P00500000": {"dailyBar": {"v": 0}},
      "SPY25011P00500": {"dailyBar": {"v": 5}},
      "SPY250117C00510000": {"latestTrade": {"p": 2.5, "t": "2024-05-01T13:30:00Z"}, "impliedVolatility": 0.25},
      "SPY250117C00520000": {"impliedVolatility": -1}
    },
    "next_page_token": ""})"),
                                 AlpacaOptionFeed::Opra);
  // Must stop the test on a mismatch, because the lines below index rows 0 to 2.
  ASSERT_EQ(page.snapshots.size(), 3U);
  // The key was written in lower case with blanks before and inside it. The row carries the
  // cleaned symbol, which is also what it is ordered by.
  EXPECT_EQ(page.snapshots[0].symbol, "SPY250117C00500000");
  EXPECT_TRUE(page.snapshots[0].quote);
  EXPECT_FALSE(page.snapshots[0].last_price);
  // The trade's time is readable by itself, but the trade's price is 0, and an unusable price
  // takes its time with it.
  EXPECT_FALSE(page.snapshots[0].last_trade_at);
  // A volatility given as a string is left out, though an ask price given as a string is read. The
  // next row has it as a number and keeps it.
  EXPECT_FALSE(page.snapshots[0].implied_volatility);
  EXPECT_EQ(page.snapshots[1].symbol, "SPY250117C00510000");
  EXPECT_EQ(page.snapshots[1].implied_volatility->to_string(), "0.25");
  EXPECT_TRUE(page.snapshots[1].last_trade_at);
  // A volume of 0 is a value, not an absence, and it alone is enough to keep the put's row.
  EXPECT_EQ(page.snapshots[2].volume->to_string(), "0");
  EXPECT_EQ(page.next_page_token, "");
  // A null token reads as no token. An array where the object of snapshots belongs does not stop
  // the page from being read.
  EXPECT_FALSE(read_snapshot_page(parse(R"({"snapshots":[],"next_page_token":null})"), AlpacaOptionFeed::Opra)
                   .next_page_token);
}

class AlpacaRequests : public ::testing::Test {
 protected:
  // The ID is padded with blanks on purpose, so the header check in the paging test proves the
  // trimming. The value() at the end unwraps the runtime's own outcome; what is returned is the
  // provider's answer, either rows or a sentence.
  std::expected<std::vector<AlpacaOptionSnapshot>, std::string> fetch(AlpacaOptionFeed feed) {
    auto client = alpaca_data_client(" id ", "secret", 20s, server_.base_url());
    EXPECT_TRUE(client);
    return kova::testkit::block_on(runtime_, fetch_alpaca_snapshots(*client, feed, "SPY", "2025-01-17", {})).value();
  }
  // Declared before the runtime, so it is destroyed after it: members go in reverse order, and the
  // server outlasts the tasks that talk to it.
  testkit::FakeServer server_;
  async::Runtime runtime_{async::RuntimeOptions{2, 2, nullptr}};
};

TEST_F(AlpacaRequests, PagesUntilNoTokenWithTheQueryInOrderAndTrimmedKeys) {
  int served = 0;
  server_.route("GET", "/v1beta1/options/snapshots/SPY", [&](const testkit::RecordedRequest&) {
    // The count of requests picks the page. The first answer carries token t1, the second a null
    // token, which is what ends the paging.
    ++served;
    if (served == 1)
      return testkit::Reply::json(R"({"snapshots":{"SPY250117C00500000":{"dailyBar":{"v":1}}},"next_page_token":"t1"})");
    return testkit::Reply::json(R"({"snapshots":{"SPY250117P00500000":{"dailyBar":{"v":2}}},"next_page_token":null})");
  });
  // Has to exist before the fetch, since the line checked at the end is written during it.
  log::Capture capture;
  auto rows = fetch(AlpacaOptionFeed::Opra);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 2U);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  // Compared as one string, so a change in the order of parameters fails as well. The second
  // request repeats the first and appends the token it was given.
  EXPECT_EQ(requests[0].query, "feed=opra&expiration_date=2025-01-17&limit=1000");
  EXPECT_EQ(requests[1].query, "feed=opra&expiration_date=2025-01-17&limit=1000&page_token=t1");
  EXPECT_EQ(requests[0].header("APCA-API-KEY-ID"), "id");
  EXPECT_EQ(requests[0].header("APCA-API-SECRET-KEY"), "secret");
  // The counts cover both pages together: one contract from each makes 2, and none is quoted
  // because the rows hold a daily bar and no quote.
  EXPECT_TRUE(logged(capture, "event=chain_snapshots_loaded ticker=SPY expiry=2025-01-17 feed=opra contracts=2 quoted=0"));
}

TEST_F(AlpacaRequests, StopsAfterFourPagesAndKeepsTheirRows) {
  // This fixed answer always offers another page, so the fetch must end by its own limit. Reaching
  // the limit is a success, not an error.
  server_.route("GET", "/v1beta1/options/snapshots/SPY",
                testkit::Reply::json(R"({"snapshots":{"SPY250117C00500000":{"dailyBar":{"v":1}}},"next_page_token":"more"})"));
  auto rows = fetch(AlpacaOptionFeed::Indicative);
  ASSERT_TRUE(rows);
  // Each page brings the same contract, and the four copies all stay: rows are appended page by
  // page, without merging equal symbols.
  EXPECT_EQ(rows->size(), 4U);
  EXPECT_EQ(server_.request_count(), 4U);
}

TEST_F(AlpacaRequests, EveryFailureHasItsSentenceAndEarlierPagesAreDropped) {
  struct Case {
    int status;
    std::string body;
    AlpacaOptionFeed feed;
    std::string sentence;
  };
  // The sentence depends on the status and, for 403, on the feed as well: OPRA gets the hint about
  // a subscription, the indicative feed a plain refusal. The 429 and 500 sentences name the feed
  // that was asked for.
  const Case cases[] = {
      {429, "", AlpacaOptionFeed::Opra, "Alpaca is rate-limiting opra option quotes."},
      {403, "", AlpacaOptionFeed::Opra,
       "Alpaca refused the OPRA options feed for the stored credentials; the account may not carry an OPRA "
       "subscription. Choose the indicative feed in Settings \u25b8 Data & API."},
      {403, "", AlpacaOptionFeed::Indicative,
       "Alpaca did not permit indicative option quotes for the stored credentials."},
      {401, "", AlpacaOptionFeed::Indicative, "Alpaca rejected the stored paper credentials."},
      {200, "", AlpacaOptionFeed::Indicative, "Alpaca returned malformed option quotes."},
      {500, "", AlpacaOptionFeed::Opra, "Alpaca opra quotes are temporarily unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    testkit::FakeServer server;
    int served = 0;
    server.route("GET", "/v1beta1/options/snapshots/SPY", [&](const testkit::RecordedRequest&) {
      // Requests 1 and 2 get a valid page with a token, and request 3 gets the failure. The fault
      // thus always strikes in the middle of the paging, and the outcome must be the error alone.
      if (++served < 3) return testkit::Reply::json(R"({"snapshots":{},"next_page_token":"n"})");
      testkit::Reply r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    auto client = alpaca_data_client("id", "secret", 20s, server.base_url());
    log::Capture capture;
    auto rows = runtime_.block_on(fetch_alpaca_snapshots(*client, c.feed, "SPY", "2025-01-17", {})).value();
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), c.sentence);
    EXPECT_TRUE(logged(capture, "event=chain_snapshots_failed ticker=SPY"));
  }
}

// A body that breaks off or stalls after a 200 is malformed, not an outage: for the chain's
// snapshot pages and for a quote request sent on its own.
TEST_F(AlpacaRequests, ABodyCutOrStalledIsMalformed) {
  for (const bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled" : "cut");
    testkit::FakeServer server;
    testkit::Reply reply = testkit::Reply::json(R"({"snapshots":{"SPY250117C00500000":{"dailyBar":{"v":1}}},"next_page_token":null})");
    // Thirty characters in, the JSON breaks off inside the contract's name, so what arrives can't
    // be read as a document.
    reply.cut_after = 30;
    reply.hold_after_cut = stalled;
    server.route("GET", "/v1beta1/options/snapshots/SPY", reply);
    server.route("GET", "/v1beta1/options/quotes/latest", reply);
    // The short limit matters for the stalled pass: no more bytes come and the connection stays
    // open, so the client has to give up by itself.
    auto client = alpaca_data_client("id", "secret", 500ms, server.base_url());
    ASSERT_TRUE(client);
    log::Capture capture;
    auto rows = runtime_.block_on(fetch_alpaca_snapshots(*client, AlpacaOptionFeed::Opra, "SPY", "2025-01-17", {})).value();
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "Alpaca returned malformed option quotes.");
    auto request = http::Request::get(server.base_url() + "/v1beta1/options/quotes/latest")
                       .with_query("symbols", "SPY250117C00500000");
    auto quotes = runtime_.block_on(send_alpaca_quote_request(*client, std::move(request), AlpacaOptionFeed::Opra, {}))
                      .value();
    ASSERT_FALSE(quotes);
    EXPECT_EQ(quotes.error(), "Alpaca returned malformed option quotes.");
    // This event belongs to requests that fail in transport, as with the refused connection
    // further down. An answer that began with a 200 must not be logged as one.
    EXPECT_FALSE(logged(capture, "alpaca_quote_request_failed"));
  }
}

// The status decides first: a 503 whose body breaks off or stalls is told as the outage it is.
TEST_F(AlpacaRequests, AServerFaultWhoseBodyBreaksOffIsAnOutage) {
  for (const int status : {500, 503}) {
    for (const bool stalled : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (stalled ? " stalled" : " cut"));
      testkit::FakeServer server;
      testkit::Reply reply = testkit::Reply::json(R"({"message":"service unavailable, please try again later"})");
      reply.status = status;
      reply.cut_after = 20;
      reply.hold_after_cut = stalled;
      server.route("GET", "/v1beta1/options/snapshots/SPY", reply);
      server.route("GET", "/v1beta1/options/quotes/latest", reply);
      auto client = alpaca_data_client("id", "secret", 500ms, server.base_url());
      ASSERT_TRUE(client);
      // A broken body behind a 200 gave the malformed sentence in the test above. Here the status
      // is 500 or 503, and both ways of sending must give the outage sentence instead.
      auto rows = runtime_.block_on(fetch_alpaca_snapshots(*client, AlpacaOptionFeed::Opra, "SPY", "2025-01-17", {})).value();
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error(), "Alpaca opra quotes are temporarily unavailable.");
      auto request = http::Request::get(server.base_url() + "/v1beta1/options/quotes/latest")
                         .with_query("symbols", "SPY250117C00500000");
      auto quotes = runtime_.block_on(send_alpaca_quote_request(*client, std::move(request), AlpacaOptionFeed::Opra, {}))
                        .value();
      ASSERT_FALSE(quotes);
      EXPECT_EQ(quotes.error(), "Alpaca opra quotes are temporarily unavailable.");
    }
  }
}

TEST_F(AlpacaRequests, TransportErrorsAndRefusedKeys) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no status is ever received.
  auto client = alpaca_data_client("id", "secret", 20s, "http://127.0.0.1:1");
  log::Capture capture;
  auto rows = runtime_.block_on(fetch_alpaca_snapshots(*client, AlpacaOptionFeed::Opra, "SPY", "2025-01-17", {})).value();
  ASSERT_FALSE(rows);
  // The sentence for a transport failure is the same whatever feed was asked for: this request is
  // for OPRA.
  EXPECT_EQ(rows.error(), "Alpaca indicative quotes are unavailable.");
  EXPECT_TRUE(logged(capture, "event=alpaca_quote_request_failed error="));
  // The newline sits between two letters, where trimming can't reach it. The key is refused when
  // the client is built, before a request is made.
  EXPECT_EQ(alpaca_data_client("a\nb", "secret", 20s, "x").error(), "Stored Alpaca key ID is invalid.");
  EXPECT_EQ(alpaca_data_client("id", "s\x7f", 20s, "x").error(), "Stored Alpaca secret is invalid.");
  // A tab inside the ID is accepted, unlike the newline and the DEL character above; HTTP allows
  // tabs within a header value.
  EXPECT_TRUE(alpaca_data_client("id\tx", "secret", 20s, "http://127.0.0.1:1"));

  async::CancellationToken token;
  // Cancelled before the fetch begins, while the route never answers. The cancellation therefore
  // has to end the call, and it has its own sentence, apart from the transport one.
  token.cancel();
  server_.route("GET", "/v1beta1/options/snapshots/SPY", testkit::Reply{.never = true});
  auto live = alpaca_data_client("id", "secret", 20s, server_.base_url());
  auto cancelled = runtime_.block_on(fetch_alpaca_snapshots(*live, AlpacaOptionFeed::Opra, "SPY", "2025-01-17", token)).value();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Alpaca quote request was cancelled.");
}

// The key pair goes to the market-data origin only: a redirect to another host is not followed
// (a host that never saw the key cannot answer for Alpaca), nor one from https down to http.
TEST_F(AlpacaRequests, RedirectsNeverTakeTheKeyPairAlong) {
  testkit::FakeServer secure{{.tls = true}};
  testkit::FakeServer other{{.tls = true}};
  testkit::FakeServer plain;
  const std::string path = "/v1beta1/options/snapshots/SPY";
  // Both targets would give a good answer, so a redirect that was followed would show up as rows
  // and as a counted request.
  other.route("GET", path, testkit::Reply::json(R"({"snapshots":{}})"));
  plain.route("GET", path, testkit::Reply::json(R"({"snapshots":{}})"));
  clients::ClientEnvironment env;
  env.ca_pem = secure.ca_pem();  // one test CA signs every TLS fake
  auto client = alpaca_data_client("key-id-1", "secret-1", 20s, secure.base_url(), env);
  ASSERT_TRUE(client);

  secure.route("GET", path, testkit::Reply::redirect(302, other.base_url() + path));
  auto elsewhere = runtime_.block_on(fetch_alpaca_snapshots(*client, AlpacaOptionFeed::Opra, "SPY", "2025-01-17", {}));
  ASSERT_TRUE(elsewhere && !*elsewhere);
  EXPECT_EQ(elsewhere->error(), "Alpaca indicative quotes are unavailable.");
  // The sentence above also stands for a failed connection. This recorded header proves that the
  // first request did reach the TLS server with the key, so the redirect is what was refused.
  EXPECT_EQ(secure.requests().at(0).header("APCA-API-KEY-ID"), "key-id-1");
  EXPECT_EQ(other.request_count(), 0u);

  secure.route("GET", path, testkit::Reply::redirect(302, plain.base_url() + path));
  log::Capture capture;
  auto refused = runtime_.block_on(fetch_alpaca_snapshots(*client, AlpacaOptionFeed::Opra, "SPY", "2025-01-17", {}));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "Alpaca indicative quotes are unavailable.");
  EXPECT_EQ(plain.request_count(), 0u);
  // Covers the second fetch, during which the capture is open: neither half of the key pair may
  // appear in a log line.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("secret-1"), std::string::npos);
    EXPECT_EQ(line.find("key-id-1"), std::string::npos);
  }
}

}  // namespace
}  // namespace kova::provider::alpaca
