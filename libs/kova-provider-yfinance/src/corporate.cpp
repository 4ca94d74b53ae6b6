// Dividends and splits from chart events; earnings dates from the earnings calendar page.
#include "kova/provider/yfinance/corporate.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "kova/async/task.hpp"
#include "kova/domain/values.hpp"
#include "kova/http/message.hpp"
#include "kova/json/number.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/text/ascii.hpp"
#include "request.hpp"

namespace kova::provider::yfinance::corporate {

using std::chrono::year_month_day;

namespace {

constexpr std::int64_t kDay = 86'400;

// Absent members and members that are not JSON numbers both give none, so callers can pass the
// result of a find() straight in.
std::optional<std::int64_t> whole_number(const kova::json::Value* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return kova::json::parse_i64(value->number_text());
}

// The wall-clock date at a fixed offset east of UTC; none when it falls outside the dates.
std::optional<year_month_day> date_at_offset(std::int64_t seconds, std::int64_t offset) {
  // A real offset is shorter than a day; anything else is refused before it can shift a date.
  if (offset <= -kDay || offset >= kDay) return std::nullopt;
  // Ten million days is about 27,379 years, which keeps the year inside the range of
  // std::chrono::year and keeps seconds + offset far from overflowing 64 bits.
  constexpr std::int64_t kLimit = std::int64_t{10'000'000} * kDay;  // far beyond any year the dates hold
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  const std::int64_t local = seconds + offset;
  std::int64_t days = local / kDay;
  // Integer division rounds toward zero, so times before 1970 need one day less: -1 second gives 0
  // days with remainder -1, which must be day -1, 1969-12-31.
  if (local % kDay < 0) --days;
  const year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// The members of `events`.`name` in ascending member-name order (the object's own order).
const kova::json::Object* event_table(const kova::json::Value& result, std::string_view name) {
  // The returned pointer refers into `result` and is valid only as long as that JSON value lives.
  // A missing table and one that is not an object both give null.
  const auto* events = result.find("events");
  const auto* table = events ? events->find(name) : nullptr;
  return table && table->is_object() ? &table->as_object() : nullptr;
}

template <class T>
void newest_first(std::vector<T>& list) {
  // The sort must be stable: entries of equal date keep their incoming order, and
  // parse_earnings_table relies on that when it keeps the first of each date.
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
    return std::chrono::sys_days{a.date} > std::chrono::sys_days{b.date};
  });
}

// The decimal's text without trailing fraction zeros ("2.0" is "2", zero is "0").
std::string shortest(kova::Decimal d) { return domain::decimal_to_plain_string(d); }

}  // namespace

// Accepts a decimal written either as a JSON number or as a string, and blanks are trimmed only
// from the string form. Booleans, null, arrays and objects give none, as does text that does not
// parse.
std::optional<kova::Decimal> read_json_decimal(const kova::json::Value* value) {
  if (!value) return std::nullopt;
  std::string_view text;
  if (value->is_number()) {
    text = value->number_text();
  } else if (value->is_string()) {
    text = trim_space(value->as_string());
  } else {
    return std::nullopt;
  }
  auto parsed = domain::parse_decimal(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Reads the first chart result only. Missing parts never fail the call: without a result the lists
// are empty, and an event without a usable date is left out while the others are kept.
CorporateActions parse_chart_events(const kova::json::Value& answer) {
  CorporateActions actions;
  const auto* chart = answer.find("chart");
  const auto* results = chart ? chart->find("result") : nullptr;
  if (!results || !results->is_array() || results->as_array().empty()) return actions;
  const auto& result = results->as_array().front();

  // Event times are UTC seconds, so the exchange's offset decides the calendar date: 23:00 UTC
  // with an offset of 32,400 is already the next day. A missing offset, or one beyond 32 bits,
  // leaves this at 0.
  std::int64_t offset = 0;
  const auto* meta = result.find("meta");
  if (auto read = whole_number(meta ? meta->find("gmtoffset") : nullptr)) {
    if (*read >= std::numeric_limits<std::int32_t>::min() && *read <= std::numeric_limits<std::int32_t>::max()) {
      offset = *read;
    }
  }

  // Captures the offset by reference, so it must be defined after the block above has settled its
  // value.
  const auto dated = [&](const kova::json::Value& entry) -> std::optional<year_month_day> {
    const auto seconds = whole_number(entry.find("date"));
    if (!seconds) return std::nullopt;
    return date_at_offset(*seconds, offset);
  };

  if (const auto* dividends = event_table(result, "dividends")) {
    for (const auto& member : *dividends) {
      if (auto date = dated(member.value)) {
        // A dividend whose amount is missing or unreadable is still listed, with its date and no
        // amount.
        actions.dividends.push_back({*date, read_json_decimal(member.value.find("amount"))});
      }
    }
  }
  if (const auto* splits = event_table(result, "splits")) {
    for (const auto& member : *splits) {
      auto date = dated(member.value);
      if (!date) continue;
      std::string ratio;
      // The ready-made ratio text is preferred, and "4:1" becomes "4/1". The separate figures are
      // used only when that text is absent or not a string.
      if (const auto* text = member.value.find("splitRatio"); text && text->is_string()) {
        ratio = text->as_string();
        std::replace(ratio.begin(), ratio.end(), ':', '/');
      } else {
        const auto numerator = read_json_decimal(member.value.find("numerator"));
        const auto denominator = read_json_decimal(member.value.find("denominator"));
        // Trailing zeros go, so 4.0 and 1.0 also give "4/1", the same form as the text branch. If
        // either figure is missing the ratio stays empty, but the split is still listed.
        if (numerator && denominator) ratio = shortest(*numerator) + "/" + shortest(*denominator);
      }
      actions.splits.push_back({*date, std::move(ratio)});
    }
  }
  // Member-name order in the answer's object need not be date order, so both lists are sorted once
  // complete.
  newest_first(actions.dividends);
  newest_first(actions.splits);
  return actions;
}

namespace {

// The position of the first '>' at or after `from` outside a quoted run; npos when none.
std::size_t tag_end(std::string_view text, std::size_t from) {
  // Holds the quote character that opened the current run, or 0 outside one. Only the same
  // character closes it, so an apostrophe within double quotes changes nothing, and the '>' in
  // title="a>b" does not end the tag.
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Copies the text between tags and drops the tags themselves: "<span>1.25</span>" gives "1.25".
// Nothing is inserted where a tag stood, so words separated only by tags run together.
std::string strip_markup(std::string_view content) {
  std::string out;
  std::size_t i = 0;
  while (i < content.size()) {
    if (content[i] == '<') {
      const auto end = tag_end(content, i + 1);
      if (end == std::string_view::npos) break;  // an unclosed tag drops the rest
      i = end + 1;
    } else {
      out.push_back(content[i++]);
    }
  }
  return out;
}

// Builds the result in one left-to-right pass and does not look at inserted text again, so a
// replacement can't trigger itself. `from` must not be empty: the search would then never move
// forward.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

// Position gives the month number (index 0 is January), so the order must not change. The names
// are lower case because the parser lowers its input before comparing.
constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",
                                                      "may",     "june",     "july",      "august",
                                                      "september", "october", "november", "december"};

// "%B %d, %Y": a full or three-letter month name (any case), a day of one or two digits, a
// comma, blanks, four year digits.
std::optional<year_month_day> parse_month_day_year(std::string_view text) {
  // Shared cursor of the whole parse: skip_blanks and digits capture it by reference and move it
  // on, so the order of the calls below is the order of the expected text.
  std::size_t i = 0;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
  std::string name(text.substr(0, i));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unsigned month = 0;
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    // The three-letter beginnings of the twelve names all differ, so at most one month can match.
    // Other lengths are refused: "Sep" is month 9, while "Sept" matches nothing.
    if (name == kMonths[m] || (name.size() == 3 && kMonths[m].starts_with(name))) month = static_cast<unsigned>(m + 1);
  }
  if (month == 0) return std::nullopt;
  const auto skip_blanks = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  // Reads at most `max` digits and leaves the cursor behind them; fewer than `min` gives none.
  // With limits this small the int can't overflow.
  const auto digits = [&](std::size_t min, std::size_t max) -> std::optional<int> {
    std::size_t n = 0;
    int value = 0;
    while (i < text.size() && n < max && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + (text[i++] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  };
  skip_blanks();
  const auto day = digits(1, 2);
  // The comma must follow the day at once. In "July 123, 2024" two digits are taken, the cursor
  // stands on '3', and the text is refused.
  if (!day || i >= text.size() || text[i] != ',') return std::nullopt;
  ++i;
  skip_blanks();
  // Exactly four digits are needed, and whatever follows them is not looked at.
  const auto year = digits(4, 4);
  if (!year) return std::nullopt;
  const year_month_day date{std::chrono::year{*year}, std::chrono::month{month},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // The digit checks alone would let "February 30, 2024" through; ok() refuses days the month does
  // not have.
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

// Covers just the references listed below; any other stays as written. "&nbsp;" becomes a plain
// space, so a cell holding nothing else is empty once extract_cell_text trims it.
std::string decode_cell_entities(std::string_view text) {
  std::string out(text);
  if (out.find('&') == std::string::npos) return out;
  // One pass per reference, "&amp;" last: "&amp;lt;" stays the text "&lt;".
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&amp;", "&");
  return out;
}

// Finds a cell by its test attribute, takes what lies between the end of its opening tag and the
// next "</td>", and returns it as trimmed plain text. None stands for a cell that is absent,
// unclosed or blank, so the callers need no separate test for empty text.
std::optional<std::string> extract_cell_text(std::string_view row, std::string_view cell) {
  // The closing quote is part of the search text, so a cell whose name merely begins with the
  // wanted one does not match.
  const std::string attribute = "data-testid-cell=\"" + std::string(cell) + "\"";
  const auto at = row.find(attribute);
  if (at == std::string_view::npos) return std::nullopt;
  // The search starts just behind the attribute's closing quote, which is outside any quoted run,
  // as tag_end assumes. Further attributes of the same tag are skipped.
  const auto start_end = tag_end(row, at + attribute.size());
  if (start_end == std::string_view::npos) return std::nullopt;
  const auto close = row.find("</td>", start_end + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // Tags are removed before references are decoded. In the other order the text "&lt;b&gt;" would
  // become "<b>" and be dropped as markup.
  const std::string decoded = decode_cell_entities(strip_markup(row.substr(start_end + 1, close - start_end - 1)));
  const std::string_view trimmed = trim_space(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Leading plus signs and all commas are removed before parsing, so "+1,234.5" reads as 1234.5. A
// lone "-" is a cell without a figure and gives none, not zero.
std::optional<kova::Decimal> parse_cell_decimal(const std::optional<std::string>& cell) {
  if (!cell) return std::nullopt;
  std::string_view text = *cell;
  while (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string cleaned;
  for (const char c : text) {
    if (c != ',') cleaned.push_back(c);
  }
  if (cleaned.empty() || cleaned == "-") return std::nullopt;
  auto parsed = kova::Decimal::parse(cleaned);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Only the date is required. An upcoming report without an actual figure still makes an entry,
// with the unreadable figures left empty.
std::optional<EarningsDateEntry> to_earnings_date(const EarningsTableRow& row) {
  if (!row.start) return std::nullopt;
  std::string_view start = *row.start;
  // Cuts off the time: "July 30, 2024 at 4 PM" leaves "July 30, 2024". Without " at " find()
  // returns npos and substr keeps the whole text.
  start = trim_space(start.substr(0, start.find(" at ")));
  const auto date = parse_month_day_year(start);
  if (!date) return std::nullopt;
  EarningsDateEntry entry{*date, parse_cell_decimal(row.eps_estimate), parse_cell_decimal(row.eps_actual),
                          parse_cell_decimal(row.surprise_percent)};
  if (entry.surprise_percent) entry.surprise_percent = entry.surprise_percent->round_dp(2);
  return entry;
}

// Scans the page's first table as text, without building a document tree. Each row runs from one
// row marker to the next, and its cells are looked up by name, so the order of the columns does
// not matter. No table, or an unclosed one, gives an empty list.
std::vector<EarningsDateEntry> parse_earnings_table(std::string_view html, std::string_view symbol) {
  std::vector<EarningsDateEntry> entries;
  const auto open = html.find("<table");
  if (open == std::string_view::npos) return entries;
  const auto close = html.find("</table>", open);
  if (close == std::string_view::npos) return entries;
  const std::string_view table = html.substr(open, close - open);
  constexpr std::string_view kRowMarker = "data-testid-row=";
  const std::string wanted = kova::text::to_ascii_upper(symbol);
  auto at = table.find(kRowMarker);
  while (at != std::string_view::npos) {
    // Searching from behind the current marker is what moves the scan on; from `at` itself it
    // would find the same row again.
    const auto next = table.find(kRowMarker, at + kRowMarker.size());
    // Cutting the row at the next marker stops a cell missing here from being filled with the
    // following row's value. The last row runs to the end of the table.
    const std::string_view row = table.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    // Must be set before the `continue` below, or a row of another ticker would be read forever.
    at = next;
    EarningsTableRow cells{extract_cell_text(row, "ticker"), extract_cell_text(row, "startdatetime"),
                           extract_cell_text(row, "epsestimate"), extract_cell_text(row, "epsactual"),
                           extract_cell_text(row, "epssurprisepct")};
    // The comparison ignores ASCII case. A row without a ticker cell is kept, because only a
    // ticker that is present and different rules it out.
    if (cells.ticker && kova::text::to_ascii_upper(*cells.ticker) != wanted) continue;
    if (auto entry = to_earnings_date(cells)) entries.push_back(std::move(*entry));
  }
  // std::unique removes neighbours only, so entries of one date must first be brought together by
  // this sort.
  newest_first(entries);
  // One entry per date: the first in table order.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const EarningsDateEntry& a, const EarningsDateEntry& b) { return a.date == b.date; }),
                entries.end());
  return entries;
}

// The task holds `client` by reference across the wait, so the caller must keep it alive until the
// task has finished. A blank symbol is refused before any request is made.
async::Task<ProviderResult<CorporateActions>> fetch_corporate_actions(const YahooClient& client,
                                                                      std::string_view symbol,
                                                                      async::CancellationToken token) {
  const std::string trimmed(trim_space(symbol));
  if (trimmed.empty()) co_return std::unexpected(yahoo_error(ProviderErrorKind::InvalidRequest, false));
  // The symbol becomes part of the URL path, so it goes through ticker_path_segment first, and a
  // symbol refused there ends the call with that error.
  auto segment = ticker_path_segment(trimmed);
  if (!segment) co_return std::unexpected(segment.error());
  auto request = http::Request::get(http::join_url(client.endpoints.query1, "/v8/finance/chart/" + *segment));
  request.query = {{"range", "max"}, {"interval", "1d"}, {"events", "div,split"}};
  request.max_body_bytes = kJsonBodyCap;
  const auto endpoint = plain_endpoint(client.http);
  auto answer = co_await send_request(endpoint, std::move(request), token, true, &corporate_statuses());
  if (!answer) co_return std::unexpected(answer.error());
  // A 404 that arrives as an answer means there are no actions to report for this symbol, which is
  // an empty result and not an error. It must be handled before the body is parsed.
  if (answer->status == 404) co_return CorporateActions{};
  auto document = kova::json::parse(answer->body);
  // Only a body that is not JSON counts as malformed. Valid JSON without the expected members
  // gives empty lists in parse_chart_events.
  if (!document) co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  co_return parse_chart_events(*document);
}

async::Task<ProviderResult<std::vector<EarningsDateEntry>>> fetch_earnings_dates(const YahooClient& client,
                                                                                 std::string_view symbol,
                                                                                 async::CancellationToken token) {
  // The upper-cased copy is owned by the coroutine, because it is needed again after the waits,
  // when the text behind `symbol` may be gone.
  const std::string wanted = trim_upper(symbol);
  if (wanted.empty()) co_return std::unexpected(yahoo_error(ProviderErrorKind::InvalidRequest, false));
  // The session's cookie step; a cookie page that fails is logged and the page asked anyway.
  const auto endpoint = plain_endpoint(client.http);
  RestCall cookie_call;
  cookie_call.log_event = "earnings_cookie_failed";
  cookie_call.log_address = FailureLog::Address::None;
  auto cookie = co_await fetch_session_cookie(endpoint, client.endpoints.cookie_page, kMaxCookiePairBytes, token,
                                              std::move(cookie_call));
  // Cancellation is the one cookie failure that ends the call; going on would start a second
  // request the caller no longer wants.
  if (!cookie && cookie.error().kind == ProviderErrorKind::Cancelled) co_return std::unexpected(cookie.error());
  auto request = http::Request::get(http::join_url(client.endpoints.finance_web, "/calendar/earnings"));
  // Asks for a single page of up to 100 rows from the start; no further pages are requested.
  request.query = {{"symbol", wanted}, {"offset", "0"}, {"size", "100"}};
  request.max_body_bytes = kPageBodyCap;
  // The session's one pair is the only cookie sent (the client keeps none of its own).
  if (cookie) request.headers.emplace_back("Cookie", std::move(*cookie));
  auto page = co_await send_request(endpoint, std::move(request), token);
  if (!page) co_return std::unexpected(page.error());
  // The page is matched against the same upper-cased symbol that was sent in the query.
  co_return parse_earnings_table(page->body, wanted);
}

}  // namespace kova::provider::yfinance::corporate
