// The orders view: the chosen broker's account, its orders, the application's newest order
// events and the Interactive Brokers orders of unknown fate, stamped with one time. Reading it
// also books new fills, settles Interactive Brokers claims and remembers the account currency.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/command_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/domain/broker.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/alpaca/trading.hpp"
#include "kova/storage/orders.hpp"
#include "options/option_quote_source.hpp"
#include "orders/broker_account_cache.hpp"
#include "orders/order_flights.hpp"

namespace kova::app {
class AppState;
}

namespace kova::storage::orders {
const json::Record<BlotterEventRow>& json_record(std::type_identity<BlotterEventRow>);
}

namespace kova::app::orders {

inline constexpr std::uint64_t kAuditRows = 400;
inline constexpr std::uint16_t kMostOrders = 200;

// An Interactive Brokers claim whose outcome is unknown.
struct UnknownSubmission {
  domain::BrokerId broker = domain::BrokerId::Ibkr;
  std::string client_ref;
  std::string symbol;
  std::optional<Decimal> quantity;
  std::string order_type;
  std::optional<Decimal> limit_price;
  std::string submitted_at;
  std::optional<std::string> message;
};

struct OrdersSnapshot {
  domain::BrokerAccountView broker;
  std::vector<domain::BrokerOrder> orders;
  std::vector<storage::orders::BlotterEventRow> audit;
  std::vector<UnknownSubmission> unknown;
  std::string as_of;
};

const json::Record<UnknownSubmission>& json_record(std::type_identity<UnknownSubmission>);
const json::Record<OrdersSnapshot>& json_record(std::type_identity<OrdersSnapshot>);

inline constexpr std::string_view kAlpacaNotConnected =
    "Alpaca is selected and not connected. Connect it in the brokerage panel, or select another brokerage there.";
inline constexpr std::string_view kIbkrListIncomplete =
    "Interactive Brokers did not finish listing its orders within 25s, so this list may be incomplete.";
inline constexpr std::string_view kIbkrListLinkBusy =
    "The link to Interactive Brokers was busy with another request, so its orders were not listed this time; "
    "refresh in a moment.";
inline constexpr std::string_view kIbkrNotConnected =
    "Interactive Brokers is selected and not connected. Connect it in the brokerage panel, or select another "
    "brokerage there.";
inline constexpr std::string_view kNoAlpacaAccount =
    "No Alpaca paper account is connected. Add the key and secret in Provider Settings to see the account and its "
    "positions.";

// None when the Alpaca link is marked connected; otherwise the view to answer with (keys stored:
// "Alpaca is selected and not connected. …"; none or an unreadable vault: the no-account view).
std::optional<domain::BrokerAccountView> require_connected_broker(AppState& state);

// The Alpaca account for a view: unless `refresh`, the cached entry while 60 s young; else a
// fresh read under `token` (none: the application's), cached (a failure too, logged
// "event=broker_read_failed"; a read cut short by its token is not cached).
async::Task<CachedBrokerAccount> alpaca_account(AppState& state, AlpacaCredentials credentials, bool refresh,
                                                std::optional<async::CancellationToken> token = std::nullopt);

// The view's message when Alpaca's order list could not be read: "Kova could not read Alpaca's
// order list just now, so this list may be incomplete: " and the failure (a status with Alpaca's
// own words, a redirect, no answer in time, no connection, an unreadable answer, rejected keys).
std::string list_unread_sentence(const provider::alpaca::trading::AlpacaOrderError& error);

// The link state an Interactive Brokers error stands for in the order logs.
std::string_view ibkr_failure_state(const broker::ibkr::IbkrLinkError& error);

// The view with at most `limit` broker orders (never more than 200); fails only when the order
// service cannot be had.
async::Task<std::expected<OrdersSnapshot, CommandError>> read_orders_snapshot(AppState& state, std::uint16_t limit);

// The view that answers an order action, read before the action's flight ends: the store is
// still open and the broker still chosen however Kova ends meanwhile. Its Alpaca reads run under
// the flight's token, which the end leaves running once the action was written, and its order list
// goes ahead of the host's reads, as the action did.
async::Task<std::expected<OrdersSnapshot, CommandError>> read_orders_snapshot_in_flight(
    AppState& state, std::uint16_t limit, const OrderFlights::Flight& flight);

}  // namespace kova::app::orders
