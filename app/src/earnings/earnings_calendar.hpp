// The weekly earnings calendar: Yahoo first, a per-week cache that answers fresh copies for 30
// minutes and stands by for 14 days, and the DoltHub snapshot as the last resort.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/domain/earnings_calendar.hpp"
#include "kova/provider/earnings_calendar_source.hpp"

namespace kova::app {

class AppState;

inline constexpr std::chrono::seconds kCalendarFreshFor{1800};
inline constexpr std::chrono::seconds kCalendarStandByFor{1'209'600};
inline constexpr std::size_t kCalendarCachedWeeks = 32;

inline constexpr std::string_view kCalendarFallbackWarning =
    "Yahoo could not be reached; this week came from the weekly snapshot behind it, which is narrower and up to a "
    "week behind.";

struct CachedEarningsWeek {
  domain::EarningsCalendarWeek week;
  async::Instant stored_at{};
};

class EarningsCalendarClients {
 public:
  EarningsCalendarClients(std::shared_ptr<provider::EarningsCalendarSource> primary,
                          std::shared_ptr<provider::EarningsCalendarSource> fallback)
      : primary(std::move(primary)), fallback(std::move(fallback)) {}
  static std::shared_ptr<EarningsCalendarClients> create(std::shared_ptr<provider::EarningsCalendarSource> primary,
                                                         std::shared_ptr<provider::EarningsCalendarSource> fallback) {
    return std::make_shared<EarningsCalendarClients>(std::move(primary), std::move(fallback));
  }

  std::shared_ptr<provider::EarningsCalendarSource> primary;
  std::shared_ptr<provider::EarningsCalendarSource> fallback;
  // Week key (the Monday) -> entry. Taken after the refresh lock, never across a source call.
  async::Mutex<std::unordered_map<std::string, CachedEarningsWeek>> cache;
  // Only its holder calls the sources.
  async::Mutex<> refresh_lock;
};

// The shared service: Yahoo's calendar and the DoltHub source on first use, then the same
// instance; ProviderOperationFailed when either source cannot be built.
std::expected<std::shared_ptr<EarningsCalendarClients>, AppError> earnings_calendar_clients(AppState& state);

namespace earnings_calendar {

// The week of week_start (trimmed, YYYY-MM-DD): fresh cache, else the primary, else the
// stand-by copy, else the fallback; warnings say which.
async::Task<provider::ProviderResult<domain::EarningsCalendarWeek>> load_week(EarningsCalendarClients& clients,
                                                                              std::string week_start,
                                                                              async::CancellationToken token);
async::Task<std::optional<domain::EarningsCalendarWeek>> cached_week(EarningsCalendarClients& clients,
                                                                     std::string key, async::Duration max_age);
// A copy when the entry is younger than max_age on the runtime's clock.
std::optional<domain::EarningsCalendarWeek> entry_before_cutoff(const CachedEarningsWeek& entry,
                                                                async::Duration max_age);
async::Task<void> store_week(EarningsCalendarClients& clients, std::string key, domain::EarningsCalendarWeek week);
// The stand-by warning for an entry of that age.
std::string stand_by_warning(async::Duration age);

}  // namespace earnings_calendar

}  // namespace kova::app
