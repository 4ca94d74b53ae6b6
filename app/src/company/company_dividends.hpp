// Dividend analytics: window sums, year sums and growth rates, payment frequency with special
// payments, and the company dividend summary with the row helpers the loaders use.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/company_dividends.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::company_dividends {

using Date = std::chrono::year_month_day;
using kova::Decimal;
using kova::domain::DividendFrequency;

// One payment of a basis. Lists are oldest first with at most one row per ex-date.
struct DatedAmount {
  Date ex_date{};
  Decimal amount;
};

struct FrequencyAnalysis {
  DividendFrequency frequency = DividendFrequency::Unknown;
  std::optional<std::uint32_t> median_gap_days;
  std::set<Date> special_dates;
};

// 12, 4, 2, 1 for the regular frequencies; none for irregular and unknown.
std::optional<unsigned> payments_per_year(DividendFrequency frequency);

// The sum of the payments dated after (end - 12 months) and on or before end, unrounded (a
// present zero when none); none when that start cannot be formed.
std::optional<Decimal> sum_paid_in_window(std::span<const DatedAmount> payments, Date end);

// A year's worth of payments to `end`: the window sum for an irregular frequency, else the N
// most recent payments of the 15 months to `end`; the failure is the user's reason.
std::expected<Decimal, std::string> year_sum(std::span<const DatedAmount> payments, DividendFrequency frequency,
                                             Date end, std::string_view label);

kova::domain::DividendGrowth growth_rate(std::span<const DatedAmount> payments, Date end, std::uint8_t years,
                                         DividendFrequency frequency);
// The horizons 1, 3 and 5 years, in that order.
std::vector<kova::domain::DividendGrowth> growth_rates(std::span<const DatedAmount> payments, Date end,
                                                       DividendFrequency frequency);

// The median of a sorted copy; the mean of the two middle values truncated toward zero.
std::optional<std::int64_t> median_gap_days(std::span<const std::int64_t> gaps);
FrequencyAnalysis classify_frequency(std::span<const Date> ex_dates, Date as_of);

struct DividendRow {
  std::string currency;
  std::optional<Decimal> amount;
  Date ex_date{};
  std::optional<Date> declaration_date;
  std::optional<Date> record_date;
  std::optional<Date> payment_date;
};

struct SplitRow {
  std::string ratio;  // as shown to the user
  Decimal factor;     // new shares per old share; above zero and never 1
  Date date{};
};

struct PriceInput {
  std::string as_of;
  std::string currency;
  Decimal value;
};

struct DatedClose {
  Date date{};
  Decimal close;
};

struct DividendInputs {
  std::vector<DividendRow> dividend_rows;  // provider order
  std::vector<SplitRow> splits;
  std::vector<DatedClose> daily_closes;  // oldest first
  std::vector<std::string> warnings;
  std::optional<PriceInput> price;
  std::uint32_t price_age_days = 0;
  std::optional<std::string> yield_reason;  // the loader already knows no yield can be quoted
  std::string ticker;
  std::string name;
  std::string currency;  // of the dividends
  std::string source;
  Date as_of_date{};
  kova::timetext::Instant generated_at{};
};

inline constexpr std::uint32_t kPriceAgeLimitDays = 7;

kova::domain::CompanyDividends build_dividends(DividendInputs inputs);

kova::domain::DividendSummary basis_summary(kova::domain::DividendBasis basis, std::span<const DatedAmount> rows,
                                            const FrequencyAnalysis& analysis, std::optional<Decimal> usable_price,
                                            Date as_of);

// Whether a price in `price_currency` can be set against dividends in `dividend_currency`:
// equal ignoring ASCII case, except that a pence code (GBp, GBX) never matches pounds.
bool currencies_match(std::string_view dividend_currency, std::string_view price_currency);

// "2/1" gives (2, 1); blanks around either number are ignored; none without "/" or with an
// unreadable side.
std::optional<std::pair<Decimal, Decimal>> parse_split_ratio(std::string_view text);
// numerator / denominator (1 when absent); none unless both are above zero and the factor is
// above zero and not 1.
std::optional<Decimal> split_factor(std::optional<Decimal> numerator, std::optional<Decimal> denominator);
// The provider's code trimmed and upper-cased, or the fallback when that is empty.
std::string dividend_currency(std::string_view provider_text, std::string_view fallback);

}  // namespace kova::app::company_dividends
