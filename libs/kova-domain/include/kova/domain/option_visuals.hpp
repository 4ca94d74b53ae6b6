// Records of the option visuals: the gamma exposure, strike flow and volatility surface requests and answers
// with their JSON forms (every key written; absent optionals are null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/options.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// The argument "request" of get_option_strike_flow.
struct OptionStrikeFlowRequest {
  std::string ticker;
  std::optional<std::string> expiry;
  // The scope travels separately from expiry, and the type allows any pairing of the two,
  // including the default Expiry scope with no expiry given.
  OptionExpiryScope scope = OptionExpiryScope::Expiry;
  std::optional<Decimal> spot;
  // Eight bits, so 0 to 255. C++ streams print this type as a character; convert it to a wider
  // integer before writing it as text.
  std::uint8_t range_pct = 0;
  std::uint16_t chart_strikes = 0;
  OptionFlowMetric metric = OptionFlowMetric::Both;
  OptionSideFilter side = OptionSideFilter::Both;
  bool operator==(const OptionStrikeFlowRequest&) const = default;
};

// Joins the call and the put side of one strike. No figure is optional, so a strike listed on one
// side only still needs values for the other.
struct StrikeFlowRow {
  Decimal strike;
  Decimal call_volume;
  Decimal put_volume;
  Decimal call_open_interest;
  Decimal put_open_interest;
  Decimal call_turnover;
  Decimal put_turnover;
  bool operator==(const StrikeFlowRow&) const = default;
};

// A strike with the value that earned it the level. Only the strike can be absent, so test it
// first: value is present even when there is no level to report.
struct StrikeFlowLevel {
  std::optional<Decimal> strike;
  Decimal value;
  bool operator==(const StrikeFlowLevel&) const = default;
};

struct StrikeFlowLevels {
  StrikeFlowLevel call_resistance;
  StrikeFlowLevel put_support;
  StrikeFlowLevel high_volume;
  bool operator==(const StrikeFlowLevels&) const = default;
};

// Calls and puts are no longer separate here: each strike has one figure per measure, so the split
// cannot be recovered from these rows.
struct StrikeFlowCumulativeRow {
  Decimal strike;
  Decimal volume;
  Decimal open_interest;
  Decimal turnover;
  bool operator==(const StrikeFlowCumulativeRow&) const = default;
};

// The ratios are optional because a put/call ratio divides by the call side: 300 puts to 200 calls
// give 1.5, but 0 calls give no number. The totals are stored next to their parts and do not
// follow later changes to them.
struct StrikeFlowTotals {
  Decimal call_volume;
  Decimal put_volume;
  Decimal total_volume;
  Decimal call_open_interest;
  Decimal put_open_interest;
  Decimal total_open_interest;
  std::optional<Decimal> volume_put_call;
  std::optional<Decimal> open_interest_put_call;
  std::optional<Decimal> turnover;
  bool operator==(const StrikeFlowTotals&) const = default;
};

// The whole answer for one request. rows, chart_rows and the two top lists hold separate copies of
// StrikeFlowRow, so a correction to a strike in one list does not reach the others.
struct StrikeFlowResult {
  std::string ticker;
  std::string expiration;
  std::vector<std::string> scope_expiries;
  std::vector<StrikeFlowRow> rows;
  std::vector<StrikeFlowRow> chart_rows;
  StrikeFlowLevels levels;
  // Same type as levels but a separate value, so the levels that go with the chart may differ from
  // the general ones.
  StrikeFlowLevels chart_levels;
  std::vector<StrikeFlowCumulativeRow> cumulative;
  std::optional<Decimal> max_pain;
  StrikeFlowTotals totals;
  std::vector<StrikeFlowRow> top_open_interest;
  std::vector<StrikeFlowRow> top_volume;
  // Optional, unlike the dte of a chain, so an answer can go without a single day count, for
  // example when scope_expiries names several dates.
  std::optional<std::uint16_t> dte;
  std::optional<Decimal> underlying_price;
  ProviderId provider = ProviderId::YFinance;
  kova::timetext::Instant requested_at{};
  std::vector<std::string> warnings;
  bool operator==(const StrikeFlowResult&) const = default;
};

// The argument "request" of get_option_gamma_exposure.
struct OptionGammaExposureRequest {
  std::string ticker;
  std::optional<std::string> expiry;
  OptionExpiryScope scope = OptionExpiryScope::Expiry;
  std::optional<Decimal> spot;
  std::uint8_t range_pct = 0;
  std::uint16_t chart_strikes = 0;
  // The one setting here without a counterpart in the strike flow request, which has metric and
  // side instead.
  OptionDealerConvention convention = OptionDealerConvention::LongCalls;
  bool operator==(const OptionGammaExposureRequest&) const = default;
};

// Gamma exposure is kept by side and as a net figure, while dex, charm and vanna have one figure
// per strike. net_gex is stored, not computed on reading, so whoever changes call_gex or put_gex
// must update it.
struct GammaExposureRow {
  Decimal strike;
  Decimal call_gex;
  Decimal put_gex;
  Decimal net_gex;
  Decimal dex;
  Decimal charm;
  Decimal vanna;
  Decimal call_open_interest;
  Decimal put_open_interest;
  bool operator==(const GammaExposureRow&) const = default;
};

struct ExposurePoint {
  Decimal strike;
  Decimal value;
  bool operator==(const ExposurePoint&) const = default;
};

// Five curves, each with its own strikes, so match points by strike and not by index. Four of them
// have a scale beside them; net_gex has none.
struct GammaExposureProfiles {
  std::vector<ExposurePoint> net_gex;
  std::vector<ExposurePoint> dex;
  std::vector<ExposurePoint> charm;
  std::vector<ExposurePoint> vanna;
  std::vector<ExposurePoint> cumulative;
  Decimal dex_scale;
  Decimal charm_scale;
  Decimal vanna_scale;
  Decimal cumulative_scale;
  bool operator==(const GammaExposureProfiles&) const = default;
};

// Bare strikes, each absent on its own; unlike StrikeFlowLevel, no value comes with them.
struct GammaLevels {
  std::optional<Decimal> call_resistance;
  std::optional<Decimal> put_support;
  std::optional<Decimal> max_absolute_gex;
  bool operator==(const GammaLevels&) const = default;
};

struct GammaExposureTotals {
  Decimal net_gex;
  Decimal positive_gex;
  Decimal negative_gex;
  Decimal call_gex;
  Decimal put_gex;
  Decimal net_dex;
  Decimal net_charm;
  Decimal net_vanna;
  Decimal call_open_interest;
  Decimal put_open_interest;
  std::optional<Decimal> open_interest_put_call;
  bool operator==(const GammaExposureTotals&) const = default;
};

// Four figures without an absent state. GammaExposureResult wraps the record in an optional, so
// the move is given whole or not at all.
struct ExpectedMove {
  Decimal dollars;
  Decimal pct;
  Decimal upper;
  Decimal lower;
  bool operator==(const ExpectedMove&) const = default;
};

struct GammaExposureResult {
  std::string ticker;
  std::string expiration;
  std::vector<std::string> scope_expiries;
  std::vector<GammaExposureRow> rows;
  std::vector<GammaExposureRow> chart_rows;
  GammaExposureProfiles profiles;
  Decimal max_absolute_exposure;
  GammaLevels levels;
  GammaLevels chart_levels;
  std::vector<GammaExposureRow> walls;
  // May be absent, while regime and above_flip below always hold something. Check this first, as
  // those two cannot say that no flip exists.
  std::optional<Decimal> gamma_flip;
  // A result that was never filled in reads as Positive and above the flip, so both fields must be
  // assigned whenever the answer is computed.
  GammaRegime regime = GammaRegime::Positive;
  bool above_flip = true;
  GammaExposureTotals totals;
  std::optional<ExpectedMove> expected_move;
  std::optional<Decimal> percent_open_interest_expiring;
  std::optional<std::uint16_t> dte;
  std::optional<Decimal> underlying_price;
  ProviderId provider = ProviderId::YFinance;
  kova::timetext::Instant requested_at{};
  std::vector<std::string> warnings;
  bool operator==(const GammaExposureResult&) const = default;
};

// The argument "request" of get_option_volatility_surface.
struct OptionSurfaceRequest {
  // No expiry is asked for, in contrast to the other two requests: the answer spans a list of
  // expiries.
  std::string ticker;
  std::optional<Decimal> spot;
  OptionSurfaceMetric metric = OptionSurfaceMetric::Iv;
  OptionSurfaceAxis axis = OptionSurfaceAxis::Strike;
  bool operator==(const OptionSurfaceRequest&) const = default;
};

// One strike of an expiry's smile; the volatility in percent.
struct SurfacePoint {
  Decimal strike;
  // Scaled differently from OptionContract::implied_volatility, which is a fraction: 0.25 there
  // corresponds to 25 here. Convert exactly once when passing between them.
  Decimal iv;
  bool operator==(const SurfacePoint&) const = default;
};

struct SurfaceExpiry {
  std::string expiry;
  std::uint16_t dte = 0;
  std::vector<SurfacePoint> strikes;
  bool operator==(const SurfaceExpiry&) const = default;
};

// Rows of 50 cells from the lowest to the highest strike; "positions" is empty unless the axis
// is delta.
struct SurfaceMesh {
  // The cells form one flat list, row after row. With 50 columns, column 7 of row 2, both counted
  // from 0, is at index 2 * 50 + 7 = 107, and 3 rows need 150 cells.
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  // An empty cell is a gap in the surface and must keep its place; dropping it would shift all
  // later cells to wrong columns.
  std::vector<std::optional<Decimal>> values;
  // Check for an empty list before indexing it with a cell number, since only the delta axis fills
  // it.
  std::vector<std::optional<Decimal>> positions;
  std::vector<std::uint16_t> row_dte;
  Decimal value_min;
  Decimal value_max;
  Decimal strike_min;
  Decimal strike_max;
  std::optional<Decimal> spot_position;
  bool operator==(const SurfaceMesh&) const = default;
};

struct TermStructurePoint {
  std::string expiry;
  std::uint16_t dte = 0;
  Decimal atm_iv;
  bool operator==(const TermStructurePoint&) const = default;
};

// One expiry's skew with the wing strikes it was read at. risk_reversal and butterfly are stored
// beside the volatilities, so changing a wing or atm_iv does not update them.
struct ExpirySkew {
  std::string expiry;
  std::uint16_t dte = 0;
  Decimal put_wing_iv;
  Decimal atm_iv;
  Decimal call_wing_iv;
  Decimal put_wing_strike;
  Decimal call_wing_strike;
  Decimal risk_reversal;
  Decimal butterfly;
  bool operator==(const ExpirySkew&) const = default;
};

// Belongs to a tenor in days instead of a listed expiry, and so has no expiry text and no wing
// strikes.
struct ConstantMaturitySkew {
  std::uint16_t tenor_days = 0;
  Decimal atm_iv;
  Decimal risk_reversal;
  Decimal butterfly;
  bool bracketed = false;
  bool operator==(const ConstantMaturitySkew&) const = default;
};

struct VolatilitySurface {
  std::string ticker;
  std::vector<SurfaceExpiry> expiries;
  std::vector<Decimal> strikes;
  // Absent as a whole when there is no mesh, which spares readers from interpreting one with 0
  // rows and columns.
  std::optional<SurfaceMesh> mesh;
  std::vector<TermStructurePoint> term_structure;
  std::vector<ExpirySkew> skew;
  std::optional<ConstantMaturitySkew> skew30d;
  std::optional<Decimal> atm_iv;
  // These bounds can be absent, whereas value_min and value_max of the mesh cannot; they are
  // separate fields and need not be equal.
  std::optional<Decimal> iv_min;
  std::optional<Decimal> iv_max;
  OptionTermShape term_shape = OptionTermShape::Unknown;
  std::optional<Decimal> underlying_price;
  bool gated = false;
  std::uint32_t quotes_used = 0;
  std::uint32_t quotes_dropped = 0;
  ProviderId provider = ProviderId::YFinance;
  kova::timetext::Instant requested_at{};
  std::vector<std::string> warnings;
  bool operator==(const VolatilitySurface&) const = default;
};

// These declarations are not inline, unlike the functions in option_chain.hpp, so each one used
// needs exactly one definition in the program. A change to a struct above must be matched in its
// record there.
const kova::json::Record<OptionSurfaceRequest>& json_record(std::type_identity<OptionSurfaceRequest>);
const kova::json::Record<SurfacePoint>& json_record(std::type_identity<SurfacePoint>);
const kova::json::Record<SurfaceExpiry>& json_record(std::type_identity<SurfaceExpiry>);
const kova::json::Record<SurfaceMesh>& json_record(std::type_identity<SurfaceMesh>);
const kova::json::Record<TermStructurePoint>& json_record(std::type_identity<TermStructurePoint>);
const kova::json::Record<ExpirySkew>& json_record(std::type_identity<ExpirySkew>);
const kova::json::Record<ConstantMaturitySkew>& json_record(std::type_identity<ConstantMaturitySkew>);
const kova::json::Record<VolatilitySurface>& json_record(std::type_identity<VolatilitySurface>);
// The gamma exposure group: the request, then the parts of the answer ahead of the result that
// contains them.
const kova::json::Record<OptionGammaExposureRequest>& json_record(std::type_identity<OptionGammaExposureRequest>);
const kova::json::Record<GammaExposureRow>& json_record(std::type_identity<GammaExposureRow>);
const kova::json::Record<ExposurePoint>& json_record(std::type_identity<ExposurePoint>);
const kova::json::Record<GammaExposureProfiles>& json_record(std::type_identity<GammaExposureProfiles>);
const kova::json::Record<GammaLevels>& json_record(std::type_identity<GammaLevels>);
const kova::json::Record<GammaExposureTotals>& json_record(std::type_identity<GammaExposureTotals>);
const kova::json::Record<ExpectedMove>& json_record(std::type_identity<ExpectedMove>);
const kova::json::Record<GammaExposureResult>& json_record(std::type_identity<GammaExposureResult>);
// The strike flow group, with one overload for each nested type as well, because the tag must name
// the exact type and overloads do not cover members.
const kova::json::Record<OptionStrikeFlowRequest>& json_record(std::type_identity<OptionStrikeFlowRequest>);
const kova::json::Record<StrikeFlowRow>& json_record(std::type_identity<StrikeFlowRow>);
const kova::json::Record<StrikeFlowLevel>& json_record(std::type_identity<StrikeFlowLevel>);
const kova::json::Record<StrikeFlowLevels>& json_record(std::type_identity<StrikeFlowLevels>);
const kova::json::Record<StrikeFlowCumulativeRow>& json_record(std::type_identity<StrikeFlowCumulativeRow>);
const kova::json::Record<StrikeFlowTotals>& json_record(std::type_identity<StrikeFlowTotals>);
const kova::json::Record<StrikeFlowResult>& json_record(std::type_identity<StrikeFlowResult>);

}  // namespace kova::domain
