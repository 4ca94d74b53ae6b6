// The option visuals commands' bodies.
#pragma once

#include <expected>

#include "commands/adapter.hpp"
#include "core/app_error.hpp"
#include "kova/domain/option_visuals.hpp"

namespace kova::app::commands {

// The coroutine receives ctx and request by reference, so both have to outlive the returned task,
// not just the call that creates it. The two declarations below take the same kind of references.
async::Task<std::expected<domain::GammaExposureResult, AppError>> get_option_gamma_exposure(
    Context& ctx, const domain::OptionGammaExposureRequest& request);

async::Task<std::expected<domain::StrikeFlowResult, AppError>> get_option_strike_flow(
    Context& ctx, const domain::OptionStrikeFlowRequest& request);

async::Task<std::expected<domain::VolatilitySurface, AppError>> get_option_volatility_surface(
    Context& ctx, const domain::OptionSurfaceRequest& request);

}  // namespace kova::app::commands
