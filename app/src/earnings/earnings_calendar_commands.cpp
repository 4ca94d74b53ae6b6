// get_earnings_calendar: the arguments read, the service taken, the week loaded, errors mapped.
#include "earnings/earnings_calendar_commands.hpp"

#include "earnings/earnings_calendar.hpp"
#include "providers/edgar_clients.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"

namespace kova::app::commands {

// Joins the command layer to the calendar service: it takes the shared service, loads the
// requested week and turns either step's error into a command error.
async::Task<Result<domain::EarningsCalendarWeek>> get_earnings_calendar(Context& ctx,
                                                                         const domain::EarningsCalendarRequest& request) {
  AppState& state = ctx.state();
  auto clients = earnings_calendar_clients(state);
  if (!clients) co_return std::unexpected(app_error_to_command_error(clients.error()));
  // A child token lets application shutdown cancel the load, while cancelling this one load leaves
  // the application's token alone.
  const auto token = state.shutdown_token().child_token();
  const std::string week_start = request.week_start;
  // The service is passed by reference; the local shared pointer keeps it alive across the wait.
  auto week = co_await earnings_calendar::load_week(**clients, week_start, token);
  if (!week) co_return std::unexpected(app_error_to_command_error(app::provider_error_to_app_error(week.error())));
  co_return std::move(*week);
}

}  // namespace kova::app::commands
