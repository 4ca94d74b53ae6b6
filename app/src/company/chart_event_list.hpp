// The chart-event markers of one company as the chart asks for them: the four corporate-event
// loads merged into one date-sorted list with a status note per kind, kept 30 minutes per
// ticker, and cut to the asked kinds and date window on every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart_sources/chart_events_loader.hpp"
#include "core/app_error.hpp"
#include "core/ttl_cache.hpp"
#include "kova/domain/chart_event_records.hpp"

namespace kova::app::chart_events {

using domain::ChartEventNote;

inline constexpr std::string_view kNoteUnavailable = "unavailable";
inline constexpr std::string_view kNoteNoneOnFile = "none on file";
inline constexpr std::string_view kNoteNeedsLseKey = "requires an LSE API key";

// All five kinds and their notes, no window applied.
struct ChartEventList {
  std::vector<ChartEvent> events;
  std::vector<ChartEventNote> notes;
  bool operator==(const ChartEventList&) const = default;
};

struct ChartEventsCache {
  using Value = ChartEventList;
  static constexpr std::chrono::seconds lifetime{1800};
  static constexpr std::size_t capacity = 64;
};

// First occurrence of each kind kept, order otherwise unchanged.
std::vector<ChartEventType> dedupe_event_types(const std::vector<ChartEventType>& types);

// One kind's load folded in: none (the load failed) notes "unavailable", an empty list notes
// "none on file", events are appended in their order.
void merge_event_source(ChartEventType type, const std::optional<std::vector<ChartEvent>>& outcome,
                        std::vector<ChartEvent>& events, std::vector<ChartEventNote>& notes);

// Earnings, filings, dividends and splits (an "unavailable" note for each kind the corporate
// actions could not tell), then insider, or its "requires an LSE API key" note without an LSE client; sorted
// stably by date text, then by type name.
ChartEventList merge_chart_event_sources(const ChartEventSources& sources, bool has_lse_client);

// InvalidMarketRequest for a bound that is present, not blank and not a YYYY-MM-DD date.
std::expected<void, AppError> check_event_window(const std::optional<std::string>& start,
                                                 const std::optional<std::string>& end);

// The events of `kinds` (all five when empty) dated within the trimmed bounds (inclusive,
// compared as text; absent or blank is open), a count per kind and the kinds' notes.
domain::ChartEvents build_chart_events_reply(std::string key, const ChartEventList& list,
                                             const std::vector<ChartEventType>& kinds,
                                             const std::optional<std::string>& start,
                                             const std::optional<std::string>& end);

// The four loads for a key; an AppError when their clients cannot be had.
using ChartEventSourcesLoad = std::function<async::Task<std::expected<ChartEventSources, AppError>>(std::string)>;

// The cached list of the ticker (trimmed, upper-cased) while younger than 30 minutes, else the
// loads merged and stored. An empty ticker is InvalidMarketRequest.
async::Task<std::expected<ChartEventList, AppError>> load_chart_event_list(std::string ticker,
                                                                          TtlCache<ChartEventList>& cache,
                                                                          ChartEventSourcesLoad load,
                                                                          bool has_lse_client);

}  // namespace kova::app::chart_events
