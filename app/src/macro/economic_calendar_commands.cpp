// get_economic_calendar: shutdown checks, the calendar's state, the window, the key, the
// client, then the load under the provider-operation limit and the assembly.
#include "macro/economic_calendar_commands.hpp"

#include <chrono>

#include "macro/economic_calendar.hpp"
#include "commands/provider_operation.hpp"
#include "macro/economic_calendar_state.hpp"
#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"

namespace kova::app::commands {

namespace market {

namespace {

// Serves the calendar command by checking everything cheap first and then loading events under a
// time limit of 30 seconds. The window, the stored key and the client are each settled before the
// fetch, and each failure returns early with its own error. The events come back for whole widened
// days, so classify_events() trims them to the exact window at the end.
constexpr std::chrono::seconds kCalendarLimit{30};

}  // namespace

async::Task<std::expected<domain::EconomicCalendar, AppError>> get_economic_calendar_body(
    AppState& state, domain::EconomicCalendarRequest request) {
  if (auto accepting = state.ensure_accepting_commands(); !accepting) co_return std::unexpected(accepting.error());
  auto calendar = economic_calendar_state(state);
  const economic_calendar::RequestWindow window{request.start, request.end};
  auto days = economic_calendar::request_window(window);
  if (!days) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  auto key = stored_lse_key(state);
  if (!key) co_return std::unexpected(key.error());
  auto client = calendar->lse_client_for_key(
      key->view(), [&state](std::string_view k) { return lse_client_for_key(state, k); });
  if (!client) co_return std::unexpected(client.error());

  auto token = state.shutdown_token().child_token();
  // Client, days and token are captured by value, so the closure does not depend on this
  // coroutine's locals once it has been moved into the load.
  economic_calendar::EventFetch fetch = [client = *client, days = *days, token]() {
    return economic_calendar::fetch_lse_events(client, days, token);
  };
  auto load = economic_calendar::load_events(*calendar, *days, std::move(fetch));
  auto loaded = co_await run_provider_operation<economic_calendar::CalendarEvents>(kCalendarLimit, "economic_calendar",
                                                                                   token, std::move(load));
  // Runs on success and failure alike, before the error return, so a fetch still holding a copy of
  // this token after the time limit is told to stop.
  token.cancel();
  // Whatever failed (time limit, provider, no kept answer), the calendar answers one error.
  if (!loaded) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  // For a window of one hour on 10 March the load covers 9 to 11 March; only events inside that
  // hour are kept here.
  co_return economic_calendar::classify_events(window, *loaded->events, std::move(loaded->warnings), async::wall_now());
}

}  // namespace market

async::Task<std::expected<domain::EconomicCalendar, AppError>> get_economic_calendar(
    Context& ctx, const domain::EconomicCalendarRequest& request) {
  auto asked = request;
  co_return co_await market::get_economic_calendar_body(ctx.state(), asked);
}

}  // namespace kova::app::commands
