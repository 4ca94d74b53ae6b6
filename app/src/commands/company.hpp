// Bodies of the company commands: the ticker check, the clients and cache of the state, a
// child of the application's token, and the feature's loader.
#pragma once

#include <expected>

#include "commands/adapter.hpp"
#include "kova/app/app_error.hpp"
#include "kova/domain/company_overview.hpp"
#include "kova/domain/company_requests.hpp"

namespace kova::app::commands {

// No cache: every call asks Yahoo again.
async::Task<std::expected<domain::CompanyOverview, AppError>> get_company_profile(
    Context& ctx, const domain::CompanyProfileRequest& request);

}  // namespace kova::app::commands
