// The JSON form of the chart data records, for reading and writing on both roads. Every key is
// always written; an absent optional value is null; decimals are strings.
#pragma once

#include <span>
#include <string_view>
#include <type_traits>

#include "kova/domain/chart_data.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/domain/price_json.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// Defines one json_record overload per type. The empty std::type_identity<T> argument only selects
// the overload, and since T lives in this namespace, argument-dependent lookup can find it from
// other namespaces. The record is a function-local static, built once on the first call even when
// threads race, and then shared by reference. The arguments are variadic because the preprocessor
// splits on commas inside braces: a list of two fields arrives in pieces and __VA_ARGS__ joins it
// again. The using declaration keeps the short name field inside the function body.
#define KOVA_CHART_RECORD(T, ...)                                                      \
  inline const kova::json::Record<T>& json_record(std::type_identity<T>) {            \
    using kova::json::field;                                                           \
    static const kova::json::Record<T> record{__VA_ARGS__};                           \
    return record;                                                                     \
  }

// The three window records carry short names, Daily, Intraday and Range, unlike the request and
// response records below, which use their full type names. These are separate from the lower-case
// tags given to the union that follows, so changing one does not change the other. None of the
// records lists a kind field, because the structs have no such member: the tag comes from which
// variant alternative is active. A new window type needs its own record here, a place in the
// variant and a tag in the union.
KOVA_CHART_RECORD(DailyChartWindow, "Daily", {field<&DailyChartWindow::range>("range")})
KOVA_CHART_RECORD(IntradayChartWindow, "Intraday", {field<&IntradayChartWindow::days>("days")})
KOVA_CHART_RECORD(RangeChartWindow, "Range",
                  {field<&RangeChartWindow::start>("start"), field<&RangeChartWindow::end>("end")})

inline const kova::json::Union<ChartHistoryWindow>& json_union(std::type_identity<ChartHistoryWindow>) {
  // The tags name no types, so their position ties them to the variant: index 0 is
  // DailyChartWindow and daily, index 1 IntradayChartWindow and intraday, index 2 RangeChartWindow
  // and range. If the variant's alternatives were reordered and this list were not, an intraday
  // window could go out under another window's tag. Keep both lists the same length and in the
  // same order, and treat the tags as part of the JSON format: text already written with an old
  // tag depends on it.
  static const kova::json::Union<ChartHistoryWindow> u("ChartHistoryWindow", {"daily", "intraday", "range"});
  // The reference stays valid after the return because u is static; every caller in the program
  // shares this one const object.
  return u;
}

// Key texts are independent of member names: provider_symbol is written as providerSymbol, and in
// ChartExpressionSpec the member op becomes operator, a word C++ reserves. Renaming a member
// therefore leaves the JSON alone, while editing a string changes the format. Members are named
// through pointers, so removing one breaks the build here, but adding one does not: until it is
// listed it is missing from the JSON although the default == compares it. Only
// ChartComparisonTarget's field and ChartComparisonsRequest's primaryField carry the defaulted
// mark.
KOVA_CHART_RECORD(ChartHistoryRequest, "ChartHistoryRequest",
                  {field<&ChartHistoryRequest::instrument>("instrument"),
                   field<&ChartHistoryRequest::provider_symbol>("providerSymbol"),
                   field<&ChartHistoryRequest::provider_dataset>("providerDataset"),
                   field<&ChartHistoryRequest::interval>("interval"),
                   field<&ChartHistoryRequest::window>("window"),
                   field<&ChartHistoryRequest::include_heikin_ashi>("includeHeikinAshi")})

KOVA_CHART_RECORD(ChartHistoryResponse, "ChartHistoryResponse",
                  {field<&ChartHistoryResponse::instrument>("instrument"),
                   field<&ChartHistoryResponse::provider>("provider"),
                   field<&ChartHistoryResponse::interval>("interval"),
                   field<&ChartHistoryResponse::window_start>("windowStart"),
                   field<&ChartHistoryResponse::window_end>("windowEnd"),
                   field<&ChartHistoryResponse::bars>("bars"),
                   field<&ChartHistoryResponse::heikin_ashi_bars>("heikinAshiBars"),
                   field<&ChartHistoryResponse::dropped_bars>("droppedBars"),
                   field<&ChartHistoryResponse::requested_at>("requestedAt"),
                   field<&ChartHistoryResponse::warnings>("warnings")})

KOVA_CHART_RECORD(PriceHistoryExportRequest, "PriceHistoryExportRequest",
                  {field<&PriceHistoryExportRequest::history>("history"),
                   field<&PriceHistoryExportRequest::destination_path>("destinationPath")})

KOVA_CHART_RECORD(PriceHistoryExportResult, "PriceHistoryExportResult",
                  {field<&PriceHistoryExportResult::path>("path"), field<&PriceHistoryExportResult::rows>("rows"),
                   field<&PriceHistoryExportResult::bytes>("bytes"),
                   field<&PriceHistoryExportResult::first_at>("firstAt"),
                   field<&PriceHistoryExportResult::last_at>("lastAt"),
                   field<&PriceHistoryExportResult::truncated>("truncated")})

KOVA_CHART_RECORD(ChartMacroSeries, "ChartMacroSeries",
                  {field<&ChartMacroSeries::series_id>("seriesId"), field<&ChartMacroSeries::name>("name"),
                   field<&ChartMacroSeries::category>("category"), field<&ChartMacroSeries::country>("country"),
                   field<&ChartMacroSeries::country_name>("countryName"), field<&ChartMacroSeries::unit>("unit"),
                   field<&ChartMacroSeries::frequency>("frequency"), field<&ChartMacroSeries::source>("source"),
                   field<&ChartMacroSeries::last_print>("lastPrint")})

KOVA_CHART_RECORD(ChartMacroSearchRequest, "ChartMacroSearchRequest",
                  {field<&ChartMacroSearchRequest::query>("query"), field<&ChartMacroSearchRequest::limit>("limit"),
                   field<&ChartMacroSearchRequest::include_slow>("includeSlow")})

KOVA_CHART_RECORD(ChartMacroSearchResult, "ChartMacroSearchResult",
                  {field<&ChartMacroSearchResult::series>("series"),
                   field<&ChartMacroSearchResult::truncated>("truncated")})

KOVA_CHART_RECORD(ChartMacroTarget, "ChartMacroTarget",
                  {field<&ChartMacroTarget::id>("id"), field<&ChartMacroTarget::series_id>("seriesId"),
                   field<&ChartMacroTarget::shape>("shape")})

KOVA_CHART_RECORD(ChartComparisonTarget, "ChartComparisonTarget",
                  {field<&ChartComparisonTarget::id>("id"), field<&ChartComparisonTarget::instrument>("instrument"),
                   field<&ChartComparisonTarget::provider_symbol>("providerSymbol"),
                   field<&ChartComparisonTarget::provider_dataset>("providerDataset"),
                   field<&ChartComparisonTarget::field>("field", kova::json::defaulted)})

KOVA_CHART_RECORD(ChartExpressionSpec, "ChartExpressionSpec",
                  {field<&ChartExpressionSpec::id>("id"), field<&ChartExpressionSpec::op>("operator"),
                   field<&ChartExpressionSpec::numerator_id>("numeratorId"),
                   field<&ChartExpressionSpec::denominator_id>("denominatorId"),
                   field<&ChartExpressionSpec::bands>("bands")})

KOVA_CHART_RECORD(ChartComparisonsRequest, "ChartComparisonsRequest",
                  {field<&ChartComparisonsRequest::instrument>("instrument"),
                   field<&ChartComparisonsRequest::provider_symbol>("providerSymbol"),
                   field<&ChartComparisonsRequest::provider_dataset>("providerDataset"),
                   field<&ChartComparisonsRequest::interval>("interval"),
                   field<&ChartComparisonsRequest::window>("window"),
                   field<&ChartComparisonsRequest::comparisons>("comparisons"),
                   field<&ChartComparisonsRequest::macros>("macros"),
                   field<&ChartComparisonsRequest::primary_field>("primaryField", kova::json::defaulted),
                   field<&ChartComparisonsRequest::normalization>("normalization"),
                   field<&ChartComparisonsRequest::expressions>("expressions")})

KOVA_CHART_RECORD(ChartValuePoint, "ChartValuePoint",
                  {field<&ChartValuePoint::time>("time"), field<&ChartValuePoint::value>("value")})

KOVA_CHART_RECORD(ChartComparisonSeries, "ChartComparisonSeries",
                  {field<&ChartComparisonSeries::id>("id"), field<&ChartComparisonSeries::symbol>("symbol"),
                   field<&ChartComparisonSeries::points>("points"), field<&ChartComparisonSeries::axis>("axis"),
                   field<&ChartComparisonSeries::rebased>("rebased"),
                   field<&ChartComparisonSeries::warning>("warning")})

KOVA_CHART_RECORD(ChartMacroOverlay, "ChartMacroOverlay",
                  {field<&ChartMacroOverlay::id>("id"), field<&ChartMacroOverlay::series_id>("seriesId"),
                   field<&ChartMacroOverlay::label>("label"), field<&ChartMacroOverlay::unit>("unit"),
                   field<&ChartMacroOverlay::frequency>("frequency"),
                   field<&ChartMacroOverlay::print_count>("printCount"),
                   field<&ChartMacroOverlay::points>("points"), field<&ChartMacroOverlay::axis>("axis"),
                   field<&ChartMacroOverlay::shape>("shape"), field<&ChartMacroOverlay::reference>("reference"),
                   field<&ChartMacroOverlay::rebasable>("rebasable"),
                   field<&ChartMacroOverlay::warning>("warning")})

KOVA_CHART_RECORD(ChartDistributionBand, "ChartDistributionBand",
                  {field<&ChartDistributionBand::price>("price"), field<&ChartDistributionBand::label>("label"),
                   field<&ChartDistributionBand::emphasis>("emphasis")})

KOVA_CHART_RECORD(ChartDistributionBin, "ChartDistributionBin",
                  {field<&ChartDistributionBin::low>("low"), field<&ChartDistributionBin::high>("high"),
                   field<&ChartDistributionBin::count>("count")})

KOVA_CHART_RECORD(ChartDistribution, "ChartDistribution",
                  {field<&ChartDistribution::bins>("bins"), field<&ChartDistribution::max_count>("maxCount"),
                   field<&ChartDistribution::count>("count"), field<&ChartDistribution::mean>("mean"),
                   field<&ChartDistribution::std_dev>("stdDev"), field<&ChartDistribution::median>("median")})

KOVA_CHART_RECORD(ChartExpressionSeries, "ChartExpressionSeries",
                  {field<&ChartExpressionSeries::id>("id"), field<&ChartExpressionSeries::label>("label"),
                   field<&ChartExpressionSeries::points>("points"), field<&ChartExpressionSeries::bands>("bands"),
                   field<&ChartExpressionSeries::distribution>("distribution"),
                   field<&ChartExpressionSeries::warning>("warning")})

KOVA_CHART_RECORD(ChartComparisonsResponse, "ChartComparisonsResponse",
                  {field<&ChartComparisonsResponse::series>("series"),
                   field<&ChartComparisonsResponse::macro_series>("macroSeries"),
                   field<&ChartComparisonsResponse::expressions>("expressions"),
                   field<&ChartComparisonsResponse::primary>("primary"),
                   field<&ChartComparisonsResponse::base_time>("baseTime"),
                   field<&ChartComparisonsResponse::requested_at>("requestedAt"),
                   field<&ChartComparisonsResponse::warnings>("warnings")})

KOVA_CHART_RECORD(EarningsEventDetail, "Earnings",
                  {field<&EarningsEventDetail::eps_actual>("epsActual"),
                   field<&EarningsEventDetail::eps_estimate>("epsEstimate"),
                   field<&EarningsEventDetail::surprise_percent>("surprisePercent"),
                   field<&EarningsEventDetail::outcome>("outcome")})
KOVA_CHART_RECORD(DividendEventDetail, "Dividend",
                  {field<&DividendEventDetail::amount>("amount"), field<&DividendEventDetail::currency>("currency"),
                   field<&DividendEventDetail::declaration_date>("declarationDate"),
                   field<&DividendEventDetail::record_date>("recordDate"),
                   field<&DividendEventDetail::payment_date>("paymentDate"),
                   field<&DividendEventDetail::frequency>("frequency")})
KOVA_CHART_RECORD(SplitEventDetail, "Split", {field<&SplitEventDetail::ratio>("ratio")})
KOVA_CHART_RECORD(FilingEventDetail, "Filing",
                  {field<&FilingEventDetail::form>("form"), field<&FilingEventDetail::count>("count"),
                   field<&FilingEventDetail::url>("url"),
                   field<&FilingEventDetail::accession_number>("accessionNumber"),
                   field<&FilingEventDetail::period_of_report>("periodOfReport")})
KOVA_CHART_RECORD(InsiderEventDetail, "Insider",
                  {field<&InsiderEventDetail::buys>("buys"), field<&InsiderEventDetail::sells>("sells"),
                   field<&InsiderEventDetail::other>("other"),
                   field<&InsiderEventDetail::total_value>("totalValue"),
                   field<&InsiderEventDetail::direction>("direction"),
                   field<&InsiderEventDetail::owners>("owners")})

inline const kova::json::Union<ChartEventDetail>& json_union(std::type_identity<ChartEventDetail>) {
  // As with the history window, position links each tag to its alternative: split stands third and
  // SplitEventDetail is the variant's third type. The variant in turn follows the order of
  // ChartEventType, so a new event kind has to take the same place in the enum, in the variant and
  // in this list, and it needs a json_record of its own above. Adding it at the end keeps the
  // existing indexes unchanged.
  static const kova::json::Union<ChartEventDetail> u("ChartEventDetail",
                                                     {"earnings", "dividend", "split", "filing", "insider"});
  return u;
}

// Here type and detail are two separate fields, and detail brings its own tag from the union
// above, so a split event states its kind twice. The code that builds the event must keep them in
// step, since this record only lists the fields. The date is a std::string member and goes through
// as text, without the parse_date check that the Date codec applies. Further records belong above
// the #undef, because the macro does not exist after it and is not visible to files that include
// this header.
KOVA_CHART_RECORD(ChartEvent, "ChartEvent",
                  {field<&ChartEvent::id>("id"), field<&ChartEvent::type>("type"), field<&ChartEvent::date>("date"),
                   field<&ChartEvent::label>("label"), field<&ChartEvent::title>("title"),
                   field<&ChartEvent::summary>("summary"), field<&ChartEvent::detail>("detail")})

#undef KOVA_CHART_RECORD

}  // namespace kova::domain
