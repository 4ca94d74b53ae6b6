// Body of get_earnings_calendar.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/earnings_calendar.hpp"
#include "kova/domain/earnings_calls.hpp"

namespace kova::app::commands {

// One Monday-to-Sunday week of earnings reports under a child of the application's token.
async::Task<Result<domain::EarningsCalendarWeek>> get_earnings_calendar(Context& ctx,
                                                                         const domain::EarningsCalendarRequest& request);

}  // namespace kova::app::commands
