// The JSON record tables of the option visuals records.
#include "kova/domain/option_visuals.hpp"

namespace kova::domain {

using kova::json::field;

// The type_identity argument is an empty tag. It lets overload resolution pick the table from the
// type alone, without an instance of the record, and the other overloads here are chosen the same
// way.
const kova::json::Record<OptionSurfaceRequest>& json_record(std::type_identity<OptionSurfaceRequest>) {
  using R = OptionSurfaceRequest;
  // A function-local static is built on the first call, and the language makes that safe between
  // threads. It also avoids depending on the initialization order of other source files, and the
  // returned reference stays valid after the call.
  static const kova::json::Record<R> record{"OptionSurfaceRequest", {
      field<&R::ticker>("ticker"),
      field<&R::spot>("spot"),
      field<&R::metric>("metric"),
      field<&R::axis>("axis"),
  }};
  return record;
}

// One strike with its volatility. There is no expiry key here, so a point takes its expiry from
// whatever holds it.
const kova::json::Record<SurfacePoint>& json_record(std::type_identity<SurfacePoint>) {
  using R = SurfacePoint;
  static const kova::json::Record<R> record{"SurfacePoint", {
      field<&R::strike>("strike"),
      field<&R::iv>("iv"),
  }};
  return record;
}

// The key "strikes" also appears in VolatilitySurface. The two are different members of different
// types, so a change to one does not carry over to the other.
const kova::json::Record<SurfaceExpiry>& json_record(std::type_identity<SurfaceExpiry>) {
  using R = SurfaceExpiry;
  static const kova::json::Record<R> record{"SurfaceExpiry", {
      field<&R::expiry>("expiry"),
      field<&R::dte>("dte"),
      field<&R::strikes>("strikes"),
  }};
  return record;
}

// JSON keys are spelled by hand and are not derived from the members: row_dte is written as
// "rowDte". Renaming a member leaves the JSON alone, while editing the string changes the format
// that readers see.
const kova::json::Record<SurfaceMesh>& json_record(std::type_identity<SurfaceMesh>) {
  using R = SurfaceMesh;
  // The limits are stored values, not computed by the table. Code that changes values or strikes
  // must update value_min, value_max, strike_min and strike_max itself.
  static const kova::json::Record<R> record{"SurfaceMesh", {
      field<&R::columns>("columns"),
      field<&R::rows>("rows"),
      field<&R::values>("values"),
      field<&R::positions>("positions"),
      field<&R::row_dte>("rowDte"),
      field<&R::value_min>("valueMin"),
      field<&R::value_max>("valueMax"),
      field<&R::strike_min>("strikeMin"),
      field<&R::strike_max>("strikeMax"),
      field<&R::spot_position>("spotPosition"),
  }};
  return record;
}

// The key "atmIv" is shared with ExpirySkew, ConstantMaturitySkew and VolatilitySurface, but each
// table spells it separately. To rename it everywhere, all four must change together.
const kova::json::Record<TermStructurePoint>& json_record(std::type_identity<TermStructurePoint>) {
  using R = TermStructurePoint;
  static const kova::json::Record<R> record{"TermStructurePoint", {
      field<&R::expiry>("expiry"),
      field<&R::dte>("dte"),
      field<&R::atm_iv>("atmIv"),
  }};
  return record;
}

// The wing volatilities stand next to risk_reversal and butterfly as independent fields. Nothing
// here derives one from another, so the code that fills the record has to keep them consistent.
const kova::json::Record<ExpirySkew>& json_record(std::type_identity<ExpirySkew>) {
  using R = ExpirySkew;
  static const kova::json::Record<R> record{"ExpirySkew", {
      field<&R::expiry>("expiry"),
      field<&R::dte>("dte"),
      field<&R::put_wing_iv>("putWingIv"),
      field<&R::atm_iv>("atmIv"),
      field<&R::call_wing_iv>("callWingIv"),
      field<&R::put_wing_strike>("putWingStrike"),
      field<&R::call_wing_strike>("callWingStrike"),
      field<&R::risk_reversal>("riskReversal"),
      field<&R::butterfly>("butterfly"),
  }};
  return record;
}

// Identified by "tenorDays", where ExpirySkew has "expiry" and "dte". The keys "atmIv",
// "riskReversal" and "butterfly" are the same in both, so a reader can treat those three alike.
const kova::json::Record<ConstantMaturitySkew>& json_record(std::type_identity<ConstantMaturitySkew>) {
  using R = ConstantMaturitySkew;
  static const kova::json::Record<R> record{"ConstantMaturitySkew", {
      field<&R::tenor_days>("tenorDays"),
      field<&R::atm_iv>("atmIv"),
      field<&R::risk_reversal>("riskReversal"),
      field<&R::butterfly>("butterfly"),
      field<&R::bracketed>("bracketed"),
  }};
  return record;
}

// "skew" and "skew30d" are two separate keys backed by two members, and one does not replace the
// other.
const kova::json::Record<VolatilitySurface>& json_record(std::type_identity<VolatilitySurface>) {
  using R = VolatilitySurface;
  // iv_min and iv_max belong to the surface, while SurfaceMesh has its own value_min and
  // value_max. The tables do not tie the two pairs together.
  static const kova::json::Record<R> record{"VolatilitySurface", {
      field<&R::ticker>("ticker"),
      field<&R::expiries>("expiries"),
      field<&R::strikes>("strikes"),
      field<&R::mesh>("mesh"),
      field<&R::term_structure>("termStructure"),
      field<&R::skew>("skew"),
      field<&R::skew30d>("skew30d"),
      field<&R::atm_iv>("atmIv"),
      field<&R::iv_min>("ivMin"),
      field<&R::iv_max>("ivMax"),
      field<&R::term_shape>("termShape"),
      field<&R::underlying_price>("underlyingPrice"),
      field<&R::gated>("gated"),
      field<&R::quotes_used>("quotesUsed"),
      field<&R::quotes_dropped>("quotesDropped"),
      field<&R::provider>("provider"),
      field<&R::requested_at>("requestedAt"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

// The first six keys match those of OptionStrikeFlowRequest. They differ only at the end, with
// "convention" here and "metric" and "side" there.
const kova::json::Record<OptionGammaExposureRequest>& json_record(std::type_identity<OptionGammaExposureRequest>) {
  using R = OptionGammaExposureRequest;
  // The member pointer is a template argument, so removing or renaming a member breaks the build
  // at its line. A mistyped key string still compiles and shows up only in the JSON.
  static const kova::json::Record<R> record{"OptionGammaExposureRequest", {
      field<&R::ticker>("ticker"),
      field<&R::expiry>("expiry"),
      field<&R::scope>("scope"),
      field<&R::spot>("spot"),
      field<&R::range_pct>("rangePct"),
      field<&R::chart_strikes>("chartStrikes"),
      field<&R::convention>("convention"),
  }};
  return record;
}

// The net value is a field of its own beside the call and put values, and is written as stored.
// The other exposures have one key each, with no split by side.
const kova::json::Record<GammaExposureRow>& json_record(std::type_identity<GammaExposureRow>) {
  using R = GammaExposureRow;
  static const kova::json::Record<R> record{"GammaExposureRow", {
      field<&R::strike>("strike"),
      field<&R::call_gex>("callGex"),
      field<&R::put_gex>("putGex"),
      field<&R::net_gex>("netGex"),
      field<&R::dex>("dex"),
      field<&R::charm>("charm"),
      field<&R::vanna>("vanna"),
      field<&R::call_open_interest>("callOpenInterest"),
      field<&R::put_open_interest>("putOpenInterest"),
  }};
  return record;
}

// Has the same two keys as StrikeFlowLevel but is a distinct type with its own table and record
// name, so the two can change independently.
const kova::json::Record<ExposurePoint>& json_record(std::type_identity<ExposurePoint>) {
  using R = ExposurePoint;
  static const kova::json::Record<R> record{"ExposurePoint", {
      field<&R::strike>("strike"),
      field<&R::value>("value"),
  }};
  return record;
}

// Four of the five profiles have a matching scale key. "netGex" has none, so a reader must not
// look for a "netGexScale".
const kova::json::Record<GammaExposureProfiles>& json_record(std::type_identity<GammaExposureProfiles>) {
  using R = GammaExposureProfiles;
  static const kova::json::Record<R> record{"GammaExposureProfiles", {
      field<&R::net_gex>("netGex"),
      field<&R::dex>("dex"),
      field<&R::charm>("charm"),
      field<&R::vanna>("vanna"),
      field<&R::cumulative>("cumulative"),
      field<&R::dex_scale>("dexScale"),
      field<&R::charm_scale>("charmScale"),
      field<&R::vanna_scale>("vannaScale"),
      field<&R::cumulative_scale>("cumulativeScale"),
  }};
  return record;
}

// Shares "callResistance" and "putSupport" with StrikeFlowLevels. The third key differs:
// "maxAbsoluteGex" here, "highVolume" there.
const kova::json::Record<GammaLevels>& json_record(std::type_identity<GammaLevels>) {
  using R = GammaLevels;
  static const kova::json::Record<R> record{"GammaLevels", {
      field<&R::call_resistance>("callResistance"),
      field<&R::put_support>("putSupport"),
      field<&R::max_absolute_gex>("maxAbsoluteGex"),
  }};
  return record;
}

// The totals use "netDex", "netCharm" and "netVanna", while a GammaExposureRow uses "dex", "charm"
// and "vanna". A reader that handles both needs both spellings.
const kova::json::Record<GammaExposureTotals>& json_record(std::type_identity<GammaExposureTotals>) {
  using R = GammaExposureTotals;
  static const kova::json::Record<R> record{"GammaExposureTotals", {
      field<&R::net_gex>("netGex"),
      field<&R::positive_gex>("positiveGex"),
      field<&R::negative_gex>("negativeGex"),
      field<&R::call_gex>("callGex"),
      field<&R::put_gex>("putGex"),
      field<&R::net_dex>("netDex"),
      field<&R::net_charm>("netCharm"),
      field<&R::net_vanna>("netVanna"),
      field<&R::call_open_interest>("callOpenInterest"),
      field<&R::put_open_interest>("putOpenInterest"),
      field<&R::open_interest_put_call>("openInterestPutCall"),
  }};
  return record;
}

// The bounds are stored beside the dollar and percent sizes and are not calculated on writing, so
// all four have to be set together.
const kova::json::Record<ExpectedMove>& json_record(std::type_identity<ExpectedMove>) {
  using R = ExpectedMove;
  static const kova::json::Record<R> record{"ExpectedMove", {
      field<&R::dollars>("dollars"),
      field<&R::pct>("pct"),
      field<&R::upper>("upper"),
      field<&R::lower>("lower"),
  }};
  return record;
}

// The request calls its date "expiry", but the result answers with "expiration". Making the two
// alike would change the format for existing readers.
const kova::json::Record<GammaExposureResult>& json_record(std::type_identity<GammaExposureResult>) {
  using R = GammaExposureResult;
  // Full and chart data are separate keys, "rows" with "levels" and "chartRows" with
  // "chartLevels". Filling one pair does not fill the other.
  static const kova::json::Record<R> record{"GammaExposureResult", {
      field<&R::ticker>("ticker"),
      field<&R::expiration>("expiration"),
      field<&R::scope_expiries>("scopeExpiries"),
      field<&R::rows>("rows"),
      field<&R::chart_rows>("chartRows"),
      field<&R::profiles>("profiles"),
      field<&R::max_absolute_exposure>("maxAbsoluteExposure"),
      field<&R::levels>("levels"),
      field<&R::chart_levels>("chartLevels"),
      field<&R::walls>("walls"),
      field<&R::gamma_flip>("gammaFlip"),
      field<&R::regime>("regime"),
      field<&R::above_flip>("aboveFlip"),
      field<&R::totals>("totals"),
      field<&R::expected_move>("expectedMove"),
      field<&R::percent_open_interest_expiring>("percentOpenInterestExpiring"),
      field<&R::dte>("dte"),
      field<&R::underlying_price>("underlyingPrice"),
      field<&R::provider>("provider"),
      field<&R::requested_at>("requestedAt"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

// Apart from its last two keys this matches OptionGammaExposureRequest. The tables share no code,
// so a common key has to be added in both places.
const kova::json::Record<OptionStrikeFlowRequest>& json_record(std::type_identity<OptionStrikeFlowRequest>) {
  using R = OptionStrikeFlowRequest;
  static const kova::json::Record<R> record{"OptionStrikeFlowRequest", {
      field<&R::ticker>("ticker"),
      field<&R::expiry>("expiry"),
      field<&R::scope>("scope"),
      field<&R::spot>("spot"),
      field<&R::range_pct>("rangePct"),
      field<&R::chart_strikes>("chartStrikes"),
      field<&R::metric>("metric"),
      field<&R::side>("side"),
  }};
  return record;
}

// Volume, open interest and turnover each come as a call and put pair. The row has no combined
// key; sums are found in StrikeFlowTotals.
const kova::json::Record<StrikeFlowRow>& json_record(std::type_identity<StrikeFlowRow>) {
  using R = StrikeFlowRow;
  static const kova::json::Record<R> record{"StrikeFlowRow", {
      field<&R::strike>("strike"),
      field<&R::call_volume>("callVolume"),
      field<&R::put_volume>("putVolume"),
      field<&R::call_open_interest>("callOpenInterest"),
      field<&R::put_open_interest>("putOpenInterest"),
      field<&R::call_turnover>("callTurnover"),
      field<&R::put_turnover>("putTurnover"),
  }};
  return record;
}

// A strike with one value, where the meaning of the value depends on the field that holds the
// level.
const kova::json::Record<StrikeFlowLevel>& json_record(std::type_identity<StrikeFlowLevel>) {
  using R = StrikeFlowLevel;
  static const kova::json::Record<R> record{"StrikeFlowLevel", {
      field<&R::strike>("strike"),
      field<&R::value>("value"),
  }};
  return record;
}

// The record name is a plain string that the compiler does not compare with the type, so a copied
// table needs its name changed by hand.
const kova::json::Record<StrikeFlowLevels>& json_record(std::type_identity<StrikeFlowLevels>) {
  using R = StrikeFlowLevels;
  static const kova::json::Record<R> record{"StrikeFlowLevels", {
      field<&R::call_resistance>("callResistance"),
      field<&R::put_support>("putSupport"),
      field<&R::high_volume>("highVolume"),
  }};
  return record;
}

// Carries no call and put split, unlike StrikeFlowRow, so the two row types cannot stand in for
// each other even though both are keyed by strike.
const kova::json::Record<StrikeFlowCumulativeRow>& json_record(std::type_identity<StrikeFlowCumulativeRow>) {
  using R = StrikeFlowCumulativeRow;
  static const kova::json::Record<R> record{"StrikeFlowCumulativeRow", {
      field<&R::strike>("strike"),
      field<&R::volume>("volume"),
      field<&R::open_interest>("openInterest"),
      field<&R::turnover>("turnover"),
  }};
  return record;
}

// The combined figures and the put/call ratios are members in their own right. Writing the record
// adds and divides nothing, so stale parts would be written as they are.
const kova::json::Record<StrikeFlowTotals>& json_record(std::type_identity<StrikeFlowTotals>) {
  using R = StrikeFlowTotals;
  static const kova::json::Record<R> record{"StrikeFlowTotals", {
      field<&R::call_volume>("callVolume"),
      field<&R::put_volume>("putVolume"),
      field<&R::total_volume>("totalVolume"),
      field<&R::call_open_interest>("callOpenInterest"),
      field<&R::put_open_interest>("putOpenInterest"),
      field<&R::total_open_interest>("totalOpenInterest"),
      field<&R::volume_put_call>("volumePutCall"),
      field<&R::open_interest_put_call>("openInterestPutCall"),
      field<&R::turnover>("turnover"),
  }};
  return record;
}

// As in GammaExposureResult, the date key is "expiration" rather than the request's "expiry", and
// the last five keys, from "dte" to "warnings", are the same in both results.
const kova::json::Record<StrikeFlowResult>& json_record(std::type_identity<StrikeFlowResult>) {
  using R = StrikeFlowResult;
  static const kova::json::Record<R> record{"StrikeFlowResult", {
      field<&R::ticker>("ticker"),
      field<&R::expiration>("expiration"),
      field<&R::scope_expiries>("scopeExpiries"),
      field<&R::rows>("rows"),
      field<&R::chart_rows>("chartRows"),
      field<&R::levels>("levels"),
      field<&R::chart_levels>("chartLevels"),
      field<&R::cumulative>("cumulative"),
      field<&R::max_pain>("maxPain"),
      field<&R::totals>("totals"),
      field<&R::top_open_interest>("topOpenInterest"),
      field<&R::top_volume>("topVolume"),
      field<&R::dte>("dte"),
      field<&R::underlying_price>("underlyingPrice"),
      field<&R::provider>("provider"),
      field<&R::requested_at>("requestedAt"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

}  // namespace kova::domain
