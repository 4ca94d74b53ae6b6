// Bodies of the live price commands: subscribe_prices, unsubscribe_prices and
// get_stream_hub_health.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/realtime.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app::commands {

// Most instruments one subscription may stream: what the price stream's connections carry.
inline constexpr std::size_t kMaxStreamedInstruments = 400;

// Checks the instruments, starts the stream hub when none runs, registers the subscriber and
// starts the task that sends its latest batch on the channel whenever it changes.
async::Task<Result<domain::PriceSubscriptionAck>> subscribe_prices(Context& ctx,
                                                                   const domain::SubscribePricesInput& input,
                                                                   const shell::Channel& on_event);
// Ends the subscription; false when the hub does not run or knows no such id.
async::Task<Result<bool>> unsubscribe_prices(Context& ctx, const domain::UnsubscribePricesInput& input);
// The running hub's counters, or null when none runs.
Result<JsonText> get_stream_hub_health(Context& ctx);

}  // namespace kova::app::commands
