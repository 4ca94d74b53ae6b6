// The chart data records: the history request and answer that every bar load speaks, the price
// export, the comparison overlays, the macro series search and the chart event markers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/charts.hpp"
#include "kova/domain/enums/instruments.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/price.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// ---- history ----

// Daily bars over a range that ends now.
struct DailyChartWindow {
  // As the first alternative of ChartHistoryWindow, this struct is what a default-constructed
  // window holds, so a request whose window is never set asks for daily bars over the Ytd range.
  ChartDailyRange range = ChartDailyRange::Ytd;
  bool operator==(const DailyChartWindow&) const = default;
};
// The most recent days of intraday bars.
struct IntradayChartWindow {
  std::uint16_t days = 0;
  bool operator==(const IntradayChartWindow&) const = default;
};
// An explicit span, held in UTC.
struct RangeChartWindow {
  // Nothing here orders the two ends: a default window has start equal to end, and code that fills
  // it must put the earlier instant in start itself.
  kova::timetext::Instant start{};
  kova::timetext::Instant end{};
  bool operator==(const RangeChartWindow&) const = default;
};
// Tagged by "kind": "daily", "intraday", "range".
using ChartHistoryWindow = std::variant<DailyChartWindow, IntradayChartWindow, RangeChartWindow>;

struct ChartHistoryRequest {
  Instrument instrument;
  std::string provider_symbol;
  // An absent dataset and an empty string are different values: the default comparison treats them
  // as unequal, and only the absent one is written as null in JSON.
  std::optional<std::string> provider_dataset;
  BarInterval interval = BarInterval::OneDay;
  ChartHistoryWindow window;
  bool include_heikin_ashi = false;
  bool operator==(const ChartHistoryRequest&) const = default;
};

struct ChartHistoryResponse {
  Instrument instrument;
  ProviderId provider = ProviderId::LondonStrategicEdge;
  BarInterval interval = BarInterval::OneDay;  // the requested one, not the fetched one
  kova::timetext::Instant window_start{};
  kova::timetext::Instant window_end{};
  std::vector<PriceBar> bars;  // ascending by observed_at
  // Absent and empty mean different things: nullopt is written as null, an empty vector as an
  // empty list.
  std::optional<std::vector<PriceBar>> heikin_ashi_bars;
  // Holds at most 65,535, so a larger count has to be capped before it is stored or the conversion
  // wraps, 65,536 becoming 0.
  std::uint16_t dropped_bars = 0;
  kova::timetext::Instant requested_at{};
  std::vector<std::string> warnings;
  bool operator==(const ChartHistoryResponse&) const = default;
};

// ---- export ----

struct PriceHistoryExportRequest {
  // The whole history request is nested, so an export selects its bars with the same instrument,
  // interval and window fields as a chart load.
  ChartHistoryRequest history;
  std::string destination_path;
  bool operator==(const PriceHistoryExportRequest&) const = default;
};

struct PriceHistoryExportResult {
  std::string path;
  std::uint32_t rows = 0;
  std::uint32_t bytes = 0;
  // Both ends are optional because a default Instant is still a value; only nullopt can say that
  // there is no such bar.
  std::optional<kova::timetext::Instant> first_at;
  std::optional<kova::timetext::Instant> last_at;
  bool truncated = false;
  bool operator==(const PriceHistoryExportResult&) const = default;
};

// ---- macro series ----

struct ChartMacroSeries {
  std::string series_id;
  std::string name;
  std::string category;
  std::string country;
  std::string country_name;
  std::string unit;
  std::string frequency;
  std::string source;
  std::string last_print;
  bool operator==(const ChartMacroSeries&) const = default;
};

struct ChartMacroSearchRequest {
  std::string query;
  std::uint16_t limit = 0;
  bool include_slow = false;
  bool operator==(const ChartMacroSearchRequest&) const = default;
};

struct ChartMacroSearchResult {
  std::vector<ChartMacroSeries> series;
  bool truncated = false;
  bool operator==(const ChartMacroSearchResult&) const = default;
};

// The shape is optional here but plain in ChartMacroOverlay: a request may leave it open, while
// the overlay that comes back always names one.
struct ChartMacroTarget {
  std::string id;
  std::string series_id;
  std::optional<ChartMacroShape> shape;
  bool operator==(const ChartMacroTarget&) const = default;
};

// ---- comparisons ----

struct ChartComparisonTarget {
  std::string id;
  Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  ChartSeriesField field = ChartSeriesField::Last;
  bool operator==(const ChartComparisonTarget&) const = default;
};

// Operands are named by string id, not by list position, so reordering the request's lists leaves
// an expression's meaning unchanged. Nothing in this type checks that either id exists.
struct ChartExpressionSpec {
  std::string id;
  ChartExpressionOperator op = ChartExpressionOperator::Divide;
  std::string numerator_id;
  std::string denominator_id;
  ChartDistributionBands bands = ChartDistributionBands::NoBands;
  bool operator==(const ChartExpressionSpec&) const = default;
};

// One interval and one window serve the whole request; the comparison and macro targets carry none
// of their own. The primary instrument takes its price field from primary_field, whereas each
// comparison brings its own.
struct ChartComparisonsRequest {
  Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  BarInterval interval = BarInterval::OneDay;
  ChartHistoryWindow window;
  std::vector<ChartComparisonTarget> comparisons;
  std::vector<ChartMacroTarget> macros;
  ChartSeriesField primary_field = ChartSeriesField::Last;
  ChartNormalization normalization = ChartNormalization::NoNormalization;
  std::vector<ChartExpressionSpec> expressions;
  bool operator==(const ChartComparisonsRequest&) const = default;
};

struct ChartValuePoint {
  kova::timetext::Instant time{};
  kova::Decimal value;
  // Written out because a defaulted comparison would use Decimal's own == instead of identical().
  // Every record holding points inherits this rule through its vectors, including the series, the
  // overlays and the response's primary list. Plain Decimal members elsewhere, such as
  // ChartDistributionBin::low or ChartMacroOverlay::reference, still compare with ==.
  bool operator==(const ChartValuePoint& o) const { return time == o.time && value.identical(o.value); }
};

struct ChartComparisonSeries {
  std::string id;
  std::string symbol;
  std::vector<ChartValuePoint> points;
  ChartSeriesAxis axis = ChartSeriesAxis::Shared;
  bool rebased = false;
  std::optional<std::string> warning;
  bool operator==(const ChartComparisonSeries&) const = default;
};

struct ChartMacroOverlay {
  std::string id;
  std::string series_id;
  std::string label;
  std::string unit;
  std::string frequency;
  std::uint32_t print_count = 0;
  std::vector<ChartValuePoint> points;
  // Macro overlays start on OwnHidden, while comparison series start on Shared, so code that
  // builds an overlay must set the axis explicitly to share one.
  ChartSeriesAxis axis = ChartSeriesAxis::OwnHidden;
  ChartMacroShape shape = ChartMacroShape::StepLine;
  std::optional<kova::Decimal> reference;
  bool rebasable = false;
  std::optional<std::string> warning;
  bool operator==(const ChartMacroOverlay&) const = default;
};

struct ChartDistributionBand {
  kova::Decimal price;
  std::string label;
  bool emphasis = false;
  bool operator==(const ChartDistributionBand&) const = default;
};

struct ChartDistributionBin {
  kova::Decimal low;
  kova::Decimal high;
  std::uint32_t count = 0;
  bool operator==(const ChartDistributionBin&) const = default;
};

struct ChartDistribution {
  std::vector<ChartDistributionBin> bins;
  // The counts and statistics are plain stored fields beside bins. Nothing here recomputes them,
  // so code that changes the bins has to set them again.
  std::uint32_t max_count = 0;
  std::uint32_t count = 0;
  kova::Decimal mean;
  kova::Decimal std_dev;
  kova::Decimal median;
  bool operator==(const ChartDistribution&) const = default;
};

struct ChartExpressionSeries {
  std::string id;
  std::string label;
  std::vector<ChartValuePoint> points;
  std::vector<ChartDistributionBand> bands;
  std::optional<ChartDistribution> distribution;
  std::optional<std::string> warning;
  bool operator==(const ChartExpressionSeries&) const = default;
};

struct ChartComparisonsResponse {
  std::vector<ChartComparisonSeries> series;
  std::vector<ChartMacroOverlay> macro_series;
  std::vector<ChartExpressionSeries> expressions;
  std::optional<std::vector<ChartValuePoint>> primary;
  std::optional<kova::timetext::Instant> base_time;
  kova::timetext::Instant requested_at{};
  std::vector<std::string> warnings;
  bool operator==(const ChartComparisonsResponse&) const = default;
};

// ---- chart events ----

struct EarningsEventDetail {
  // Each figure is optional so that an unknown one stays apart from zero: an eps_actual of 0 is a
  // reported break-even, nullopt is no figure.
  std::optional<kova::Decimal> eps_actual;
  std::optional<kova::Decimal> eps_estimate;
  std::optional<kova::Decimal> surprise_percent;
  std::optional<EarningsOutcome> outcome;
  bool operator==(const EarningsEventDetail&) const = default;
};
struct DividendEventDetail {
  std::optional<kova::Decimal> amount;
  std::string currency;
  // The dates are kept as text rather than as Date, so this type accepts any string and the form
  // is up to the code that fills it.
  std::optional<std::string> declaration_date;  // YYYY-MM-DD
  std::optional<std::string> record_date;
  std::optional<std::string> payment_date;
  std::optional<std::string> frequency;
  bool operator==(const DividendEventDetail&) const = default;
};
struct SplitEventDetail {
  std::optional<std::string> ratio;
  bool operator==(const SplitEventDetail&) const = default;
};
struct FilingEventDetail {
  std::string form;
  std::uint32_t count = 0;
  std::optional<std::string> url;
  std::optional<std::string> accession_number;
  std::optional<std::string> period_of_report;  // YYYY-MM-DD
  bool operator==(const FilingEventDetail&) const = default;
};
struct InsiderEventDetail {
  std::uint32_t buys = 0;
  std::uint32_t sells = 0;
  std::uint32_t other = 0;
  std::optional<kova::Decimal> total_value;  // whole number
  InsiderDirection direction = InsiderDirection::Other;
  // The vector does not enforce the limit; the code that fills it must stop at six.
  std::vector<std::string> owners;  // at most 6
  bool operator==(const InsiderEventDetail&) const = default;
};
// Tagged by "kind", the event type's name; alternatives in ChartEventType order.
using ChartEventDetail =
    std::variant<EarningsEventDetail, DividendEventDetail, SplitEventDetail, FilingEventDetail, InsiderEventDetail>;

// One chart marker.
struct ChartEvent {
  std::string id;
  // The kind is held twice, here and as the active alternative of detail, and nothing ties the two
  // together. A default event agrees with itself, since Earnings pairs with the variant's first
  // alternative. Setting type to the split kind also requires assigning a SplitEventDetail to
  // detail.
  ChartEventType type = ChartEventType::Earnings;
  std::string date;  // YYYY-MM-DD
  std::string label;
  std::string title;
  std::string summary;
  ChartEventDetail detail;
  bool operator==(const ChartEvent&) const = default;
};

}  // namespace kova::domain
