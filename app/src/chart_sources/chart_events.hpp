// Chart event markers: the one constructor every marker goes through, the builders that turn
// earnings, dividend, split, filing and insider rows into markers with their fixed texts, and
// the short form of amounts used in insider texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/chart_data.hpp"

namespace kova::app::chart_events {

using domain::ChartEvent;
using domain::ChartEventDetail;
using domain::ChartEventType;
using Date = std::chrono::year_month_day;

// id "{type}:{YYYY-MM-DD}{suffix}", the date text, and the type's label and title.
ChartEvent chart_event_new(ChartEventType type, Date date, std::string summary, ChartEventDetail detail,
                           std::string_view id_suffix = {});

// 1,000 and up as K, M or B with one place (halves to even, ".0" dropped); below 1,000 a whole
// number. The sign is kept.
std::string format_decimal_abbreviated(kova::Decimal value);

struct EarningsRow {
  Date date{};
  std::optional<kova::Decimal> eps_estimate;
  std::optional<kova::Decimal> eps_actual;
  std::optional<kova::Decimal> surprise_percent;
};

struct DividendRow {
  Date date{};  // ex-date
  std::optional<kova::Decimal> amount;
  std::string currency;
  std::optional<Date> declaration_date;
  std::optional<Date> record_date;
  std::optional<Date> payment_date;
  std::optional<std::string> frequency;
};

struct SplitRow {
  Date date{};
  std::string ratio;  // may be empty
};

struct FilingRow {
  Date filing_date{};
  std::string form;
  std::optional<std::string> url;
  std::optional<std::string> accession_number;
  std::optional<Date> period_of_report;
};

struct FilingGroup {
  Date date{};
  std::string form;
  std::uint32_t count = 0;
  std::optional<std::string> url;
  std::optional<std::string> accession_number;
  std::optional<Date> period_of_report;
};

struct InsiderTradeRow {
  Date date{};
  std::string transaction_type;
  std::optional<kova::Decimal> shares;
  std::optional<kova::Decimal> price;
  std::optional<std::string> owner;
};

struct InsiderGroup {
  Date date{};
  std::vector<std::string> owners;  // distinct, first seen first
  std::uint32_t buys = 0;
  std::uint32_t sells = 0;
  std::uint32_t other = 0;
  kova::Decimal total_value;  // zero when nothing was priced
};

ChartEvent earnings_row_to_event(const EarningsRow& row);
ChartEvent dividend_row_to_event(const DividendRow& row);
ChartEvent split_row_to_event(const SplitRow& row);
ChartEvent filing_group_to_event(const FilingGroup& group);
// None for a group without any transaction.
std::optional<ChartEvent> insider_group_to_event(const InsiderGroup& group);

std::vector<ChartEvent> earnings_rows_to_chart_events(const std::vector<EarningsRow>& rows);
std::vector<ChartEvent> dividend_rows_to_chart_events(const std::vector<DividendRow>& rows);
std::vector<ChartEvent> split_rows_to_chart_events(const std::vector<SplitRow>& rows);
std::vector<ChartEvent> filing_groups_to_chart_events(const std::vector<FilingGroup>& groups);
std::vector<ChartEvent> insider_groups_to_chart_events(const std::vector<InsiderGroup>& groups);

// Filings grouped by (filing date, form): the first filing of a key is kept with the count of
// the key; groups in ascending key order.
std::vector<FilingGroup> chart_events_collect_by_key(const std::vector<FilingRow>& filings);

enum class InsiderSide : std::uint8_t { Buy, Sell, Other };
// "purchase", "buy" or a leading "p" buy; "sale" or "sell" sell; empty other; leading "s" sell.
InsiderSide classify_insider_transaction(std::string_view transaction_type);
// At most the first 400 rows (newest first) grouped by day, in ascending date order.
std::vector<InsiderGroup> group_insider_trades(const std::vector<InsiderTradeRow>& rows);
// A Yahoo dividend as a dividend row in the listing's currency (pence listings in pence): the
// chart answer gives no currency of its own, and one fixed "USD" would mislabel other listings.
DividendRow yahoo_dividend_to_row(Date date, std::optional<kova::Decimal> amount, std::string listing_currency);

// The insider events of LSE insider rows.
std::vector<ChartEvent> insider_trades_to_chart_events(const std::vector<InsiderTradeRow>& rows);

}  // namespace kova::app::chart_events
