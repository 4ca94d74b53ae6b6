// Alpaca paper order lists through the cached order client.
#include "orders/alpaca_orders.hpp"

#include <chrono>
#include <utility>

#include "brokers/alpaca_paper.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "options/option_quote_source.hpp"

namespace kova::app::alpaca_orders {

namespace {

// The calendar day in UTC, not local time: at 20:30 in New York on the 4th (UTC-5) it is 01:30 UTC
// on the 5th, and this gives the 5th. Both listings below pass it along with their request.
std::chrono::year_month_day today() {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(async::wall_now()));
}

}  // namespace

async::Task<std::expected<std::vector<domain::BrokerOrder>, AlpacaOrderError>> list_orders(
    AppState& state, AlpacaCredentials credentials, std::uint16_t limit, async::CancellationToken token,
    provider::alpaca::trading::ReadLane lane) {
  auto client =
      alpaca_trading_clients(state)->order_client(state, alpaca_paper::fingerprint(credentials), credentials);
  // Without a client the error goes back unchanged and no listing is started.
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The endpoint is held in the coroutine's own frame because the listing works on a reference to
  // it and may suspend; it has to outlive the co_await.
  auto endpoint = std::move(*client);
  auto reading = provider::alpaca::trading::recent_orders(*endpoint, limit, std::move(token), today(), lane);
  co_return co_await std::move(reading);
}

// Takes the same client path as list_orders, but starts from a cursor instead of asking for a
// fixed number of rows, and leaves the lane to the callee's default.
async::Task<std::expected<std::vector<domain::BrokerOrder>, AlpacaOrderError>> list_orders_since(
    AppState& state, AlpacaCredentials credentials, std::optional<std::string> cursor, bool all,
    async::CancellationToken token) {
  auto client =
      alpaca_trading_clients(state)->order_client(state, alpaca_paper::fingerprint(credentials), credentials);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto endpoint = std::move(*client);
  auto reading = provider::alpaca::trading::list_orders(*endpoint, std::move(cursor), all, std::move(token), today());
  co_return co_await std::move(reading);
}

storage::orders::BlotterEventDraft order_event_row(const domain::BrokerOrder& order, domain::BlotterEventKind event,
                                                   std::string detail, timetext::Instant at) {
  storage::orders::BlotterEventDraft row;
  // An order with id "a1" and no client order id is recorded as "broker:a1", so the field is
  // filled either way.
  row.client_order_id = order.client_order_id ? *order.client_order_id : "broker:" + order.id;
  row.broker_order_id = order.id;
  row.event = event;
  row.symbol = order.symbol;
  row.quantity = order.quantity.value_or(Decimal::zero());
  row.order_type = order.order_type == "limit" ? domain::OrderKind::Limit : domain::OrderKind::Market;
  row.time_in_force = order.time_in_force == "gtc" ? domain::OrderTif::Gtc : domain::OrderTif::Day;
  row.limit_price = order.limit_price;
  row.detail = std::move(detail);
  // The time comes from the caller, not from the clock here. A cancel reads the clock once and
  // passes the same instant for each of its events, so those rows share one time.
  row.recorded_at = timetext::format_rfc3339(at, timetext::Offset::PlusZero);
  return row;
}

}  // namespace kova::app::alpaca_orders
