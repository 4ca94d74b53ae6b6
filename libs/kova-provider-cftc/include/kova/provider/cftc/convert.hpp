// From the service's rows to the domain's: dates as "YYYY-MM-DD", figures as exact decimals,
// the nets of each trader group.
#pragma once

#include <expected>
#include <string>

#include "kova/domain/cot.hpp"
#include "kova/provider/cftc/contracts.hpp"
#include "kova/provider/cftc/wire.hpp"

namespace kova::provider::cftc {

// The row of a followed contract; the reason names the first unreadable or missing column.
std::expected<domain::CotSymbolRow, std::string> to_symbol_row(const CotWireRow& row, const FollowedContract& contract);

// The first ten characters of the report date when they read as "%Y-%m-%d".
std::optional<std::string> report_day(std::string_view text);

}  // namespace kova::provider::cftc
