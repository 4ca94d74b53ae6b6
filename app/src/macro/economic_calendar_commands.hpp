// The body of get_economic_calendar: the window check, the stored LSE key, the calendar's
// client and the load of its state under a 30 s limit.
#pragma once

#include <expected>

#include "commands/adapter.hpp"
#include "kova/domain/economic_calendar.hpp"

namespace kova::app::commands {

namespace market {
// Also what the widget data bridge's calendar request runs.
async::Task<std::expected<domain::EconomicCalendar, AppError>> get_economic_calendar_body(
    AppState& state, domain::EconomicCalendarRequest request);
}  // namespace market

async::Task<std::expected<domain::EconomicCalendar, AppError>> get_economic_calendar(
    Context& ctx, const domain::EconomicCalendarRequest& request);

}  // namespace kova::app::commands
