// Ratio analysis of a security against a benchmark, with its JSON form (every key written,
// absent values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/calendar_date.hpp"
#include "kova/domain/enums/markets.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

struct RatioValuePoint {
  Date date{};
  Decimal value;
  // Written out because a defaulted operator would call Decimal's own == instead of identical(),
  // the comparison Price also uses.
  bool operator==(const RatioValuePoint& o) const { return date == o.date && value.identical(o.value); }
};

// One side of the analysis.
struct RatioLeg {
  std::string symbol;
  std::string name;
  std::string currency;
  std::uint32_t sessions = 0;
  std::vector<RatioValuePoint> prices;
  // Absent means no close is known, which is different from a close of zero.
  std::optional<Decimal> last_close;
};

// Both returns are plain values under one date, so a point can be made only for a day on which
// both are known.
struct RatioReturnPoint {
  Date date{};
  Decimal benchmark_return;
  Decimal security_return;
};

// The two end points of the fitted line in the scatter.
struct RegressionFit {
  // Two points are enough to draw the line: from (-2, -1) to (2, 3) the slope is 4 / 4 = 1 and the
  // intercept is 1. The x values must differ for a slope to exist.
  Decimal from_x;
  Decimal from_y;
  Decimal to_x;
  Decimal to_y;
};

// The statistics are separately optional, so check the one being used; a set beta does not promise
// a set standard error.
struct RatioRegression {
  std::optional<Decimal> correlation;
  std::optional<Decimal> beta;
  std::optional<Decimal> alpha;
  std::optional<Decimal> r_squared;
  std::optional<Decimal> residual_deviation;
  std::optional<Decimal> standard_error_alpha;
  std::optional<Decimal> standard_error_beta;
  std::uint32_t overlap_days = 0;
  std::optional<std::string> unavailable;
  std::optional<RegressionFit> fit;
};

// The ratio, the rolling correlation and the regression have their own unavailable text, so one
// part can be missing while the others still hold results. Warnings belong to the analysis as a
// whole.
struct RatioAnalysis {
  RatioLeg security;
  RatioLeg benchmark;
  RatioPeriod period = RatioPeriod::OneYear;
  std::uint16_t rolling_window = 0;
  std::optional<Date> start;
  std::optional<Date> end;
  std::uint32_t overlap_sessions = 0;
  std::vector<RatioValuePoint> ratio;
  std::optional<std::string> ratio_unavailable;
  std::optional<Decimal> ratio_last;
  std::optional<Decimal> ratio_low;
  std::optional<Decimal> ratio_high;
  std::vector<RatioValuePoint> rolling_correlation;
  std::optional<Date> rolling_start;
  std::optional<std::string> rolling_unavailable;
  std::vector<RatioReturnPoint> scatter;
  RatioRegression regression;
  kova::timetext::Instant as_of{};
  std::vector<std::string> warnings;
};

// Chosen by the type inside the empty tag argument; RatioAnalysis nests the other five types, so
// its JSON form depends on their records.
const kova::json::Record<RatioValuePoint>& json_record(std::type_identity<RatioValuePoint>);
const kova::json::Record<RatioLeg>& json_record(std::type_identity<RatioLeg>);
const kova::json::Record<RatioReturnPoint>& json_record(std::type_identity<RatioReturnPoint>);
const kova::json::Record<RegressionFit>& json_record(std::type_identity<RegressionFit>);
const kova::json::Record<RatioRegression>& json_record(std::type_identity<RatioRegression>);
const kova::json::Record<RatioAnalysis>& json_record(std::type_identity<RatioAnalysis>);

}  // namespace kova::domain
