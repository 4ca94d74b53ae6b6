// An Interactive Brokers order of open outcome through the real executable: the host takes the
// order and never acknowledges it. The answer is the unknown sentence, and the orders view shows
// the order open twice over: in the blotter as an unknown event (never a refusal) and among the
// submissions whose outcome is unknown. The same when the input ends while the placement waits for
// its acknowledgement: the end waits for it, and the answer and the records are the same.
#include <gtest/gtest.h>

#include "brokers/tws_stand_in.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/json/parse.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/store.hpp"
#include "test_support.hpp"

namespace kova::app::ibkr_open_outcome_e2e {
namespace {

using namespace std::chrono_literals;
using namespace broker::ibkr::testing_tws;
using namespace test_support::tws;
using test_support::HeadlessApp;

TEST(IbkrOpenOutcomeEndToEnd, AnUnacknowledgedOrderIsShownOpenNeverRefused) {
  FakeGateway gateway(GatewayScript{.next_order_id = 40, .contracts = {option_contract()}});
  // The order reaches the host's book; no word of it comes back.
  gateway.on(request::kPlaceOrder, [](FakeGateway::Reply&, const GatewayRequest&) {});
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_NO_FATAL_FAILURE(connect_paper(kova, gateway));
  auto preview = preview_option(kova, "2.5");
  ASSERT_TRUE(preview.ok) << preview.line;
  auto submitted = kova.call("submit_order", R"({"input":{"token":")" + text(preview.result, "token") + R"("}})",
                             "main", 40s);
  ASSERT_TRUE(submitted.ok) << submitted.line;
  EXPECT_TRUE(submitted.result.find("refusal")->is_null()) << submitted.line;
  EXPECT_TRUE(submitted.result.find("order")->is_null()) << submitted.line;
  const std::string sentence = text(submitted.result, "unknown");
  EXPECT_TRUE(sentence.starts_with("Kova sent order 40 to Interactive Brokers")) << submitted.line;
  EXPECT_EQ(gateway.book().size(), 1u);

  auto view = kova.call("get_orders", R"({"request":{"limit":10}})");
  ASSERT_TRUE(view.ok) << view.line;
  const auto& audit = view.result.find("audit")->as_array();
  ASSERT_EQ(audit.size(), 2u) << view.line;
  EXPECT_EQ(text(audit[0], "event"), "unknown");
  EXPECT_EQ(text(audit[0], "detail"), "Outcome unknown. " + sentence);
  EXPECT_EQ(text(audit[1], "event"), "intent");
  const auto& unknown = view.result.find("unknown")->as_array();
  ASSERT_EQ(unknown.size(), 1u) << view.line;
  EXPECT_EQ(text(unknown[0], "clientRef"), text(submitted.result, "clientOrderId"));
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(IbkrOpenOutcomeEndToEnd, AnOrderSentAsTheInputEndsIsAnsweredAndRecordedOpenNeverRefused) {
  test_support::TempDir folder("kova-ibkr-end");
  FakeGateway gateway(GatewayScript{.next_order_id = 40, .contracts = {option_contract()}});
  gateway.on(request::kPlaceOrder, [](FakeGateway::Reply&, const GatewayRequest&) {});
  std::string reference;
  {
    HeadlessApp kova({.folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    ASSERT_NO_FATAL_FAILURE(connect_paper(kova, gateway));
    auto preview = preview_option(kova, "2.5");
    ASSERT_TRUE(preview.ok) << preview.line;
    send_submit(kova, 9001, text(preview.result, "token"));
    ASSERT_TRUE(gateway.wait_for(request::kPlaceOrder));
    kova.close_input();
    std::optional<json::Value> answer;
    for (std::string line = kova.next_line(40s); !line.empty() && !answer; line = kova.next_line(40s)) {
      auto doc = json::parse(line);
      if (doc && doc->is_object() && doc->find("id") && doc->find("id")->is_number() &&
          doc->find("id")->number_text() == "9001") {
        answer = *doc;
      }
    }
    ASSERT_TRUE(answer) << kova.rest();
    const json::Value* result = answer->find("ok");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->find("refusal")->is_null());
    EXPECT_TRUE(text(*result, "unknown").starts_with("Kova sent order 40 to Interactive Brokers"));
    reference = text(*result, "clientOrderId");
    EXPECT_EQ(kova.wait_exit(40s), 0);
  }
  auto store = storage::open(folder.path() / "data root" / std::string(storage::database_file_name)).value();
  auto open = storage::orders::open_submissions(store, "ibkr", "DU111").value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].client_ref, reference);
  EXPECT_EQ(open[0].state, "unknown");
  auto events = storage::orders::recent_broker_orders(store, 10).value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, domain::BlotterEventKind::Unknown);
  EXPECT_EQ(events[1].event, domain::BlotterEventKind::Intent);
}

}  // namespace
}  // namespace kova::app::ibkr_open_outcome_e2e
