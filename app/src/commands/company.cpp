// The company commands.
#include "commands/company.hpp"

#include "company/company_frame.hpp"
#include "kova/app/state.hpp"
#include "kova/app/yahoo_clients.hpp"
#include "kova/provider/yfinance/profile.hpp"

namespace kova::app::commands {

// Checks the ticker, obtains the Yahoo client and then awaits the profile, returning at the first
// failure. Both parameters are references held across the wait, so the caller must keep them alive
// until the task ends.
async::Task<std::expected<domain::CompanyOverview, AppError>> get_company_profile(
    Context& ctx, const domain::CompanyProfileRequest& request) {
  if (auto checked = company::check_ticker(request.ticker); !checked) co_return std::unexpected(checked.error());
  auto& state = ctx.state();
  auto session = yfinance_profile_client(state);
  if (!session) co_return std::unexpected(session.error());
  // A child token lets application shutdown cancel this fetch.
  const auto token = state.shutdown_token().child_token();
  auto overview = co_await provider::yfinance::profile::fetch_profile(**session, request.ticker, token);
  if (!overview) co_return std::unexpected(company::company_error(overview.error().kind));
  co_return std::move(*overview);
}

}  // namespace kova::app::commands
