// The weekly earnings calendar's choice of answer, its cache and its getter.
#include "earnings/earnings_calendar.hpp"

#include "core/config.hpp"
#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/dolthub/source.hpp"
#include "kova/provider/dolthub/sql.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/yfinance/calendar.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app {

using provider::ProviderError;
using provider::ProviderErrorKind;

// Answers one week of earnings from a cache, a primary source, an older cached copy or a fallback
// source, in that order. A single service, held in the application state, owns both sources and
// the cache. Loading takes the refresh lock first and the cache lock only for short steps inside
// it, so cached weeks stay readable while a source is being asked.
std::expected<std::shared_ptr<EarningsCalendarClients>, AppError> earnings_calendar_clients(AppState& state) {
  auto& cell = state.earnings_calendar_clients_slot();
  if (const auto* held = cell.get()) return *held;
  // Failures return before anything is offered to the slot, so a later call tries to build the
  // service again.
  const auto failed = std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  auto session = provider::yfinance::YahooSession::create(provider::clients::yahoo_calendar(),
                                                          yahoo_endpoints(state.config()));
  if (!session) return failed;
  auto dolthub = provider::dolthub::DoltHubEarningsSource::create(state.config().endpoints.base_url("dolthub.api"));
  if (!dolthub) return failed;
  auto built = EarningsCalendarClients::create(
      std::make_shared<provider::yfinance::calendar::YahooEarningsCalendar>(std::move(*session)),
      std::move(*dolthub));
  return cell.offer(std::move(built));
}

namespace earnings_calendar {

namespace {

// An entry stamped at or after the present reading counts as age zero, so the age is never
// negative.
async::Duration age_of(const CachedEarningsWeek& entry) {
  const auto now = async::now();
  return now > entry.stored_at ? async::Duration(now - entry.stored_at) : async::Duration::zero();
}

}  // namespace

std::string stand_by_warning(async::Duration age) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  // Whole hours are rounded down: 7199 seconds gives "1h". Below one hour the text names no age.
  if (seconds >= 3600) {
    return "This week could not be refreshed; showing the answer loaded " + std::to_string(seconds / 3600) +
           "h ago.";
  }
  return "This week could not be refreshed; showing the answer already loaded.";
}

std::optional<domain::EarningsCalendarWeek> entry_before_cutoff(const CachedEarningsWeek& entry,
                                                                async::Duration max_age) {
  // The limit itself is already too old: with 1800 seconds, an entry aged 1799 is copied and one
  // aged 1800 is not.
  if (age_of(entry) < max_age) return entry.week;
  return std::nullopt;
}

async::Task<std::optional<domain::EarningsCalendarWeek>> cached_week(EarningsCalendarClients& clients,
                                                                     std::string key, async::Duration max_age) {
  auto cache = co_await clients.cache.lock();
  const auto it = cache->find(key);
  if (it == cache->end()) co_return std::nullopt;
  co_return entry_before_cutoff(it->second, max_age);
}

async::Task<void> store_week(EarningsCalendarClients& clients, std::string key, domain::EarningsCalendarWeek week) {
  auto cache = co_await clients.cache.lock();
  // Entries too old even to stand by go first, so they do not count towards the size limit checked
  // next.
  std::erase_if(*cache, [](const auto& item) {
    return std::chrono::duration_cast<std::chrono::seconds>(age_of(item.second)) >= kCalendarStandByFor;
  });
  if (cache->size() >= kCalendarCachedWeeks) {
    auto oldest = cache->begin();
    for (auto it = cache->begin(); it != cache->end(); ++it) {
      if (it->second.stored_at < oldest->second.stored_at) oldest = it;
    }
    cache->erase(oldest);
  }
  (*cache)[key] = CachedEarningsWeek{std::move(week), async::now()};
}

async::Task<provider::ProviderResult<domain::EarningsCalendarWeek>> load_week(EarningsCalendarClients& clients,
                                                                              std::string week_start,
                                                                              async::CancellationToken token) {
  // Every day of a week maps to its Monday, so all of them share one cache entry and one source
  // request.
  const auto monday = provider::dolthub::week_monday(kova::text::trim(week_start));
  if (!monday) co_return std::unexpected(ProviderError{false, clients.primary->id(), ProviderErrorKind::InvalidRequest});
  const std::string key = *monday;

  if (auto fresh = co_await cached_week(clients, key, kCalendarFreshFor)) co_return std::move(*fresh);
  auto refresh = co_await clients.refresh_lock.lock();
  // Looked up again because another caller may have stored this week while this one waited for the
  // lock. Without it, each waiting caller would ask the source in turn. The lock is shared by all
  // weeks and held until this function returns.
  if (auto fresh = co_await cached_week(clients, key, kCalendarFreshFor)) co_return std::move(*fresh);

  const auto primary_token = token.child_token();
  auto primary = co_await clients.primary->week(key, primary_token);
  if (primary) {
    co_await store_week(clients, key, *primary);
    co_return std::move(*primary);
  }
  const ProviderError primary_error = primary.error();
  // A cancelled load ends here; going on would start a fallback request nobody is waiting for.
  if (primary_error.kind == ProviderErrorKind::Cancelled) co_return std::unexpected(primary_error);
  kova::log::warn("kova.earnings_calendar", "primary_failed", {{"week", key}, {"reason", primary_error.text()}});

  {
    // The block releases the cache lock before the fallback is asked and before store_week takes
    // the same lock, which would otherwise wait on itself.
    auto cache = co_await clients.cache.lock();
    if (const auto it = cache->find(key); it != cache->end()) {
      if (auto copy = entry_before_cutoff(it->second, kCalendarStandByFor)) {
        // Only the copy gets the warning. The entry keeps its text and its time, so the next call
        // tries the primary again.
        copy->warnings.insert(copy->warnings.begin(), stand_by_warning(age_of(it->second)));
        co_return std::move(*copy);
      }
    }
  }

  auto fallback = co_await clients.fallback->week(key, token);
  if (!fallback) {
    kova::log::warn("kova.earnings_calendar", "fallback_failed",
                    {{"week", key}, {"reason", fallback.error().text()}});
    // When both sources fail, the caller sees the primary's error; the fallback's is only logged.
    co_return std::unexpected(primary_error);
  }
  fallback->warnings.insert(fallback->warnings.begin(), std::string(kCalendarFallbackWarning));
  kova::log::info("kova.earnings_calendar", "fallback_served", {{"week", key}, {"reports", std::to_string(fallback->total)}});
  // Stored with its warning like a primary answer, so for the next 30 minutes this week is served
  // from the snapshot without asking the primary.
  co_await store_week(clients, key, *fallback);
  co_return std::move(*fallback);
}

}  // namespace earnings_calendar

}  // namespace kova::app
