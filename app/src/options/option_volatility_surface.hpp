// The numeric core of the implied-volatility surface: per expiry a gated, open-interest weighted
// smile, its at-the-money level and 25-delta wings, a 30-day constant-maturity row, the colour
// range of the volatilities and a 50-column mesh in the chosen metric. Pure functions; the
// current time is an argument.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/domain/option_chain.hpp"
#include "kova/domain/option_visuals.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::option_visuals {

inline constexpr std::size_t kSurfaceExpiries = 8;
inline constexpr std::uint16_t kSkewTenorDays = 30;
inline constexpr std::uint16_t kMeshColumns = 50;
inline constexpr double kColourLow = 0.05;
inline constexpr double kColourHigh = 0.95;
inline constexpr const char* kUngatedNotice =
    "No quote provider painted these chains; the surface stands on the chain provider's own volatility figures, "
    "ungated.";

// One strike of a smile: the volatility in percent (one decimal) and the call delta there.
struct SmilePoint {
  double strike = 0;
  double iv = 0;
  double call_delta = 0;
};

struct SurfaceLeg {
  std::vector<SmilePoint> points;  // ascending strike, one per strike value
  double forward = 0;
  double dividend_discount = 1;
  std::uint32_t quotes_used = 0;
  std::uint32_t quotes_dropped = 0;
};

// Why a contract was kept out of a smile, in the order the gates run.
enum class SurfaceLegGate : std::uint8_t { NoVolatility, NotSolvedFromQuote, OneSided, TooCheap, TooWide, OutOfBand };
std::string_view gate_name(SurfaceLegGate gate) noexcept;

struct ValueRange {
  double low = 0;
  double high = 0;
};

// One mesh row: its day count and its (strike, volatility) pairs.
struct MeshRow {
  std::uint16_t dte = 1;
  std::vector<std::pair<double, double>> points;
};

// At most n items spread evenly, first and last included, adjacent repeats removed (n >= 2).
std::vector<std::string> sample_evenly(std::span<const std::string> items, std::size_t n);
// None for a spot of 0 or below or an expiry that is not a YYYY-MM-DD date.
std::optional<SurfaceLeg> surface_leg(const domain::OptionChain& chain, double spot, bool gated,
                                      kova::timetext::Instant now);
// Linear between bracketing positive points, flat beyond the ends, never extrapolated.
std::optional<double> smile_value_at(std::span<const std::pair<double, double>> points, double x);
std::vector<std::pair<double, double>> smile_pairs(const SurfaceLeg& leg);
std::optional<domain::ExpirySkew> expiry_skew(std::string_view expiry, std::uint16_t dte, const SurfaceLeg& leg);
domain::ConstantMaturitySkew skew_row(std::uint16_t tenor, double atm_iv, double risk_reversal, double butterfly,
                                      bool bracketed);
// Rows in ascending "dte" order.
std::optional<domain::ConstantMaturitySkew> constant_maturity_skew(std::span<const domain::ExpirySkew> rows,
                                                                   std::uint16_t tenor);
std::vector<double> collect_positive_decimal_points(std::span<const domain::SurfaceExpiry> expiries);
std::optional<ValueRange> value_range(std::span<const double> values, double low_p, double high_p);
std::vector<MeshRow> collect_positive_decimal_pairs(std::span<const domain::SurfaceExpiry> expiries);
std::optional<domain::SurfaceMesh> surface_grid(std::span<const domain::SurfaceExpiry> expiries, double spot,
                                                domain::OptionSurfaceMetric metric, domain::OptionSurfaceAxis axis,
                                                std::optional<ValueRange> iv_range);
// Nearest against farthest at-the-money level, 1.5 points either way; fewer than two rows: unknown.
domain::OptionTermShape term_shape(std::span<const domain::TermStructurePoint> rows);

// What the surface is built from: the loaded chains (ascending expiration), the spot (0 when
// none is known), the warnings gathered while loading and the one time of the request.
struct SurfaceInputs {
  std::string ticker;
  std::span<const domain::OptionChain> chains;
  double spot = 0;
  domain::OptionSurfaceMetric metric = domain::OptionSurfaceMetric::Iv;
  domain::OptionSurfaceAxis axis = domain::OptionSurfaceAxis::Strike;
  domain::ProviderId provider = domain::ProviderId::YFinance;
  std::vector<std::string> warnings;
  kova::timetext::Instant now{};
};

domain::VolatilitySurface build_surface(SurfaceInputs inputs);

}  // namespace kova::app::option_visuals
