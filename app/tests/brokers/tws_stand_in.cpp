// What the end-to-end tests against the Trader Workstation stand-in share.
#include "brokers/tws_stand_in.hpp"

#include <gtest/gtest.h>

namespace kova::app::test_support::tws {

using broker::ibkr::testing_tws::FakeContract;
using broker::ibkr::testing_tws::FakeGateway;

// The local symbol pads the root AAPL to six characters and writes the strike times 1000 in eight
// digits, so 150 becomes 00150000. The ticket in option_intent names the same option without the
// padding, so the two must change together.
FakeContract option_contract() {
  return FakeContract{.con_id = 700'001,
                      .sec_type = "OPT",
                      .expiry = "20300118",
                      .strike = "150",
                      .right = "C",
                      .local_symbol = "AAPL  300118C00150000",
                      .multiplier = "100"};
}

std::string connect_args(const FakeGateway& gateway) {
  return R"({"input":{"broker":"ibkr","mode":"paper","endpoint":)"
         R"({"host":"traderWorkstation","address":"127.0.0.1","port":)" +
         std::to_string(gateway.port()) + R"(,"clientId":3170}}})";
}

// Selecting comes after connecting, and a refused connection returns before it. The ASSERT macros
// need a function that returns nothing.
void connect_paper(HeadlessApp& kova, const FakeGateway& gateway) {
  auto connected = kova.call("connect_broker", connect_args(gateway));
  ASSERT_TRUE(connected.ok) << connected.line;
  auto selected = kova.call("select_broker", R"({"input":{"selection":{"broker":"ibkr","mode":"paper"}}})");
  ASSERT_TRUE(selected.ok) << selected.line;
}

// The limit price goes between the quotes as it stands, so pass plain decimal text such as 1.25.
std::string option_intent(std::string_view limit_price) {
  return std::string(R"({"intent":{"symbol":"AAPL300118C00150000","quantity":"1","orderType":"limit",)") +
         R"("timeInForce":"day","limitPrice":")" + std::string(limit_price) + R"("}})";
}

CallAnswer preview_option(HeadlessApp& kova, std::string_view limit_price) {
  return kova.call("preview_order", option_intent(limit_price));
}

void send_submit(HeadlessApp& kova, int id, std::string_view token) {
  kova.send(R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":"submit_order","args":{"input":{"token":")" +
            std::string(token) + R"("}}})");
}

// A refused preview fails the test and is itself returned, so the caller still gets an answer
// whose ok is false. ADD_FAILURE is used because ASSERT cannot leave a function that returns a
// value.
CallAnswer place_option(HeadlessApp& kova, std::string_view limit_price, std::chrono::milliseconds limit) {
  auto preview = preview_option(kova, limit_price);
  if (!preview.ok) {
    ADD_FAILURE() << preview.line;
    return preview;
  }
  const std::string token = preview.result.find("token")->as_string();
  return kova.call("submit_order", R"({"input":{"token":")" + token + R"("}})", "main", limit);
}

void acknowledge_orders(FakeGateway& gateway) {
  gateway.on(broker::ibkr::testing_tws::request::kPlaceOrder,
             [](FakeGateway::Reply& reply, const broker::ibkr::testing_tws::GatewayRequest& r) {
               // The reply is built from the decoded request, so each order gets its own id back:
               // order 12 is answered with permanent id 90,012.
               const auto placed = broker::ibkr::testing_tws::placed_order_of(r);
               reply.send(broker::ibkr::testing_tws::host::order_status(
                   {.order_id = placed.order_id, .status = "Submitted", .perm_id = 90'000 + placed.order_id}));
             });
}

// Repeated ids are kept, so an order sent twice shows up as two entries.
std::vector<std::int32_t> placed_ids(const FakeGateway& gateway) {
  std::vector<std::int32_t> ids;
  for (const auto& r : gateway.requests_of(broker::ibkr::testing_tws::request::kPlaceOrder))
    ids.push_back(broker::ibkr::testing_tws::placed_order_of(r).order_id);
  return ids;
}

std::string text(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string("<not text>");
}

// The reference points into `state`, which must outlive it and must hold a links array.
const json::Value& link(const json::Value& state, std::size_t i) { return state.find("links")->as_array().at(i); }

}  // namespace kova::app::test_support::tws
