// Leaving an Interactive Brokers link that stopped answering, through the real executable: six
// tickets behind a host silent on order ids each answer within the link wait and one order id
// wait of their submission; disconnecting ends the session at once behind that queue, and
// disconnecting the other mode leaves a connection being made alone; connecting to another host
// while a session is live shows the link connecting, not the old session.
#include <gtest/gtest.h>

#include <map>

#include "brokers/tws_stand_in.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::ibkr_link_release_e2e {
namespace {

using namespace std::chrono_literals;
using namespace broker::ibkr::testing_tws;
using namespace test_support::tws;
using test_support::HeadlessApp;
using Clock = std::chrono::steady_clock;

struct Submitted {
  Clock::time_point at;
  std::optional<Clock::time_point> answered_at;
  std::string line;
};

// Previews and submits `n` tickets at once (ids 9001 on); answers the submissions by id.
std::map<int, Submitted> submit_at_once(HeadlessApp& kova, int n) {
  std::vector<std::string> tokens;
  for (int i = 0; i < n; ++i) {
    auto preview = preview_option(kova, "2.50");
    EXPECT_TRUE(preview.ok) << preview.line;
    if (!preview.ok) return {};
    tokens.push_back(preview.result.find("token")->as_string());
  }
  std::map<int, Submitted> out;
  for (int i = 0; i < n; ++i) {
    const int id = 9001 + i;
    out[id].at = Clock::now();
    send_submit(kova, id, tokens[i]);
  }
  return out;
}

// Reads lines until every submission answered (or `limit` passed), noting when each came.
void collect(HeadlessApp& kova, std::map<int, Submitted>& submitted, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  const auto open = [&] {
    for (const auto& [id, s] : submitted)
      if (!s.answered_at) return true;
    return false;
  };
  while (open() && Clock::now() < until) {
    const auto line = kova.next_line(500ms);
    for (auto& [id, s] : submitted) {
      if (!s.answered_at && line.find("{\"id\":" + std::to_string(id) + ",") == 0) {
        s.answered_at = Clock::now();
        s.line = line;
      }
    }
  }
}

constexpr std::string_view kIdSentence = "Interactive Brokers did not answer the order id request within 12s.";
constexpr std::string_view kBusySentence = "Interactive Brokers is busy with another request; try again in a moment.";

void expect_refused_within(const std::map<int, Submitted>& submitted, std::chrono::seconds bound) {
  for (const auto& [id, s] : submitted) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(s.answered_at) << "no answer";
    EXPECT_LE(*s.answered_at - s.at, bound);
    const auto answer = json::parse(s.line).value();
    const auto* refusal = answer.find("ok")->find("refusal");
    EXPECT_TRUE(refusal && refusal->is_object()) << s.line;
  }
}

TEST(IbkrLinkReleaseEndToEnd, SixTicketsBehindASilentHostEachAnswerWithinTheLinkWaitAndOneOrderIdWait) {
  FakeGateway gateway(GatewayScript{.contracts = {option_contract()}});
  gateway.on(request::kIds, [](FakeGateway::Reply&, const GatewayRequest&) {});
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  connect_paper(kova, gateway);
  auto submitted = submit_at_once(kova, 6);
  ASSERT_EQ(submitted.size(), 6u);
  collect(kova, submitted, 50s);
  // The first waits out its 12 s; the one that gets the link next asks again and waits its own
  // 12 s; the others give up on the link after 15 s. Each refusal names what happened to it.
  expect_refused_within(submitted, 27s + 3s);
  const auto asked = gateway.requests_of(request::kIds).size();
  EXPECT_GE(asked, 1u);
  EXPECT_LE(asked, 2u);
  EXPECT_TRUE(gateway.requests_of(request::kPlaceOrder).empty());
  std::size_t unanswered = 0;
  for (const auto& [id, s] : submitted) {
    const bool no_id = s.line.find(kIdSentence) != std::string::npos;
    unanswered += no_id ? 1 : 0;
    EXPECT_TRUE(no_id || s.line.find(kBusySentence) != std::string::npos) << s.line;
  }
  EXPECT_EQ(unanswered, asked);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(IbkrLinkReleaseEndToEnd, DisconnectingEndsTheSessionBehindAnyQueue) {
  FakeGateway gateway(GatewayScript{.contracts = {option_contract()}});
  gateway.on(request::kIds, [](FakeGateway::Reply&, const GatewayRequest&) {});
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  connect_paper(kova, gateway);
  auto submitted = submit_at_once(kova, 6);
  ASSERT_EQ(submitted.size(), 6u);
  ASSERT_TRUE(gateway.wait_for(request::kIds));
  // Its bound is 2 s; a loaded machine gets one more.
  const auto asked = Clock::now();
  auto disconnected = kova.call("disconnect_broker", R"({"input":{"broker":"ibkr","mode":"paper"}})", "main", 3s);
  ASSERT_TRUE(disconnected.answered) << "disconnect_broker did not answer";
  EXPECT_TRUE(disconnected.ok) << disconnected.line;
  EXPECT_LE(Clock::now() - asked, 3s);
  EXPECT_EQ(text(link(disconnected.result, 0), "state"), "unconfigured") << disconnected.line;
  collect(kova, submitted, 20s);
  expect_refused_within(submitted, 15s);
  EXPECT_TRUE(gateway.requests_of(request::kPlaceOrder).empty());
  EXPECT_TRUE(testkit::wait_until([&] { return gateway.open_connections() == 0; }));
  auto links = kova.call("get_broker_links");
  ASSERT_TRUE(links.ok) << links.line;
  EXPECT_NE(text(link(links.result, 0), "state"), "connected") << links.line;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(IbkrLinkReleaseEndToEnd, DisconnectingTheOtherModeLeavesAConnectionBeingMade) {
  // The paper host greets 5 s after the handshake; live is disconnected meanwhile, with no live
  // session.
  FakeGateway slow(GatewayScript{.greeting_delay = 5s});
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  kova.send(R"({"id":9100,"window":"main","cmd":"connect_broker","args":)" + connect_args(slow) + "}");
  ASSERT_TRUE(testkit::wait_until([&] { return slow.connections() == 1; }));
  auto disconnected = kova.call("disconnect_broker", R"({"input":{"broker":"ibkr","mode":"live"}})", "main", 3s);
  ASSERT_TRUE(disconnected.answered) << "disconnect_broker did not answer";
  EXPECT_TRUE(disconnected.ok) << disconnected.line;
  // The paper connection goes on and connects once the host greets.
  std::string answer;
  for (int i = 0; i < 30 && answer.empty(); ++i) {
    auto line = kova.next_line(1s);
    if (line.find(R"({"id":9100,)") == 0) answer = line;
  }
  ASSERT_FALSE(answer.empty()) << "connect_broker did not answer";
  EXPECT_EQ(answer.find("Kova stopped connecting"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("ok")"), std::string::npos) << answer;
  auto links = kova.call("get_broker_links");
  ASSERT_TRUE(links.ok) << links.line;
  EXPECT_EQ(text(link(links.result, 0), "state"), "connected") << links.line;
  EXPECT_EQ(slow.open_connections(), 1u);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(IbkrLinkReleaseEndToEnd, ConnectingToAnotherHostShowsConnectingAtOnce) {
  FakeGateway first;
  FakeGateway silent(GatewayScript{.handshake = Handshake::Silent});
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  connect_paper(kova, first);
  kova.send(R"({"id":9100,"window":"main","cmd":"connect_broker","args":)" + connect_args(silent) + "}");
  // From the moment the new connection begins, the old session is not shown as connected.
  std::string state;
  std::string last;
  const auto until = Clock::now() + 5s;
  while (state != "connecting" && Clock::now() < until) {
    auto links = kova.call("get_broker_links");
    ASSERT_TRUE(links.ok) << links.line;
    last = links.line;
    state = text(link(links.result, 0), "state");
  }
  EXPECT_EQ(state, "connecting") << last;
  EXPECT_TRUE(testkit::wait_until([&] { return first.open_connections() == 0; }));
  // The silent host fails the connection after its limit; the link is not connected then.
  std::string answer;
  for (int i = 0; i < 30 && answer.empty(); ++i) {
    auto line = kova.next_line(1s);
    if (line.find(R"({"id":9100,)") == 0) answer = line;
  }
  ASSERT_FALSE(answer.empty());
  EXPECT_NE(answer.find(R"("error")"), std::string::npos) << answer;
  auto links = kova.call("get_broker_links");
  ASSERT_TRUE(links.ok) << links.line;
  const auto after = text(link(links.result, 0), "state");
  EXPECT_NE(after, "connected");
  EXPECT_NE(after, "connecting");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::ibkr_link_release_e2e
