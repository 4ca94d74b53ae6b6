// The broker rules and records: account classes, endpoints, the mismatch texts, the live-trading
// verdict, OCC readings, the request readers' refusals and the panel's JSON shapes.
#include <gtest/gtest.h>

#include <string>

#include "kova/domain/broker.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/json.hpp"

using namespace kova;
using namespace kova::domain;

namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

TEST(BrokerRules, AccountClasses) {
  struct Case {
    const char* id;
    std::optional<BrokerMode> mode;
  };
  // Surrounding spaces and letter case do not count, so " DU1 " and "du123456" are both paper. DU
  // and DF lead to paper, a leading U or F to live. A lone "D", an unknown prefix or blank text
  // gives no mode instead of a default.
  const Case cases[] = {{"DU123456", BrokerMode::Paper}, {"du123456", BrokerMode::Paper}, {"DF1", BrokerMode::Paper},
                        {" DU1 ", BrokerMode::Paper},    {"U7654321", BrokerMode::Live},  {"F12", BrokerMode::Live},
                        {"D", std::nullopt},             {"X1", std::nullopt},            {"   ", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(classify_ibkr_account(c.id), c.mode);
  }
  // Two empty ids do not match each other, so an account that was never reported cannot pass for
  // one that was never set.
  EXPECT_FALSE(same_account_id("", ""));
  EXPECT_TRUE(same_account_id(" U123 ", "u123"));
  EXPECT_FALSE(same_account_id("U123", ""));
}

TEST(BrokerRules, EndpointsAndPorts) {
  // The whole endpoint is compared once, client id 3170 included. The three checks after it look
  // only at the port, which is what changes with host and mode: 7497 and 7496 for the workstation,
  // 4002 and 4001 for the gateway.
  EXPECT_EQ(default_ibkr_endpoint(IbkrHost::TraderWorkstation, BrokerMode::Paper),
            (BrokerEndpoint{IbkrHost::TraderWorkstation, "127.0.0.1", 7497, 3170}));
  EXPECT_EQ(default_ibkr_endpoint(IbkrHost::TraderWorkstation, BrokerMode::Live).port, 7496);
  EXPECT_EQ(default_ibkr_endpoint(IbkrHost::Gateway, BrokerMode::Paper).port, 4002);
  EXPECT_EQ(default_ibkr_endpoint(IbkrHost::Gateway, BrokerMode::Live).port, 4001);
  // Each refused endpoint breaks a single rule: a blank address, port 0, client id 0, client id
  // -1. The accepted one uses client id 1, the smallest positive value.
  EXPECT_FALSE(endpoint_is_usable({IbkrHost::Gateway, "   ", 4002, 1}));
  EXPECT_FALSE(endpoint_is_usable({IbkrHost::Gateway, "127.0.0.1", 0, 1}));
  EXPECT_FALSE(endpoint_is_usable({IbkrHost::Gateway, "127.0.0.1", 4002, 0}));
  EXPECT_FALSE(endpoint_is_usable({IbkrHost::Gateway, "127.0.0.1", 4002, -1}));
  EXPECT_TRUE(endpoint_is_usable({IbkrHost::TraderWorkstation, "127.0.0.1", 7497, 1}));
  EXPECT_EQ(endpoint_text({IbkrHost::TraderWorkstation, "127.0.0.1", 7497, 1}), "127.0.0.1:7497");
  EXPECT_EQ(port_mode(7496), BrokerMode::Live);
  // A port outside the known defaults gives no mode, so it counts neither for paper nor for live.
  EXPECT_EQ(port_mode(8000), std::nullopt);
}

TEST(BrokerRules, MismatchTexts) {
  // Judging by the texts below, the three values are the configured mode, the mode the port
  // suggests and the mode of the reported account.
  const auto P = BrokerMode::Paper, L = BrokerMode::Live;
  EXPECT_EQ(broker_link_mismatch_message({P, L, std::nullopt}),
            "This link is configured as paper and the port it connected to is the live default. Kova has "
            "disconnected rather than guess.");
  // Port and account both contradict the paper setting here, and the text names the account: its
  // evidence outranks the port's.
  EXPECT_EQ(broker_link_mismatch_message({P, L, L}),
            "This link is configured as paper and the account it reported is live. Kova has disconnected rather "
            "than trade the wrong account.");
  EXPECT_EQ(broker_link_mismatch_message({P, P, P}), std::nullopt);
  // Missing evidence is not a mismatch. With neither port nor account known, a live link gets no
  // message.
  EXPECT_EQ(broker_link_mismatch_message({L, std::nullopt, std::nullopt}), std::nullopt);
}

TEST(BrokerRules, LiveTradingVerdicts) {
  using S = LiveTradingState;
  const std::optional<std::string> none;
  // A first argument of false settles the verdict at once, even though the host lock is set and
  // the two ids agree.
  EXPECT_EQ(live_arming_verdict(false, true, "U1", "U1"), S::NotApplicable);
  EXPECT_EQ(live_arming_verdict(true, true, none, "U1"), S::LockedByHost);
  // An unknown host lock does not count as a lock. The verdict moves on to the armed account,
  // finds none and stops at LockedUnarmed.
  EXPECT_EQ(live_arming_verdict(true, std::nullopt, none, "U1"), S::LockedUnarmed);
  // The armed and the reported id are matched without regard to case or outer spaces, as
  // same_account_id does.
  EXPECT_EQ(live_arming_verdict(true, false, "u1234567", "U1234567"), S::Enabled);
  EXPECT_EQ(live_arming_verdict(true, false, " u123 ", "U123"), S::Enabled);
  // An armed account stops counting when another account is reported, and equally when none is
  // reported. Both give Disarmed, which keeps them apart from a link that was never armed.
  EXPECT_EQ(live_arming_verdict(true, false, "U999", "U123"), S::Disarmed);
  EXPECT_EQ(live_arming_verdict(true, false, "U1", none), S::Disarmed);
}

TEST(BrokerRules, DisconnectedStatusAndViews) {
  auto live = new_disconnected_broker_status(BrokerId::Ibkr, BrokerMode::Live, "x");
  EXPECT_EQ(live.live_trading, LiveTradingState::LockedUnarmed);
  EXPECT_EQ(live.state, BrokerLinkState::Unconfigured);
  EXPECT_EQ(new_disconnected_broker_status(BrokerId::Ibkr, BrokerMode::Paper, "x").live_trading,
            LiveTradingState::NotApplicable);

  // The snapshot holds 200 positions while the broker reported 350, and that difference is what
  // brings up the message. At 200 reported, or with an empty default snapshot, there is no
  // message.
  BrokerAccountSnapshot snap;
  snap.positions.resize(200);
  snap.reported_positions = 350;
  snap.mode = BrokerMode::Paper;
  auto view = broker_account_to_view(BrokerId::Alpaca, snap);
  EXPECT_EQ(view.state, BrokerLinkState::Connected);
  EXPECT_EQ(view.message, "The broker reported 350 positions and this shows the largest 200.");
  // No observation time was set, so the default instant is written as the start of the Unix epoch.
  EXPECT_EQ(view.observed_at, "1970-01-01T00:00:00+00:00");
  snap.reported_positions = 200;
  EXPECT_FALSE(broker_account_to_view(BrokerId::Alpaca, snap).message);
  EXPECT_FALSE(broker_account_to_view(BrokerId::Alpaca, BrokerAccountSnapshot{}).message);
}

TEST(BrokerRules, OccReadings) {
  // A fixed day keeps the expiry counts independent of the clock: 2 January to 5 January is 3
  // days.
  const auto today = year(2026) / month(1) / day(2);
  // After trimming and upper-casing, the text splits into SPY, 260105, C and 00600500. The last
  // eight digits are the strike in thousandths, so 600500 becomes 600.5.
  auto r = parse_occ_option_symbol(" spy260105c00600500 ", today).value();
  EXPECT_EQ(r.underlying_symbol, "SPY");
  EXPECT_EQ(r.side, OptionContractSide::Call);
  EXPECT_EQ(r.strike.to_string(), "600.5");
  EXPECT_EQ(r.expiration_date, "2026-01-05");
  EXPECT_EQ(r.expiration_label, "5 Jan 2026");
  EXPECT_EQ(r.days_to_expiry, 3);
  // An expired contract still reads. 31 December 2025 lies two days before today, so the count is
  // negative.
  EXPECT_EQ(parse_occ_option_symbol("AAPL251231P00150000", today)->days_to_expiry, -2);
  EXPECT_FALSE(parse_occ_option_symbol("AAPL", today));
  EXPECT_FALSE(parse_occ_option_symbol("AAPL260231C00150000", today));  // no 31 February
  EXPECT_FALSE(parse_occ_option_symbol("AAPL260105X00150000", today));
}

TEST(BrokerRules, WorkingStatuses) {
  // Spaces and case are forgiven but word separators are not: "PendingCancel" is read here, while
  // "pending_cancel" is refused in the next list.
  for (const char* s : {"new", " Partially_Filled ", "PreSubmitted", "PendingCancel", "ApiPending"})
    EXPECT_TRUE(parse_order_status(s)) << s;
  for (const char* s : {"", "acknowledged", "pending_cancel", "Filled", "Cancelled", "Inactive"})
    EXPECT_FALSE(parse_order_status(s)) << s;
}

TEST(BrokerRules, StatusesThatEndedWithoutAFill) {
  for (const char* s : {"expired", " Canceled ", "CANCELLED", "rejected", "replaced", "Inactive", "suspended",
                        "ApiCancelled", "stopped"})
    EXPECT_TRUE(ended_without_fill(s)) << s;
  // "filled" is an end too, but one with a fill, so it must be refused. "canceledx" shows that the
  // whole word has to match and not just its start.
  for (const char* s : {"", "filled", "partially_filled", "pending_cancel", "PendingCancel", "new", "canceledx"})
    EXPECT_FALSE(ended_without_fill(s)) << s;
}

TEST(BrokerRules, JournalLabels) {
  // Without a broker the label is "Local records" whatever the mode says. A broker without a mode
  // gives its bare name, with no separator dot.
  EXPECT_EQ(connection_label(std::nullopt, BrokerMode::Live), "Local records");
  EXPECT_EQ(connection_label(BrokerId::Ibkr, std::nullopt), "Interactive Brokers");
  EXPECT_EQ(connection_label(BrokerId::Alpaca, BrokerMode::Paper), "Alpaca \u00B7 Paper");
  EXPECT_EQ(no_broker_connection().label, "No brokerage connected");
}

// The text must be valid JSON, because the parse result is dereferenced unchecked. If the read
// succeeds, the failure is recorded and an empty string comes back, so error() is not called on a
// good result.
template <class T>
std::string read_error(std::string_view text) {
  auto v = json::read<T>(*json::parse(text));  // command arguments come on the value road
  EXPECT_FALSE(v);
  return v ? std::string() : v.error().message;
}

TEST(BrokerRecords, RequestReaders) {
  auto connect = json::read<ConnectBrokerInput>(*json::parse(R"({"broker":"ibkr","mode":"paper","endpoint":null})"));
  ASSERT_TRUE(connect);
  EXPECT_FALSE(connect->endpoint);
  // The reader checks types, not usability. An empty address, port 0 and client id -1 all read,
  // and it takes endpoint_is_usable to refuse them.
  auto with = json::read<ConnectBrokerInput>(*json::parse(
      R"({"broker":"ibkr","mode":"live","endpoint":{"host":"gateway","address":"","port":0,"clientId":-1}})"));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->endpoint, (BrokerEndpoint{IbkrHost::Gateway, "", 0, -1}));
  // In the array form the position replaces the key, so the elements must follow the order broker,
  // mode, endpoint.
  auto array = json::read<ConnectBrokerInput>(*json::parse(R"(["alpaca","live",null])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->mode, BrokerMode::Live);
  auto empty = json::read<SelectBrokerInput>(*json::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->selection);

  struct Case {
    std::string text;
    std::string contains;
  };
  // 65536 is one past the 16-bit port range, and 2147483648 is one past a signed 32-bit client id.
  // 7497.0 is refused although its value is whole, and a quoted port fails on its type, with a
  // message naming u16.
  const Case endpoints[] = {
      {R"({"host":"gateway","address":"a","port":65536,"clientId":1})", "invalid number"},
      {R"({"host":"gateway","address":"a","port":7497.0,"clientId":1})", "invalid number"},
      {R"({"host":"gateway","address":"a","port":"7497","clientId":1})", "u16"},
      {R"({"host":"gateway","address":"a","port":7497,"clientId":2147483648})", "invalid number"},
  };
  for (const auto& c : endpoints) {
    SCOPED_TRACE(c.text);
    const auto message = read_error<BrokerEndpoint>(c.text);
    EXPECT_NE(message.find(c.contains), std::string::npos) << message;
  }
  // Variant names are matched exactly, so "IBKR" is not taken for "ibkr".
  EXPECT_NE(read_error<ConnectBrokerInput>(R"({"broker":"IBKR","mode":"paper"})").find("unknown variant"),
            std::string::npos);
  EXPECT_NE(read_error<SelectBrokerInput>(R"({"selection":{"broker":"ibkr"}})").find("missing field `mode`"),
            std::string::npos);
  EXPECT_NE(read_error<ArmLiveTradingInput>(R"(["ibkr","U1"])").find("struct ArmLiveTradingInput with 3 elements"),
            std::string::npos);
}

TEST(BrokerRecords, PanelShapes) {
  EXPECT_EQ(json::to_json(BrokerLinksState{}), R"({"links":[],"selected":null})");
  BrokerLinksState state;
  state.links.push_back(new_disconnected_broker_status(BrokerId::Alpaca, BrokerMode::Paper, "m"));
  // The selection names a broker and mode that are not among the links. The writer puts it out
  // unchanged, without looking for a matching link.
  state.selected = BrokerSelection{BrokerId::Ibkr, BrokerMode::Live};
  EXPECT_EQ(json::to_json(state),
            R"({"links":[{"broker":"alpaca","mode":"paper","state":"unconfigured","endpoint":null,"accountId":null,)"
            R"("availableAccounts":[],"modeEvidence":null,"liveTrading":"notApplicable","hostReadOnly":null,)"
            R"("message":"m","observedAt":null}],"selected":{"broker":"ibkr","mode":"live"}})");
  EXPECT_EQ(json::to_json(std::vector<GatewayProbe>{{IbkrHost::Gateway, BrokerMode::Paper, 4002, true}}),
            R"([{"host":"gateway","mode":"paper","port":4002,"listening":true}])");
  EXPECT_EQ(json::to_json(account_unavailable("No account.")),
            R"({"broker":null,"mode":null,"state":"unconfigured","account":null,"message":"No account.",)"
            R"("brokerPositions":0,"observedAt":null})");
}

}  // namespace
