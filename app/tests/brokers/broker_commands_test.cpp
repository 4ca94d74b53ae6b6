// The broker link commands through the dispatcher, against the fake gateway and an Alpaca fake:
// the panel of a fresh installation, connecting and its failures, account selection, arming in
// the order of its refusals, disconnecting one mode, a host that goes away, and the Alpaca link.
#include <gtest/gtest.h>

#include "brokers/broker_choice.hpp"
#include "brokers/ibkr_link.hpp"
#include "brokers/trade_updates.hpp"
#include "command_harness.hpp"
#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/storage/broker.hpp"
#include "kova/storage/orders.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using namespace broker::ibkr::testing_tws;

// Points the Alpaca address at the fake server. The address is pasted into JSON text, and the
// parsed result is dereferenced unchecked, so it must not contain characters that need escaping.
AppConfig config_for(const testkit::FakeServer& alpaca) {
  AppConfig config;
  config.endpoints = *Endpoints::with_overrides(R"({"alpaca": ")" + alpaca.base_url() + R"("})");
  return config;
}

// Gives each test its own folder, vault, store and state, and runs the commands through the
// harness as a caller would. The helpers build on call(): ok() and refused() check the outcome and
// unpack it, and rows() looks past the commands at what was stored.
class BrokerCommands : public ::testing::Test {
 protected:
  // The vault needs the key store to open, and the state needs both the vault and the store before
  // a command can use them. The fixture keeps the vault as well, so that tests can write secrets
  // into it directly.
  void SetUp() override {
    auto keystore = os_keystore::key_file_keystore(tmp_.path() / "key");
    vault_ = *credential_vault::open(tmp_.path(), *keystore);
    state_.install_vault(vault_);
    ASSERT_TRUE(state_.install_store(test_support::open_test_store(tmp_.path())));
  }

  // The raw answer, with no check on success. Tests use it directly when the exact JSON matters or
  // when the error code is not the one that refused() expects.
  test_support::Answer call(const std::string& command, const std::string& args = "{}") {
    return harness_.call(command, args);
  }
  // These checks are EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions
  // that return void. After a refusal the error itself is therefore parsed and returned, and the
  // checks in the test fail in turn.
  json::Value ok(const std::string& command, const std::string& args = "{}") {
    auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return json::parse(answer.json).value();
  }
  // Also holds every link refusal to the one code, then returns its sentence for the test to
  // compare. A command that answers with another code, such as an order cancel, cannot be checked
  // with this.
  std::string refused(const std::string& command, const std::string& args) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << answer.json;
    auto v = json::parse(answer.json).value();
    EXPECT_EQ(v.find("code")->as_string(), "broker_link_failed") << answer.json;
    return v.find("message")->as_string();
  }
  // The client id is part of the endpoint, so another id makes another endpoint even on the same
  // port. The arming test relies on this.
  static std::string endpoint(const FakeGateway& g, int client_id = 3170) {
    return R"({"host":"traderWorkstation","address":"127.0.0.1","port":)" + std::to_string(g.port()) +
           R"(,"clientId":)" + std::to_string(client_id) + "}";
  }
  // Returns the whole panel after the connect, so the result can go straight into link().
  json::Value connect(const FakeGateway& g, const char* mode, int client_id = 3170) {
    return ok("connect_broker", R"({"input":{"broker":"ibkr","mode":")" + std::string(mode) + R"(","endpoint":)" +
                                    endpoint(g, client_id) + "}}");
  }
  // The panel's order is fixed: 0 is Interactive Brokers paper, 1 is Interactive Brokers live, 2
  // is Alpaca paper. The reference points into the given state, which must outlive it. A temporary
  // is fine within one expression, since text() returns a copy.
  static const json::Value& link(const json::Value& state, std::size_t i) { return state.find("links")->as_array().at(i); }
  // A missing or wrongly typed member comes back as "<absent>" or "<not text>", so the failed
  // comparison says what was wrong instead of following a null pointer.
  static std::string text(const json::Value& v, const char* key) {
    const auto* f = v.find(key);
    return f && f->is_string() ? f->as_string() : std::string("<") + (f ? "not text" : "absent") + ">";
  }
  // Reads the store directly. What is stored and what the panel shows can differ, for example
  // "hostUnauthenticated" in the row and "unconfigured" in the panel, so several tests check both.
  std::vector<storage::broker::BrokerLinkRow> rows() {
    return storage::broker::list_links(**state_.store()).value();
  }
  void store_alpaca_keys() {
    ASSERT_TRUE(credential_vault::write_secret(*vault_, "alpaca.apiKeyId", secret_store::SecretBytes::copy_of("key-1")));
    ASSERT_TRUE(credential_vault::write_secret(*vault_, "alpaca.secretKey", secret_store::SecretBytes::copy_of("s3cr3t")));
  }

  test_support::TempDir tmp_{"kova-brokers"};
  // The order of the members matters. The fake server comes before the state, whose configuration
  // asks for its address while being built. The harness comes last because it holds a pointer to
  // the state, and so it is destroyed first.
  testkit::FakeServer alpaca_;
  std::shared_ptr<CredentialVault> vault_;
  AppState state_{config_for(alpaca_)};
  test_support::CommandHarness harness_{&state_};
};

// The answer is compared as text, which also fixes the order of the members and shows that unknown
// values are null and not left out. Only the live Interactive Brokers link has an arming state;
// for the two paper links it is "notApplicable".
TEST_F(BrokerCommands, AFreshInstallationShowsThreeUnconfiguredLinks) {
  auto answer = call("get_broker_links");
  ASSERT_TRUE(answer.ok);
  const std::string not_connected = R"("message":"Not connected. Start Trader Workstation or IB Gateway and connect here.")";
  EXPECT_EQ(answer.json,
            R"({"links":[)"
            R"({"broker":"ibkr","mode":"paper","state":"unconfigured","endpoint":null,"accountId":null,)"
            R"("availableAccounts":[],"modeEvidence":null,"liveTrading":"notApplicable","hostReadOnly":null,)" +
                not_connected + R"(,"observedAt":null},)"
                R"({"broker":"ibkr","mode":"live","state":"unconfigured","endpoint":null,"accountId":null,)"
                R"("availableAccounts":[],"modeEvidence":null,"liveTrading":"lockedUnarmed","hostReadOnly":null,)" +
                not_connected + R"(,"observedAt":null},)"
                R"({"broker":"alpaca","mode":"paper","state":"unconfigured","endpoint":null,"accountId":null,)"
                R"("availableAccounts":[],"modeEvidence":null,"liveTrading":"notApplicable","hostReadOnly":null,)"
                R"("message":"No Alpaca key is stored. Add a key and secret to connect.","observedAt":null}],)"
                R"("selected":null})");
}

// With two accounts reported and none chosen, the first one, DU111, is selected, and both stay on
// offer. The live link is untouched by a paper connect.
TEST_F(BrokerCommands, ConnectingShowsTheAccountsTheHostReported) {
  FakeGateway gateway(GatewayScript{.accounts = "DU111,DU222"});
  log::Capture capture;
  auto state = connect(gateway, "paper");
  const auto& paper = link(state, 0);
  EXPECT_EQ(text(paper, "state"), "connected");
  EXPECT_EQ(text(paper, "accountId"), "DU111");
  ASSERT_EQ(paper.find("availableAccounts")->as_array().size(), 2u);
  EXPECT_EQ(paper.find("endpoint")->find("port")->number_text(), std::to_string(gateway.port()));
  EXPECT_TRUE(paper.find("message")->is_null());
  EXPECT_EQ(text(link(state, 1), "state"), "unconfigured");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].state, "connected");
  EXPECT_EQ(stored[0].account_id, "DU111");
  // The stored name of the host is "tws", while the request calls it "traderWorkstation". Code
  // that reads the rows has to use the stored form.
  EXPECT_EQ(stored[0].host, "tws");
  EXPECT_EQ(capture.events("ibkr_connected").size(), 1u);
}

TEST_F(BrokerCommands, AFailedConnectStoresItsStateAndAnswersItsSentence) {
  // This gateway accepts the connection and then closes it during the handshake. That is told
  // apart from a host that cannot be reached at all.
  FakeGateway gateway(GatewayScript{.handshake = Handshake::CloseAfterApi});
  const std::string where = "127.0.0.1:" + std::to_string(gateway.port());
  const std::string sentence = "Reached " + where +
                               ", and it did not complete the handshake. Log in to Trader Workstation or IB Gateway, "
                               "and add this machine's address to its Trusted IPs.";
  log::Capture capture;
  EXPECT_EQ(refused("connect_broker", R"({"input":{"broker":"ibkr","mode":"paper","endpoint":)" + endpoint(gateway) + "}}"),
            sentence);
  // A failed connect still leaves a row with its state and sentence, which is how the panel below
  // can show the reason afterwards although the command itself was refused.
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].state, "hostUnauthenticated");
  EXPECT_EQ(stored[0].message, sentence);
  ASSERT_EQ(capture.events("ibkr_connect_failed").size(), 1u);
  EXPECT_NE(capture.events("ibkr_connect_failed")[0].line.find("state=HostUnauthenticated"), std::string::npos);
  auto state = ok("get_broker_links");
  // The panel shows the link as unconfigured and leaves the reason to the message; the precise
  // state stays in the row.
  EXPECT_EQ(text(link(state, 0), "state"), "unconfigured");
  EXPECT_EQ(text(link(state, 0), "message"), sentence);

  // An unusable endpoint is refused before anything is stored.
  EXPECT_EQ(refused("connect_broker", R"({"input":{"broker":"ibkr","mode":"live","endpoint":)" + endpoint(gateway, 0) + "}}"),
            "That connection cannot be used: an address is required, and the client id must be 1 or higher \u2014 a "
            "client connected as 0 adopts orders placed by hand in Trader Workstation.");
  // The refused request was for live, so a stored attempt would have added a second row to the
  // paper one.
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(BrokerCommands, SelectionsAndTheirRefusals) {
  EXPECT_EQ(refused("select_broker_account", R"({"input":{"broker":"alpaca","mode":"paper","accountId":"X"}})"),
            "Only an Interactive Brokers link holds more than one account.");
  EXPECT_EQ(refused("select_broker_account", R"({"input":{"broker":"ibkr","mode":"paper","accountId":"DU111"}})"),
            "Kova is not connected to Trader Workstation or IB Gateway.");
  FakeGateway gateway(GatewayScript{.accounts = "DU111,DU222"});
  connect(gateway, "paper");
  // Account ids are matched by exact case, so "du222" is not DU222. Spaces around the id are
  // trimmed first, as the next call shows.
  EXPECT_EQ(refused("select_broker_account", R"({"input":{"broker":"ibkr","mode":"paper","accountId":"du222"}})"),
            "This session does not hold account du222.");
  auto chosen = ok("select_broker_account", R"({"input":{"broker":"ibkr","mode":"paper","accountId":"  DU222 "}})");
  EXPECT_EQ(text(link(chosen, 0), "accountId"), "DU222");
  // The choice is written to the row as well as to the session, so it outlasts the connection.
  EXPECT_EQ(rows().at(0).account_id, "DU222");
  // A mode without a stored row changes the live link and still succeeds.
  EXPECT_TRUE(call("select_broker_account", R"({"input":{"broker":"ibkr","mode":"live","accountId":"DU111"}})").ok);

  EXPECT_EQ(refused("select_broker", R"({"input":{"selection":{"broker":"alpaca","mode":"live"}}})"),
            "There is no live Alpaca account to select.");
  // Only paper was connected, yet live can be selected: choosing a broker does not require a
  // connection to it.
  auto selected = ok("select_broker", R"({"input":{"selection":{"broker":"ibkr","mode":"live"}}})");
  EXPECT_EQ(selected.find("selected")->find("mode")->as_string(), "live");
  // A request without a selection clears the choice and is not an error.
  EXPECT_TRUE(ok("select_broker", R"({"input":{}})").find("selected")->is_null());
}

// The refusals have a fixed order: the broker, the connection, whether the session holds the
// account, whether it is a live account, and last the confirmation. Each call here passes all the
// earlier checks and fails on the next, so moving a check changes which sentence comes back.
TEST_F(BrokerCommands, ArmingRefusesInOrderAndFollowsTheSelectedAccount) {
  const auto arm = [&](const std::string& account, const std::string& confirmation) {
    return R"({"input":{"broker":"ibkr","accountId":")" + account + R"(","confirmation":")" + confirmation + R"("}})";
  };
  EXPECT_EQ(refused("arm_live_trading", R"({"input":{"broker":"alpaca","accountId":"U1","confirmation":"U1"}})"),
            "Live trading can only be armed for Interactive Brokers.");
  EXPECT_EQ(refused("arm_live_trading", arm("U123", "U123")),
            "Connect the live Interactive Brokers link before arming it, so the account being armed is one Kova can "
            "see.");
  // U123 and U456 count as live accounts. X9 is held by the session without being one, which is
  // what lets it reach the fourth check.
  FakeGateway gateway(GatewayScript{.accounts = "U123,U456,X9"});
  connect(gateway, "live");
  EXPECT_EQ(refused("arm_live_trading", arm("u123", "u123")),
            "This session does not hold account u123, so there is nothing to arm.");
  // An empty account with an equally empty confirmation must not pass as a match. It stops at the
  // held accounts, which is why the sentence has a gap where the id would be.
  EXPECT_EQ(refused("arm_live_trading", arm("", "")), "This session does not hold account , so there is nothing to arm.");
  EXPECT_EQ(refused("arm_live_trading", arm("X9", "X9")),
            "Account X9 is not an Interactive Brokers live account, so live trading cannot be armed for it.");
  EXPECT_EQ(refused("arm_live_trading", arm("U123", "U124")),
            "Type the account id exactly to arm live trading. Expected U123.");
  // Starts after the refusals, so the single event counted below comes from the arming that
  // succeeded.
  log::Capture capture;
  // The account is trimmed but must match in case, while the confirmation may differ in case. The
  // log carries the id as the session holds it, U123.
  auto armed = ok("arm_live_trading", arm(" U123 ", "u123"));
  EXPECT_EQ(text(link(armed, 1), "liveTrading"), "enabled");
  ASSERT_EQ(capture.events("live_trading_armed").size(), 1u);
  EXPECT_NE(capture.events("live_trading_armed")[0].line.find("account=U123"), std::string::npos);
  auto other = ok("select_broker_account", R"({"input":{"broker":"ibkr","mode":"live","accountId":"U456"}})");
  // "disarmed" means that an arming exists for another account; "lockedUnarmed", seen after the
  // disarm below, means that there is none. An arming never passes to a newly selected account.
  EXPECT_EQ(text(link(other, 1), "liveTrading"), "disarmed");
  ok("select_broker_account", R"({"input":{"broker":"ibkr","mode":"live","accountId":"U123"}})");
  auto disarmed = ok("disarm_live_trading", R"({"input":{"broker":"ibkr"}})");
  EXPECT_EQ(text(link(disarmed, 1), "liveTrading"), "lockedUnarmed");
  EXPECT_EQ(capture.events("live_trading_disarmed").size(), 1u);

  // The same endpoint keeps an arming across a new connection; another one drops it.
  ok("arm_live_trading", arm("U123", "U123"));
  // The first connect repeats the gateway and client id 3170, so the arming holds. The second
  // differs only in its client id, 9, and that is enough to drop it.
  EXPECT_EQ(text(link(connect(gateway, "live"), 1), "liveTrading"), "enabled");
  EXPECT_EQ(text(link(connect(gateway, "live", 9), 1), "liveTrading"), "lockedUnarmed");
}

// Only live is connected, so disconnecting paper has nothing of its own to close. It must neither
// end the live session nor drop its socket, which the gateway's count of one connection confirms.
TEST_F(BrokerCommands, DisconnectingOneModeLeavesTheOtherModesSession) {
  FakeGateway gateway(GatewayScript{.accounts = "U123"});
  connect(gateway, "live");
  auto after_paper = ok("disconnect_broker", R"({"input":{"broker":"ibkr","mode":"paper"}})");
  EXPECT_EQ(text(link(after_paper, 1), "state"), "connected");
  EXPECT_EQ(gateway.open_connections(), 1u);
  auto after_live = ok("disconnect_broker", R"({"input":{"broker":"ibkr","mode":"live"}})");
  EXPECT_EQ(text(link(after_live, 1), "state"), "unconfigured");
  EXPECT_TRUE(rows().empty());
  // The gateway notices the closed socket on its own time, some way after the command has
  // answered, so the count is polled.
  EXPECT_TRUE(testkit::wait_until([&] { return gateway.open_connections() == 0; }));
  // With no session at all it still answers.
  EXPECT_TRUE(call("disconnect_broker", R"({"input":{"broker":"ibkr","mode":"live"}})").ok);
}

TEST_F(BrokerCommands, AHostThatGoesAwayIsShownAsGone) {
  FakeGateway gateway(GatewayScript{.accounts = "DU111"});
  connect(gateway, "paper");
  gateway.drop();
  // The loss is noticed in the background, with no command running. The test waits for the stored
  // row to change, because asking for the panel earlier could still show the old state.
  ASSERT_TRUE(testkit::wait_until([&] {
    auto r = rows();
    return !r.empty() && r[0].state == "hostAbsent";
  }));
  auto state = ok("get_broker_links");
  EXPECT_EQ(text(link(state, 0), "state"), "unconfigured");
  EXPECT_EQ(text(link(state, 0), "message"),
            "Trader Workstation or IB Gateway at 127.0.0.1:" + std::to_string(gateway.port()) +
                " closed the connection. Start it again, then connect here.");
  // The link keeps its selected account for the next connection.
  auto accounts = harness_.runtime().block_on(ibkr::session_accounts(ibkr_link(state_))).value();
  // The account list belonged to the session and went with it; the selected account belongs to the
  // link and stays.
  EXPECT_TRUE(accounts.first.empty());
  EXPECT_EQ(accounts.second, "DU111");
}

TEST_F(BrokerCommands, ReadOnlyOrderHistoryKeepsTheSession) {
  // The gateway also sends notice 321, saying that it is read-only. That limits what may be read
  // but is no reason to end the session.
  FakeGateway gateway(GatewayScript{.accounts = "DU111", .notices = {{321, "Error validating request: read-only"}}});
  connect(gateway, "paper");
  auto link_ptr = ibkr_link(state_);
  // The notice can arrive after the connect has answered, so the test polls until the session has
  // recorded it. try_lock keeps the poll from waiting on a lock that the link's own work holds; a
  // busy lock just means another try. The session pointer is checked before it is read.
  ASSERT_TRUE(testkit::wait_until([&] {
    auto guard = link_ptr->state.try_lock();
    return guard && (*guard)->session && broker::ibkr::notice_is_read_only(*(*guard)->session);
  }));
  auto read = harness_.runtime().block_on(ibkr::order_activity(link_ptr, 50)).value();
  // The order history fails with its own kind of error, and the check after it shows that the link
  // still counts as connected.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, broker::ibkr::IbkrLinkErrorKind::ReadOnlyHistory);
  EXPECT_TRUE(harness_.runtime().block_on(ibkr::is_connected(link_ptr)).value());
}

// Scripts the Alpaca side of a connect. Status 200 gives a full account; any other status is sent
// alone, with no body. Positions and the update stream are set up either way, so the account's
// status is the only difference between the tests.
void alpaca_routes(testkit::FakeServer& fake, int account_status) {
  if (account_status == 200) {
    fake.route("GET", "/v2/account",
               testkit::Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000",)"
                                    R"("equity":"1500","portfolio_value":"1500","buying_power":"2000"})"));
  } else {
    fake.route("GET", "/v2/account", testkit::Reply::status_only(account_status));
  }
  fake.route("GET", "/v2/positions", testkit::Reply::json("[]"));
  // Answers the two steps of the stream's opening: "auth" is met with an authorization and
  // "listen" with the confirmed stream. The first reply is a text frame and the second a binary
  // one, so the client has to read both kinds. Other messages get no reply.
  fake.websocket("/stream", testkit::WsRoute{.on_message = [](const testkit::Frame& f) {
                   if (f.data.find("\"auth\"") != std::string::npos)
                     return std::vector<testkit::Frame>{
                         {testkit::FrameKind::Text,
                          R"({"stream":"authorization","data":{"status":"authorized","action":"authenticate"}})"}};
                   if (f.data.find("\"listen\"") != std::string::npos)
                     return std::vector<testkit::Frame>{
                         {testkit::FrameKind::Binary, R"({"stream":"listening","data":{"streams":["trade_updates"]}})"}};
                   return std::vector<testkit::Frame>{};
                 }});
}

TEST_F(BrokerCommands, AlpacaRefusalsAndARejectedKeyPair) {
  // The mode is checked before the keys: at this point no key is stored, and a live request is
  // still refused for being live. Neither refusal leaves a row behind.
  EXPECT_EQ(refused("connect_broker", R"({"input":{"broker":"alpaca","mode":"live"}})"),
            "Alpaca is a paper account here. There is no live Alpaca account to connect.");
  EXPECT_EQ(refused("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})"),
            "Add an Alpaca key and secret before connecting.");
  EXPECT_TRUE(rows().empty());
  store_alpaca_keys();
  alpaca_routes(alpaca_, 403);
  // Rejected keys are not a refused command. The request succeeds and the panel carries the
  // "rejected" state with its sentence, so a caller has to look at the link and not only at the
  // success of the call.
  auto state = ok("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  EXPECT_EQ(text(link(state, 2), "state"), "rejected");
  EXPECT_EQ(text(link(state, 2), "message"),
            "Alpaca rejected the stored paper credentials. Check the key and secret in Provider Settings.");
  EXPECT_FALSE(state_.alpaca_link_connected().load());
  // A link that was rejected is not taken as the selected broker, unlike the one that connects in
  // the next test.
  EXPECT_TRUE(state.find("selected")->is_null());
  // The stored key has to go out with the very first request.
  auto sent = alpaca_.requests().at(0);
  EXPECT_EQ(sent.header("APCA-API-KEY-ID"), "key-1");
  EXPECT_EQ(sent.header("User-Agent"), "kova-zirurur/0.1");
}

// Nothing was selected before, so the first successful connect also makes Alpaca the selected
// broker.
TEST_F(BrokerCommands, AConnectedAlpacaLinkIsAdoptedAndListensToTradeUpdates) {
  store_alpaca_keys();
  alpaca_routes(alpaca_, 200);
  auto state = ok("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  EXPECT_EQ(text(link(state, 2), "state"), "connected");
  EXPECT_EQ(text(link(state, 2), "accountId"), "PA1");
  EXPECT_EQ(state.find("selected")->find("broker")->as_string(), "alpaca");
  EXPECT_TRUE(state_.alpaca_link_connected().load());
  // The client first sends its authentication and then its listen request, so two messages have to
  // be in before the second can be examined.
  ASSERT_TRUE(testkit::wait_until([&] { return alpaca_.ws_received().size() >= 2; }));
  EXPECT_NE(alpaca_.ws_received()[1].data.find("trade_updates"), std::string::npos);
  auto wake = trade_updates(state_)->subscribe();
  alpaca_.ws_send_all(testkit::Frame{testkit::FrameKind::Binary,
                                     R"({"stream":"trade_updates","data":{"event":"fill","order":{"id":"1"}}})"});
  // The fill is pushed over the socket and counted on another thread, so the counter is polled.
  ASSERT_TRUE(testkit::wait_until([&] { return trade_updates(state_)->updates() >= 1; }));

  // A second connect keeps the stored choice; disconnecting clears the flag and stops listening.
  ok("select_broker", R"({"input":{"selection":null}})");
  // Clearing the selection is itself a stored choice. The first connect could pick Alpaca because
  // no choice had been made; this one finds the choice of none and leaves it.
  EXPECT_TRUE(ok("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})").find("selected")->is_null());
  // The mode says live, yet the one Alpaca link, which is paper, is disconnected: for Alpaca the
  // mode does not pick out a link.
  auto after = ok("disconnect_broker", R"({"input":{"broker":"alpaca","mode":"live"}})");
  EXPECT_EQ(text(link(after, 2), "state"), "unconfigured");
  EXPECT_EQ(text(link(after, 2), "message"), "Disconnected in Brokerage.");
  EXPECT_FALSE(trade_updates(state_)->running());
}

// A cancel reads the order list first. A list that could not be read must not be taken for an
// empty one, or the user would be told that the order is gone while it may still be open.
TEST_F(BrokerCommands, AnAlpacaCancelOverAnOrderListThatDidNotReadCancelsNothing) {
  store_alpaca_keys();
  alpaca_routes(alpaca_, 200);
  ok("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  const std::string unread =
      "Kova could not read Alpaca's order list just now, so nothing was cancelled. Try again in a moment.";
  struct Case {
    const char* name;
    testkit::Reply list;
  };
  // The last reply is a good, empty list that comes after 16 seconds, so this case holds only
  // while the client's own time limit is shorter. With a longer limit it would get the sentence
  // for an absent order. It also makes this test slow.
  const Case cases[] = {
      {"500", testkit::Reply::status_only(500)},
      {"401", testkit::Reply::status_only(401)},
      {"time-out", testkit::Reply::json("[]").after(std::chrono::seconds(16))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alpaca_.route("GET", "/v2/orders", c.list);
    // refused() cannot be used here, since the code is "broker_action_refused" and not the one for
    // links.
    auto answer = call("cancel_order", R"({"input":{"orderId":"a-1"}})");
    ASSERT_FALSE(answer.ok) << answer.json;
    auto error = json::parse(answer.json).value();
    EXPECT_EQ(error.find("code")->as_string(), "broker_action_refused");
    EXPECT_EQ(error.find("message")->as_string(), unread);
  }
  // A list that reads and lacks the order keeps its own sentence.
  alpaca_.route("GET", "/v2/orders", testkit::Reply::json("[]"));
  auto absent = call("cancel_order", R"({"input":{"orderId":"a-1"}})");
  ASSERT_FALSE(absent.ok);
  EXPECT_EQ(json::parse(absent.json).value().find("message")->as_string(),
            "That order is no longer in the broker's book, so there was nothing to cancel.");
  // Covers all the requests of the test: no cancel went out in any case, and the check below shows
  // that no order was recorded either.
  for (const auto& r : alpaca_.requests()) EXPECT_NE(r.method, "DELETE");
  EXPECT_TRUE(storage::orders::recent_broker_orders(**state_.store(), 10).value().empty());
}

// Only the number and order of the ports are checked, not whether something answered, so the
// result does not depend on what runs on the machine.
TEST_F(BrokerCommands, TheProbeTriesTheFourPortsInOrder) {
  auto answer = ok("probe_ibkr_gateway");
  ASSERT_EQ(answer.as_array().size(), 4u);
  const char* ports[] = {"7497", "7496", "4002", "4001"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(answer.as_array()[i].find("port")->number_text(), ports[i]);
}

TEST_F(BrokerCommands, TheChoiceReadsTheStoredSelectionExactly) {
  // The choice is either a selection or a sentence saying why there is none. The tests read the
  // variant directly, so a wrong kind shows up at once.
  const auto choice = [&] { return harness_.runtime().block_on(broker_choice::current_choice(state_)).value(); };
  const auto sentence = [&](std::string_view expected) {
    auto c = choice();
    ASSERT_TRUE(std::holds_alternative<std::string>(c));
    EXPECT_EQ(std::get<std::string>(c), expected);
  };
  sentence(broker_choice::kNoneConnected);  // no row
  auto& store = **state_.store();
  // Clearing leaves a row that says nothing is selected, which is not the same as having no row:
  // the first gives kNoneSelected, the second kNoneConnected.
  ASSERT_TRUE(storage::broker::clear_selection(store, "2025-01-10T15:30:00Z"));
  sentence(broker_choice::kNoneSelected);
  ASSERT_TRUE(storage::broker::save_selection(store, "ibkr", "live", "2025-01-10T15:30:00Z"));
  // The stored selection is given back although no link was connected here. The choice reads the
  // row and does not check the connection.
  EXPECT_EQ(std::get<domain::BrokerSelection>(choice()),
            (domain::BrokerSelection{domain::BrokerId::Ibkr, domain::BrokerMode::Live}));
  // This state has no store installed. The answer is the same as for a store without a row, and
  // not an error.
  AppState closed{AppConfig{}};
  auto none = harness_.runtime().block_on(broker_choice::current_choice(closed)).value();
  EXPECT_EQ(std::get<std::string>(none), broker_choice::kNoneConnected);
}

}  // namespace
}  // namespace kova::app
