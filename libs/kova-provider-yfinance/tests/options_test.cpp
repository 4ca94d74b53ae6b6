// Yahoo option chains: the strict reader, the chain built from it, and the options session's
// ticket ages, retries, failure sentences and logs against the loopback fake.
#include "kova/provider/yfinance/options.hpp"

#include <gtest/gtest.h>

#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::options {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const year_month_day kToday{2025y / January / 10d};

// The client's overall limit where a body stalls: it ends the stall, and it is also the limit of
// the cookie, crumb and chain requests that must succeed, TLS handshake and all.
constexpr auto kStallLimit = 3s;

std::string chain_answer(const std::string& contracts_calls,
                         const std::string& quote = R"({"regularMarketPrice":187.2})",
                         const std::string& expiration = "1737072000") {
  return R"({"optionChain":{"result":[{"expirationDates":[1737676800,1737072000],"quote":)" + quote +
         R"(,"options":[{"expirationDate":)" + expiration + R"(,"calls":[)" + contracts_calls +
         R"(],"puts":[{"contractSymbol":"AAPL250117P00150000","strike":150,"bid":0,"volume":-1}]},)"
         R"({"expirationDate":1737676800,"calls":[],"puts":[]}]}],"error":null}})";
}

std::expected<domain::OptionChain, std::string> chain_of(const std::string& body) {
  auto envelope = read_envelope(body);
  if (!envelope) return std::unexpected(std::string("malformed"));
  return chain_from_yahoo("AAPL", envelope->option_chain.result, kToday, {});
}

TEST(YahooChainReader, BuildsTheFirstExpiryWithItsRules) {
  auto chain = chain_of(chain_answer(
      R"({"contractSymbol":"AAPL250117C00150000","strike":150,"lastPrice":1.5,"impliedVolatility":0.2543,"currency":"USD"},)"
      R"({"contractSymbol":"SHORTSYMBL","strike":155,"impliedVolatility":0},{"contractSymbol":"X","strike":0})",
      R"({"regularMarketPrice":187.2,"trailingAnnualDividendYield":0})"));
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(chain->expiration, "2025-01-17");
  EXPECT_EQ(chain->expirations, (std::vector<std::string>{"2025-01-24", "2025-01-17"}));
  EXPECT_EQ(chain->dte, 7);
  ASSERT_EQ(chain->calls.size(), 2U);
  EXPECT_EQ(chain->calls[0].implied_volatility->to_string(), "0.2543");
  EXPECT_EQ(chain->calls[0].implied_volatility_source, domain::ImpliedVolatilitySource::Provider);
  EXPECT_EQ(chain->calls[0].last_price->to_string(), "1.5");
  EXPECT_FALSE(chain->calls[1].occ_symbol);
  EXPECT_FALSE(chain->calls[1].implied_volatility_source);
  ASSERT_EQ(chain->puts.size(), 1U);
  EXPECT_FALSE(chain->puts[0].bid);
  EXPECT_EQ(chain->puts[0].volume.to_string(), "0");
  EXPECT_EQ(chain->underlying_price->to_string(), "187.2");
  EXPECT_EQ(chain->dividend_yield->to_string(), "0");
  EXPECT_EQ(chain->warnings, std::vector<std::string>{"Showing the keyless fallback chain."});
  EXPECT_EQ(chain->provider, domain::ProviderId::YFinance);
}

TEST(YahooChainReader, RefusalsAndMalformedAnswers) {
  const std::string call = R"({"contractSymbol":"AAPL250117C00150000","strike":150})";
  EXPECT_EQ(chain_of(chain_answer(call, "{}", "1737158399"))->expiration, "2025-01-17");
  EXPECT_FALSE(chain_of(chain_answer(call, R"({"trailingAnnualDividendYield":1.2})"))->dividend_yield);
  EXPECT_EQ(chain_of(chain_answer(call, "{}", "1737072000.5")).error(), "malformed");
  EXPECT_EQ(chain_of(chain_answer(R"({"contractSymbol":"A","strike":"150"})")).error(), "malformed");
  EXPECT_EQ(chain_of(R"({"optionChain":{"result":[{"expirationDates":[],"options":[]}]}})").error(), "malformed");
  EXPECT_EQ(chain_of(R"({"optionChain":{"result":[],"result":[]}})").error(), "malformed");
  EXPECT_EQ(chain_of(R"({"optionChain":{"result":[]}})").error(), "empty response");
  EXPECT_EQ(chain_of(R"({"optionChain":{"result":[{"expirationDates":[],"quote":{},"options":[]}]}})").error(),
            "empty chain");
  EXPECT_EQ(chain_of(R"({"optionChain":{"result":[[[],{},[[1737072000,[],[]]]]]}})").error(), "empty chain");
}

TEST(YahooChainReader, TotalsBeyondTheDecimalRangeMakeNoChain) {
  const std::string big = R"({"contractSymbol":"AAPL250117C00150000","strike":150,"volume":5e28})";
  ASSERT_TRUE(chain_of(chain_answer(big)));
  EXPECT_EQ(chain_of(chain_answer(big + "," + big)).error(), "totals beyond the decimal range");
}

bool logged(const log::Capture& capture, std::string_view text) {
  for (const auto& line : capture.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class YahooOptionsFetch : public ::testing::Test {
 protected:
  std::shared_ptr<YahooOptionsSession> session() {
    if (!session_) session_ = YahooOptionsSession::create(fake_.endpoints(), fake_.environment()).value();
    return session_;
  }
  // Runs a fetch, moving the manual clock over every retry pause.
  std::expected<YahooEnvelope, std::string> fetch(std::optional<std::string> expiry = std::nullopt,
                                                  async::CancellationToken token = {}) {
    auto handle = fake_.runtime().spawn(fetch_yahoo_chain(session(), "AAPL", std::move(expiry), token));
    while (!handle.is_finished()) {
      if (fake_.clock().wait_for_sleepers(1, 20ms)) fake_.clock().advance(1500ms);
    }
    return handle.join_blocking().value();
  }
  void serve_options(int status, std::string body = "") {
    testkit::Reply reply =
        testkit::Reply::json(body.empty() ? chain_answer(R"({"contractSymbol":"A","strike":1})") : body);
    reply.status = status;
    fake_.server().route("GET", "/v7/finance/options/AAPL", reply);
  }

  testing::YahooFake fake_;
  std::shared_ptr<YahooOptionsSession> session_;
};

TEST_F(YahooOptionsFetch, QueryCarriesTheCrumbCookieAndExpiryMidnight) {
  fake_.serve_session("crumb-1");
  serve_options(200);
  ASSERT_TRUE(fetch("2025-01-17"));
  ASSERT_TRUE(fetch());
  std::vector<testkit::RecordedRequest> options;
  for (const auto& r : fake_.server().requests())
    if (r.path == "/v7/finance/options/AAPL") options.push_back(r);
  ASSERT_EQ(options.size(), 2U);
  EXPECT_EQ(options[0].query, "formatted=false&crumb=crumb-1&date=1737072000");
  EXPECT_EQ(options[1].query, "formatted=false&crumb=crumb-1");
  EXPECT_EQ(options[0].header("Cookie"), "A=1");
  EXPECT_EQ(fake_.count("/v1/test/getcrumb"), 1U);
  EXPECT_EQ(fetch("2025-02-30").error(), "Yahoo returned malformed option-chain data.");
}

TEST_F(YahooOptionsFetch, TicketIsReusedFor1199SecondsAndRenewedAt1200) {
  fake_.serve_session();
  serve_options(200);
  ASSERT_TRUE(fetch());
  fake_.clock().advance(1199s);
  ASSERT_TRUE(fetch());
  EXPECT_EQ(fake_.count("/v1/test/getcrumb"), 1U);
  fake_.clock().advance(1s);
  ASSERT_TRUE(fetch());
  EXPECT_EQ(fake_.count("/v1/test/getcrumb"), 2U);
}

TEST_F(YahooOptionsFetch, RetriesEndWithTheKindsSentence) {
  struct Case {
    int status;
    std::string body;
    std::size_t options_requests;
    std::size_t crumb_requests;
    std::string sentence;
  };
  const Case cases[] = {
      {401, "", 3, 3, "Yahoo rejected its refreshed options session."},
      {429, "", 3, 3, "Yahoo is rate-limiting option-chain requests."},
      {500, "", 3, 1, "Yahoo option-chain data is temporarily unavailable."},
      {200, "not json", 1, 1, "Yahoo returned malformed option-chain data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    testing::YahooFake fake;
    fake.serve_session();
    testkit::Reply reply = testkit::Reply::text(c.body);
    reply.status = c.status;
    fake.server().route("GET", "/v7/finance/options/AAPL", reply);
    auto session = YahooOptionsSession::create(fake.endpoints(), fake.environment()).value();
    auto handle = fake.runtime().spawn(fetch_yahoo_chain(session, "AAPL", std::nullopt, {}));
    while (!handle.is_finished())
      if (fake.clock().wait_for_sleepers(1, 20ms)) fake.clock().advance(1500ms);
    auto result = handle.join_blocking().value();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.sentence);
    EXPECT_EQ(fake.count("/v7/finance/options/AAPL"), c.options_requests);
    EXPECT_EQ(fake.count("/v1/test/getcrumb"), c.crumb_requests);
  }
}

TEST_F(YahooOptionsFetch, ARedirectToANameAndPasswordIsNotAskedAgain) {
  fake_.serve_session();
  fake_.server().route("GET", "/v7/finance/options/AAPL",
                       testkit::Reply::redirect(302, "https://name:secret@other.example/v7/finance/options/AAPL"));
  auto result = fetch();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Yahoo option-chain data is temporarily unavailable.");
  EXPECT_EQ(fake_.count("/v7/finance/options/AAPL"), 1U);
  EXPECT_EQ(fake_.count("/v1/test/getcrumb"), 1U);
}

TEST_F(YahooOptionsFetch, ABodyCutOrStalledIsMalformedAndNotAskedAgain) {
  for (const bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled" : "cut");
    testing::YahooFake fake;
    fake.serve_session();
    testkit::Reply reply = testkit::Reply::json(chain_answer(R"({"contractSymbol":"A","strike":1})"));
    reply.cut_after = 30;
    reply.hold_after_cut = stalled;
    fake.server().route("GET", "/v7/finance/options/AAPL", reply);
    // An overall limit that ends the stalled body; each request's handshake (a new connection
    // after every broken body) takes a loaded machine's two cores a few hundred milliseconds of it.
    auto client = http::ClientBuilder()
                      .user_agent("test")
                      .timeout(kStallLimit)
                      .ca_pem(fake.server().ca_pem())
                      .build()
                      .value();
    auto session = std::make_shared<YahooOptionsSession>(std::move(client), fake.endpoints());
    log::Capture capture;
    auto handle = fake.runtime().spawn(fetch_yahoo_chain(session, "AAPL", std::nullopt, {}));
    while (!handle.is_finished())
      if (fake.clock().wait_for_sleepers(1, 20ms)) fake.clock().advance(1500ms);
    auto result = handle.join_blocking().value();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Yahoo returned malformed option-chain data.");
    EXPECT_EQ(fake.count("/v7/finance/options/AAPL"), 1U);
    EXPECT_FALSE(logged(capture, "yahoo_chain_request_failed"));
  }
}

// The status decides first: a server fault whose body breaks off or stalls is still a server
// fault, asked again and told in its own words.
TEST_F(YahooOptionsFetch, AServerFaultWhoseBodyBreaksOffKeepsItsRetry) {
  for (const int status : {500, 503}) {
    for (const bool stalled : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (stalled ? " stalled" : " cut"));
      testing::YahooFake fake;
      fake.serve_session();
      testkit::Reply reply = testkit::Reply::text(std::string(200, 'x'));
      reply.status = status;
      reply.cut_after = 30;
      reply.hold_after_cut = stalled;
      fake.server().route("GET", "/v7/finance/options/AAPL", reply);
      auto client = http::ClientBuilder()
                        .user_agent("test")
                        .timeout(kStallLimit)
                        .ca_pem(fake.server().ca_pem())
                        .build()
                        .value();
      auto session = std::make_shared<YahooOptionsSession>(std::move(client), fake.endpoints());
      auto handle = fake.runtime().spawn(fetch_yahoo_chain(session, "AAPL", std::nullopt, {}));
      while (!handle.is_finished())
        if (fake.clock().wait_for_sleepers(1, 20ms)) fake.clock().advance(1500ms);
      auto result = handle.join_blocking().value();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Yahoo option-chain data is temporarily unavailable.");
      EXPECT_EQ(fake.count("/v7/finance/options/AAPL"), 3U);
    }
  }
}

TEST_F(YahooOptionsFetch, CookieAndCrumbFailuresLogTheErrorAlone) {
  log::Capture capture;
  auto broken = std::make_shared<YahooOptionsSession>(
      clients::build_client(clients::yahoo_options_session(), fake_.environment()).value(),
      YahooEndpoints{"https://127.0.0.1:1", "https://127.0.0.1:1", "https://127.0.0.1:1", ""});
  auto handle = fake_.runtime().spawn(fetch_yahoo_chain(broken, "AAPL", std::nullopt, {}));
  while (!handle.is_finished())
    if (fake_.clock().wait_for_sleepers(1, 20ms)) fake_.clock().advance(1500ms);
  EXPECT_EQ(handle.join_blocking().value().error(), "Yahoo option-chain data is temporarily unavailable.");
  const auto records = capture.events("yahoo_cookie_request_failed");
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records[0].line.starts_with("event=yahoo_cookie_request_failed error=")) << records[0].line;

  // A cookie that works and a crumb host that cannot be reached.
  capture.clear();
  fake_.serve_session();
  auto no_crumb = std::make_shared<YahooOptionsSession>(
      clients::build_client(clients::yahoo_options_session(), fake_.environment()).value(),
      YahooEndpoints{fake_.server().base_url(), "https://127.0.0.1:1", "https://127.0.0.1:1", fake_.server().base_url()});
  handle = fake_.runtime().spawn(fetch_yahoo_chain(no_crumb, "AAPL", std::nullopt, {}));
  while (!handle.is_finished())
    if (fake_.clock().wait_for_sleepers(1, 20ms)) fake_.clock().advance(1500ms);
  EXPECT_EQ(handle.join_blocking().value().error(), "Yahoo option-chain data is temporarily unavailable.");
  const auto crumbs = capture.events("yahoo_crumb_request_failed");
  ASSERT_FALSE(crumbs.empty());
  EXPECT_TRUE(crumbs[0].line.starts_with("event=yahoo_crumb_request_failed error=")) << crumbs[0].line;
}

TEST_F(YahooOptionsFetch, RenewalFailuresAreRetriedAndCrumbsChecked) {
  fake_.server().route("GET", "/", testkit::Reply::text("no cookie"));
  serve_options(200);
  EXPECT_EQ(fetch().error(), "Yahoo returned malformed option-chain data.");
  EXPECT_EQ(fake_.count("/"), 3U);
  EXPECT_EQ(fake_.count("/v7/finance/options/AAPL"), 0U);

  fake_.serve_session(std::string(201, 'c'));
  EXPECT_EQ(fetch().error(), "Yahoo returned malformed option-chain data.");
  fake_.serve_session("line\nbreak");
  EXPECT_EQ(fetch().error(), "Yahoo returned malformed option-chain data.");
  fake_.serve_session(std::string(200, 'c'));
  EXPECT_TRUE(fetch());
}

TEST_F(YahooOptionsFetch, TransportFailuresLogWithoutTheCrumb) {
  fake_.serve_session("secret-crumb");
  ASSERT_TRUE(fetch().error().size());  // no options route: 404, unavailable
  log::Capture capture;
  auto broken = std::make_shared<YahooOptionsSession>(
      clients::build_client(clients::yahoo_options_session(), fake_.environment()).value(),
      YahooEndpoints{fake_.server().base_url(), "https://127.0.0.1:1", "https://127.0.0.1:1", ""});
  {
    auto guard = fake_.runtime().block_on(broken->ticket().write()).value();
    *guard = YahooSessionTicket{"A=1", "secret-crumb", fake_.clock().now()};
  }
  auto handle = fake_.runtime().spawn(fetch_yahoo_chain(broken, "AAPL", std::nullopt, {}));
  while (!handle.is_finished())
    if (fake_.clock().wait_for_sleepers(1, 20ms)) fake_.clock().advance(1500ms);
  EXPECT_EQ(handle.join_blocking().value().error(), "Yahoo option-chain data is temporarily unavailable.");
  EXPECT_TRUE(logged(capture, "event=yahoo_chain_request_failed ticker=AAPL error="));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("secret-crumb"), std::string::npos) << line;
}

TEST_F(YahooOptionsFetch, ShutdownDuringAPauseEndsWithTheCancelledSentence) {
  fake_.serve_session();
  serve_options(500);
  async::CancellationToken token;
  auto handle = fake_.runtime().spawn(fetch_yahoo_chain(session(), "AAPL", std::nullopt, token));
  ASSERT_TRUE(fake_.clock().wait_for_sleepers(1));
  fake_.clock().advance(750ms);
  ASSERT_TRUE(fake_.clock().wait_for_sleepers(1));
  token.cancel();
  EXPECT_EQ(handle.join_blocking().value().error(), "Yahoo option request was cancelled.");
  EXPECT_EQ(fake_.count("/v7/finance/options/AAPL"), 2U);
}

}  // namespace
}  // namespace kova::provider::yfinance::options
