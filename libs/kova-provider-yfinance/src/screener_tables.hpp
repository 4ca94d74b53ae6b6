// The fixed tables of the Yahoo equity screener: field names, exchanges, sectors, industries.
#pragma once

#include <array>
#include <string_view>

#include "kova/domain/screener_tables.hpp"

namespace kova::provider::yfinance::screener {

// Yahoo field of each EquityScreenerFilterField, in the enumeration's order; empty for the
// relative volume, which is applied locally.
inline constexpr std::array<std::string_view, 35> kFilterFields = {
    "exchange", "region", "sector", "industry", "intradaymarketcap", "intradayprice", "percentchange", "dayvolume",
    "avgdailyvol3m", "", "peratio.lasttwelvemonths", "pricebookratio.quarterly", "pegratio_5y",
    "forward_dividend_yield", "returnonassets.lasttwelvemonths", "returnonequity.lasttwelvemonths",
    "returnontotalcapital.lasttwelvemonths", "grossprofitmargin.lasttwelvemonths", "ebitdamargin.lasttwelvemonths",
    "netincomemargin.lasttwelvemonths", "totaldebtequity.lasttwelvemonths", "currentratio.lasttwelvemonths",
    "quickratio.lasttwelvemonths", "pctheldinsider", "pctheldinst", "short_percentage_of_float.value",
    "short_percentage_of_shares_outstanding.value", "days_to_cover_short.value", "beta",
    "lastclose52weekhigh.lasttwelvemonths", "lastclose52weeklow.lasttwelvemonths", "fiftytwowkpercentchange",
    "totalrevenues1yrgrowth.lasttwelvemonths", "epsgrowth.lasttwelvemonths", "totalsharesoutstanding"};

inline constexpr std::array<std::string_view, 9> kSortFields = {
    "ticker", "intradaymarketcap", "intradayprice", "percentchange", "dayvolume", "avgdailyvol3m",
    "peratio.lasttwelvemonths", "pricebookratio.quarterly", "forward_dividend_yield"};

inline constexpr std::array<std::string_view, 5> kPrimaryExchanges = {"NMS", "NGM", "NCM", "NYQ", "ASE"};
inline constexpr std::array<std::string_view, 14> kScreenerExchanges = {
    "ASE", "BTS", "CXI", "NAE", "NCM", "NGM", "NMS", "NYQ", "OEM", "OQB", "OQX", "PCX", "PNK", "YHD"};

inline constexpr const auto& kSectors = domain::kScreenerSectors;

inline constexpr const auto& kIndustries = domain::kScreenerIndustries;

}  // namespace kova::provider::yfinance::screener
