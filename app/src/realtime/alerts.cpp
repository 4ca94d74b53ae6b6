// The price alert commands and the forwarding task of an alerts subscription.
#include "realtime/alerts.hpp"

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/text/utf8.hpp"
#include "realtime/price_alerts.hpp"

namespace kova::app::commands {

namespace {

using price_alerts::PriceAlertService;

// Runs the price alert commands against one shared service. Saving and deleting change the rules
// through the service and answer with a new snapshot. Subscribing starts the evaluator if needed,
// answers a snapshot and leaves forward_snapshots running to send later ones. The coroutines do
// their store work through run_blocking, and the plain commands do it on the calling thread.
Result<JsonText> snapshot_json(PriceAlertService& service) {
  auto snapshot = service.build_snapshot();
  if (!snapshot) return std::unexpected(app_error_to_command_error(std::move(snapshot.error())));
  return JsonText{json::to_json(*snapshot)};
}

// May return null when there is no current runtime either; callers then skip starting the engine.
async::Runtime* runtime_of(const Context& ctx) {
  if (ctx.env().runtime) return ctx.env().runtime;
  return async::Runtime::current();
}

async::Task<void> forward_snapshots(std::shared_ptr<PriceAlertService> service, shell::Channel channel,
                                    async::CancellationToken stop) {
  auto changes = service->changes();
  for (;;) {
    auto changed = co_await stop.run_until_cancelled(changes.changed());
    // The outer test ends the task on cancellation, the inner one when waiting for a change fails.
    if (!changed || !*changed) co_return;
    auto build = [service] { return service->build_snapshot(); };
    auto snapshot = co_await async::run_blocking(std::move(build));
    // A failed build is passed over and the subscription lives on; the next change tries again.
    if (!snapshot) continue;
    if (!channel.send(json::to_json(*snapshot))) co_return;
  }
}

}  // namespace

async::Task<Result<JsonText>> subscribe_price_alerts(Context& ctx, const domain::SubscribePriceAlertsInput&,
                                                     const shell::Channel& on_event) {
  AppState& state = ctx.state();
  auto service = co_await async::run_blocking([&state] { return price_alerts::price_alert_service(state); });
  if (!service) co_return std::unexpected(app_error_to_command_error(std::move(service.error())));
  // Checked first because spawn_engine cancels the engine that is running.
  if (!(*service)->evaluating()) {
    if (auto* runtime = runtime_of(ctx)) (*service)->spawn_engine(state, *runtime, state.shutdown_token().child_token());
  }
  std::shared_ptr<PriceAlertService> shared = *service;
  auto build = [shared] { return snapshot_json(*shared); };
  auto answer = co_await async::run_blocking(std::move(build));
  // Without a first snapshot no forwarding task is started.
  if (!answer) co_return answer;
  async::spawn(forward_snapshots(std::move(shared), on_event, state.shutdown_token().child_token()));
  co_return answer;
}

Result<bool> unsubscribe_price_alerts(Context&, const domain::UnsubscribePriceAlertsInput&) { return true; }

Result<JsonText> save_price_alert(Context& ctx, const domain::SavePriceAlertInput& input) {
  // The length is that of the untrimmed id: 126 letters and 3 spaces make 129 bytes and are
  // refused.
  if (text::trim(input.id).empty() || input.id.size() > 128) {
    return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  }
  AppState& state = ctx.state();
  auto service = price_alerts::price_alert_service(state);
  if (!service) return std::unexpected(app_error_to_command_error(std::move(service.error())));
  if (auto saved = (*service)->save_alert(input); !saved)
    return std::unexpected(app_error_to_command_error(std::move(saved.error())));
  // Restarts even a running engine, since an engine reads its list of symbols once, at its start.
  if (auto* runtime = runtime_of(ctx)) (*service)->spawn_engine(state, *runtime, state.shutdown_token().child_token());
  return snapshot_json(**service);
}

// Leaves the engine running: apply_batch walks the current rules, so prices of a deleted rule's
// symbol no longer match it.
Result<JsonText> delete_price_alert(Context& ctx, const domain::DeletePriceAlertInput& input) {
  auto service = price_alerts::price_alert_service(ctx.state());
  if (!service) return std::unexpected(app_error_to_command_error(std::move(service.error())));
  if (auto deleted = (*service)->delete_alert(input.id); !deleted) {
    return std::unexpected(app_error_to_command_error(std::move(deleted.error())));
  }
  return snapshot_json(**service);
}

}  // namespace kova::app::commands
