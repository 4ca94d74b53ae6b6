// The blotter and the order event pass.
#include "orders/event_pass.hpp"

#include <chrono>
#include <cstdlib>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/orders.hpp"
#include "kova/domain/values.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/paper.hpp"
#include "kova/storage/store.hpp"
#include "orders/order_service.hpp"
#include "orders/order_text.hpp"

namespace kova::app::orders {

namespace {

// Within the alert window of `at`; a text that does not read counts as fresh.
bool fresh(const std::optional<std::string>& when, timetext::Instant at) {
  // A missing time counts as fresh too, so an order whose broker gives no time is still alerted.
  if (!when) return true;
  auto t = timetext::parse_rfc3339(*when);
  if (!t) return true;
  // The larger time goes first, so the gap is never negative and a broker clock running ahead is
  // treated like one running behind. The cast drops part seconds: an event 300.9 s away reads as
  // 300 and still passes.
  const auto apart = std::chrono::duration_cast<std::chrono::seconds>(*t > at ? *t - at : at - *t);
  return apart <= kAlertWindow;
}

// A decimal integer: the permanent id Interactive Brokers gives an order once it knows it.
bool has_permanent_id(std::string_view id) {
  // Without this check an empty id would pass the loop and count as permanent. "12345" passes;
  // "api-7" fails at its first letter.
  if (id.empty()) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

storage::paper::PaperFillDraft fill_of(const domain::BrokerOrder& order, domain::BrokerId broker,
                                       const std::optional<std::string>& account, domain::BrokerMode mode,
                                       Decimal quantity, Decimal price, timetext::Instant at) {
  storage::paper::PaperFillDraft fill;
  const bool ibkr = broker == domain::BrokerId::Ibkr;
  // Interactive Brokers orders are booked under their own prefix and in their contract's
  // currency, so they never mix with the Alpaca paper book.
  const std::string prefix = ibkr ? "ibkr:" : "alpaca:";
  // A symbol that does not parse does not stop the booking: the fill goes under "ibkr:unknown" or
  // "alpaca:unknown", with the real symbol kept in the fields below.
  auto id = domain::parse_instrument_id(prefix + order.symbol);
  fill.instrument.id = id ? *id : prefix + "unknown";
  fill.instrument.symbol = order.symbol;
  fill.instrument.display_name = order.symbol;
  fill.instrument.asset_class = order.asset_class;
  fill.instrument.currency = ibkr && order.currency ? *order.currency : "USD";
  // An option's price is quoted per share while a contract covers 100 of them: 2 contracts at 1.50
  // are worth 300, but 2 shares at 1.50 are worth 3.
  fill.instrument.contract_multiplier = order.asset_class == domain::AssetClass::Option ? Decimal(100) : Decimal(1);
  fill.provider_symbol = order.symbol;
  fill.quantity = quantity;
  fill.price = price;
  fill.fees = Decimal::zero();
  // The broker's own text is stored only if it parses as a time; a missing or unreadable one is
  // replaced by the time of the pass, so the book gets a readable time either way.
  std::optional<timetext::Instant> filled;
  if (order.filled_at) {
    if (auto t = timetext::parse_rfc3339(*order.filled_at)) filled = *t;
  }
  fill.filled_at = filled ? *order.filled_at : utc_text(at);
  fill.origin = domain::FillOrigin::Order;
  fill.note = std::string(ibkr ? "Interactive Brokers" : "Paper") + " order " + order.client_order_id.value_or("");
  fill.broker = broker;
  fill.broker_mode = mode;
  fill.broker_account = account;
  return fill;
}

// The order must carry a client order id, which is dereferenced unchecked; order_event_pass skips
// orders without one before it gets here.
storage::orders::BlotterEventDraft fill_row(const domain::BrokerOrder& order, bool complete, Decimal quantity,
                                            Decimal price, timetext::Instant at) {
  storage::orders::BlotterEventDraft row;
  row.client_order_id = *order.client_order_id;
  row.broker_order_id = order.id;
  row.event = complete ? domain::BlotterEventKind::Filled : domain::BlotterEventKind::PartiallyFilled;
  row.symbol = order.symbol;
  // This is the size of the whole order, while fill_quantity is only the new part. An order for 10
  // that had 4 filled and now has 10 gives quantity 10 and fill_quantity 6.
  row.quantity = order.quantity.value_or(order.filled_quantity);
  // Any type other than "limit" is recorded as Market, and any time in force other than "gtc" as
  // Day.
  row.order_type = order.order_type == "limit" ? domain::OrderKind::Limit : domain::OrderKind::Market;
  row.time_in_force = order.time_in_force == "gtc" ? domain::OrderTif::Gtc : domain::OrderTif::Day;
  row.limit_price = order.limit_price;
  row.fill_quantity = quantity;
  row.fill_price = price;
  row.detail = "Recorded in the blotter as an order fill of " + domain::decimal_to_plain_string(quantity) + ".";
  row.recorded_at = utc_text(at);
  return row;
}

// The new fill's quantity and price, or none when there is nothing (sound) to book.
struct NewFill {
  // Signed like the order and never zero: negative for a sale.
  Decimal quantity;
  // Positive, rounded to 10 decimals.
  Decimal price;
};

// The broker reports running totals, so the new part is the difference in value divided by the
// difference in quantity. With 4 booked at 10.00 and 10 now at 10.60, the value grew from 40 to 66
// more, 106, and 66 / 6 gives 6 at 11.00. The caller must have checked that the average price is
// present.
std::optional<NewFill> new_fill(const domain::BrokerOrder& order, const Decimal& before_quantity,
                                const Decimal& before_price) {
  auto d = order.filled_quantity.checked_sub(before_quantity);
  if (!d || d->is_zero()) return std::nullopt;
  // The order's side: its quantity's sign, else the fill's.
  const int side = order.quantity && !order.quantity->is_zero() ? order.quantity->signum() : order.filled_quantity.signum();
  // Sales count downwards: from -4 to -10 the difference is -6, which agrees with a sale. From -10
  // back to -4 it is +6, which would book a purchase that never happened, so nothing is booked.
  if (d->signum() != side) {
    log::warn(kOrdersTarget, "fill_skipped", {{"order", order.id}, {"reason", "filled quantity moved against the order's side"}});
    return std::nullopt;
  }
  // The arithmetic is checked throughout: a result that does not fit gives no fill instead of a
  // wrong price.
  auto total = order.filled_quantity.checked_mul(*order.filled_average_price);
  auto before = before_quantity.checked_mul(before_price);
  if (!total || !before) return std::nullopt;
  auto part = total->checked_sub(*before);
  if (!part) return std::nullopt;
  auto price = part->checked_div(*d);
  if (!price) return std::nullopt;
  // Rounding comes before the sign test, so a price too small for 10 decimals becomes zero and is
  // refused here, not booked at zero.
  const Decimal p = price->round_dp(10);
  if (p.signum() <= 0) return std::nullopt;
  return NewFill{*d, p};
}

}  // namespace

domain::OrderAlert cancel_alert(const domain::BrokerOrder& order, std::string occurred_at) {
  domain::OrderAlert alert;
  alert.id = "cancel:" + order.id;
  alert.kind = domain::OrderAlertKind::Canceled;
  alert.symbol = order.symbol;
  alert.quantity = order.quantity.value_or(Decimal::zero());
  alert.price = order.limit_price;
  alert.occurred_at = std::move(occurred_at);
  return alert;
}

async::Task<std::size_t> run_event_pass(std::shared_ptr<OrderService> service, domain::BrokerId broker,
                                        std::optional<std::string> account, domain::BrokerMode mode,
                                        std::vector<domain::BrokerOrder> orders, timetext::Instant at) {
  // The closure owns the account and the orders and shares the service, so all of them stay alive
  // while the blocking thread uses them by reference.
  auto pass = [service, broker, account = std::move(account), mode, orders = std::move(orders), at] {
    return order_event_pass(*service, broker, account, mode, orders, at);
  };
  co_return co_await async::run_blocking(std::move(pass));
}

void append_blotter_event(OrderService& service, const storage::orders::BlotterEventDraft& row) {
  // A missing store is turned into a Closed error so that it is logged the same way as a failed
  // write.
  std::expected<std::int64_t, storage::StorageError> written =
      service.store() ? storage::orders::record_broker_order_event(*service.store(), row)
                      : std::expected<std::int64_t, storage::StorageError>(
                            std::unexpected(storage::StorageErrorKind::Closed));
  if (!written) {
    log::error(kOrdersTarget, "audit_write_failed", {{"order", row.client_order_id}, {"reason", written.error().chain_text()}});
  }
}

void record_ticket_event(OrderService& service, const PendingTicket& ticket, domain::BlotterEventKind event,
                         std::optional<std::string> broker_order_id, timetext::Instant at, std::string detail) {
  storage::orders::BlotterEventDraft row;
  row.client_order_id = ticket.client_order_id;
  row.broker_order_id = std::move(broker_order_id);
  row.event = event;
  row.symbol = ticket.instrument.symbol;
  row.quantity = ticket.intent.quantity;
  row.order_type = ticket.intent.order_type;
  row.time_in_force = ticket.intent.time_in_force;
  row.limit_price = ticket.intent.limit_price;
  row.detail = std::move(detail);
  row.recorded_at = utc_text(at);
  append_blotter_event(service, row);
}

std::size_t order_event_pass(OrderService& service, domain::BrokerId broker, const std::optional<std::string>& account,
                             domain::BrokerMode mode, std::span<const domain::BrokerOrder> orders, timetext::Instant at) {
  // Read once, before the loop, and set only after it. The first pass for a broker therefore books
  // what it finds but raises no alerts, which keeps old fills and cancels from being announced as
  // news.
  const bool primed = service.primed(broker);
  std::size_t recorded = 0;
  for (const auto& order : orders) {
    if (!order.client_order_id || !order.client_order_id->starts_with("kova-")) continue;

    // mark_alerted stands last because it changes state: && reaches it only when the other tests
    // hold, so an order seen in an unprimed pass is not used up as alerted. There is no `continue`
    // afterwards, since a cancelled order may have been partly filled and that part must still be
    // booked.
    if (primed && domain::ended_without_fill(order.status) && fresh(order.canceled_at, at) &&
        service.mark_alerted(order.id)) {
      service.publish_order_alert(cancel_alert(order, order.canceled_at.value_or(utc_text(at))));
    }

    // new_fill dereferences the average price and relies on a real filled quantity, so orders
    // lacking either stop here.
    if (!order.filled_average_price || order.filled_average_price->signum() <= 0 || order.filled_quantity.is_zero())
      continue;
    // "api-N" keys repeat across sessions: an order is booked once it has its permanent id.
    if (broker == domain::BrokerId::Ibkr && !has_permanent_id(order.id)) continue;
    if (!service.store()) continue;
    auto progress = storage::paper::order_fill_progress(*service.store(), order.id);
    // A failed read must skip the order. Going on with zero as the booked amount would make the
    // broker's whole running total look like a new fill.
    if (!progress) continue;
    Decimal before_quantity = Decimal::zero();
    Decimal before_price = Decimal::zero();
    // The last entry holds the totals as of the latest booking; with no entry yet, the zeros above
    // make the entire filled quantity new.
    if (!progress->empty()) {
      before_quantity = progress->back().cumulative_quantity;
      before_price = progress->back().cumulative_average_price;
    }
    auto fill = new_fill(order, before_quantity, before_price);
    if (!fill) continue;

    storage::paper::PaperOrderFillDraft draft;
    draft.broker_order_id = order.id;
    draft.client_order_id = *order.client_order_id;
    // The running totals are stored beside the new part because the next pass subtracts them to
    // find what has been added since.
    draft.cumulative_quantity = domain::decimal_to_plain_string(order.filled_quantity);
    draft.cumulative_average_price = domain::decimal_to_plain_string(*order.filled_average_price);
    draft.recorded_at = utc_text(at);
    draft.fill = fill_of(order, broker, account, mode, fill->quantity, fill->price, at);
    auto booked = storage::paper::record_order_fill(*service.store(), draft);
    // Booking comes before the alert and the blotter row, so a fill that could not be stored is
    // not announced, and a later pass can try it again.
    if (!booked) {
      log::warn(kOrdersTarget, "fill_record_failed", {{"order", order.id}, {"reason", booked.error().chain_text()}});
      continue;
    }
    if (!*booked) continue;  // another pass booked this fill first

    // Absolute values let sales compare like purchases: -10 filled of -10 is complete, -4 of -10
    // is not. When the order's size is unknown, it counts as complete once it is no longer open.
    const bool complete =
        order.quantity ? order.filled_quantity.abs() >= order.quantity->abs() : !order.open;
    if (primed && fresh(order.filled_at, at)) {
      domain::OrderAlert alert;
      // The running quantity is part of the id, so successive fills of one order differ: order 77
      // gives "fill:77:4" and then "fill:77:10".
      alert.id = "fill:" + order.id + ":" + domain::decimal_to_plain_string(order.filled_quantity);
      alert.kind = complete ? domain::OrderAlertKind::Filled : domain::OrderAlertKind::PartiallyFilled;
      alert.symbol = order.symbol;
      alert.quantity = fill->quantity;
      alert.price = fill->price;
      alert.occurred_at = order.filled_at.value_or(utc_text(at));
      service.publish_order_alert(alert);
    }
    // Written for old fills and unprimed passes as well; only the alert depends on those. A failed
    // write is logged and leaves the booking and the count as they are.
    append_blotter_event(service, fill_row(order, complete, fill->quantity, fill->price, at));
    ++recorded;
  }
  // Set even if the list was empty or some orders were skipped, so alerts begin with the broker's
  // next pass.
  service.mark_primed(broker);
  return recorded;
}

}  // namespace kova::app::orders
