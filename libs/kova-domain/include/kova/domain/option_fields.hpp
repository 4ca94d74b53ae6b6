// Small readers every option payload reader shares: the contract symbol's normal form, symbol
// and expiry lookups under the keys providers use, JSON values as exact decimals, days to
// expiry, the right and strike inside a symbol, and the chain request's ticker and expiry.
// None of them logs or fails on input: they answer none (or 0) instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/json/value.hpp"

namespace kova::domain::options_chain {

// Trimmed (Unicode white space), ASCII upper-cased, inner U+0020 removed; 15 to 32 ASCII
// letters and digits, else none.
std::optional<std::string> normalize_contract_symbol(std::string_view text);
// The first of "ticker", "contract_symbol", "contractSymbol", "symbol" holding a string that
// normalises.
std::optional<std::string> read_contract_symbol(const json::Value& row);
// The first 10 characters of the first of "expiration", "expiry", "expiration_date",
// "expiry_date" that start with a "%Y-%m-%d" date; else "20YY-MM-DD" from the symbol's six
// expiry digits (not checked as a calendar date).
std::optional<std::string> read_expiration_date(const json::Value& row);
// The expiry of each row in row order (rows without one skipped); sorting is the caller's.
std::vector<std::string> collect_row_expirations(std::span<const json::Value> rows);
// Unix seconds as UTC "%Y-%m-%d" dates in the given order, duplicates kept; seconds whose date
// lies outside the calendar range are skipped.
std::vector<std::string> collect_yahoo_expirations(std::span<const std::int64_t> seconds);
// A JSON number's text or a string's text as a plain (else scientific) decimal, scale kept.
std::optional<Decimal> json_value_to_decimal(const json::Value& value);
// Whole days from `today` to the expiry, 0 for a past or unreadable date, at most 65535.
std::uint16_t days_to_expiry(std::string_view expiry, std::chrono::year_month_day today);
// (is call, strike) from the symbol's fixed-width tail; the strike normalised.
std::optional<std::pair<bool, Decimal>> occ_right_and_strike(std::string_view symbol);
// Trimmed, ASCII upper-cased, 1 to 12 bytes of letters, digits, "-" and "."; else none (the
// caller answers InvalidMarketRequest).
std::optional<std::string> normalize_chain_ticker(std::string_view text);
// The whole text as a "%Y-%m-%d" date, written again canonically; else none.
std::optional<std::string> normalize_expiration_request(std::string_view text);

// Contract symbols kept by the option quote hub: byte order, one copy each.
using ContractSymbolSet = std::set<std::string, std::less<>>;
// One subscription's request: trimmed (Unicode white space), blanks dropped, ASCII a-z
// upper-cased, everything else passed through.
ContractSymbolSet normalize_contract_symbols(std::span<const std::string> requested);
// Every symbol of every subscription, once.
ContractSymbolSet subscribed_contract_symbols(std::span<const ContractSymbolSet> subscriptions);

// The exact sums of the calls' and the puts' volume and open interest; none when a sum leaves
// the decimal range (the chain is then malformed).
std::optional<OptionChainTotals> chain_totals(const std::vector<OptionContract>& calls,
                                              const std::vector<OptionContract>& puts);

// Helpers of the readers above, shared by the chain readers.
// A "%Y-%m-%d" date of the whole text.
std::optional<std::chrono::year_month_day> read_iso_date(std::string_view text);
// The UTC calendar date of Unix seconds (floor division), none outside the calendar range.
std::optional<std::chrono::year_month_day> utc_date_of_unix_seconds(std::int64_t seconds);
// The UTC date of an instant.
std::chrono::year_month_day utc_date(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace kova::domain::options_chain
