// Bodies of the company commands: the ticker check, the clients and cache of the state, a
// child of the application's token, and the feature's loader.
#pragma once

#include <expected>

#include "commands/adapter.hpp"
#include "core/app_error.hpp"
#include "kova/domain/company_earnings.hpp"
#include "kova/domain/company_financials.hpp"
#include "kova/domain/company_overview.hpp"
#include "kova/domain/company_ownership.hpp"
#include "kova/domain/company_peers.hpp"
#include "kova/domain/company_requests.hpp"

namespace kova::app::commands {

// No cache: every call asks Yahoo again.
async::Task<std::expected<domain::CompanyOverview, AppError>> get_company_profile(
    Context& ctx, const domain::CompanyProfileRequest& request);

// Through the earnings cache: 20 minutes fresh, a day as stand-by while Yahoo rate-limits.
async::Task<std::expected<domain::CompanyEarnings, AppError>> get_company_earnings(
    Context& ctx, const domain::CompanyEarningsRequest& request);

// Through the ownership cache (an hour), with the LSE insider rows when a key is stored.
async::Task<std::expected<domain::CompanyOwnership, AppError>> get_company_ownership(
    Context& ctx, const domain::CompanyOwnershipRequest& request);

// Through the financials cache (six hours), from the SEC company facts.
async::Task<std::expected<domain::CompanyFinancials, AppError>> get_company_financials(
    Context& ctx, const domain::CompanyFinancialsRequest& request);

// The built-in table's peers of the ticker, each quoted through the stored LSE key (Yahoo
// helping when a session can be had), within 30 s.
async::Task<std::expected<domain::CompanyPeers, AppError>> get_company_peers(
    Context& ctx, const domain::CompanyPeersRequest& request);

}  // namespace kova::app::commands
