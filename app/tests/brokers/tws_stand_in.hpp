// What the end-to-end tests against the Trader Workstation stand-in (the loopback fake gateway)
// share: the option their tickets are for, connecting the paper link to the stand-in, previewing
// and submitting a ticket for that option, and reading the answers of the brokerage commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/json/value.hpp"

namespace kova::app::test_support::tws {

// The AAPL 150 call expiring on 18 January 2030, as the stand-in's contract details give it (the
// symbol and name are the fake's defaults, AAPL and APPLE INC).
broker::ibkr::testing_tws::FakeContract option_contract();

// connect_broker's arguments for the paper link to the stand-in (client id 3170).
std::string connect_args(const broker::ibkr::testing_tws::FakeGateway& gateway);
// Connects the paper link to the stand-in and chooses it for orders. A refusal fails the test
// but returns to the caller only; wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test.
void connect_paper(HeadlessApp& kova, const broker::ibkr::testing_tws::FakeGateway& gateway);

// preview_order's arguments: one contract of the option at a day limit of `limit_price`.
std::string option_intent(std::string_view limit_price);
// Previews one ticket for the option at that limit.
CallAnswer preview_option(HeadlessApp& kova, std::string_view limit_price);
// Sends submit_order for a previewed ticket under the request id `id`; the answer is left for
// the caller to read, so that several submissions can be in flight at once.
void send_submit(HeadlessApp& kova, int id, std::string_view token);

// Previews a ticket for the option at that limit and submits it, waiting at most `limit` for the
// answer of submit_order.
CallAnswer place_option(HeadlessApp& kova, std::string_view limit_price,
                        std::chrono::milliseconds limit = std::chrono::seconds(40));
// The stand-in acknowledges every order placed on it (status Submitted, permanent id 90,000 plus
// the order id).
void acknowledge_orders(broker::ibkr::testing_tws::FakeGateway& gateway);
// The order ids of the stand-in's place-order requests, in sending order.
std::vector<std::int32_t> placed_ids(const broker::ibkr::testing_tws::FakeGateway& gateway);

// The text under `key`, or "<not text>" when it is missing or not text.
std::string text(const json::Value& v, const char* key);
// The i-th link of a brokerage answer ({"links":[...]}).
const json::Value& link(const json::Value& state, std::size_t i);

}  // namespace kova::app::test_support::tws
