// Which broker link the broker-facing screens read: the stored selection, or the sentence that
// says why none is read. The links themselves are not looked at here.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "kova/async/fwd.hpp"
#include "kova/domain/broker.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::broker_choice {

inline constexpr std::string_view kNoneConnected =
    "No brokerage is connected. Connect one in Brokerage (BROK) to see the account and its orders.";
inline constexpr std::string_view kNoneSelected = "No brokerage is selected. This shows your own records only.";

// A selected link, or the sentence shown instead.
using BrokerChoice = std::variant<domain::BrokerSelection, std::string>;

// The choice from the stored selection ("alpaca"/"ibkr" and "paper"/"live", byte for byte). A
// closed database, a failed read, no row or an unknown text: kNoneConnected; a cleared row
// (either text absent): kNoneSelected. Reads on the blocking pool; never fails.
async::Task<BrokerChoice> current_choice(AppState& state);

}  // namespace kova::app::broker_choice
