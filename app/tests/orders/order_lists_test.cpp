// The order side's choice of broker and its Alpaca order lists: the chosen Interactive Brokers
// link's mode, and the lists read through the application's order client against a fake.
#include <gtest/gtest.h>

#include "brokers/ibkr_link.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/testing/scripted_tws.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "kova/testkit/fake_server.hpp"
#include "options/option_quote_source.hpp"
#include "orders/alpaca_orders.hpp"
#include "orders/broker_orders.hpp"

namespace kova::app::orders {
namespace {

using domain::BrokerId;
using domain::BrokerMode;
using domain::BrokerSelection;

TEST(OrderBrokerChoice, TheChosenLinksModeOnlyWhenItsSessionRunsInIt) {
  async::Runtime rt;
  AppState state{AppConfig{}};
  const auto mode_for = [&](broker_choice::BrokerChoice choice) {
    return rt.block_on(ibkr_mode_if_selected(state, std::move(choice))).value();
  };
  const BrokerSelection ibkr_paper{BrokerId::Ibkr, BrokerMode::Paper};
  EXPECT_EQ(mode_for(ibkr_paper), std::nullopt);  // no session
  {
    auto guard = rt.block_on(ibkr_link(state)->state.lock()).value();
    guard->session = broker::ibkr::testing_tws::scripted_session(std::make_shared<broker::ibkr::testing_tws::ScriptedTws>());
    guard->mode = BrokerMode::Paper;
  }
  EXPECT_EQ(mode_for(ibkr_paper), BrokerMode::Paper);
  EXPECT_EQ(mode_for(BrokerSelection{BrokerId::Ibkr, BrokerMode::Live}), std::nullopt);
  EXPECT_EQ(mode_for(BrokerSelection{BrokerId::Alpaca, BrokerMode::Paper}), std::nullopt);
  EXPECT_EQ(mode_for(std::string(broker_choice::kNoneSelected)), std::nullopt);
}

AlpacaCredentials pair(std::string_view id, std::string_view secret) {
  return AlpacaCredentials{
      std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(id)),
      std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(secret))};
}

TEST(AlpacaOrderLists, ThroughTheOrderClientOfTheStoredPair) {
  testkit::FakeServer alpaca;
  alpaca.route("GET", "/v2/orders", testkit::Reply::json(
                                        R"([{"id":"o2","symbol":"msft","side":"buy","qty":"1","submitted_at":"t2"},)"
                                        R"({"id":"o1","symbol":"AAPL","side":"sell","qty":"3","submitted_at":"t1"}])"));
  AppConfig config;
  config.endpoints = *Endpoints::with_overrides(R"({"alpaca": ")" + alpaca.base_url() + R"("})");
  AppState state{config};
  async::Runtime rt;
  auto recent = rt.block_on(alpaca_orders::list_orders(state, pair("key-1", "s3cr3t"), 200, {})).value();
  ASSERT_TRUE(recent) << recent.error().sentence;
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].symbol, "MSFT");
  EXPECT_EQ((*recent)[1].quantity, Decimal::parse("-3").value());
  auto since = rt.block_on(alpaca_orders::list_orders_since(state, pair("key-1", "s3cr3t"), "t0", false, {})).value();
  ASSERT_TRUE(since) << since.error().sentence;
  EXPECT_EQ(since->size(), 2u);
  const auto requests = alpaca.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "status=all&limit=200&direction=desc&nested=false");
  EXPECT_EQ(requests[1].query, "status=open&limit=500&direction=asc&nested=false&after=t0");
  for (const auto& r : requests) EXPECT_EQ(r.header("APCA-API-KEY-ID"), "key-1");

  // A pair the endpoint cannot carry is refused before anything is sent.
  auto refused = rt.block_on(alpaca_orders::list_orders(state, pair("key\n2", "s"), 200, {})).value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, provider::alpaca::trading::AlpacaOrderError::Kind::CredentialsRejected);
  EXPECT_EQ(alpaca.requests().size(), 2u);
}

}  // namespace
}  // namespace kova::app::orders
