// The DoltHub week: calendar pages, freshness, enrichment, events and days.
#include "kova/provider/dolthub/source.hpp"

#include <algorithm>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"

namespace kova::provider::dolthub {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Aborts the queries still running when the lookup is dropped or fails.
template <class T>
struct AbortAll {
  // Held by reference, so the guard must be declared after the vector: it is then destroyed first,
  // while the handles still exist.
  std::vector<async::JoinHandle<T>>& handles;
  // Runs on every exit from the scope, including an early co_return. Handles that are empty or
  // already finished are skipped, so after a full set of joins there is nothing to abort.
  ~AbortAll() {
    for (auto& h : handles) {
      if (h.valid() && !h.is_finished()) h.abort();
    }
  }
};

void log_enrichment_failure(std::string_view query, const std::string& week_start, const ProviderError& error) {
  kova::log::warn("kova.provider.dolthub", "enrichment_failed",
                  {{"query", query}, {"week", week_start}, {"reason", error.text()}});
}

}  // namespace

// The arguments are spliced in as they are, so callers must pass finished SQL literals, quotes
// included. The strict ">" on (date, symbol) works only with the matching ORDER BY: a cursor of
// ('2024-04-30', 'ABC') continues with symbols after ABC on that day, then all later days, and
// never repeats the cursor row.
std::string calendar_page_sql(std::string_view start, std::string_view end, std::string_view cursor_date,
                              std::string_view cursor_symbol) {
  std::string sql = "SELECT act_symbol, `date`, `when` FROM `earnings_calendar` WHERE `date` BETWEEN ";
  sql.append(start).append(" AND ").append(end).append(" AND (`date` > ").append(cursor_date);
  sql.append(" OR (`date` = ").append(cursor_date).append(" AND act_symbol > ").append(cursor_symbol);
  sql.append(")) ORDER BY `date`, act_symbol LIMIT ").append(std::to_string(kCalendarPageRows));
  return sql;
}

// Same keyset scheme as the calendar, over period_end_date. The first cursor may be the lower
// bound itself with an empty symbol: rows on that date still pass through the second branch, as
// any non-empty symbol sorts after ''.
std::string filed_page_sql(std::string_view lower, std::string_view end, std::string_view cursor_date,
                           std::string_view cursor_symbol) {
  std::string sql =
      "SELECT act_symbol, period_end_date, reported, estimate FROM `eps_history` WHERE period_end_date >= ";
  sql.append(lower).append(" AND period_end_date <= ").append(end).append(" AND (period_end_date > ");
  sql.append(cursor_date).append(" OR (period_end_date = ").append(cursor_date).append(" AND act_symbol > ");
  sql.append(cursor_symbol).append(")) ORDER BY period_end_date, act_symbol LIMIT ");
  sql.append(std::to_string(kFiledPageRows));
  return sql;
}

// The two queries run one after the other and fail independently: an error, an empty reply or an
// unreadable value leaves only its own field absent.
async::Task<CalendarFreshness> load_calendar_freshness(const SqlEndpoint& endpoint, async::CancellationToken token) {
  CalendarFreshness out;
  const std::string log_sql = "SELECT `date` FROM dolt_log WHERE message LIKE 'earnings_calendar%' LIMIT 1";
  auto log = co_await run_sql_query(endpoint, log_sql, token);
  if (log && !log->empty()) {
    if (const auto text = row_text(log->front(), "date")) out.imported_at = parse_import_time(*text);
  }
  const std::string horizon_sql = "SELECT MAX(`date`) AS horizon FROM `earnings_calendar`";
  auto horizon = co_await run_sql_query(endpoint, horizon_sql, token);
  if (horizon && !horizon->empty()) out.horizon = row_date(horizon->front(), "horizon");
  co_return out;
}

async::Task<ProviderResult<std::optional<std::string>>> load_estimate_snapshot(const SqlEndpoint& endpoint,
                                                                               async::CancellationToken token) {
  const std::string sql = "SELECT MAX(`date`) AS snapshot FROM `eps_estimate`";
  auto rows = co_await run_sql_query(endpoint, sql, token);
  if (!rows) co_return std::unexpected(rows.error());
  // An empty reply is a success without a snapshot, not an error. load_consensus then returns an
  // empty map and the week gets no warning.
  if (rows->empty()) co_return std::optional<std::string>{};
  co_return row_date(rows->front(), "snapshot");
}

// Having nothing to ask for (no snapshot, no symbols, or a snapshot that cannot be quoted) gives
// an empty map. A failed query gives an error instead, which lets week() tell the two apart and
// warn only for the second.
async::Task<ProviderResult<ConsensusMap>> load_consensus(const SqlEndpoint& endpoint,
                                                         std::optional<std::string> snapshot,
                                                         std::vector<std::string> symbols,
                                                         async::CancellationToken token) {
  ConsensusMap out;
  if (!snapshot || symbols.empty()) co_return out;
  const auto quoted = sql_text_literal(*snapshot);
  if (!quoted) co_return out;
  const auto queries = consensus_queries(symbols, kConsensusChunk, *quoted);
  using Reply = ProviderResult<std::vector<SqlRow>>;
  std::vector<async::JoinHandle<Reply>> running;
  AbortAll<Reply> guard{running};
  // All chunks are started before any is awaited, so they can run side by side: 1,500 symbols give
  // queries of 600, 600 and 300. The endpoint is passed by reference and must outlive them.
  for (const auto& q : queries) running.push_back(async::spawn(run_sql_query(endpoint, q, token)));
  std::vector<Reply> replies;
  // Joining in start order keeps the replies in query order, whichever finishes first. A task that
  // cannot be joined is reported as Cancelled.
  for (auto& h : running) {
    auto joined = co_await h.join();
    if (!joined) co_return std::unexpected(dolthub_error(ProviderErrorKind::Cancelled, false));
    replies.push_back(std::move(*joined));
  }
  // Every reply is checked before any row is merged, so one failed chunk fails the whole lookup
  // and no partial map is returned. With several failures, the first in query order is reported.
  for (auto& reply : replies) {
    if (!reply) co_return std::unexpected(reply.error());
  }
  for (auto& reply : replies) {
    for (auto& row : *reply) {
      const auto symbol = row_text(row, "act_symbol");
      if (!symbol) continue;
      // When a symbol occurs more than once, the later row replaces the earlier one.
      out.insert_or_assign(normalized_symbol(*symbol), std::move(row));
    }
  }
  co_return out;
}

async::Task<ProviderResult<FiledMap>> load_filed_results(const SqlEndpoint& endpoint, std::string week_start,
                                                         std::string week_end, async::CancellationToken token) {
  FiledMap out;
  // Counting back from the Monday covers the whole week, since the 100-day window of a later event
  // starts later. For 2024-04-29 the bound is 2024-01-20.
  const auto lower = shift_date(week_start, -kFiledWindowDays);
  if (!lower) co_return out;
  const auto lower_literal = sql_text_literal(*lower);
  const auto end_literal = sql_text_literal(week_end);
  if (!lower_literal || !end_literal) co_return out;
  std::string cursor_date = *lower_literal;
  std::string cursor_symbol = "''";
  std::size_t fetched = 0;
  for (;;) {
    const std::string sql = filed_page_sql(*lower_literal, *end_literal, cursor_date, cursor_symbol);
    auto page = co_await run_sql_query(endpoint, sql, token);
    if (!page) co_return std::unexpected(page.error());
    const std::size_t n = page->size();
    std::optional<std::string> next_date, next_symbol;
    if (n > 0) {
      // The next cursor must be read from the last row here, before the loop below moves the rows
      // out of the page.
      if (const auto d = row_date(page->back(), "period_end_date")) next_date = sql_text_literal(*d);
      if (const auto s = row_text(page->back(), "act_symbol")) next_symbol = sql_text_literal(*s);
    }
    for (auto& row : *page) {
      const auto symbol = row_text(row, "act_symbol");
      if (!symbol) continue;
      // Rows are appended in reply order, which is by period end; find_filed_row relies on
      // position to settle ties.
      out[normalized_symbol(*symbol)].push_back(std::move(row));
    }
    fetched += n;
    // A short page is the last one. The row cap is tested after the page is stored: 11 full pages
    // hold 11,000 rows and allow a twelfth, and 12,000 ends the loop. Without a usable cursor the
    // loop also ends and keeps what it has. The count includes rows skipped for lack of a symbol.
    if (n < kFiledPageRows || fetched > kMaxFiledRows || !next_date || !next_symbol) break;
    cursor_date = std::move(*next_date);
    cursor_symbol = std::move(*next_symbol);
  }
  co_return out;
}

domain::EarningsEvent build_earnings_event(const WeekRow& row, const FiledMap& filed, const ConsensusMap& consensus) {
  const std::string key = normalized_symbol(row.symbol);
  // Both row pointers refer into the caller's maps, so the maps must not change while the event is
  // built.
  const SqlRow* filed_row = nullptr;
  if (const auto it = filed.find(key); it != filed.end()) {
    filed_row = find_filed_row(it->second, row.date, kFiledWindowDays);
  }
  const SqlRow* consensus_row = nullptr;
  if (const auto it = consensus.find(key); it != consensus.end()) consensus_row = &it->second;

  domain::EarningsEvent event;
  event.ticker = row.symbol;
  event.date = row.date;
  event.timing = row.timing;
  const auto reported = filed_row ? row_decimal(*filed_row, "reported") : std::nullopt;
  // Actual and estimate are taken as a pair. Once a reported value exists, the estimate comes from
  // the same filed row, even if it is absent there, and never from consensus. A filed row without
  // a readable reported value falls back to the consensus estimate.
  if (reported) {
    event.eps_actual = reported;
    event.eps_estimate = row_decimal(*filed_row, "estimate");
  } else if (consensus_row) {
    event.eps_estimate = row_decimal(*consensus_row, "consensus");
  }
  // With 1.30 reported against 1.25 estimated, the surprise is 0.05 and the ratio 0.05 / 1.25 =
  // 0.04, a fraction rather than a percentage figure.
  const auto surprise = eps_surprise(event.eps_actual, event.eps_estimate);
  event.surprise = surprise.surprise;
  event.surprise_percent = surprise.ratio;
  // The filed row gives the period end even when its reported value was unreadable and the
  // estimate above came from consensus.
  if (filed_row) event.period_end = row_date(*filed_row, "period_end_date");
  if (!event.period_end && consensus_row) event.period_end = row_date(*consensus_row, "period_end_date");
  if (consensus_row) event.analyst_count = row_count(*consensus_row, "count");
  return event;
}

domain::EarningsCalendarDay build_calendar_day(const std::string& date, std::span<const domain::EarningsEvent> sorted,
                                               const std::optional<std::string>& horizon) {
  domain::EarningsCalendarDay day;
  day.date = date;
  // Filtering keeps the incoming order, so the events must already be sorted.
  for (const auto& e : sorted) {
    if (e.date == date) day.entries.push_back(e);
  }
  if (!day.entries.empty()) {
    day.coverage = domain::EarningsDayCoverage::Scheduled;
  } else if (!horizon || date <= *horizon) {
    day.coverage = domain::EarningsDayCoverage::Quiet;
  } else {
    day.coverage = domain::EarningsDayCoverage::Unknown;
  }
  return day;
}

bool compare_calendar_events(const domain::EarningsEvent& a, const domain::EarningsEvent& b) {
  const std::uint32_t ca = a.analyst_count.value_or(0), cb = b.analyst_count.value_or(0);
  // Counts are compared for inequality first so that equal counts fall through to the ticker. An
  // absent count ties with a real 0.
  if (ca != cb) return ca > cb;
  return a.ticker < b.ticker;
}

std::vector<domain::EarningsCalendarDay> group_week_days(const std::string& week_start,
                                                         std::vector<domain::EarningsEvent> events,
                                                         const std::optional<std::string>& horizon) {
  // Sorting once here orders all seven days. Stability keeps events with equal count and ticker in
  // calendar row order.
  std::stable_sort(events.begin(), events.end(), compare_calendar_events);
  std::vector<domain::EarningsCalendarDay> days;
  for (int k = 0; k < 7; ++k) {
    const auto date = k == 0 ? std::optional<std::string>(week_start) : shift_date(week_start, k);
    // shift_date returns its input when the result would leave the supported years, so a repeated
    // start date means the day does not exist. It is skipped, and the week may then have fewer
    // than seven days.
    if (!date || (k > 0 && *date == week_start)) continue;
    days.push_back(build_calendar_day(*date, events, horizon));
  }
  return days;
}

ProviderResult<std::shared_ptr<DoltHubEarningsSource>> DoltHubEarningsSource::create(
    std::string_view api_base, const clients::ClientEnvironment& env) {
  auto client = clients::build_client(clients::dolthub(), env);
  if (!client) return std::unexpected(dolthub_error(ProviderErrorKind::Internal, true));
  return std::make_shared<DoltHubEarningsSource>(SqlEndpoint{
      std::string(api_base) + std::string(kRepositoryPath), RestEndpoint(std::move(*client), dolthub_endpoint_options())});
}

async::Task<ProviderResult<domain::EarningsCalendarWeek>> DoltHubEarningsSource::week(std::string date,
                                                                                       async::CancellationToken token) {
  const auto invalid = dolthub_error(ProviderErrorKind::InvalidRequest, false);
  const auto week_start = week_monday(date);
  if (!week_start) co_return std::unexpected(invalid);
  const auto week_end = shift_date(*week_start, 6);
  if (!week_end) co_return std::unexpected(invalid);
  const auto start_literal = sql_text_literal(*week_start);
  const auto end_literal = sql_text_literal(*week_end);
  // The first cursor is the day before Monday, so every row in the week passes the date comparison
  // whatever its symbol.
  const auto before = shift_date(*week_start, -1);
  const auto before_literal = before ? sql_text_literal(*before) : std::nullopt;
  if (!start_literal || !end_literal || !before_literal) co_return std::unexpected(invalid);

  // Calendar rows, page by page on a keyset cursor.
  std::vector<WeekRow> rows;
  std::string cursor_date = *before_literal;
  std::string cursor_symbol = "''";
  for (;;) {
    // Checked before each page, so a cancelled caller does not start another request.
    if (token.is_cancelled()) co_return std::unexpected(dolthub_error(ProviderErrorKind::Cancelled, false));
    const std::string sql = calendar_page_sql(*start_literal, *end_literal, cursor_date, cursor_symbol);
    auto page = co_await run_sql_query(endpoint_, sql, token);
    if (!page) co_return std::unexpected(page.error());
    const std::size_t n = page->size();
    std::optional<std::string> next_date, next_symbol;
    if (n > 0) {
      // The cursor comes from the raw last row, not from the parsed rows: parse_week_row may
      // reject that row, and paging must still move past it.
      next_date = row_date(page->back(), "date");
      next_symbol = row_text(page->back(), "act_symbol");
    }
    for (const auto& row : *page) {
      if (auto parsed = parse_week_row(row)) rows.push_back(std::move(*parsed));
    }
    // The page length is counted in raw rows but the cap in parsed ones. After five full, readable
    // pages 5,000 rows are held and a sixth is read; at 6,000 the loop ends.
    if (!next_date || !next_symbol || n < kCalendarPageRows || rows.size() > kMaxCalendarRows) break;
    auto date_literal = sql_text_literal(*next_date);
    auto symbol_literal = sql_text_literal(*next_symbol);
    // A cursor value that cannot be quoted ends the paging, and the rows read so far are kept.
    if (!date_literal || !symbol_literal) break;
    cursor_date = std::move(*date_literal);
    cursor_symbol = std::move(*symbol_literal);
  }

  std::vector<std::string> symbols;
  symbols.reserve(rows.size());
  for (const auto& r : rows) symbols.push_back(r.symbol);
  // std::unique removes only neighbouring duplicates, so the sort must come first. A symbol listed
  // on two dates is then asked for once, while both of its calendar rows stay in rows.
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());

  auto freshness_task = load_calendar_freshness(endpoint_, token);
  auto snapshot_task = load_estimate_snapshot(endpoint_, token);
  // Both lookups run together and both are awaited. Failures travel as values, not exceptions, so
  // a failed snapshot query does not cut the freshness lookup short.
  auto [freshness, snapshot] = co_await (std::move(freshness_task) && std::move(snapshot_task));
  // A failed snapshot query fails the whole week, unlike the consensus and filed lookups below,
  // whose failures only cost their own fields.
  if (!snapshot) co_return std::unexpected(snapshot.error());

  auto consensus_task = load_consensus(endpoint_, *snapshot, std::move(symbols), token);
  auto filed_task = load_filed_results(endpoint_, *week_start, *week_end, token);
  auto [consensus, filed] = co_await (std::move(consensus_task) && std::move(filed_task));

  domain::EarningsCalendarWeek week;
  ConsensusMap no_consensus;
  FiledMap no_filed;
  // A failure is logged and turned into a warning for the reader, and the week goes on without the
  // estimates. A Cancelled result adds neither.
  if (!consensus && consensus.error().kind != ProviderErrorKind::Cancelled) {
    log_enrichment_failure("estimates", *week_start, consensus.error());
    week.warnings.emplace_back(kConsensusWarning);
  }
  if (!filed && filed.error().kind != ProviderErrorKind::Cancelled) {
    log_enrichment_failure("filed", *week_start, filed.error());
    week.warnings.emplace_back(kFiledWarning);
  }
  const ConsensusMap& consensus_rows = consensus ? *consensus : no_consensus;
  const FiledMap& filed_rows = filed ? *filed : no_filed;

  std::vector<domain::EarningsEvent> events;
  events.reserve(rows.size());
  // One event per calendar row, duplicates included; enrichment never adds or drops an event.
  for (const auto& r : rows) events.push_back(build_earnings_event(r, filed_rows, consensus_rows));

  week.week_start = *week_start;
  week.week_end = *week_end;
  week.days = group_week_days(*week_start, std::move(events), freshness.horizon);
  week.source = domain::EarningsWeekSource::DoltHub;
  week.snapshot_at = freshness.imported_at;
  week.coverage_end = freshness.horizon;
  // Summed from the finished days rather than from rows, so the total matches the entries actually
  // placed on a day.
  for (const auto& day : week.days) week.total += static_cast<std::uint32_t>(day.entries.size());
  week.requested_at = async::wall_now();
  co_return week;
}

}  // namespace kova::provider::dolthub
