// What the end-to-end tests against the Trader Workstation stand-in share.
#include "brokers/tws_stand_in.hpp"

#include <gtest/gtest.h>

namespace kova::app::test_support::tws {

using broker::ibkr::testing_tws::FakeContract;
using broker::ibkr::testing_tws::FakeGateway;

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

void connect_paper(HeadlessApp& kova, const FakeGateway& gateway) {
  auto connected = kova.call("connect_broker", connect_args(gateway));
  ASSERT_TRUE(connected.ok) << connected.line;
  auto selected = kova.call("select_broker", R"({"input":{"selection":{"broker":"ibkr","mode":"paper"}}})");
  ASSERT_TRUE(selected.ok) << selected.line;
}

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

std::string text(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string("<not text>");
}

const json::Value& link(const json::Value& state, std::size_t i) { return state.find("links")->as_array().at(i); }

}  // namespace kova::app::test_support::tws
