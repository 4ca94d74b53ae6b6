// The fundamental series a price chart can overlay (trailing EPS, revenue and net income,
// revenue and book value per share, and the plain quarterly figures), each point dated when
// the figure is assumed known. Fiscal fourth quarters are derived from the annual figures.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/chart_fundamentals.hpp"
#include "kova/domain/sec_facts.hpp"

namespace kova::app::chart_fundamentals {

using Date = std::chrono::year_month_day;
using OverlayInput = std::pair<Date, kova::Decimal>;  // period end, value

inline constexpr std::uint16_t kPublicationLagDays = 45;
inline constexpr std::string_view kTooFewQuarters = "fewer than four quarters on file";

kova::domain::ChartFundamentals build_overlay(std::string ticker, const kova::domain::CompanyFacts& facts);
// No series: all eight ids unavailable with `reason`.
kova::domain::ChartFundamentals empty_overlay(std::string ticker, std::string_view reason);

// (fourth quarter's end, sum) for every run of four consecutive quarters (sorted by end)
// whose ends lie 240 to 310 days apart and that all carry `line`.
std::vector<OverlayInput> four_quarter_sums(const std::vector<kova::domain::FactPeriod>& quarters,
                                            std::string_view line);

// Each point dated its period end plus 45 days (the period end when that cannot be formed).
std::vector<kova::domain::ChartFundamentalPoint> overlay_points(const std::vector<OverlayInput>& points);

// Appends the series when it has points, else its gap with `reason`.
void push_overlay_series(std::vector<kova::domain::ChartFundamentalSeries>& series,
                         std::vector<kova::domain::ChartFundamentalGap>& unavailable, std::string_view id,
                         const std::vector<OverlayInput>& points, std::string_view reason);

}  // namespace kova::app::chart_fundamentals
