// get_option_chain and get_option_quotes through the dispatcher against loopback fakes of
// Yahoo, LSE and Alpaca and a scripted Interactive Brokers session: every skeleton and quote
// source path with its notices and logs, the snapshots' ages, and the quote refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "command_harness.hpp"
#include "brokers/ibkr_link.hpp"
#include "kova/broker/ibkr/testing/scripted_tws.hpp"
#include "kova/async/task.hpp"
#include "options/option_quote_source.hpp"
#include "options/option_visuals_chains.hpp"
#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/storage/connection.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"
#include "timer_clock.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using broker::ibkr::TwsApiError;
using broker::ibkr::options::IbkrOptionSnapshot;
using broker::ibkr::options::OccContract;

constexpr const char* kCall = "AAPL270115C00150000";
constexpr const char* kPut = "AAPL270115P00150000";

std::string yahoo_answer() {
  return std::string(R"({"optionChain":{"result":[{"expirationDates":[1799971200,1802995200],)"
                     R"("quote":{"regularMarketPrice":187.2},"options":[{"expirationDate":1799971200,)"
                     R"("calls":[{"contractSymbol":")") +
         kCall + R"(","strike":150,"lastPrice":38.5,"bid":38,"ask":39,"volume":12,"openInterest":100}],)"
                 R"("puts":[{"contractSymbol":")" +
         kPut + R"(","strike":150,"lastPrice":0.8,"openInterest":40}]}]}]}})";
}

std::string lse_rows() {
  return std::string(R"({"rows":[{"expiration":"2027-01-15","type":"call","strike":"150","symbol":")") + kCall +
         R"(","volume":"0"},{"expiration":"2027-01-15","type":"put","strike":"150","volume":"3"}]})";
}

// A TWS session whose answers the test writes.
class ScriptedSession final : public broker::ibkr::TwsSession {
 public:
  int version = 176;
  std::map<std::string, std::expected<IbkrOptionSnapshot, TwsApiError>> answers;
  std::atomic<int> asked{0};
  std::atomic<int> typed{0};
  std::atomic<int> running{0};  // snapshots started and not ended (given up included)
  std::atomic<bool> shut{false};
  // Silent: every snapshot waits for its batch's gate (the test moves the clock by the 6 s a
  // silent host takes, then opens it) and answers no tick.
  bool silent = false;
  std::vector<async::CancellationToken> gates = std::vector<async::CancellationToken>(8);

  int server_version() const override { return version; }
  async::Task<std::expected<void, TwsApiError>> request_market_data_type(int) override {
    ++typed;
    co_return std::expected<void, TwsApiError>{};
  }
  async::Task<std::expected<IbkrOptionSnapshot, TwsApiError>> option_snapshot(OccContract contract) override {
    const int number = asked++;
    struct Running {
      std::atomic<int>& n;
      explicit Running(std::atomic<int>& c) : n(c) { ++n; }
      ~Running() { --n; }
    } counted(running);
    if (silent) {
      auto gate = gates.at(static_cast<std::size_t>(number / 50));
      co_await gate.cancelled();
      IbkrOptionSnapshot empty;
      empty.symbol = contract.symbol;
      co_return empty;
    }
    auto it = answers.find(contract.symbol);
    if (it == answers.end()) co_return std::unexpected(TwsApiError{TwsApiError::Kind::Other, "no security definition"});
    co_return it->second;
  }
  async::Task<std::expected<std::unique_ptr<broker::ibkr::MarketDataStream>, TwsApiError>> request_market_data(
      broker::ibkr::OptionContractSpec, broker::ibkr::MarketDataMode) override {
    co_return std::unexpected(TwsApiError{TwsApiError::Kind::Other, "not scripted"});
  }
  async::Task<void> shutdown() override {
    shut = true;
    co_return;
  }
};

async::Instant far() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

IbkrOptionSnapshot ib_row(const char* symbol, const char* bid, const char* ask, bool delayed) {
  IbkrOptionSnapshot row;
  row.symbol = symbol;
  if (bid) row.bid = Decimal::parse(bid).value();
  if (ask) row.ask = Decimal::parse(ask).value();
  row.volume = Decimal(4);
  row.delayed = delayed;
  return row;
}

bool logged(const log::Capture& capture, std::string_view text) {
  for (const auto& line : capture.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.push_back(v.as_string());
  return out;
}

class OptionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keystore = os_keystore::key_file_keystore(tmp_.path() / "key");
    vault_ = *credential_vault::open(tmp_.path(), *keystore);
    yahoo_.route("GET", "/", testkit::Reply::text("ok").with_header("Set-Cookie", "B=1; Path=/"));
    yahoo_.route("GET", "/v1/test/getcrumb", testkit::Reply::text("crumb"));
    yahoo_.route("GET", "/v7/finance/options/AAPL", testkit::Reply::json(yahoo_answer()));
  }
  AppState& state(std::shared_ptr<async::Clock> clock = nullptr) {
    AppConfig config;
    config.endpoints = *Endpoints::with_overrides(R"({"yahoo":")" + yahoo_.base_url() + R"(","lse.rest":")" +
                                                  lse_.base_url() + R"(/vault","alpaca.data":")" +
                                                  alpaca_.base_url() + R"("})");
    state_ = std::make_unique<AppState>(std::move(config));
    state_->install_vault(vault_);
    harness_ = std::make_unique<test_support::CommandHarness>(state_.get(), async::RuntimeOptions{2, 2, clock});
    return *state_;
  }
  void store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(credential_vault::write_secret(*vault_, key, secret_store::SecretBytes::copy_of(value)));
  }
  std::shared_ptr<ScriptedSession> connect_ibkr() {
    auto session = std::make_shared<ScriptedSession>();
    auto link = ibkr_link(*state_);
    auto guard = harness_->runtime().block_on(link->state.lock_for(kova::app::kLinkWait)).value().value();
    guard->session = broker::ibkr::testing_tws::scripted_session(session);
    return session;
  }
  json::Value call(std::string_view command, const std::string& args, bool expect_ok = true) {
    auto answer = harness_->call(std::string(command), args);
    EXPECT_EQ(answer.ok, expect_ok) << answer.json;
    return json::parse(answer.json).value();
  }
  json::Value chain(const std::string& request = R"({"ticker":"aapl"})", bool expect_ok = true) {
    return call("get_option_chain", R"({"request":)" + request + "}", expect_ok);
  }
  std::size_t count(const testkit::FakeServer& server, std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }

  test_support::TempDir tmp_{"kova-options"};
  std::shared_ptr<CredentialVault> vault_;
  testkit::FakeServer yahoo_, lse_, alpaca_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<test_support::CommandHarness> harness_;
};

constexpr const char* kNoSource =
    "Add Alpaca paper credentials in KEYS, or connect Interactive Brokers in BROK, to enrich bid/ask with quotes.";

TEST_F(OptionCommands, YahooAloneWithoutAnLseKeyOrAQuoteSource) {
  state();
  log::Capture capture;
  auto c = chain();
  EXPECT_EQ(c.find("provider")->as_string(), "yFinance");
  EXPECT_EQ(c.find("ticker")->as_string(), "AAPL");
  EXPECT_EQ(c.find("expiration")->as_string(), "2027-01-15");
  EXPECT_EQ(texts(*c.find("warnings")), (std::vector<std::string>{"Showing the keyless fallback chain.",
                                                                   "LSE is not configured; using the keyless fallback chain.",
                                                                   kNoSource}));
  EXPECT_EQ(c.find("quoteNotice")->as_string(), kNoSource);
  EXPECT_TRUE(c.find("quoteProvider")->is_null());
  const auto& call0 = c.find("calls")->as_array()[0];
  EXPECT_EQ(call0.find("impliedVolatilitySource")->as_string(), "quote");
  EXPECT_FALSE(call0.find("greeks")->is_null());
  EXPECT_EQ(c.find("totals")->find("callOpenInterest")->as_string(), "100");
  EXPECT_TRUE(logged(capture, "event=chain_loaded ticker=AAPL expiry=2027-01-15 provider=YFinance calls=1 puts=1 "
                              "expirations=2 indicative_quotes=false"));
}

TEST_F(OptionCommands, LseSkeletonPathsAndTheirNotices) {
  state();
  store("lse.apiKey", "lse-key");
  // Refused key: the notice names the kind, Yahoo carries the chain.
  lse_.route("GET", "/vault/options/chain", testkit::Reply::status_only(401));
  auto refused = chain(R"({"ticker":"AAPL","expiry":"2027-01-15"})");
  EXPECT_EQ(refused.find("provider")->as_string(), "yFinance");
  auto w = texts(*refused.find("warnings"));
  EXPECT_NE(std::find(w.begin(), w.end(), "LSE option chain unavailable (Unauthorized)."), w.end());
  EXPECT_EQ(lse_.requests().back().query, "underlying=AAPL&limit=30000&expiry=2027-01-15");

  // No rows: no notice.
  lse_.route("GET", "/vault/options/chain", testkit::Reply::json(R"({"rows":[]})"));
  auto empty = chain(R"({"ticker":"AAPL","spot":"1"})");
  EXPECT_EQ(empty.find("provider")->as_string(), "yFinance");
  EXPECT_EQ(texts(*empty.find("warnings"))[0], "Showing the keyless fallback chain.");
  EXPECT_EQ(texts(*empty.find("warnings"))[1], kNoSource);
  EXPECT_EQ(lse_.requests().back().query, "underlying=AAPL&limit=30000");

  // Volumes whose total leaves the decimal range: a malformed LSE answer, named; Yahoo carries the chain.
  lse_.route("GET", "/vault/options/chain",
             testkit::Reply::json(R"({"rows":[{"expiration":"2027-01-15","type":"call","strike":"150","volume":"50000000000000000000000000000"},)"
                                  R"({"expiration":"2027-01-15","type":"call","strike":"155","volume":"50000000000000000000000000000"}]})"));
  auto beyond = chain(R"({"ticker":"AAPL","spot":"3"})");
  EXPECT_EQ(beyond.find("provider")->as_string(), "yFinance");
  w = texts(*beyond.find("warnings"));
  EXPECT_NE(std::find(w.begin(), w.end(), "LSE option chain unavailable (MalformedResponse)."), w.end());

  // Both: LSE skeleton with Yahoo's gaps filled.
  lse_.route("GET", "/vault/options/chain", testkit::Reply::json(lse_rows()));
  auto both = chain(R"({"ticker":"AAPL","spot":"2"})");
  EXPECT_EQ(both.find("provider")->as_string(), "londonStrategicEdge");
  EXPECT_EQ(texts(*both.find("supplementalProviders")), std::vector<std::string>{"yFinance"});
  EXPECT_EQ(texts(*both.find("warnings")), std::vector<std::string>{kNoSource});
  EXPECT_EQ(both.find("underlyingPrice")->as_string(), "2");
  const auto& put = both.find("puts")->as_array()[0];
  EXPECT_EQ(put.find("occSymbol")->as_string(), kPut);  // from the Yahoo partner
  EXPECT_EQ(put.find("volume")->as_string(), "3");
  EXPECT_EQ(put.find("openInterest")->as_string(), "40");
  EXPECT_EQ(both.find("calls")->as_array()[0].find("volume")->as_string(), "12");
}

TEST_F(OptionCommands, YahooFailingBesideLseAndWithoutIt) {
  state();
  store("lse.apiKey", "lse-key");
  lse_.route("GET", "/vault/options/chain", testkit::Reply::json(lse_rows()));
  yahoo_.route("GET", "/v7/finance/options/AAPL", testkit::Reply::text("not json"));
  auto lse_only = chain();
  EXPECT_EQ(lse_only.find("provider")->as_string(), "londonStrategicEdge");
  auto w = texts(*lse_only.find("warnings"));
  EXPECT_NE(std::find(w.begin(), w.end(), "yfinance supplement is temporarily unavailable."), w.end());

  lse_.route("GET", "/vault/options/chain", testkit::Reply::json("[]"));
  log::Capture capture;
  auto failed = chain(R"({"ticker":"AAPL","expiry":"2027-02-19"})", false);
  EXPECT_EQ(failed.find("code")->as_string(), "provider_unavailable");
  EXPECT_TRUE(logged(capture, "event=chain_failed ticker=AAPL reason="));
  EXPECT_TRUE(logged(capture, "Yahoo returned malformed option-chain data."));
}

TEST_F(OptionCommands, AlpacaPaintsTheChainOrSaysWhyNot) {
  state();
  store("alpaca.apiKeyId", "key-id");
  store("alpaca.secretKey", "secret");
  alpaca_.route("GET", "/v1beta1/options/snapshots/AAPL",
                testkit::Reply::json(std::string(R"({"snapshots":{")") + kCall +
                                     R"(":{"latestQuote":{"bp":"37.90","ap":"38.10","bs":1,"as":2,"t":1700000000}}}})"));
  auto painted = chain();
  EXPECT_EQ(painted.find("quoteProvider")->as_string(), "alpaca");
  EXPECT_TRUE(painted.find("quoteIndicative")->as_bool());
  EXPECT_TRUE(painted.find("quoteNotice")->is_null());
  EXPECT_EQ(painted.find("calls")->as_array()[0].find("bid")->as_string(), "37.90");
  EXPECT_EQ(alpaca_.requests().back().query, "feed=indicative&expiration_date=2027-01-15&limit=1000");

  alpaca_.route("GET", "/v1beta1/options/snapshots/AAPL", testkit::Reply::status_only(401));
  auto refused = chain(R"({"ticker":"AAPL","expiry":"2027-01-15"})");
  EXPECT_EQ(refused.find("quoteNotice")->as_string(), "Alpaca rejected the stored paper credentials.");
  EXPECT_TRUE(refused.find("quoteProvider")->is_null());
}

TEST_F(OptionCommands, InteractiveBrokersQuotesThroughTheLink) {
  state();
  auto session = connect_ibkr();
  session->answers.emplace(kCall, ib_row(kCall, "38", "38.4", true));
  session->answers.emplace(kPut, ib_row(kPut, nullptr, nullptr, false));
  log::Capture capture;
  auto quoted = chain();
  EXPECT_EQ(quoted.find("quoteProvider")->as_string(), "interactiveBrokers");
  EXPECT_TRUE(quoted.find("quoteDelayed")->as_bool());
  EXPECT_TRUE(logged(capture, "event=chain_ibkr_quotes_loaded ticker=AAPL expiry=2027-01-15 legs=2 quoted=2 delayed=1"));

  session->answers.erase(kCall);
  session->answers.insert_or_assign(kCall, ib_row(kCall, nullptr, nullptr, false));
  auto no_market = chain(R"({"ticker":"AAPL","expiry":"2027-01-15"})");
  EXPECT_EQ(no_market.find("quoteNotice")->as_string(), "Interactive Brokers answered with no market for these contracts.");
  auto w = texts(*no_market.find("warnings"));
  EXPECT_EQ(std::find(w.begin(), w.end(), "Interactive Brokers answered with no market for these contracts."), w.end());

  session->answers.insert_or_assign(kCall, std::unexpected(TwsApiError{TwsApiError::Kind::ConnectionFailed, "gone"}));
  auto lost = chain(R"({"ticker":"AAPL","spot":"187"})");
  EXPECT_EQ(lost.find("quoteNotice")->as_string(),
            "Interactive Brokers could not quote the chain: The connection to Trader Workstation or IB Gateway ended "
            "(the host went away). Connect the link again in Brokerage.");
  EXPECT_TRUE(logged(capture, "event=chain_ibkr_quotes_failed ticker=AAPL"));
  // A lost request keeps the session (a dead socket leaves through the session's watcher): the
  // next chain asks it again.
  EXPECT_FALSE(session->shut);
  const int asked = session->asked;
  session->answers.insert_or_assign(kCall, ib_row(kCall, "38", "38.4", false));
  EXPECT_EQ(chain(R"({"ticker":"AAPL","spot":"188"})").find("quoteProvider")->as_string(), "interactiveBrokers");
  EXPECT_GT(session->asked, asked);
}

// Behind another conversation the chain waits 15 s for the link and answers unquoted, saying
// the link was busy; that chain is not kept as fresh, so the next request is quoted.
TEST_F(OptionCommands, ABusyLinkAnswersTheChainUnquotedAndKeepsNothing) {
  auto clock = std::make_shared<test_support::TimerClock>(
      async::WallTime{std::chrono::system_clock::now().time_since_epoch()});
  state(clock);
  auto session = connect_ibkr();
  session->answers.emplace(kCall, ib_row(kCall, "38", "38.4", false));
  auto held = harness_->runtime().block_on(ibkr_link(*state_)->state.lock_for(kova::app::kLinkWait)).value().value();
  harness_->send("get_option_chain", R"({"request":{"ticker":"aapl"}})");
  // The link wait, not the chain provider's request limits.
  ASSERT_TRUE(clock->wait_for_timer(kova::app::kLinkWait));
  clock->advance(kova::app::kLinkWait);
  ASSERT_TRUE(harness_->wait_answers(1));
  const auto busy = json::parse(harness_->answer(0).json).value();
  EXPECT_EQ(busy.find("quoteNotice")->as_string(),
            "The link to Interactive Brokers was busy with another request, so these contracts were not priced; try "
            "again in a moment.");
  EXPECT_TRUE(busy.find("quoteProvider")->is_null());
  EXPECT_EQ(session->asked, 0);
  held.unlock();
  EXPECT_EQ(chain().find("quoteProvider")->as_string(), "interactiveBrokers");
  EXPECT_GT(session->asked, 0);
}

TEST_F(OptionCommands, WithoutASessionTheLinkSaysSo) {
  state();
  auto link = ibkr_link(*state_);
  auto answer = harness_->runtime().block_on(ibkr::option_chain_snapshot(link, {}, far())).value();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, broker::ibkr::IbkrLinkErrorKind::HostAbsent);
  EXPECT_EQ(broker::ibkr::error_user_message(answer.error()), "Kova is not connected to Trader Workstation or IB Gateway.");
  // An empty list answers empty and sends nothing, even to a host too old for the data type.
  auto old = connect_ibkr();
  old->version = 54;
  auto empty = harness_->runtime().block_on(ibkr::option_chain_snapshot(link, {}, far())).value();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(old->typed, 0);
  // A contract for that host: the request fails and the session stays.
  auto refused =
      harness_->runtime()
          .block_on(ibkr::option_chain_snapshot(link, {*broker::ibkr::options::parse_occ_symbol(kCall)}, far()))
          .value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, broker::ibkr::IbkrLinkErrorKind::RequestFailed);
  EXPECT_EQ(broker::ibkr::error_user_message(refused.error()),
            "Interactive Brokers did not complete the request. this host speaks version 54 and 55 is needed for market "
            "data type requests");
  EXPECT_EQ(old->asked, 0);
  EXPECT_FALSE(old->shut);
  EXPECT_TRUE(harness_->runtime().block_on(ibkr::is_connected(link)).value());
}

TEST_F(OptionCommands, FourHundredContractsOnASilentHostAnswerWithinTheLimitAndLeaveNothingRunning) {
  // 200 strikes of calls and puts; every snapshot runs its full 6 s without a tick.
  std::string calls, puts;
  for (int strike = 100; strike < 300; ++strike) {
    const std::string digits = fmt::format("{:05d}000", strike);
    if (!calls.empty()) {
      calls += ",";
      puts += ",";
    }
    calls += fmt::format(R"({{"contractSymbol":"AAPL270115C{}","strike":{},"openInterest":1}})", digits, strike);
    puts += fmt::format(R"({{"contractSymbol":"AAPL270115P{}","strike":{},"openInterest":1}})", digits, strike);
  }
  yahoo_.route("GET", "/v7/finance/options/AAPL",
               testkit::Reply::json(R"({"optionChain":{"result":[{"expirationDates":[1799971200],)"
                                    R"("quote":{"regularMarketPrice":187.2},"options":[{"expirationDate":1799971200,)"
                                    R"("calls":[)" + calls + R"(],"puts":[)" + puts + "]}]}]}}"));
  auto clock = std::make_shared<async::ManualClock>(async::WallTime{std::chrono::system_clock::now().time_since_epoch()});
  state(clock);
  auto session = connect_ibkr();
  session->silent = true;
  harness_->send("get_option_chain", R"({"request":{"ticker":"aapl"}})");
  const auto answered = [&] { return harness_->answer(0).received; };
  // Each batch: once its 50 requests are out, the 6 s a silent host takes pass, then they end.
  for (int batch = 0; batch < 8 && !answered(); ++batch) {
    if (!testkit::wait_until([&] { return answered() || session->asked >= 50 * (batch + 1); })) break;
    if (answered()) break;
    clock->advance(broker::ibkr::kSnapshotWait);
    session->gates[static_cast<std::size_t>(batch)].cancel();
  }
  ASSERT_TRUE(harness_->wait_answers(1));
  const auto answer = harness_->answer(0);
  ASSERT_TRUE(answer.ok) << answer.json;
  // Six batches of 50 fit the 40 s the chain gives them; the other 100 contracts stay unpriced.
  EXPECT_EQ(session->asked, 300);
  EXPECT_EQ(json::parse(answer.json).value().find("quoteNotice")->as_string(),
            "Interactive Brokers did not price 100 of these contracts in time.");
  EXPECT_TRUE(testkit::wait_until([&] { return session->running == 0; }));
  clock->advance(60s);
  EXPECT_EQ(session->asked, 300);
}

TEST_F(OptionCommands, SnapshotsAreFreshFor30SecondsAndStandInFor600) {
  auto clock = std::make_shared<async::ManualClock>(async::WallTime{std::chrono::system_clock::now().time_since_epoch()});
  state(clock);
  auto first = chain();
  auto again = chain(R"({"ticker":" AAPL ","spot":"-1"})");
  EXPECT_EQ(again, first);
  EXPECT_EQ(count(yahoo_, "/v7/finance/options/AAPL"), 1U);

  clock->advance(29999ms);
  EXPECT_EQ(chain(), first);
  clock->advance(1ms);
  yahoo_.route("GET", "/v7/finance/options/AAPL", testkit::Reply::text("not json"));
  auto stale = chain();
  auto w = texts(*stale.find("warnings"));
  EXPECT_EQ(w.back(), "Live option-chain refresh failed; showing the last successful snapshot.");
  EXPECT_EQ(std::count(w.begin(), w.end(), w.back()), 1);
  EXPECT_EQ(stale.find("requestedAt")->as_string(), first.find("requestedAt")->as_string());
  auto stale_again = chain();
  EXPECT_EQ(stale_again, stale);

  clock->advance(600s);
  EXPECT_EQ(chain(R"({"ticker":"AAPL"})", false).find("code")->as_string(), "provider_unavailable");
}

// The chosen source "alpaca" and "ibkr" rows: credentials, the connection and the visuals decide.
TEST_F(OptionCommands, ChosenAlpacaAndIbkrSources) {
  state();
  std::filesystem::create_directories(tmp_.path() / "db");
  auto db = test_support::open_test_store(tmp_.path() / "db");
  ASSERT_TRUE(state_->install_store(db));
  const auto choose = [&](const char* source) {
    auto done = db->with_connection([&](storage::Connection& c) {
      return c.execute(
          "INSERT OR REPLACE INTO application_settings(singleton_id, settings_json, updated_at) VALUES (1, ?1, 'x')",
          {std::string(R"({"options":{"chainSource":")") + source + R"(","alpacaFeed":"opra"}})"});
    });
    ASSERT_TRUE(done.has_value());
  };
  using Kind = OptionQuoteSource::Kind;
  const auto resolve = [&](bool visuals) {
    return harness_->runtime().block_on(option_quote_source::resolve_source(*state_, visuals)).value().value();
  };

  choose("alpaca");
  auto none = resolve(false);
  EXPECT_EQ(none.source.kind, Kind::Unavailable);
  EXPECT_EQ(none.source.reason,
            "Alpaca is the chosen option quote source but has no credentials in KEYS; bid/ask are the chain provider's own.");
  store("alpaca.apiKeyId", "id");
  EXPECT_EQ(resolve(false).source.kind, Kind::Unavailable);  // the key ID alone is no pair
  store("alpaca.secretKey", "secret");
  auto chosen = resolve(true);
  EXPECT_EQ(chosen.source.kind, Kind::Alpaca);
  EXPECT_EQ(chosen.source.feed, domain::AlpacaOptionFeed::Opra);
  EXPECT_FALSE(chosen.notice);

  choose("ibkr");
  auto unconnected = resolve(false);
  EXPECT_EQ(unconnected.source.kind, Kind::Unavailable);
  EXPECT_EQ(unconnected.source.reason,
            "Interactive Brokers is the chosen option quote source but is not connected. Connect it in Brokerage "
            "(BROK), or choose Alpaca in Settings \u25b8 Data & API.");
  connect_ibkr();
  EXPECT_EQ(resolve(false).source.kind, Kind::InteractiveBrokers);
  auto spared = resolve(true);
  EXPECT_EQ(spared.source.kind, Kind::Alpaca);
  EXPECT_EQ(spared.notice, "Interactive Brokers quotes the chain on screen; the surface's expiries are quoted from "
                           "Alpaca to spare the socket.");
  ASSERT_TRUE(credential_vault::delete_secret(*vault_, "alpaca.secretKey"));
  auto bare = resolve(true);
  const std::string sentence =
      "Interactive Brokers quotes the chain on screen; the surface's expiries need Alpaca credentials in KEYS to be "
      "quoted, and stand on the chain provider's own figures without them.";
  EXPECT_EQ(bare.source.kind, Kind::Unavailable);
  EXPECT_EQ(bare.source.reason, sentence);
  EXPECT_EQ(bare.notice, sentence);
}

// The spot joins the snapshot key as its text at two places, ties to even; a spot of 0 or below
// is no spot.
TEST_F(OptionCommands, TheSpotKeyIsRoundedHalfToEven) {
  state();
  const auto loads = [&] { return count(yahoo_, "/v7/finance/options/AAPL"); };
  ASSERT_TRUE(chain(R"({"ticker":"AAPL"})").is_object());
  for (const char* same : {R"("0")", R"("-1")"}) chain(std::string(R"({"ticker":"AAPL","spot":)") + same + "}");
  EXPECT_EQ(loads(), 1U);
  chain(R"({"ticker":"AAPL","spot":"100"})");
  for (const char* same : {"100.00", "100.004", "100.005"}) chain(std::string(R"({"ticker":"AAPL","spot":")") + same + "\"}");
  EXPECT_EQ(loads(), 2U);
  chain(R"({"ticker":"AAPL","spot":"100.015"})");
  chain(R"({"ticker":"AAPL","spot":"100.02"})");
  EXPECT_EQ(loads(), 3U);
}

// At most 64 snapshots: the 65th key stored evicts the one stored first.
TEST_F(OptionCommands, TheSixtyFifthKeyEvictsTheEarliestStore) {
  state();
  const auto with_spot = [](int spot) { return R"({"ticker":"AAPL","spot":")" + std::to_string(spot) + R"("})"; };
  for (int spot = 1; spot <= 65; ++spot) chain(with_spot(spot));
  EXPECT_EQ(count(yahoo_, "/v7/finance/options/AAPL"), 65U);
  chain(with_spot(2));  // still stored
  EXPECT_EQ(count(yahoo_, "/v7/finance/options/AAPL"), 65U);
  chain(with_spot(1));  // evicted by the 65th
  EXPECT_EQ(count(yahoo_, "/v7/finance/options/AAPL"), 66U);
}

TEST_F(OptionCommands, ManyCallersOfOneKeyShareOneLoad) {
  state();
  yahoo_.route("GET", "/v7/finance/options/AAPL", testkit::Reply::json(yahoo_answer()).after(200ms));
  for (int i = 0; i < 4; ++i) harness_->send("get_option_chain", R"({"request":{"ticker":"AAPL"}})");
  ASSERT_TRUE(harness_->wait_answers());
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(harness_->answer(i).json, harness_->answer(0).json);
  EXPECT_EQ(count(yahoo_, "/v7/finance/options/AAPL"), 1U);
}

TEST_F(OptionCommands, ChainRequestsAreCheckedFirst) {
  state();
  for (const char* request : {R"({"ticker":"   "})", R"({"ticker":"BRK/B"})", R"({"ticker":"ABCDEFGHIJKLM"})",
                              R"({"ticker":"AAPL","expiry":"2027-02-30"})"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(chain(request, false).find("code")->as_string(), "market_request_invalid");
  }
  EXPECT_EQ(yahoo_.request_count(), 0U);
}

TEST_F(OptionCommands, QuoteRequestsAreRefusedWhenASymbolIsDroppedOrMerged) {
  state();
  std::string many = R"({"request":{"symbols":[)";
  for (int i = 0; i < 201; ++i) many += (i ? "," : "") + std::string("\"AAPL270115C") + std::to_string(10000000 + i) + "\"";
  many += "]}}";
  for (const std::string& args :
       {many, std::string(R"({"request":{"symbols":["aapl 240119c00150000","AAPL240119C00150000"]}})"),
        std::string(R"({"request":{"symbols":["AAPL24011C0015"]}})")}) {
    EXPECT_EQ(call("get_option_quotes", args, false).find("code")->as_string(), "market_request_invalid");
  }
  auto none = call("get_option_quotes", R"({"request":{"symbols":["aapl 240119c00150000"]}})");
  EXPECT_FALSE(none.find("configured")->as_bool());
  EXPECT_EQ(texts(*none.find("warnings")), std::vector<std::string>{kNoSource});
}

TEST_F(OptionCommands, AlpacaLatestQuotesComeInChunksOf100) {
  state();
  store("alpaca.apiKeyId", "key-id");
  store("alpaca.secretKey", "secret");
  EXPECT_EQ(json::to_json(call("get_option_quotes", R"({"request":{"symbols":[]}})")),
            R"({"configured":true,"quotes":[],"warnings":[]})");
  EXPECT_EQ(alpaca_.request_count(), 0U);

  int served = 0;
  bool fail_second = false;
  alpaca_.route("GET", "/v1beta1/options/quotes/latest", [&](const testkit::RecordedRequest&) {
    ++served;
    if (fail_second && served % 2 == 0) return testkit::Reply::status_only(500);
    return testkit::Reply::json(std::string(R"({"quotes":{")") + kCall + R"(":{"bp":1,"ap":1.1},"X":1}})");
  });
  std::string symbols = R"({"request":{"symbols":[)";
  for (int i = 149; i >= 0; --i) symbols += std::string(i == 149 ? "" : ",") + "\"AAPL270115C" + std::to_string(10000000 + i) + "\"";
  symbols += "]}}";
  auto quotes = call("get_option_quotes", symbols);
  EXPECT_TRUE(quotes.find("configured")->as_bool());
  EXPECT_EQ(quotes.find("quotes")->as_array().size(), 2U);
  const auto requests = alpaca_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].query.find("symbols=AAPL270115C10000000%2CAAPL270115C10000001"), 0U);
  EXPECT_NE(requests[0].query.find("AAPL270115C10000099&feed=indicative"), std::string::npos);

  fail_second = true;
  auto failed = call("get_option_quotes", symbols);
  EXPECT_TRUE(failed.find("quotes")->as_array().empty());
  EXPECT_EQ(texts(*failed.find("warnings")), std::vector<std::string>{"Alpaca indicative quotes are temporarily unavailable."});
}

TEST_F(OptionCommands, InteractiveBrokersLatestQuotes) {
  state();
  auto session = connect_ibkr();
  session->answers.emplace(kCall, ib_row(kCall, "1", "1.2", false));
  session->answers.emplace(kPut, ib_row(kPut, nullptr, nullptr, false));
  auto quotes = call("get_option_quotes", std::string(R"({"request":{"symbols":[")") + kPut + R"(",")" + kCall +
                                              R"(","AAPL270115X00150000"]}})");
  EXPECT_TRUE(quotes.find("configured")->as_bool());
  ASSERT_EQ(quotes.find("quotes")->as_array().size(), 1U);
  EXPECT_EQ(quotes.find("quotes")->as_array()[0].find("provider")->as_string(), "interactiveBrokers");
  EXPECT_EQ(session->asked.load(), 2);

  session->version = 10;
  auto refused = call("get_option_quotes", std::string(R"({"request":{"symbols":[")") + kCall + R"("]}})");
  EXPECT_EQ(texts(*refused.find("warnings"))[0].rfind("Interactive Brokers could not quote the contracts: ", 0), 0U);
}

TEST_F(OptionCommands, VisualsLoadChosenExpiriesAndSkipFailures) {
  state();
  auto& app = *state_;
  auto base = harness_->runtime().block_on(option_visuals::load_visual_chain(app, "AAPL", std::nullopt, std::nullopt)).value();
  ASSERT_TRUE(base);
  // Yahoo answers its one expiry whatever is asked: later expiries keep the base chain's date,
  // and a date Yahoo cannot read fails.
  yahoo_.route("GET", "/v7/finance/options/AAPL", [](const testkit::RecordedRequest& r) {
    if (r.query.find("date=1802995200") != std::string::npos) return testkit::Reply::text("not json");
    return testkit::Reply::json(yahoo_answer());
  });
  log::Capture capture;
  std::vector<std::string> expiries{"2027-02-19", "2027-01-15", "2027-02-19", "2027-01-22", "2027-01-29",
                                    "2027-02-05", "2027-02-12"};
  auto loaded = harness_->runtime()
                    .block_on(option_visuals::load_expiry_chains("AAPL", expiries, app, *base, std::nullopt))
                    .value();
  EXPECT_EQ(loaded.chains.size(), 5U);
  EXPECT_TRUE(std::is_sorted(loaded.chains.begin(), loaded.chains.end(),
                             [](const auto& a, const auto& b) { return a.expiration < b.expiration; }));
  EXPECT_EQ(std::count(loaded.warnings.begin(), loaded.warnings.end(), "Expiry 2027-02-19 is temporarily unavailable."), 1);
  EXPECT_TRUE(std::is_sorted(loaded.warnings.begin(), loaded.warnings.end()));
  EXPECT_EQ(capture.events("visuals_expiry_skipped").size(), 2U);

  auto alone = harness_->runtime().block_on(option_visuals::load_expiry_chains("AAPL", {}, app, *base, std::nullopt)).value();
  ASSERT_EQ(alone.chains.size(), 1U);
  EXPECT_EQ(alone.chains[0], *base);
}

}  // namespace
}  // namespace kova::app

namespace kova::app {
namespace {

// A loader that counts the loads in flight and holds each until the test lets it go.
TEST(OptionVisualsLoading, AtMostFourChainLoadsAreInFlight) {
  async::Runtime runtime(async::RuntimeOptions{4, 1, nullptr});
  async::Semaphore gate(0);
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
  option_visuals::ExpiryChainLoader load =
      [&](std::string expiry) -> async::Task<std::expected<domain::OptionChain, AppError>> {
    ++started;
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    auto permit = co_await gate.acquire();
    if (permit) permit->forget();
    --in_flight;
    if (expiry == "2027-03-19") co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
    domain::OptionChain chain;
    chain.ticker = "AAPL";
    chain.expiration = expiry;
    co_return chain;
  };
  domain::OptionChain base;
  base.ticker = "AAPL";
  base.expiration = "2027-01-15";
  std::vector<std::string> expiries{"2027-01-15"};
  for (int month = 2; month <= 11; ++month) expiries.push_back(fmt::format("2027-{:02}-19", month));
  auto task = option_visuals::load_expiry_chains("AAPL", expiries, base, load);
  auto handle = runtime.spawn(std::move(task));

  // Ten loads beside the base chain: the test lets each wave go only once it has started whole,
  // so a loader without a limit would show more than four at once.
  int released = 0;
  for (int wave : {4, 4, 2}) {
    ASSERT_TRUE(testkit::wait_until([&] { return started.load() == released + wave && gate.waiting() == std::size_t(wave); }))
        << "started " << started.load();
    EXPECT_LE(most.load(), 4);
    released += wave;
    gate.add_permits(wave);
  }
  auto loaded = handle.join_blocking().value();
  EXPECT_EQ(most.load(), 4);
  EXPECT_EQ(started.load(), 10);
  EXPECT_EQ(loaded.chains.size(), 10U);  // the base chain and nine loads
  EXPECT_EQ(loaded.warnings, std::vector<std::string>{"Expiry 2027-03-19 is temporarily unavailable."});
}

}  // namespace
}  // namespace kova::app
