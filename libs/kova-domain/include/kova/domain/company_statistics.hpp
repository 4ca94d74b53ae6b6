// Company return statistics: the analysis window (a tagged union read from the request) and
// the statistics result, with their JSON forms (every key written, absent values as null).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/calendar_date.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// The last so many months of history, counted back from the last close.
struct TrailingWindow {
  std::uint32_t months = 0;
  bool operator==(const TrailingWindow&) const = default;
};

// From one calendar date to another; the texts are kept as given and checked by validate.
struct BetweenWindow {
  std::string start;
  std::string end;
  bool operator==(const BetweenWindow&) const = default;
};

using StatisticsWindow = std::variant<TrailingWindow, BetweenWindow>;

inline constexpr std::uint32_t kMaxTrailingMonths = 60;

// None when the window is usable, else the user's sentence.
std::optional<std::string> validate_window(const StatisticsWindow& window);
// "{n}Y" for whole years, "{n}M" otherwise, "{start} → {end}" for a between window.
std::string window_label(const StatisticsWindow& window);
// months / 12, or the whole days from start to end / 365.25 (0 when a date does not read).
double window_years(const StatisticsWindow& window);
// The two dates of a between window when both read as YYYY-MM-DD.
std::optional<std::pair<Date, Date>> window_date_range(const StatisticsWindow& window);

struct StatisticsPoint {
  Date date{};
  Decimal value;
  bool operator==(const StatisticsPoint& o) const { return date == o.date && value.identical(o.value); }
};

struct ReturnFigures {
  std::optional<Decimal> daily_mean;
  std::optional<Decimal> daily_deviation;
  std::optional<Decimal> mean_annualized_return;
  std::optional<Decimal> annualized_volatility;
  std::optional<Decimal> downside_deviation;
  std::optional<Decimal> cagr;
  std::optional<Decimal> total_return;
  std::optional<Decimal> sharpe;
  std::optional<Decimal> sortino;
  std::optional<Decimal> calmar;
  std::optional<Decimal> max_drawdown;
  std::optional<Date> max_drawdown_peak;
  std::optional<Date> max_drawdown_trough;
};

struct ReturnDistribution {
  std::optional<Decimal> skewness;
  std::optional<Decimal> excess_kurtosis;
  std::optional<Decimal> min_return;
  std::optional<Decimal> max_return;
  std::uint32_t positive_days = 0;
  std::uint32_t negative_days = 0;
  std::uint32_t flat_days = 0;
  std::uint32_t total_days = 0;
};

struct BenchmarkFit {
  std::string symbol;
  std::optional<Decimal> correlation;
  std::optional<Decimal> beta;
  std::optional<Decimal> r_squared;
  std::uint32_t overlap_days = 0;
};

struct MonthlyReturn {
  std::int32_t year = 0;
  std::uint8_t month = 1;
  Decimal value;
  bool complete = true;
};

struct CompanyStatistics {
  std::string ticker;
  std::string name;
  StatisticsWindow window;
  std::optional<Date> start;
  std::optional<Date> end;
  Decimal risk_free_rate;
  std::uint16_t trading_days_per_year = 252;
  std::uint16_t rolling_window_days = 30;
  ReturnFigures returns;
  ReturnDistribution distribution;
  std::vector<StatisticsPoint> rolling_volatility;
  std::vector<StatisticsPoint> rolling_return;
  std::vector<BenchmarkFit> benchmarks;
  std::vector<MonthlyReturn> monthly_returns;
  std::vector<std::string> warnings;
};
using ReturnStatistics = CompanyStatistics;

const kova::json::Record<TrailingWindow>& json_record(std::type_identity<TrailingWindow>);
const kova::json::Record<BetweenWindow>& json_record(std::type_identity<BetweenWindow>);

inline const kova::json::Union<StatisticsWindow>& json_union(std::type_identity<StatisticsWindow>) {
  static const kova::json::Union<StatisticsWindow> u{"StatisticsWindow", {"trailing", "between"}};
  return u;
}

const kova::json::Record<StatisticsPoint>& json_record(std::type_identity<StatisticsPoint>);
const kova::json::Record<ReturnFigures>& json_record(std::type_identity<ReturnFigures>);
const kova::json::Record<ReturnDistribution>& json_record(std::type_identity<ReturnDistribution>);
const kova::json::Record<BenchmarkFit>& json_record(std::type_identity<BenchmarkFit>);
const kova::json::Record<MonthlyReturn>& json_record(std::type_identity<MonthlyReturn>);
const kova::json::Record<CompanyStatistics>& json_record(std::type_identity<CompanyStatistics>);

}  // namespace kova::domain
