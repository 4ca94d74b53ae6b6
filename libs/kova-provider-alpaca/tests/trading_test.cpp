// Alpaca paper trading: the answer records and their refusals, the mapping onto the broker
// records, the credential fingerprint, the endpoint's key pair, and the paper account read
// against a loopback fake (failures, the 200-position cut and its order, cancellation, timeouts).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/trading.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::alpaca::trading {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;

// Unwraps the parse result without a check, so pass it literals that parse as decimals.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

// The day handed to map_order in place of the clock. The option symbol used below carries the date
// 250117, a week after this day, so the mapping doesn't depend on when the test runs.
constexpr std::chrono::year_month_day kToday{std::chrono::year(2025), std::chrono::January, std::chrono::day(10)};

TEST(AlpacaTradingRecords, AccountAnswers) {
  // An object with no fields is a valid answer equal to a default record, and a null cash counts
  // as absent. A figure of the wrong JSON type is different: cash as the bare number 1000.5
  // refuses the whole answer.
  auto empty = read_account("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RawAccount{});
  EXPECT_EQ(read_account(R"({"cash":null})").value(), RawAccount{});
  EXPECT_FALSE(read_account(R"({"cash":1000.5})"));
  EXPECT_EQ(read_account(R"({"daytrade_count":3})")->daytrade_count, 3u);
  // Each value breaks the count in its own way: a fraction part, a sign, one past the largest
  // 32-bit unsigned value (4294967295), and a number in quotes.
  for (const char* bad : {"3.0", "-1", "4294967296", R"("3")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_account(std::string(R"({"daytrade_count":)") + bad + "}"));
  }
  // The field is an optional bool, so the two checks differ: this one needs a value that is
  // present and false, the next needs no value at all.
  EXPECT_EQ(read_account(R"({"pattern_day_trader":false})")->pattern_day_trader, false);
  EXPECT_FALSE(read_account(R"({"pattern_day_trader":null})")->pattern_day_trader);
  EXPECT_FALSE(read_account(R"({"pattern_day_trader":"false"})"));
  // A repeated key is refused even when the first occurrence is null, so a null still counts as
  // having seen the key. An unknown key such as id is passed over, and text after the object
  // refuses the answer.
  EXPECT_FALSE(read_account(R"({"cash":"1","cash":"2"})"));
  EXPECT_FALSE(read_account(R"({"cash":null,"cash":"2"})"));
  EXPECT_EQ(read_account(R"({"id":"x","cash":"5"})")->cash, "5");
  EXPECT_FALSE(read_account(R"({"cash":"5"} {})"));
}

TEST(AlpacaTradingRecords, PositionAndOrderAnswers) {
  // An empty list is a good answer meaning no positions, while null is not a list and is refused.
  EXPECT_TRUE(read_positions("[]")->empty());
  EXPECT_FALSE(read_positions("null"));
  // One bad element refuses the whole list: B's qty is a bare number, and A is not returned on its
  // own.
  EXPECT_FALSE(read_positions(R"([{"symbol":"A","qty":"1"},{"symbol":"B","qty":2}])"));
  auto order = read_order(R"({"id":"o1","qty":null,"symbol":"AAPL","side":"buy"})");
  ASSERT_TRUE(order);
  EXPECT_FALSE(order->qty);
  EXPECT_EQ(order->id, "o1");
  EXPECT_EQ(order->symbol, "AAPL");
  EXPECT_EQ(order->side, "buy");
  EXPECT_EQ(read_orders(R"([{"id":"a"},{"id":"b"}])")->size(), 2u);
}

TEST(AlpacaTradingRecords, RecordsWrittenAsArraysAreNotRead) {
  // The account's thirteen fields in declared order, as an array.
  EXPECT_FALSE(read_account(R"(["PA9","ACTIVE","USD","1000","1000","1000","1000","2000","0","0",false,false,0])"));
  EXPECT_FALSE(read_positions(R"([["AAPL","1"]])"));
  // A well-formed first element does not rescue the list, and a lone object is not taken as a list
  // of one.
  EXPECT_FALSE(read_positions(R"([{"symbol":"A","qty":"1"},["B","2"]])"));
  EXPECT_FALSE(read_order(R"(["o1","kova-1","AAPL"])"));
  EXPECT_FALSE(read_orders(R"([{"id":"a"},["b"]])"));
  EXPECT_FALSE(read_orders(R"({"id":"a"})"));
}

TEST(AlpacaTradingMapping, AccountFigures) {
  // With equity alone set, the rest shows the fallbacks: portfolio_value takes the equity,
  // currency becomes USD and status becomes unknown. The same record is then changed step by step,
  // so later checks still carry the earlier values.
  RawAccount raw;
  raw.equity = "1000";
  auto a = map_account(raw).value();
  EXPECT_EQ(a.currency, "USD");
  EXPECT_EQ(a.portfolio_value, dec("1000"));
  EXPECT_EQ(a.status, "unknown");
  EXPECT_EQ(a.daytrade_limit, 3u);
  // Absent figures stay absent: a 0 would make the day's change the whole equity.
  EXPECT_FALSE(a.last_equity);
  EXPECT_FALSE(a.long_market_value);
  EXPECT_FALSE(a.short_market_value);
  // An unreadable optional figure becomes absent and the account still maps. A currency that is
  // not a three-letter code, such as US below, fails the whole mapping instead. Both are trimmed
  // first, and the currency is put in upper case.
  raw.last_equity = "not a number";
  EXPECT_FALSE(map_account(raw)->last_equity);
  raw.last_equity = " 990.5 ";
  EXPECT_EQ(map_account(raw)->last_equity, dec("990.5"));
  raw.currency = " usd ";
  EXPECT_EQ(map_account(raw)->currency, "USD");
  raw.currency = "US";
  EXPECT_EQ(map_account(raw).error(), kUnreadableCurrency);
}

TEST(AlpacaTradingMapping, Positions) {
  const auto position = [](const char* qty, const char* side, const char* cls = "us_equity") {
    RawPosition p;
    p.symbol = "aapl";
    p.qty = qty;
    p.side = side;
    p.asset_class = cls;
    return map_position(p, "USD");
  };
  // The quantity comes out signed. A minus sign stands even when the side says long, and a short
  // side turns a positive 5 into -5; the side is matched without regard to case.
  EXPECT_EQ(position("-5", "long")->quantity, dec("-5"));
  EXPECT_EQ(position("5", "SHORT")->quantity, dec("-5"));
  // A zero quantity has no mapping. The account read relies on this to leave such a position out
  // without failing.
  EXPECT_FALSE(position("0", "long"));
  EXPECT_EQ(position("1", "long", "US_OPTION")->contract_multiplier, dec("100"));
  EXPECT_EQ(position("1", "long")->symbol, "AAPL");
  // A current price of 0 is read as no price, while the previous close of 10 is kept. The average
  // price was never set and comes out as zero, not as absent.
  RawPosition zero_price;
  zero_price.symbol = "MSFT";
  zero_price.qty = "2";
  zero_price.current_price = "0";
  zero_price.lastday_price = "10";
  auto p = map_position(zero_price, "USD").value();
  EXPECT_FALSE(p.current_price);
  EXPECT_EQ(p.previous_close, dec("10"));
  EXPECT_EQ(p.average_price, Decimal::zero());
  RawPosition blank;
  blank.symbol = "  ";
  blank.qty = "1";
  EXPECT_FALSE(map_position(blank, "USD"));
}

TEST(AlpacaTradingMapping, Orders) {
  // For orders the side alone decides the sign: sell gives -3 from both "-3" and "3", and buy
  // turns "-3" into 3. This differs from positions, where a minus sign outweighs a long side.
  const auto order = [](const char* side, std::optional<std::string> qty) {
    RawOrder o;
    o.id = "o1";
    o.symbol = "aapl";
    o.side = side;
    o.qty = std::move(qty);
    return map_order(o, kToday);
  };
  EXPECT_EQ(order("sell", "-3")->quantity, dec("-3"));
  EXPECT_EQ(order("sell", "3")->quantity, dec("-3"));
  EXPECT_EQ(order("buy", "-3")->quantity, dec("3"));
  // A missing quantity is allowed and stays absent, whereas the filled quantity falls back to
  // zero. An id and a symbol that is not blank are required.
  auto no_qty = order("buy", std::nullopt).value();
  EXPECT_FALSE(no_qty.quantity);
  EXPECT_EQ(no_qty.filled_quantity, Decimal::zero());
  RawOrder missing_id;
  missing_id.symbol = "AAPL";
  EXPECT_FALSE(map_order(missing_id, kToday));
  RawOrder blank_symbol;
  blank_symbol.id = "o2";
  blank_symbol.symbol = "   ";
  EXPECT_FALSE(map_order(blank_symbol, kToday));
  // The status is trimmed and put in lower case before it is judged, and a partly filled order
  // still counts as open. The option details are filled although the record holds no separate
  // fields for them: the symbol itself carries SPY, 2025-01-17, call and strike 500.
  RawOrder partial;
  partial.id = "o3";
  partial.symbol = "SPY250117C00500000";
  partial.status = " Partially_Filled ";
  partial.asset_class = "us_option";
  auto mapped = map_order(partial, kToday).value();
  EXPECT_EQ(mapped.status, "partially_filled");
  EXPECT_TRUE(mapped.open);
  EXPECT_EQ(mapped.asset_class, domain::AssetClass::Option);
  EXPECT_TRUE(mapped.option);
}

TEST(AlpacaTradingCredentials, FingerprintAndKeyPair) {
  EXPECT_EQ(fingerprint("id", "secret"), fingerprint("id", "secret"));
  // The fingerprint works on the text as given: a trailing newline makes a different one, although
  // the endpoint trims the same padding from a key.
  EXPECT_NE(fingerprint("id\n", "secret"), fingerprint("id", "secret"));
  // The separator keeps the split: ("ab","c") and ("a","bc") differ.
  EXPECT_NE(fingerprint("ab", "c"), fingerprint("a", "bc"));
  const TradingClientOptions options{"http://127.0.0.1:9", 1s};
  // A tab inside a value is accepted, while a carriage return, a line feed or the DEL character is
  // refused when the client is built, before a request could carry it in a header.
  EXPECT_TRUE(build_trading_endpoint("id", "se\tcret", options));
  EXPECT_EQ(build_trading_endpoint("id", "se\rcret", options).error(), BuildFailure::CredentialsRejected);
  // The literal is split because d is a hex digit: written together, the escape would run on as
  // \x7fd.
  EXPECT_EQ(build_trading_endpoint("i\x7f" "d", "secret", options).error(), BuildFailure::CredentialsRejected);
  EXPECT_EQ(build_account_client("id", "a\nb", "http://127.0.0.1:9").error(), AlpacaPaperError{});
  EXPECT_EQ(build_order_client("id", "a\nb", "http://127.0.0.1:9").error().kind,
            AlpacaOrderError::Kind::CredentialsRejected);
}

// The paper account read against a loopback fake.
class PaperAccountRead : public ::testing::Test {
 protected:
  // Builds a client for the fixture's server and blocks until the read ends. The padding around
  // the key id is deliberate: requests must carry it trimmed. The final value() unwraps the
  // runtime's own result, so the caller still gets the read's success or failure.
  std::expected<domain::BrokerAccountSnapshot, AlpacaPaperError> read(
      std::chrono::milliseconds timeout = 5s, async::CancellationToken token = {}) {
    auto client = build_trading_endpoint(" key-1\n", "s3cr3t", TradingClientOptions{server_.base_url(), timeout});
    EXPECT_TRUE(client);
    return kova::testkit::block_on(runtime_, read_paper_account(*client, std::move(token), kNow)).value();
  }
  // Setting a route again replaces its earlier answer, which lets one test walk through several
  // answers.
  void account(std::string body = R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","equity":"1000"})") {
    server_.route("GET", "/v2/account", Reply::json(std::move(body)));
  }
  void positions(std::string body) { server_.route("GET", "/v2/positions", Reply::json(std::move(body))); }
  // The value goes in as raw JSON, so callers bring their own quotes, or pass null for a position
  // without a value.
  static std::string position(const std::string& symbol, const std::string& qty, const std::string& value) {
    return fmt::format(R"({{"symbol":"{}","qty":"{}","market_value":{}}})", symbol, qty, value);
  }
  // Gives a success a text of its own, so comparing with an expected sentence fails readably
  // instead of touching an error that isn't there.
  static std::string failed(const std::expected<domain::BrokerAccountSnapshot, AlpacaPaperError>& r) {
    if (r) return "<read>";
    return r.error().sentence;
  }

  static constexpr auto kNow = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1'736'523'000));
  // Declared before the runtime and so destroyed after it: the server outlives whatever the
  // runtime is still running.
  testkit::FakeServer server_;
  async::Runtime runtime_;
};

TEST_F(PaperAccountRead, AccountThenPositionsWithTheKeyPairOnEach) {
  account();
  positions("[" + position("AAPL", "1", R"("500")") + "," + position("MSFT", "-2", R"("-900")") + "," +
            position("ZZZ", "1", "null") + "," + position("IBM", "1", R"("500")") + "]");
  auto snapshot = read();
  ASSERT_TRUE(snapshot) << failed(snapshot);
  EXPECT_EQ(snapshot->account.account_number, "PA1");
  EXPECT_EQ(snapshot->account.status, "active");
  EXPECT_EQ(snapshot->mode, domain::BrokerMode::Paper);
  EXPECT_EQ(snapshot->observed_at, kNow);
  ASSERT_EQ(snapshot->positions.size(), 4u);
  // -900 before 500, equal values by symbol, no value last.
  EXPECT_EQ(snapshot->positions[0].symbol, "MSFT");
  EXPECT_EQ(snapshot->positions[1].symbol, "AAPL");
  EXPECT_EQ(snapshot->positions[2].symbol, "IBM");
  EXPECT_EQ(snapshot->positions[3].symbol, "ZZZ");
  EXPECT_EQ(snapshot->reported_positions, 4u);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v2/account");
  EXPECT_EQ(requests[1].path, "/v2/positions");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("APCA-API-KEY-ID"), "key-1");
    EXPECT_EQ(r.header("APCA-API-SECRET-KEY"), "s3cr3t");
    EXPECT_EQ(r.header("User-Agent"), "kova-zirurur/0.1");
  }
}

TEST_F(PaperAccountRead, TheLargestTwoHundredOfTwoHundredFifty) {
  account();
  std::string body = "[";
  for (int i = 0; i < 250; ++i) {
    if (i) body += ",";
    // Values rise with the index, from 1 for S000 to 250 for S249. The largest 200 are 51 to 250,
    // so S050 comes last. Cutting before sorting would keep S000 to S199 instead.
    body += position(fmt::format("S{:03d}", i), "1", fmt::format(R"("{}")", i + 1));
  }
  positions(body + "]");
  auto snapshot = read();
  ASSERT_TRUE(snapshot) << failed(snapshot);
  ASSERT_EQ(snapshot->positions.size(), 200u);
  EXPECT_EQ(snapshot->reported_positions, 250u);
  EXPECT_EQ(snapshot->positions.front().symbol, "S249");
  EXPECT_EQ(snapshot->positions.back().symbol, "S050");
}

TEST_F(PaperAccountRead, AZeroQuantityIsLeftOutButCounted) {
  account();
  positions("[" + position("A", "1", R"("1")") + "," + position("B", "0", R"("0")") + "," +
            position("C", "1", R"("1")") + "," + position("D", "1", R"("1")") + "," + position("E", "1", R"("1")") +
            "]");
  auto snapshot = read();
  ASSERT_TRUE(snapshot) << failed(snapshot);
  EXPECT_EQ(snapshot->positions.size(), 4u);
  EXPECT_EQ(snapshot->reported_positions, 5u);
}

TEST_F(PaperAccountRead, Failures) {
  server_.route("GET", "/v2/account", Reply::status_only(403));
  auto rejected = read();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, AlpacaPaperError::Kind::CredentialsRejected);
  server_.route("GET", "/v2/account", Reply::status_only(401));
  EXPECT_EQ(read().error().kind, AlpacaPaperError::Kind::CredentialsRejected);

  // The account must answer well again, or the read would stop there and never reach the positions
  // route under test.
  account();
  server_.route("GET", "/v2/positions", Reply::status_only(502));
  EXPECT_EQ(failed(read()), "Alpaca answered 502 to the account read.");
  server_.route("GET", "/v2/positions", Reply::status_only(500));
  EXPECT_EQ(failed(read()), "Alpaca answered 500 to the account read.");
  positions(R"({"symbol":"AAPL"})");
  EXPECT_EQ(failed(read()), kUnreadable);
  // This body reads as a record and fails later, in the mapping, hence the currency sentence. The
  // quoted count and the array below already fail in the reader.
  account(R"({"currency":"dollars"})");
  positions("[]");
  EXPECT_EQ(failed(read()), kUnreadableCurrency);
  account(R"({"daytrade_count":"3"})");
  EXPECT_EQ(failed(read()), kUnreadable);
  account(R"(["PA9","ACTIVE","USD","1000","1000","1000","1000","2000","0","0",false,false,0])");
  EXPECT_EQ(failed(read()), kUnreadable);
}

// A host that never saw the keys cannot answer for the account: the account or the positions
// redirected to another address are not read from there, and that host receives nothing. A
// redirect within the trading host is followed with the keys.
TEST_F(PaperAccountRead, ARedirectToAnotherAddressShowsNoAccount) {
  // The other host serves complete, readable answers, so a client that followed the redirect would
  // succeed and the test would notice.
  testkit::FakeServer elsewhere;
  elsewhere.route("GET", "/v2/account",
                  Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  elsewhere.route("GET", "/v2/positions", Reply::json("[]"));
  struct Case {
    const char* name;
    const char* moved;  // the path that answers with the redirect
    int status;
  };
  const Case cases[] = {
      {"account, 307", "/v2/account", 307},
      {"account, 302", "/v2/account", 302},
      {"positions, 308", "/v2/positions", 308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both routes are set afresh in each round, which clears the redirect left by the previous
    // case.
    account();
    positions("[]");
    server_.route("GET", c.moved, Reply::redirect(c.status, elsewhere.base_url() + c.moved));
    auto r = read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AlpacaPaperError::Kind::Failed);
    EXPECT_EQ(r.error().sentence, kRedirectedElsewhere);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);

  account();
  server_.route("GET", "/v2/positions", Reply::redirect(307, "/v2/positions-moved"));
  server_.route("GET", "/v2/positions-moved", Reply::json("[]"));
  auto same_host = read();
  ASSERT_TRUE(same_host) << failed(same_host);
  EXPECT_EQ(server_.requests().back().header("APCA-API-KEY-ID"), "key-1");
}

TEST_F(PaperAccountRead, ASlowAnswerTimesOutWithOneWarningNamingItsPath) {
  account();
  // The account answers at once and the positions take 2 s against a limit of 300 ms, so the
  // warning must name the positions path.
  server_.route("GET", "/v2/positions", Reply::json("[]").after(2s));
  log::Capture capture;
  EXPECT_EQ(failed(read(300ms)), kTimedOut);
  auto warnings = capture.events("broker_request_failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "kova.portfolio");
  EXPECT_NE(warnings[0].line.find("path=/v2/positions"), std::string::npos) << warnings[0].line;
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
}

TEST_F(PaperAccountRead, ATokenFiredDuringThePositionsRequest) {
  account();
  server_.route("GET", "/v2/positions", Reply::json("[]").after(5s));
  async::CancellationToken token;
  // Cancels once the second request, the one for positions, has arrived. The 5 s answer and the 10
  // s limit leave time for the token to end the read first. The thread uses the token by reference
  // and joins on leaving the scope, before the token declared above it is destroyed.
  std::jthread firing([&] {
    server_.wait_for_requests(2);
    token.cancel();
  });
  EXPECT_EQ(failed(read(10s, token)), kCancelled);
}

TEST_F(PaperAccountRead, NothingListening) {
  // Nothing is expected to listen on this port, so the connection fails outright and the sentence
  // differs from that of a timeout.
  auto client = build_trading_endpoint("k", "s", TradingClientOptions{"http://127.0.0.1:1", 2s});
  ASSERT_TRUE(client);
  auto r = runtime_.block_on(read_paper_account(*client, {}, kNow)).value();
  EXPECT_EQ(failed(r), kUnreachable);
}

}  // namespace
}  // namespace kova::provider::alpaca::trading
