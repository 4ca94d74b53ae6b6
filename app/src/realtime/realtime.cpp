// The live price commands and the forwarding task of a price subscription.
#include "realtime/realtime.hpp"

#include "request_checks/market_checks.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/text/utf8.hpp"
#include "realtime/stream_hub_slot.hpp"

namespace kova::app::commands {

namespace {

// Sends what the hub wrote since the last send: quotes written meanwhile arrive merged (the
// newest per symbol), never lost. Ends with the subscription (the hub drops its side), the
// channel, or shutdown.
async::Task<void> forward_batches(std::weak_ptr<realtime::StreamHub> hub, std::string subscriber_id,
                                  kova::realtime::StreamHub::Subscription subscription, shell::Channel channel,
                                  async::CancellationToken stop) {
  auto& batches = subscription.batches;
  for (;;) {
    // Taking before waiting sends a batch that is already there at once, and the same line picks
    // up the new one after each wake.
    if (auto taken = batches.take()) {
      // A failed send breaks instead of returning, since this is the one exit where the hub may
      // still hold the subscriber. The unsubscribe below the loop passes this subscription's
      // generation along with the id.
      if (!channel.send(json::to_json(taken->batch))) break;
    }
    // The outer value is empty when the stop token fires first, the inner one is false when the
    // hub has dropped its side. Neither case has anything left to unsubscribe, so the task just
    // returns.
    auto changed = co_await stop.run_until_cancelled(batches.changed());
    if (!changed || !*changed) co_return;
  }
  // The channel is gone: nobody reads this subscription any more.
  if (auto running = hub.lock()) running->unsubscribe(subscriber_id, subscription.generation);
}

}  // namespace

async::Task<Result<domain::PriceSubscriptionAck>> subscribe_prices(Context& ctx,
                                                                   const domain::SubscribePricesInput& input,
                                                                   const shell::Channel& on_event) {
  // Trimming serves the emptiness test alone: the hub and the acknowledgement get the id exactly
  // as it was sent.
  if (text::trim(input.subscription_id).empty()) {
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  }
  for (const auto& entry : input.instruments) {
    if (!instrument_request_valid(entry.instrument, entry.provider_symbol, entry.provider_dataset)) {
      co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
    }
  }
  // 400 instruments pass and 401 are refused. The limit also keeps the count within the 16 bits of
  // the acknowledgement. As the entries are checked first, a list that is both too long and
  // malformed reports InvalidMarketRequest.
  if (input.instruments.size() > kMaxStreamedInstruments) {
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::RealtimeCapacityReached));
  }
  AppState& state = ctx.state();
  auto hub = realtime::ensure_stream_hub(state);
  if (!hub) co_return std::unexpected(app_error_to_command_error(std::move(hub.error())));
  auto subscription = (*hub)->subscribe(input.subscription_id, input.instruments);
  if (!subscription) co_return std::unexpected(app_error_to_command_error(AppErrorKind::ShuttingDown));
  // The forwarding task holds the hub weakly, so an open subscription does not keep a stopped hub
  // alive.
  std::weak_ptr<realtime::StreamHub> weak = *hub;
  // The id and the channel go into the task by value, because input and on_event are references
  // that the task may outlive.
  async::spawn(forward_batches(std::move(weak), input.subscription_id, std::move(*subscription), on_event,
                               state.shutdown_token().child_token()));
  co_return domain::PriceSubscriptionAck{input.subscription_id, static_cast<std::uint16_t>(input.instruments.size())};
}

async::Task<Result<bool>> unsubscribe_prices(Context& ctx, const domain::UnsubscribePricesInput& input) {
  auto hub = realtime::stream_hub(ctx.state());
  if (!hub) co_return std::unexpected(app_error_to_command_error(std::move(hub.error())));
  // Ending a subscription reads the hub without starting one.
  if (!*hub) co_return false;
  co_return (*hub)->unsubscribe(input.subscription_id);
}

Result<JsonText> get_stream_hub_health(Context& ctx) {
  auto hub = realtime::stream_hub(ctx.state());
  if (!hub) return std::unexpected(app_error_to_command_error(std::move(hub.error())));
  if (!*hub) return JsonText{"null"};
  return JsonText{json::to_json((*hub)->counters())};
}

}  // namespace kova::app::commands
