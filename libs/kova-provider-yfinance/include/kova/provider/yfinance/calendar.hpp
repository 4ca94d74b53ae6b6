// The weekly earnings calendar from Yahoo's visualization interface: pages of 100 events under
// the calendar's own session, converted, kept to the week, de-duplicated and ranked by market
// capitalisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/earnings_calendar.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/earnings_calendar_source.hpp"
#include "kova/provider/yfinance/session.hpp"

namespace kova::provider::yfinance::calendar {

inline constexpr std::uint32_t kShownEvents = 4000;
// The whole week is paged before the cut, up to this many events.
inline constexpr std::uint32_t kFetchedEvents = 10000;

// One label-keyed record per row, and the service's count of events.
struct CalendarPage {
  std::vector<kova::json::Object> rows;
  std::uint32_t total = 0;
};

// The labels of the answer's columns; a second "Event Start Date" (or one of type STRING)
// is the "Timing" column.
std::vector<std::string> column_labels(const kova::json::Array& columns);
ProviderResult<CalendarPage> read_page(const kova::json::Value& answer);
std::optional<domain::EarningsEvent> row_to_event(const kova::json::Object& row);

// The request body of one page, members in ascending key order.
std::string page_body(std::string_view start, std::string_view end, std::uint32_t offset);

class YahooEarningsCalendar final : public EarningsCalendarSource {
 public:
  explicit YahooEarningsCalendar(YahooSession session) : session_(std::move(session)) {}

  ProviderId id() const noexcept override { return ProviderId::YFinance; }
  async::Task<ProviderResult<domain::EarningsCalendarWeek>> week(std::string date,
                                                                  async::CancellationToken token) override;
  // One page under the session, asked once more with a new pair after Unauthorized.
  async::Task<ProviderResult<CalendarPage>> fetch_page(std::string start, std::string end, std::uint32_t offset,
                                                       async::CancellationToken token) const;

  const YahooSession& session() const noexcept { return session_; }

 private:
  YahooSession session_;
};

}  // namespace kova::provider::yfinance::calendar
