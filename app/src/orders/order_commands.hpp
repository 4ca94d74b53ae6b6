// Bodies of the order commands: the ticket preview, the estimate, submission, cancel, the orders
// view and the order alerts channel.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/orders.hpp"
#include "kova/shell/invoke.hpp"
#include "orders/orders_view.hpp"

namespace kova::app::commands {

// Chooses the broker, resolves the symbol to one instrument and checks the ticket; a refusal is
// an answer, not an error.
async::Task<Result<domain::OrderPreview>> preview_order(Context& ctx, const domain::OrderIntent& intent);
// The broker's price of a kept ticket (Interactive Brokers' what-if), or why there is none.
async::Task<Result<domain::OrderEstimate>> estimate_order(Context& ctx, const domain::EstimateOrderInput& input);
// Sends a kept ticket to its broker once; every outcome is inside the answer.
async::Task<Result<domain::SubmitOrderResult>> submit_order(Context& ctx, const domain::SubmitOrderInput& input);
// Cancels an order of the orders view at its broker and answers the view read after it.
async::Task<Result<orders::OrdersSnapshot>> cancel_order(Context& ctx, const domain::CancelOrderInput& input);
// The orders view of the chosen broker (the limit clamped to 200).
async::Task<Result<orders::OrdersSnapshot>> get_orders(Context& ctx, const domain::OrdersRequest& request);
// Starts forwarding order alerts to the channel until it closes or the application ends.
async::Task<Result<Null>> subscribe_order_alerts(Context& ctx, const shell::Channel& on_event);

}  // namespace kova::app::commands
