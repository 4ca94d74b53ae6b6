// Bodies of the Commitments of Traders commands: get_cot_symbols, get_cot_history.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/cot.hpp"

namespace kova::app::commands {

// The latest report of the followed contracts.
async::Task<std::expected<domain::CotReport, AppError>> get_cot_symbols(Context& ctx);
// One followed contract's history, its limit clamped into 2..260.
async::Task<std::expected<domain::CotHistory, AppError>> get_cot_history(Context& ctx,
                                                                        const domain::CotHistoryRequest& request);

}  // namespace kova::app::commands
