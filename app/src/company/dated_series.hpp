// Pure functions over daily series shared by the return statistics and the ratio analysis:
// simple returns, window trims, pairing two series by date and a least-squares fit. Floats
// throughout; callers turn results into decimals at the edge.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kova/domain/company_statistics.hpp"

namespace kova::app::analytics {

struct DatedValue {
  std::chrono::year_month_day date{};
  double value = 0;

  bool operator==(const DatedValue&) const = default;
};

struct JoinedPoint {
  std::chrono::year_month_day date{};
  double first = 0;
  double second = 0;

  bool operator==(const JoinedPoint&) const = default;
};

// Each figure present only when finite.
struct PairedStatistics {
  std::optional<double> correlation;
  std::optional<double> beta;
  std::optional<double> alpha;
  std::optional<double> r_squared;
  std::optional<double> residual_deviation;
  std::optional<double> standard_error_alpha;
  std::optional<double> standard_error_beta;

  bool operator==(const PairedStatistics&) const = default;
};

// (current date, current / previous - 1) for neighbours that are both above zero; a
// non-positive or NaN close removes the return into it and the one out of it.
std::vector<DatedValue> simple_returns(std::span<const DatedValue> series);

// The points on or after (last date - months - days); the whole series when that date cannot
// be formed.
std::vector<DatedValue> points_since(std::span<const DatedValue> series, std::uint32_t months, std::uint32_t days);

// The points with start <= date <= end.
std::vector<DatedValue> points_between(std::span<const DatedValue> series, std::chrono::year_month_day start,
                                       std::chrono::year_month_day end);

// Trailing: points_since(months, 0); between: points_between of the two dates, empty when
// either does not read.
std::vector<DatedValue> trim_series_to_window(std::span<const DatedValue> series,
                                              const kova::domain::StatisticsWindow& window);

// The points of `first` whose date `second` carries (the last of repeated second dates wins),
// in `first`'s order.
std::vector<JoinedPoint> join_by_date(std::span<const DatedValue> first, std::span<const DatedValue> second);

// Least squares of y on x over the (y, x) pairs, with correlation and standard errors.
PairedStatistics paired_series_statistics(std::span<const std::pair<double, double>> pairs);

}  // namespace kova::app::analytics
