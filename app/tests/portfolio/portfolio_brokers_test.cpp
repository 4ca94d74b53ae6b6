// The portfolio's broker account: a young cached Alpaca read answers before the keys are read,
// and the Interactive Brokers account from a session against the fake gateway: its figures, a
// summary that does not come within 20 s (the session stays), and a mode the port contradicts
// or an account the session does not hold (the session is closed); a change to the paper book
// shows the account last read without waiting for the link.
#include <gtest/gtest.h>

#include "brokers/ibkr_link.hpp"
#include "command_harness.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/json/parse.hpp"
#include "kova/storage/broker.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "orders/broker_account_cache.hpp"
#include "test_support.hpp"
#include "timer_clock.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using namespace broker::ibkr::testing_tws;

constexpr std::string_view kPortfolio = R"({"request":{"liveMarks":[],"refreshMarks":false}})";
constexpr std::string_view kRefreshed = R"({"request":{"liveMarks":[],"refreshMarks":true}})";

std::string text(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string("<not text>");
}

TEST(PortfolioAlpaca, AYoungCachedReadAnswersBeforeTheKeysAreRead) {
  test_support::TempDir tmp("kova-portfolio-alpaca");
  AppState state{AppConfig{}};  // no vault: the keys cannot be read
  ASSERT_TRUE(state.install_store(test_support::open_test_store(tmp.path())));
  ASSERT_TRUE(storage::broker::save_selection(**state.store(), "alpaca", "paper", "2025-01-10T15:00:00+00:00"));
  state.alpaca_link_connected().store(true);
  domain::BrokerAccountSnapshot read;
  read.account.broker = domain::BrokerId::Alpaca;
  read.account.account_number = "PA1";
  read.mode = domain::BrokerMode::Paper;
  store_broker_account(state, read, domain::broker_account_to_view(domain::BrokerId::Alpaca, read));
  test_support::CommandHarness harness(&state);

  auto cached = harness.call("get_portfolio", std::string(kPortfolio));
  ASSERT_TRUE(cached.ok) << cached.json;
  const auto view = json::parse(cached.json).value();
  EXPECT_EQ(text(*view.find("broker")->find("account"), "accountNumber"), "PA1") << cached.json;
  // A refresh does not read the cache: the keys are needed and cannot be read.
  auto refreshed = harness.call("get_portfolio", std::string(kRefreshed));
  ASSERT_TRUE(refreshed.ok) << refreshed.json;
  EXPECT_EQ(text(*json::parse(refreshed.json).value().find("broker"), "message"),
            "No Alpaca paper account is connected. Add the key and secret in Provider Settings to see the account and "
            "its positions.");
}

class PortfolioIbkr : public ::testing::Test {
 protected:
  void connect(GatewayScript script, std::uint16_t session_port = 7497) {
    const bool whole_picture = script.summary_end && script.positions_end;
    gateway_ = std::make_unique<FakeGateway>(std::move(script));
    const auto folder = tmp_.path() / std::to_string(++runs_);
    std::filesystem::create_directories(folder);
    store_ = test_support::open_test_store(folder);
    state_ = std::make_unique<AppState>(AppConfig{});
    ASSERT_TRUE(state_->install_store(store_));
    ASSERT_TRUE(storage::broker::save_selection(*store_, "ibkr", "paper", "2025-01-10T15:00:00+00:00"));
    auto connected = rt_.block_on(open_session()).value();
    ASSERT_TRUE(connected) << connected.error().text;
    session_ = *connected;
    session_->port = session_port;  // the port the mode checks read
    // The host's picture arrives in real time: the clock moves only once it is in.
    if (whole_picture) {
      ASSERT_TRUE(testkit::wait_until([&] {
        auto picture = session_->account_cache->with(
            [](const broker::ibkr::IbkrAccountCache& c) { return c.summary_complete && c.positions_complete; });
        return picture && *picture;
      }));
    }
    auto guard = rt_.block_on(ibkr_link(*state_)->state.lock_for(kova::app::kLinkWait)).value().value();
    guard->session = session_;
    guard->mode = domain::BrokerMode::Paper;
    guard->selected_account = "DU111";
  }
  void TearDown() override {
    if (!session_) return;
    auto closing = rt_.spawn(broker::ibkr::close_session(session_));
    if (clock_->wait_for_timer(250ms, {}, 1s)) clock_->advance(250ms);
    closing.join_blocking().value();
  }
  async::Task<std::expected<std::shared_ptr<broker::ibkr::IbkrSession>, broker::ibkr::IbkrLinkError>> open_session() {
    broker::ibkr::SessionRequest request{
        domain::BrokerEndpoint{domain::IbkrHost::TraderWorkstation, "127.0.0.1", gateway_->port(), 3170},
        domain::BrokerMode::Paper};
    co_return co_await broker::ibkr::connect_session(std::move(request));
  }
  test_support::CommandHarness& commands() {
    if (!harness_) {
      harness_ = std::make_unique<test_support::CommandHarness>(state_.get());
      harness_->env.runtime = &rt_;
    }
    return *harness_;
  }
  // The portfolio's broker view; moves the clock by each summary check (120 ms) and by the pause
  // before a session closes (250 ms) until it answers.
  json::Value broker_view() {
    auto& harness = commands();
    const auto slot = harness.sent();
    harness.send("get_portfolio", std::string(kPortfolio));
    const auto answered = [&] { return harness.answer(slot).received; };
    for (int i = 0; i < 400 && !answered(); ++i) {
      for (std::chrono::milliseconds step : {120ms, 250ms}) {
        if (clock_->wait_for_timer(step, answered, 5ms)) {
          clock_->advance(step);
          break;
        }
      }
    }
    EXPECT_TRUE(harness.wait_answers(slot + 1));
    const auto answer = harness.answer(slot);
    EXPECT_TRUE(answer.ok) << answer.json;
    return *json::parse(answer.json).value().find("broker");
  }
  bool connected() { return rt_.block_on(ibkr::is_connected(ibkr_link(*state_))).value(); }

  test_support::TempDir tmp_{"kova-portfolio-ibkr"};
  int runs_ = 0;
  std::unique_ptr<FakeGateway> gateway_;
  std::shared_ptr<test_support::TimerClock> clock_ = std::make_shared<test_support::TimerClock>();
  async::Runtime rt_{async::RuntimeOptions{.clock = clock_}};
  std::shared_ptr<storage::Store> store_;
  std::unique_ptr<AppState> state_;
  std::shared_ptr<broker::ibkr::IbkrSession> session_;
  std::unique_ptr<test_support::CommandHarness> harness_;
};

TEST_F(PortfolioIbkr, TheAccountFiguresAsTheSummaryTagsMapThem) {
  connect(GatewayScript{.summary = {{"DU111", "AccountType", "INDIVIDUAL", ""},
                                    {"DU111", "NetLiquidation", "15000.5", "EUR"},
                                    {"DU111", "TotalCashValue", "5000", "EUR"},
                                    {"DU111", "GrossPositionValue", "10000.5", "EUR"},
                                    {"DU111", "BuyingPower", "30000", "EUR"},
                                    {"DU111", "PreviousEquityWithLoanValue", "14000", "EUR"},
                                    {"DU111", "DayTradesRemaining", "3", ""},
                                    {"DU999", "NetLiquidation", "1", "USD"}}});
  const auto view = broker_view();
  EXPECT_EQ(text(view, "broker"), "ibkr");
  EXPECT_EQ(text(view, "state"), "connected");
  const auto& account = *view.find("account");
  EXPECT_EQ(text(account, "accountNumber"), "DU111");
  EXPECT_EQ(text(account, "status"), "individual");
  EXPECT_EQ(text(account, "currency"), "EUR");
  EXPECT_EQ(text(account, "equity"), "15000.5");
  EXPECT_EQ(text(account, "cash"), "5000");
  EXPECT_EQ(text(account, "portfolioValue"), "10000.5");
  EXPECT_EQ(text(account, "buyingPower"), "30000");
  EXPECT_EQ(text(account, "lastEquity"), "14000");
  EXPECT_EQ(account.find("dayTradesRemaining")->number_text(), "3");
  EXPECT_FALSE(account.find("patternDayTrader")->as_bool());
  EXPECT_TRUE(connected());
}

// A change to the paper book needs nothing of the host: while another conversation holds the
// link, it answers at once with the account the link read last, saying so.
TEST_F(PortfolioIbkr, AChangeToThePaperBookShowsTheAccountLastReadWithoutWaitingForTheLink) {
  connect(GatewayScript{.summary = {{"DU111", "NetLiquidation", "1000", "USD"}}});
  const auto read = broker_view();
  ASSERT_EQ(text(*read.find("account"), "accountNumber"), "DU111");
  auto held = rt_.block_on(ibkr_link(*state_)->state.lock_for(kova::app::kLinkWait)).value().value();
  auto& harness = commands();
  const auto saved = harness.call("save_paper_account", R"({"input":{"baseCurrency":"USD","openingCash":"100"}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  const auto view = *json::parse(saved.json).value().find("broker");
  EXPECT_EQ(text(view, "state"), "connected");
  EXPECT_EQ(text(*view.find("account"), "accountNumber"), "DU111");
  EXPECT_EQ(text(view, "observedAt"), text(read, "observedAt"));
  EXPECT_EQ(text(view, "message"),
            "This is the Interactive Brokers account as it was last read; it was not read again for this change.");
  held.unlock();
}

TEST_F(PortfolioIbkr, ASummaryThatDoesNotComeWithin20SecondsKeepsTheSession) {
  connect(GatewayScript{.summary = {{"DU111", "NetLiquidation", "1000", "USD"}}, .summary_end = false});
  const auto view = broker_view();
  EXPECT_EQ(text(view, "state"), "unreachable");
  EXPECT_EQ(text(view, "message"),
            "Interactive Brokers did not complete the request. Interactive Brokers has not sent the account within "
            "20s of connecting.");
  EXPECT_TRUE(connected());
}

TEST_F(PortfolioIbkr, AModeThePortContradictsOrAnAccountTheSessionDoesNotHoldClosesTheSession) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string account;
    std::string message_start;
  };
  const Case cases[] = {
      {"live port", 7496, "DU111", ""},
      {"foreign account", 7497, "DU999", "This session does not hold account DU999."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.reset();
    session_.reset();
    connect(GatewayScript{.summary = {{"DU111", "NetLiquidation", "1000", "USD"}}}, c.port);
    {
      auto guard = rt_.block_on(ibkr_link(*state_)->state.lock_for(kova::app::kLinkWait)).value().value();
      guard->selected_account = c.account;
    }
    const auto view = broker_view();
    EXPECT_EQ(text(view, "state"), "rejected");
    if (!c.message_start.empty()) {
      EXPECT_EQ(text(view, "message"), c.message_start);
    }
    EXPECT_FALSE(view.find("account") && view.find("account")->is_object());
    EXPECT_FALSE(connected());
    EXPECT_TRUE(testkit::wait_until([&] { return gateway_->open_connections() == 0; }));
    session_.reset();  // closed by the read
  }
}

}  // namespace
}  // namespace kova::app
