// The chosen Interactive Brokers link's mode.
#include "orders/broker_orders.hpp"

#include <variant>

#include "brokers/ibkr_link.hpp"
#include "kova/async/task.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::orders {

async::Task<std::optional<domain::BrokerMode>> ibkr_mode_if_selected(AppState& state,
                                                                     broker_choice::BrokerChoice choice) {
  const auto* chosen = std::get_if<domain::BrokerSelection>(&choice);
  if (!chosen || chosen->broker != domain::BrokerId::Ibkr) co_return std::nullopt;
  // One status is taken and all the checks below judge it, so they cannot mix two moments of the
  // session.
  const auto status = ibkr_link(state)->state.status();
  // A session running in a mode other than the chosen one counts as none. cancel_order then
  // answers that Interactive Brokers is not connected instead of trying Alpaca.
  if (!status.connected || !status.mode || *status.mode != chosen->mode) co_return std::nullopt;
  co_return status.mode;
}

namespace {

// True when `candidate` is later than `current`: as times when both read, else as texts.
bool later(std::string_view candidate, std::string_view current) {
  auto a = timetext::parse_rfc3339(candidate);
  auto b = timetext::parse_rfc3339(current);
  if (a && b) return *a > *b;
  return candidate > current;
}

}  // namespace

void advance_alpaca_state(AlpacaWatcherState& state, std::span<const domain::BrokerOrder> rows) {
  for (const auto& row : rows) {
    if (!row.submitted_at) continue;
    // Rows may come in any order. A row at 10:00-04:00 moves a cursor at 13:30Z on the same day,
    // since it is 14:00Z, though its text sorts lower. Equal times leave the cursor alone.
    if (!state.cursor || later(*row.submitted_at, *state.cursor)) state.cursor = *row.submitted_at;
  }
  // Built afresh on each call, so orders that closed or are absent from the rows drop out. Empty
  // rows therefore clear it, while the cursor stays.
  std::map<std::string, std::string> known;
  for (const auto& row : rows) {
    if (row.open && row.client_order_id && row.client_order_id->starts_with("kova-")) known[row.id] = *row.client_order_id;
  }
  state.known = std::move(known);
}

}  // namespace kova::app::orders
