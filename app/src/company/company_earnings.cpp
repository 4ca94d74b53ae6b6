// The earnings loader.
#include "company/company_earnings.hpp"

#include "company/company_frame.hpp"
#include "providers/edgar_clients.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/yfinance/earnings.hpp"
#include "kova/provider/yfinance/quote_summary.hpp"
#include "kova/provider/yfinance/session.hpp"

namespace kova::app::company_earnings {

namespace {

// Drops the fraction, so 1199.9 seconds counts as 1199. A negative age becomes zero, as the
// unsigned cast would turn it into a huge number.
std::uint64_t whole_seconds(async::Duration age) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Provider errors are passed on unchanged, because load_earnings decides by their kind whether a
// cached answer may stand in.
async::Task<provider::ProviderResult<domain::CompanyEarnings>> fetch_earnings(
    const provider::yfinance::YahooSession& session, std::string key, async::CancellationToken token) {
  auto symbol = provider::yfinance::normalize_symbol(key);
  if (!symbol) co_return std::unexpected(symbol.error());
  std::string modules(provider::yfinance::earnings::kEarningsModules);
  auto answer = co_await provider::yfinance::quote_summary_with_session_retry(session, *symbol, modules, token);
  if (!answer) co_return std::unexpected(answer.error());
  co_return provider::yfinance::earnings::parse_company_earnings(*symbol, *answer);
}

}  // namespace

// The cache and the session are held by reference across suspensions, so both must outlive the
// task.
async::Task<std::expected<domain::CompanyEarnings, AppError>> load_earnings(
    std::string ticker, TtlCache<domain::CompanyEarnings>& cache, const provider::yfinance::YahooSession& session,
    async::CancellationToken token) {
  auto key = company::ticker_key(ticker);
  if (!key) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));

  if (auto cached = co_await cache.get_with_age(*key)) {
    const auto age = whole_seconds(cached->age);
    // Strictly younger: an answer aged 1199 seconds is returned, one aged 1200 is fetched again.
    if (age < static_cast<std::uint64_t>(EarningsCache::lifetime.count())) {
      cached->value.age_seconds = age;
      cached->value.stale_reason.reset();
      co_return std::move(cached->value);
    }
  }

  auto fetched = co_await fetch_earnings(session, *key, token);
  if (fetched) {
    // Only a successful answer is stored, so a failed refresh writes nothing over the entry that
    // the stand-by path may need.
    co_await cache.insert(*key, *fetched, EarningsCache::capacity);
    co_return std::move(*fetched);
  }
  // Other failures are reported even when an old answer is cached.
  if (fetched.error().kind == provider::ProviderErrorKind::RateLimited) {
    // Read again: a concurrent load may have stored an answer meanwhile.
    if (auto cached = co_await cache.get_with_age(*key)) {
      const auto age = whole_seconds(cached->age);
      // Ages are whole seconds and the limit is included, so 86399 passes and a full day of 86400
      // does not.
      if (age <= static_cast<std::uint64_t>(kStandByAge.count())) {
        cached->value.age_seconds = age;
        cached->value.stale_reason = std::string(kRateLimitedReason);
        co_return std::move(cached->value);
      }
    }
  }
  co_return std::unexpected(provider_error_to_app_error(fetched.error()));
}

}  // namespace kova::app::company_earnings
