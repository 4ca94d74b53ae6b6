// A company's ownership from one quote-summary answer (majorHoldersBreakdown,
// institutionOwnership, fundOwnership, insiderHolders, insiderTransactions,
// netSharePurchaseActivity, defaultKeyStatistics, price). Never fails.
#pragma once

#include <optional>
#include <string_view>

#include "kova/domain/company_ownership.hpp"
#include "kova/json/value.hpp"

namespace kova::provider::yfinance::ownership {

inline constexpr std::string_view kOwnershipModules =
    "majorHoldersBreakdown,institutionOwnership,fundOwnership,insiderHolders,insiderTransactions,"
    "netSharePurchaseActivity,defaultKeyStatistics,price";

domain::CompanyOwnership parse_company_ownership(std::string_view ticker, const kova::json::Value& result);

std::optional<domain::OwnershipHolder> read_ownership_holder(const kova::json::Value& entry,
                                                             domain::OwnershipHolderKind kind);
std::optional<domain::OwnershipInsider> read_insider_holder(const kova::json::Value& entry);
std::optional<domain::OwnershipInsiderTrade> read_insider_trade(const kova::json::Value& entry);

}  // namespace kova::provider::yfinance::ownership
