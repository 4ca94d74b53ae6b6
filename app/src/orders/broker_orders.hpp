// Which broker the order side works against (the chosen Interactive Brokers link's session mode),
// and what the Alpaca reconciler remembers between its cycles.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>

#include "brokers/broker_choice.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/broker.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::orders {

// The session's mode when the choice is an Interactive Brokers link whose session runs in the
// chosen mode; none for a sentence, another broker, no session or another mode. Takes the link's
// lock briefly.
async::Task<std::optional<domain::BrokerMode>> ibkr_mode_if_selected(AppState& state,
                                                                     broker_choice::BrokerChoice choice);

// The Alpaca reconciler's memory: where the next listing starts, and the working orders this
// application placed (broker order id to client order id).
struct AlpacaWatcherState {
  std::optional<std::string> cursor;
  std::map<std::string, std::string> known;
};

// After a successful cycle: the cursor moves to the latest submission time of the rows (compared
// as times when both read, else as texts) and never back; `known` becomes the open rows whose
// client order id begins "kova-".
void advance_alpaca_state(AlpacaWatcherState& state, std::span<const domain::BrokerOrder> rows);

}  // namespace kova::app::orders
