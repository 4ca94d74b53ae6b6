// Waiting for the Interactive Brokers link through the real executable: behind a placement that
// holds the link for about 21 s (the host answers the order id after 9 s, within kova's 12 s for
// it, and never acknowledges the order, which kova waits 12 s for), every other command that
// reads through the link answers within its 15 s wait with what it has and a sentence that says
// the link was busy; a change to the paper book answers at once, and the option quote stream
// asks for its quotes at once. The three margins are alike, 3 s each: the id's answer before
// kova gives up on it, a taker's answer after its wait before its bound, and the bound before
// the placement lets go of the link (where a taker that waited for the whole placement would
// answer).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "brokers/tws_stand_in.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::ibkr_link_wait_e2e {
namespace {

using namespace std::chrono_literals;
using namespace broker::ibkr::testing_tws;
using namespace test_support::tws;
using test_support::HeadlessApp;
using Clock = std::chrono::steady_clock;

constexpr const char* kCall = "AAPL270115C00150000";

std::string yahoo_answer() {
  return std::string(R"({"optionChain":{"result":[{"expirationDates":[1799971200],"quote":{"regularMarketPrice":187.2},)"
                     R"("options":[{"expirationDate":1799971200,"calls":[{"contractSymbol":")") +
         kCall + R"(","strike":150,"bid":38,"ask":39,"openInterest":100}],"puts":[]}]}]}})";
}

constexpr std::string_view kFill =
    R"({"input":{"instrument":{"id":"alpaca:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity",)"
    R"("currency":"USD","exchange":null,"contractMultiplier":"1"},"providerSymbol":"AAPL","providerDataset":null,)"
    R"("quantity":"10","price":"100","fees":"0","filledAt":"2025-01-10T15:30:00Z","note":""}})";

struct Taker {
  const char* cmd;
  std::string args;
  std::chrono::seconds bound;  // from its sending
  std::string sentence;        // what its answer says ("" when nothing is looked for)
};

struct Sent {
  Clock::time_point at;
  std::optional<Clock::time_point> answered_at;
  std::string line;
};

constexpr std::string_view kPortfolioBusy =
    "The link to Interactive Brokers was busy with another request, so the account and its positions are not shown "
    "this time; refresh in a moment.";
constexpr std::string_view kOrdersBusy =
    "The link to Interactive Brokers was busy with another request, so its orders were not listed this time; refresh "
    "in a moment.";
constexpr std::string_view kChainBusy =
    "The link to Interactive Brokers was busy with another request, so these contracts were not priced; try again in "
    "a moment.";
constexpr std::string_view kBusy = "Interactive Brokers is busy with another request; try again in a moment.";

TEST(IbkrLinkWaitEndToEnd, EveryTakerBehindALongPlacementAnswersWithinTheLinkWait) {
  FakeGateway gateway(GatewayScript{.contracts = {option_contract()}, .id_delays = {9000ms}});
  gateway.on(request::kPlaceOrder, [](FakeGateway::Reply&, const GatewayRequest&) {});
  testkit::FakeServer yahoo;
  yahoo.route("GET", "/", testkit::Reply::text("ok").with_header("Set-Cookie", "B=1; Path=/"));
  yahoo.route("GET", "/v1/test/getcrumb", testkit::Reply::text("crumb"));
  yahoo.route("GET", "/v7/finance/options/AAPL", testkit::Reply::json(yahoo_answer()));
  HeadlessApp kova({.endpoints = {{"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_NO_FATAL_FAILURE(connect_paper(kova, gateway));
  const auto csv = kova.folder() / "journal.csv";
  ASSERT_TRUE(kova.choose_save_path(csv.string()).ok);

  auto preview = preview_option(kova, "2.50");
  ASSERT_TRUE(preview.ok) << preview.line;
  const auto placed_at = Clock::now();
  send_submit(kova, 9000, preview.result.find("token")->as_string());
  // The takers go out as soon as the placement holds the link and asks for its order id.
  ASSERT_TRUE(gateway.wait_for(request::kIds));

  const std::string subscribe = std::string(R"({"input":{"subscriptionId":"live-1","symbols":[")") + kCall +
                                R"("]},"onEvent":{"$channel":31}})";
  const std::vector<Taker> takers = {
      {"get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":true}})", 18s, std::string(kPortfolioBusy)},
      {"get_journal", R"({"request":{"window":"oneMonth","scope":{"kind":"local"}}})", 18s, ""},
      {"export_journal_report",
       R"({"request":{"window":"oneMonth","scope":{"kind":"local"},"table":"trades","destinationPath":")" +
           csv.string() + R"("}})",
       18s, ""},
      {"select_broker_account", R"({"input":{"broker":"ibkr","mode":"paper","accountId":"DU111"}})", 18s,
       std::string(kBusy)},
      {"get_orders", R"({"request":{"limit":50}})", 18s, std::string(kOrdersBusy)},
      {"get_option_chain", R"({"request":{"ticker":"AAPL"}})", 18s, std::string(kChainBusy)},
      {"get_option_gamma_exposure",
       R"({"request":{"ticker":"aapl","scope":"all","rangePct":50,"chartStrikes":8,"convention":"longCalls"}})", 18s,
       ""},
      {"record_paper_fill", std::string(kFill), 5s,
       "The Interactive Brokers account was not read for this change; refresh the portfolio to see it."},
      {"subscribe_option_quotes", subscribe, 5s, ""},
  };
  std::map<int, Sent> sent;
  for (std::size_t i = 0; i < takers.size(); ++i) {
    const int id = 9100 + static_cast<int>(i);
    sent[id].at = Clock::now();
    kova.send(R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":")" + takers[i].cmd +
              R"(","args":)" + takers[i].args + "}");
  }
  // The stream asks the host for its quotes while the placement still holds the link.
  EXPECT_TRUE(gateway.wait_for(request::kMarketData, 1, 10s));
  const auto streamed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent.rbegin()->second.at);
  std::printf("the option quote stream asked for its quotes %.2f s after subscribing\n",
              static_cast<double>(streamed.count()) / 1000.0);
  EXPECT_LT(Clock::now() - placed_at, 20s);

  const auto until = Clock::now() + 40s;
  const auto open = [&] {
    for (const auto& [id, s] : sent)
      if (!s.answered_at) return true;
    return false;
  };
  std::string placement;
  Clock::time_point placement_at{};
  while ((open() || placement.empty()) && Clock::now() < until) {
    const auto line = kova.next_line(500ms);
    if (line.starts_with(R"({"id":9000,)")) {
      placement = line;
      placement_at = Clock::now();
    }
    for (auto& [id, s] : sent) {
      if (!s.answered_at && line.starts_with("{\"id\":" + std::to_string(id) + ",")) {
        s.answered_at = Clock::now();
        s.line = line;
      }
    }
  }
  for (std::size_t i = 0; i < takers.size(); ++i) {
    const auto& s = sent[9100 + static_cast<int>(i)];
    SCOPED_TRACE(takers[i].cmd);
    ASSERT_TRUE(s.answered_at) << "no answer";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*s.answered_at - s.at);
    std::printf("%s answered after %.2f s\n", takers[i].cmd, static_cast<double>(took.count()) / 1000.0);
    EXPECT_LE(took, takers[i].bound) << s.line;
    if (!takers[i].sentence.empty()) {
      EXPECT_NE(s.line.find(takers[i].sentence), std::string::npos) << s.line;
    }
  }
  // The placement itself went its whole way: the order went out and its outcome is unknown.
  ASSERT_FALSE(placement.empty()) << "the placement did not answer";
  EXPECT_NE(placement.find("unknown"), std::string::npos) << placement;
  EXPECT_EQ(gateway.requests_of(request::kPlaceOrder).size(), 1u);
  const auto placement_took = std::chrono::duration_cast<std::chrono::milliseconds>(placement_at - placed_at);
  std::printf("the placement answered after %.2f s\n", static_cast<double>(placement_took.count()) / 1000.0);
  EXPECT_GE(placement_took, 20s);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::ibkr_link_wait_e2e
