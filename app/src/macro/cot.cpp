// Bodies of the Commitments of Traders commands over the application's COT service.
#include "macro/cot.hpp"

#include "macro/cot_service.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"

namespace kova::app::commands {

// Both bodies fetch the shared COT service, pass on its error when it cannot be built, and await
// it with a child of the shutdown token, so that shutdown also cancels a running request.
async::Task<std::expected<domain::CotReport, AppError>> get_cot_symbols(Context& ctx) {
  auto service = cftc_client(ctx.state());
  if (!service) co_return std::unexpected(service.error());
  auto token = ctx.state().shutdown_token().child_token();
  co_return co_await (*service)->symbols(std::move(token));
}

async::Task<std::expected<domain::CotHistory, AppError>> get_cot_history(Context& ctx,
                                                                        const domain::CotHistoryRequest& request) {
  auto service = cftc_client(ctx.state());
  if (!service) co_return std::unexpected(service.error());
  auto token = ctx.state().shutdown_token().child_token();
  // The request arrives by reference; the copy gives the service's coroutine a value of its own to
  // keep across suspensions.
  auto asked = request;
  co_return co_await (*service)->history(std::move(asked), std::move(token));
}

}  // namespace kova::app::commands
