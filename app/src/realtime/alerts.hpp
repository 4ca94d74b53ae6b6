// Bodies of the price alert commands.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/price_alert.hpp"
#include "kova/domain/realtime.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app::commands {

// Builds the service when needed, starts the evaluator when it does not run, answers the
// snapshot and sends a new one on the channel after every change until the channel fails.
async::Task<Result<JsonText>> subscribe_price_alerts(Context& ctx, const domain::SubscribePriceAlertsInput& input,
                                                     const shell::Channel& on_event);
// Reads no state: a subscription ends with its channel.
Result<bool> unsubscribe_price_alerts(Context& ctx, const domain::UnsubscribePriceAlertsInput& input);
// The id is 1 to 128 bytes and not blank; the rule is stored, the evaluator restarted, and the
// snapshot answered.
Result<JsonText> save_price_alert(Context& ctx, const domain::SavePriceAlertInput& input);
Result<JsonText> delete_price_alert(Context& ctx, const domain::DeletePriceAlertInput& input);

}  // namespace kova::app::commands
