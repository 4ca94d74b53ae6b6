// Chart-event lists: merge, cache and the per-request cut.
#include "company/chart_event_list.hpp"

#include <algorithm>
#include <limits>

#include "company/company_frame.hpp"
#include "kova/async/task.hpp"
#include "kova/json/read.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::chart_events {

namespace {

// Builds the list of chart events for a ticker and cuts it down for a request.
// load_chart_event_list checks the key, looks in the cache and otherwise loads and merges the
// sources; what it caches is the full list, not yet cut by type or date. build_chart_events_reply
// takes the wanted types and dates from such a list, so one cached entry can serve different
// requests. A single source that failed or had nothing leaves a note and does not fail the list.
constexpr ChartEventType kAllTypes[] = {ChartEventType::Earnings, ChartEventType::Dividend, ChartEventType::Split,
                                        ChartEventType::Filing, ChartEventType::Insider};

// Drops the error itself: merge_event_source only needs to tell a failure (none) from a success
// without rows (an empty vector).
template <class E>
std::optional<std::vector<ChartEvent>> outcome_of(const std::expected<std::vector<ChartEvent>, E>& result) {
  if (!result.has_value()) return std::nullopt;
  return result.value();
}

// A present bound, trimmed; none when absent or blank.
std::optional<std::string_view> bound_of(const std::optional<std::string>& bound) {
  if (!bound) return std::nullopt;
  const auto trimmed = text::trim(*bound);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// Keeps the first of each type in the order given: Split, Filing, Split becomes Split, Filing.
// build_chart_events_reply writes one count for each entry of its kinds, so a type repeated there
// would get two count rows.
std::vector<ChartEventType> dedupe_event_types(const std::vector<ChartEventType>& types) {
  std::vector<ChartEventType> kept;
  for (const auto type : types) {
    if (std::find(kept.begin(), kept.end(), type) == kept.end()) kept.push_back(type);
  }
  return kept;
}

void merge_event_source(ChartEventType type, const std::optional<std::vector<ChartEvent>>& outcome,
                        std::vector<ChartEvent>& events, std::vector<ChartEventNote>& notes) {
  if (!outcome) {
    notes.push_back(ChartEventNote{type, std::string(kNoteUnavailable)});
  } else if (outcome->empty()) {
    notes.push_back(ChartEventNote{type, std::string(kNoteNoneOnFile)});
  } else {
    events.insert(events.end(), outcome->begin(), outcome->end());
  }
}

ChartEventList merge_chart_event_sources(const ChartEventSources& sources, bool has_lse_client) {
  ChartEventList list;
  merge_event_source(ChartEventType::Earnings, outcome_of(sources.earnings), list.events, list.notes);
  merge_event_source(ChartEventType::Filing, outcome_of(sources.filings), list.events, list.notes);
  // Without the corporate actions both types they carry are marked unavailable; with them each
  // type has its own flag, so dividends can arrive while splits are missing.
  if (!sources.corporate_actions) {
    merge_event_source(ChartEventType::Dividend, std::nullopt, list.events, list.notes);
    merge_event_source(ChartEventType::Split, std::nullopt, list.events, list.notes);
  } else {
    const auto& rows = *sources.corporate_actions;
    using Events = std::optional<std::vector<ChartEvent>>;
    merge_event_source(ChartEventType::Dividend,
                       rows.dividends_unavailable ? Events() : Events(dividend_rows_to_chart_events(rows.dividends)),
                       list.events, list.notes);
    merge_event_source(ChartEventType::Split,
                       rows.splits_unavailable ? Events() : Events(split_rows_to_chart_events(rows.splits)),
                       list.events, list.notes);
  }
  if (has_lse_client) {
    merge_event_source(ChartEventType::Insider, outcome_of(sources.insider), list.events, list.notes);
  } else {
    list.notes.push_back(ChartEventNote{ChartEventType::Insider, std::string(kNoteNeedsLseKey)});
  }
  // One day reads dividend, earnings, filing, insider, split: the type names' text order.
  std::stable_sort(list.events.begin(), list.events.end(), [](const ChartEvent& a, const ChartEvent& b) {
    // Dates compare as text, which is calendar order for the YYYY-MM-DD form; events equal in date
    // and type keep the order of their source.
    if (a.date != b.date) return a.date < b.date;
    return json::enum_name(a.type) < json::enum_name(b.type);
  });
  return list;
}

std::expected<void, AppError> check_event_window(const std::optional<std::string>& start,
                                                 const std::optional<std::string>& end) {
  for (const auto* bound : {&start, &end}) {
    const auto text = bound_of(*bound);
    // A blank bound counts as absent and passes. The two bounds are not compared with each other:
    // a start after the end is accepted, and the reply then has no events.
    if (text && !timetext::parse_date(*text)) return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  }
  return {};
}

domain::ChartEvents build_chart_events_reply(std::string key, const ChartEventList& list,
                                             const std::vector<ChartEventType>& kinds,
                                             const std::optional<std::string>& start,
                                             const std::optional<std::string>& end) {
  std::vector<ChartEventType> wanted = kinds;
  if (wanted.empty()) wanted.assign(std::begin(kAllTypes), std::end(kAllTypes));
  const auto asked = [&](ChartEventType type) { return std::find(wanted.begin(), wanted.end(), type) != wanted.end(); };
  const auto from = bound_of(start);
  const auto to = bound_of(end);

  domain::ChartEvents reply;
  reply.ticker = std::move(key);
  for (const auto& event : list.events) {
    if (!asked(event.type)) continue;
    // Both bounds are inclusive: an event dated exactly on the start or the end stays.
    if (from && std::string_view(event.date) < *from) continue;
    if (to && std::string_view(event.date) > *to) continue;
    reply.events.push_back(event);
  }
  // Counts are taken after the date cut, and a wanted type with no events left still gets a row
  // with 0.
  for (const auto type : wanted) {
    const auto n = std::count_if(reply.events.begin(), reply.events.end(),
                                 [type](const ChartEvent& e) { return e.type == type; });
    const auto cap = static_cast<std::ptrdiff_t>(std::numeric_limits<std::uint32_t>::max());
    reply.counts.push_back(domain::ChartEventCount{type, static_cast<std::uint32_t>(std::min(n, cap))});
  }
  for (const auto& note : list.notes) {
    // Notes follow the type filter only, so a type whose events all lie outside the window has
    // count 0 and no note.
    if (asked(note.type)) reply.errors.push_back(note);
  }
  return reply;
}

// The ticker is taken by value because the coroutine can suspend while it is in use; the cache is
// held by reference and must outlive the task.
async::Task<std::expected<ChartEventList, AppError>> load_chart_event_list(std::string ticker,
                                                                          TtlCache<ChartEventList>& cache,
                                                                          ChartEventSourcesLoad load,
                                                                          bool has_lse_client) {
  auto key = company::ticker_key(ticker);
  if (!key) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  if (auto cached = co_await cache.get(*key, ChartEventsCache::lifetime)) co_return std::move(*cached);
  auto sources = co_await load(*key);
  // A failed load returns before the insert, so the error is not cached and the next call loads
  // again.
  if (!sources) co_return std::unexpected(sources.error());
  auto list = merge_chart_event_sources(*sources, has_lse_client);
  // The notes are cached along with the events, so a source marked unavailable stays so for as
  // long as the entry is served.
  co_await cache.insert(*key, list, ChartEventsCache::capacity);
  co_return list;
}

}  // namespace kova::app::chart_events
