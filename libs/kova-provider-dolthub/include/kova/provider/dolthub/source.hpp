// The DoltHub earnings source: one Monday-to-Sunday week read from the weekly snapshot of a
// public SQL earnings repository, with EPS consensus, filed results and surprise.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/domain/earnings_calendar.hpp"
#include "kova/provider/dolthub/sql.hpp"
#include "kova/provider/earnings_calendar_source.hpp"
#include "kova/provider/http_clients.hpp"

namespace kova::provider::dolthub {

// The repository path under the API host.
inline constexpr std::string_view kRepositoryPath = "/api/v1alpha1/post-no-preference/earnings/master";
inline constexpr std::size_t kCalendarPageRows = 1000;
inline constexpr std::size_t kMaxCalendarRows = 5999;  // another page only while at most this many are held
inline constexpr std::size_t kFiledPageRows = 1000;
inline constexpr std::size_t kMaxFiledRows = 11999;
inline constexpr std::size_t kConsensusChunk = 600;
inline constexpr int kFiledWindowDays = 100;

inline constexpr std::string_view kConsensusWarning =
    "The consensus estimates could not be loaded, so expected EPS is missing from this week.";
inline constexpr std::string_view kFiledWarning =
    "The filed results could not be loaded, so reported EPS and surprise are missing from this week.";

// The week's lookups after the calendar rows.
struct CalendarFreshness {
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> imported_at;
  std::optional<std::string> horizon;
};
using ConsensusMap = std::map<std::string, SqlRow>;            // by normalised symbol
using FiledMap = std::map<std::string, std::vector<SqlRow>>;    // by normalised symbol, reply order

// Never fails: what cannot be read is absent.
async::Task<CalendarFreshness> load_calendar_freshness(const SqlEndpoint& endpoint, async::CancellationToken token);
async::Task<ProviderResult<std::optional<std::string>>> load_estimate_snapshot(const SqlEndpoint& endpoint,
                                                                               async::CancellationToken token);
async::Task<ProviderResult<ConsensusMap>> load_consensus(const SqlEndpoint& endpoint,
                                                         std::optional<std::string> snapshot,
                                                         std::vector<std::string> symbols,
                                                         async::CancellationToken token);
async::Task<ProviderResult<FiledMap>> load_filed_results(const SqlEndpoint& endpoint, std::string week_start,
                                                         std::string week_end, async::CancellationToken token);

// The SQL text of one keyset page of the calendar and of the filed results.
std::string calendar_page_sql(std::string_view start, std::string_view end, std::string_view cursor_date,
                              std::string_view cursor_symbol);
std::string filed_page_sql(std::string_view lower, std::string_view end, std::string_view cursor_date,
                           std::string_view cursor_symbol);

domain::EarningsEvent build_earnings_event(const WeekRow& row, const FiledMap& filed, const ConsensusMap& consensus);
domain::EarningsCalendarDay build_calendar_day(const std::string& date, std::span<const domain::EarningsEvent> sorted,
                                               const std::optional<std::string>& horizon);
// analystCount descending (absent as 0), then ticker bytewise.
bool compare_calendar_events(const domain::EarningsEvent& a, const domain::EarningsEvent& b);
// The seven days from weekStart, events sorted (stably) and placed on their dates.
std::vector<domain::EarningsCalendarDay> group_week_days(const std::string& week_start,
                                                         std::vector<domain::EarningsEvent> events,
                                                         const std::optional<std::string>& horizon);

class DoltHubEarningsSource final : public EarningsCalendarSource {
 public:
  explicit DoltHubEarningsSource(SqlEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  // `api_base` is the API host ("https://host", no trailing "/"); a client that cannot be
  // built gives Internal, retryable.
  static ProviderResult<std::shared_ptr<DoltHubEarningsSource>> create(std::string_view api_base,
                                                                      const clients::ClientEnvironment& env = {});

  ProviderId id() const noexcept override { return ProviderId::DoltHub; }
  async::Task<ProviderResult<domain::EarningsCalendarWeek>> week(std::string date,
                                                                  async::CancellationToken token) override;
  const SqlEndpoint& endpoint() const noexcept { return endpoint_; }

 private:
  SqlEndpoint endpoint_;
};

}  // namespace kova::provider::dolthub
