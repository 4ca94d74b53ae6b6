// The equity screener's Yahoo side: the request turned into Yahoo's query tree, and one page
// of raw rows posted to "/v1/finance/screener" through the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/domain/equity_screener.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/provider/yfinance/wire.hpp"

namespace kova::provider::yfinance::screener {

// {"operator": op, "operands": [field, value]}.
kova::json::Value clause(std::string_view op, std::string_view field, kova::json::Value value);
// The one clause itself, or an "AND" group of them.
kova::json::Value all_of(std::vector<kova::json::Value> clauses);
// Nothing: the match-nothing clause; one: field EQ value; more: an "OR" group of EQ clauses.
kova::json::Value any_of(std::string_view field, const std::vector<std::string>& values);
// The decimal's plain text as a JSON number; InvalidRequest when it is none.
ProviderResult<kova::json::Value> bound_value(kova::Decimal value);
// Exchange codes of venue names ("NASDAQ" gives NMS, NGM, NCM), in name order.
std::vector<std::string> venue_codes(const std::vector<std::string>& names);

// The whole query of a request; a list filter on a range field (or the other way round) is
// InvalidRequest, not retryable.
ProviderResult<kova::json::Value> build_query(const domain::EquityScreenerRequest& request);

// The Yahoo name of a sort field.
std::string_view sort_field_name(domain::EquityScreenerSortField field);

// One page with the given pair: the first result of the answer (MalformedResponse when there
// is none).
async::Task<ProviderResult<wire::YahooScreenerResult>> post_screener_page(
    const YahooSession& session, SessionCredentials credentials, const kova::json::Value& query, std::uint32_t offset,
    std::uint32_t size, domain::EquityScreenerSortField sort, domain::SortDirection direction,
    async::CancellationToken token);

// The same through the session, asked once more with a new pair after Unauthorized.
async::Task<ProviderResult<wire::YahooScreenerResult>> fetch_screener_page(
    const YahooSession& session, const kova::json::Value& query, std::uint32_t offset, std::uint32_t size,
    domain::EquityScreenerSortField sort, domain::SortDirection direction, async::CancellationToken token);

// One Yahoo row as a screener row, or none (not an equity, no usable symbol or currency).
std::optional<domain::EquityScreenerRow> convert_row(const wire::YahooRow& row);

// The screener call: pages fetched through the session, rows converted and filtered locally
// (duplicates, primary listing, currency, trading), and with a relative-volume filter up to
// 2,000 candidates sorted and paged locally. Pages never overlap: a page is cut from the
// rows that passed, fetched from the start of Yahoo's list.
async::Task<ProviderResult<domain::EquityScreenerResult>> screen(const YahooSession& session,
                                                                 domain::EquityScreenerRequest request,
                                                                 async::CancellationToken token);

}  // namespace kova::provider::yfinance::screener
