// Which broker the order side works against: the chosen Interactive Brokers link's session mode.
#pragma once

#include <optional>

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

}  // namespace kova::app::orders
