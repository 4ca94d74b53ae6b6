// Alpaca paper orders on the application's order client: the recent orders the cancel and the
// orders view read, and the listing from a cursor the reconciler reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/broker.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "kova/provider/alpaca/trading.hpp"
#include "kova/storage/orders.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app {
class AppState;
struct AlpacaCredentials;
}  // namespace kova::app

namespace kova::app::alpaca_orders {

using provider::alpaca::trading::AlpacaOrderError;

// The newest `limit` orders, newest first, through the order client kept for the credentials, in
// `lane` of the host's bound.
async::Task<std::expected<std::vector<domain::BrokerOrder>, AlpacaOrderError>> list_orders(
    AppState& state, AlpacaCredentials credentials, std::uint16_t limit, async::CancellationToken token,
    provider::alpaca::trading::ReadLane lane = provider::alpaca::trading::ReadLane::Reads);

// Every order from the cursor on (all, or only working ones), oldest submission first.
async::Task<std::expected<std::vector<domain::BrokerOrder>, AlpacaOrderError>> list_orders_since(
    AppState& state, AlpacaCredentials credentials, std::optional<std::string> cursor, bool all,
    async::CancellationToken token);

// The blotter event of an Alpaca order (a cancel, say): its client order id, or "broker:" and its
// id; its signed quantity (0 when absent); limit only for the type "limit", GTC only for "gtc";
// no fill; recorded at `at`.
storage::orders::BlotterEventDraft order_event_row(const domain::BrokerOrder& order, domain::BlotterEventKind event,
                                                   std::string detail, timetext::Instant at);

}  // namespace kova::app::alpaca_orders
