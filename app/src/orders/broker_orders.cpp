// The chosen Interactive Brokers link's mode.
#include "orders/broker_orders.hpp"

#include <variant>

#include "brokers/ibkr_link.hpp"
#include "kova/async/task.hpp"

namespace kova::app::orders {

async::Task<std::optional<domain::BrokerMode>> ibkr_mode_if_selected(AppState& state,
                                                                     broker_choice::BrokerChoice choice) {
  const auto* chosen = std::get_if<domain::BrokerSelection>(&choice);
  if (!chosen || chosen->broker != domain::BrokerId::Ibkr) co_return std::nullopt;
  auto link = ibkr_link(state);
  auto guard = co_await link->state.lock();
  if (!guard->session || !guard->mode || *guard->mode != chosen->mode) co_return std::nullopt;
  co_return guard->mode;
}

}  // namespace kova::app::orders
