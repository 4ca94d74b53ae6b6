// The weekly earnings calendar.
#include "kova/provider/yfinance/calendar.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/values.hpp"
#include "kova/http/message.hpp"
#include "kova/json/number.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/provider/eastern.hpp"
#include "request.hpp"

namespace kova::provider::yfinance::calendar {

using domain::EarningsEvent;
using kova::json::Array;
using kova::json::Object;
using kova::json::Value;
using std::chrono::year_month_day;

namespace {

// Serves both as the "size" sent by page_body and as the step between offsets in week(). If the
// two differed, pages would overlap or leave rows out.
constexpr std::uint32_t kPageSize = 100;
// The most page requests week() keeps started and not yet joined.
constexpr std::size_t kInFlight = 8;

// Takes only the ten-character form with two dashes. The digits are checked before std::stoi runs,
// so it cannot throw and a sign or blank inside a field is refused.
std::optional<year_month_day> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  y = std::stoi(std::string(text.substr(0, 4)));
  m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  const year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Catches dates that have the right shape but do not exist: "2023-02-29" gets this far and is
  // refused here.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string date_text(year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Goes through a day count so that month and year ends carry: 2024-12-30 plus 6 days is
// 2025-01-05.
year_month_day add_days(year_month_day d, int days) {
  return year_month_day{std::chrono::sys_days{d} + std::chrono::days{days}};
}

// Gives strings and numbers alike as text, so that cell_decimal can parse either. A missing label,
// a null and any other kind are all none.
std::optional<std::string> cell_text(const Object& row, std::string_view label) {
  const Value* cell = row.find(label);
  if (!cell) return std::nullopt;
  if (cell->is_string()) return cell->as_string();
  if (cell->is_number()) return cell->number_text();
  return std::nullopt;
}

// An unreadable cell is none, not zero, so that row_to_event can tell "not reported" from a real
// zero.
std::optional<kova::Decimal> cell_decimal(const Object& row, std::string_view label) {
  auto text = cell_text(row, label);
  if (!text) return std::nullopt;
  auto parsed = domain::parse_decimal(trim_space(*text));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The US Eastern calendar date of an event start: a date as it is, or an instant moved by
// the Eastern offset of its moment.
std::optional<std::string> event_date(std::string_view text) {
  if (text.size() == 10) {
    if (auto date = parse_date(text)) return date_text(*date);
    return std::nullopt;
  }
  auto instant = kova::timetext::parse_rfc3339(text);
  // A time written without an offset fails the first parse. With "Z" added it is read as UTC.
  if (!instant) instant = kova::timetext::parse_rfc3339(std::string(text) + "Z");
  if (!instant) return std::nullopt;
  // The shift can change the day: 2024-01-10T02:30Z with an offset of -5 hours is 21:30 on
  // 2024-01-09, and that earlier date is returned.
  const auto local = *instant + std::chrono::hours{eastern::utc_offset_hours(*instant)};
  return date_text(year_month_day{std::chrono::floor<std::chrono::days>(local)});
}

// Ranks two records of the same event in week(). The weights 1, 2 and 4 let a reported figure
// outrank an estimate and a known timing together (4 against 3).
int completeness(const EarningsEvent& e) {
  return (e.timing != domain::EarningsTiming::Unknown ? 1 : 0) + (e.eps_estimate ? 2 : 0) + (e.eps_actual ? 4 : 0);
}

// Writes one leaf of the query, {"operands": [field, value], "operator": op}. The value goes out
// as a string, dates included.
void write_condition(kova::json::Writer& w, std::string_view op, std::string_view field, std::string_view value) {
  w.begin_object().key("operands").begin_array().string(field).string(value).end_array();
  w.key("operator").string(op).end_object();
}

}  // namespace

// Returns one label per column, in column order. A column without a text label still gets an empty
// entry, because read_page pairs labels and cells by index.
std::vector<std::string> column_labels(const Array& columns) {
  std::vector<std::string> labels;
  bool kept = false;
  for (const Value& column : columns) {
    const Value* label = column.find("label");
    std::string text = label && label->is_string() ? label->as_string() : std::string();
    if (text == "Event Start Date") {
      const Value* type = column.find("type");
      // Two columns may share this label, one with the date and one with the timing. The first
      // that is not of type "STRING" keeps the name and the others become "Timing", so the timing
      // text cannot overwrite the date in the record, whichever column comes first.
      if (kept || (type && type->is_string() && type->as_string() == "STRING")) {
        text = "Timing";
      } else {
        kept = true;
      }
    }
    labels.push_back(std::move(text));
  }
  return labels;
}

// Turns the first document of the first result into records keyed by label. A reported error is
// looked for before the shape is checked, so it comes back as Unavailable and not as a malformed
// answer.
ProviderResult<CalendarPage> read_page(const Value& answer) {
  const Value* finance = answer.find("finance");
  if (const Value* error = finance ? finance->find("error") : nullptr; error && !error->is_null()) {
    return std::unexpected(yahoo_error(ProviderErrorKind::Unavailable));
  }
  const auto malformed = std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  const Value* results = finance ? finance->find("result") : nullptr;
  if (!results || !results->is_array() || results->as_array().empty()) return malformed;
  const Value& result = results->as_array().front();
  const Value* documents = result.find("documents");
  if (!documents || !documents->is_array() || documents->as_array().empty()) return malformed;
  const Value& document = documents->as_array().front();
  CalendarPage page;
  if (const Value* total = result.find("total"); total && total->is_number()) {
    // A total that is no unsigned integer or does not fit 32 bits is ignored, and the page keeps
    // its initial value.
    if (auto n = kova::json::parse_u64(total->number_text()); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
      page.total = static_cast<std::uint32_t>(*n);
    }
  }
  const Value* columns = document.find("columns");
  const Value* rows = document.find("rows");
  if (!columns || !columns->is_array() || !rows || !rows->is_array()) return malformed;
  const auto labels = column_labels(columns->as_array());
  for (const Value& row : rows->as_array()) {
    if (!row.is_array()) continue;
    Object record;
    const auto& cells = row.as_array();
    // Stops at the shorter of the two lists: a short row simply lacks its last labels, and surplus
    // cells are dropped.
    for (std::size_t i = 0; i < cells.size() && i < labels.size(); ++i) {
      if (!labels[i].empty()) record.set(labels[i], cells[i]);
    }
    page.rows.push_back(std::move(record));
  }
  return page;
}

// Only a ticker and a readable start date are required; without either the row is dropped. The
// other fields may be missing.
std::optional<EarningsEvent> row_to_event(const Object& row) {
  auto ticker = cell_text(row, "Symbol");
  if (!ticker) return std::nullopt;
  EarningsEvent event;
  event.ticker = trim_upper(*ticker);
  if (event.ticker.empty()) return std::nullopt;
  auto start = cell_text(row, "Event Start Date");
  if (!start) return std::nullopt;
  auto date = event_date(trim_space(*start));
  if (!date) return std::nullopt;
  event.date = std::move(*date);
  event.eps_estimate = cell_decimal(row, "EPS Estimate");
  event.eps_actual = cell_decimal(row, "Reported EPS");
  if (event.eps_estimate && event.eps_actual) {
    if (auto diff = event.eps_actual->checked_sub(*event.eps_estimate)) {
      event.surprise = *diff;
      // The ratio is taken against the absolute estimate, so a better result stays positive when
      // the estimate is negative: -0.40 reported against -0.50 gives 0.10 / 0.50 = 0.2. It is kept
      // as that fraction, and a zero estimate leaves it unset.
      if (!event.eps_estimate->is_zero()) {
        if (auto ratio = diff->checked_div(event.eps_estimate->abs())) event.surprise_percent = ratio->round_dp(6);
      }
    }
  }
  if (auto company = cell_text(row, "Company Name")) {
    const auto trimmed = trim_space(*company);
    if (!trimmed.empty()) event.company = std::string(trimmed);
  }
  event.timing = domain::parse_earnings_timing(cell_text(row, "Timing").value_or(""));
  event.market_cap = cell_decimal(row, "Market Cap (Intraday)");
  return event;
}

// Builds the filter: region "us", and event type EAD or ERA, and a start between the two dates.
// The fixed ascending sort gives the offsets of separate requests a common order to count in.
std::string page_body(std::string_view start, std::string_view end, std::uint32_t offset) {
  std::string body;
  kova::json::Writer w(body);
  w.begin_object();
  w.key("entityIdType").string("sp_earnings");
  w.key("includeFields").begin_array();
  for (const auto* f : {"ticker", "companyshortname", "eventname", "startdatetime", "startdatetimetype",
                        "epsestimate", "epsactual", "epssurprisepct", "intradaymarketcap"}) {
    w.string(f);
  }
  w.end_array();
  w.key("offset").integer(offset);
  w.key("query").begin_object().key("operands").begin_array();
  write_condition(w, "eq", "region", "us");
  // The two event types sit in an "or" group of their own, which is a single operand of the outer
  // "and".
  w.begin_object().key("operands").begin_array();
  write_condition(w, "eq", "eventtype", "EAD");
  write_condition(w, "eq", "eventtype", "ERA");
  w.end_array().key("operator").string("or").end_object();
  write_condition(w, "gte", "startdatetime", start);
  write_condition(w, "lte", "startdatetime", end);
  w.end_array().key("operator").string("and").end_object();
  w.key("size").integer(kPageSize);
  w.key("sortField").string("startdatetime");
  w.key("sortType").string("ASC");
  w.end_object();
  return body;
}

namespace {

// Credentials and body are taken by value and live in the coroutine; the session is only
// referenced and must outlive the task.
async::Task<ProviderResult<CalendarPage>> request_page(const YahooSession& session, SessionCredentials credentials,
                                                       std::string body, async::CancellationToken token) {
  auto request = http::Request::post(http::join_url(session.endpoints().query1, "/v1/finance/visualization"),
                                     std::move(body), "application/json");
  request.query = {{"lang", "en-US"}, {"region", "US"}, {"crumb", credentials.crumb}};
  request.headers.emplace_back("Cookie", credentials.cookie);
  request.max_body_bytes = kJsonBodyCap;
  auto answer = co_await send_request(session.endpoint(), std::move(request), token);
  if (!answer) co_return std::unexpected(answer.error());
  auto document = kova::json::parse(answer->body);
  if (!document) co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  co_return read_page(*document);
}

}  // namespace

async::Task<ProviderResult<CalendarPage>> YahooEarningsCalendar::fetch_page(std::string start, std::string end,
                                                                             std::uint32_t offset,
                                                                             async::CancellationToken token) const {
  const std::string body = page_body(start, end, offset);
  // The callback copies the body on each call, so it can be called again with other credentials.
  // Its captures by reference hold because this coroutine waits for the result.
  co_return co_await session_.run_with_refresh<CalendarPage>(token, [&](SessionCredentials credentials) {
    return request_page(session_, std::move(credentials), body, token);
  });
}

async::Task<ProviderResult<domain::EarningsCalendarWeek>> YahooEarningsCalendar::week(std::string date,
                                                                                       async::CancellationToken token) {
  const auto day = parse_date(date);
  if (!day) co_return std::unexpected(yahoo_error(ProviderErrorKind::InvalidRequest, false));
  const std::chrono::weekday weekday{std::chrono::sys_days{*day}};
  // c_encoding counts Sunday as 0, so (c + 6) % 7 is the number of days since Monday: Wednesday
  // gives 9 % 7 = 2, Sunday gives 6. For 2024-05-15, a Wednesday, the week starts on 2024-05-13.
  const auto monday = add_days(*day, -static_cast<int>((weekday.c_encoding() + 6) % 7));
  const std::string start = date_text(monday);
  const std::string end = date_text(add_days(monday, 6));
  // The query reaches one day past the week's end, since event dates are moved to Eastern time
  // only after the answer arrives. Rows outside the week are dropped below.
  const std::string bound = date_text(add_days(monday, 7));

  // The first page is awaited alone because its total decides how many more are requested.
  auto first = co_await fetch_page(start, bound, 0, token);
  if (!first) co_return std::unexpected(first.error());
  const std::uint32_t listed = first->total;
  std::vector<CalendarPage> pages;
  pages.push_back(std::move(*first));
  // The whole week is paged, so that the cut below keeps the largest companies of all of it.
  const std::uint32_t wanted = std::min(listed, kFetchedEvents);
  std::deque<async::JoinHandle<ProviderResult<CalendarPage>>> running;
  std::uint32_t next = kPageSize;
  // A child token lets a failed page cancel its siblings without cancelling the caller's own
  // token.
  const auto child = token.child_token();
  const auto abort_all = [&] {
    child.cancel();
    for (auto& h : running) h.abort();
  };
  // Refills the window, then waits for the oldest request. Joining from the front keeps the pages
  // in offset order however they finish, and the loop ends only when all started requests are
  // joined. With 250 rows wanted, the offsets are 100 and 200.
  while (next < wanted || !running.empty()) {
    while (next < wanted && running.size() < kInFlight) {
      running.push_back(async::spawn(fetch_page(start, bound, next, child)));
      next += kPageSize;
    }
    auto joined = co_await running.front().join();
    running.pop_front();
    if (!joined) {
      abort_all();
      co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
    }
    // One failed page fails the whole week; no partial calendar is returned.
    if (!*joined) {
      abort_all();
      co_return std::unexpected(joined->error());
    }
    pages.push_back(std::move(**joined));
  }

  std::vector<std::pair<std::string, std::string>> order;
  std::unordered_map<std::string, EarningsEvent> by_key;
  for (const auto& page : pages) {
    for (const auto& row : page.rows) {
      auto event = row_to_event(row);
      // Dates are compared as text, which works because date_text pads year, month and day with
      // zeros.
      if (!event || event->date < start || event->date > end) continue;
      const std::string key = event->ticker + '\n' + event->date;
      // The event is copied, not moved, because it is still read below. A duplicate replaces the
      // stored event only when it is strictly more complete; on a tie the earlier one stays.
      auto [it, fresh] = by_key.try_emplace(key, *event);
      if (fresh) {
        order.emplace_back(event->ticker, event->date);
      } else if (completeness(*event) > completeness(it->second)) {
        it->second = std::move(*event);
      }
    }
  }
  std::vector<EarningsEvent> entries;
  entries.reserve(order.size());
  for (const auto& [ticker, when] : order) entries.push_back(std::move(by_key.at(ticker + '\n' + when)));
  std::stable_sort(entries.begin(), entries.end(), [](const EarningsEvent& a, const EarningsEvent& b) {
    // Events with a market cap come first, largest first, then those without one. Equal caps go by
    // ticker, and the stable sort keeps one ticker's several dates in arrival order.
    if (a.market_cap.has_value() != b.market_cap.has_value()) return a.market_cap.has_value();
    if (a.market_cap && *a.market_cap != *b.market_cap) return *a.market_cap > *b.market_cap;
    return a.ticker < b.ticker;
  });

  domain::EarningsCalendarWeek week;
  week.week_start = start;
  week.week_end = end;
  week.source = domain::EarningsWeekSource::YFinance;
  if (listed > kShownEvents) {
    // The entries are already sorted, so this cuts the smallest companies and those without a
    // market cap.
    if (entries.size() > kShownEvents) entries.resize(kShownEvents);
    week.warnings.push_back("This week lists " + std::to_string(listed) + " companies; the largest " +
                            std::to_string(kShownEvents) + " are shown.");
  }
  // All seven days are written, Monday to Sunday, including those without events. Within a day the
  // entries keep the order by size.
  for (int k = 0; k < 7; ++k) {
    domain::EarningsCalendarDay calendar_day;
    calendar_day.date = date_text(add_days(monday, k));
    for (const auto& e : entries) {
      if (e.date == calendar_day.date) calendar_day.entries.push_back(e);
    }
    calendar_day.coverage =
        calendar_day.entries.empty() ? domain::EarningsDayCoverage::Quiet : domain::EarningsDayCoverage::Scheduled;
    // Counts what is kept after the cut, not the number Yahoo lists.
    week.total += static_cast<std::uint32_t>(calendar_day.entries.size());
    week.days.push_back(std::move(calendar_day));
  }
  week.requested_at = async::wall_now();
  co_return week;
}

}  // namespace kova::provider::yfinance::calendar
