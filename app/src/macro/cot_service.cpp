// The COT service: the kept answers, the refresh gate, the stale fallback and the answers'
// assembly; and its getter on the application state.
#include "macro/cot_service.hpp"

#include <algorithm>
#include <array>

#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/cftc/client.hpp"
#include "kova/provider/cftc/contracts.hpp"

namespace kova::app {
namespace cot {

namespace {

// Answers COT reports and histories from a keyed cache that is refreshed through a single gate.
// symbols() and history() each build a fetch closure and a key and pass both to load(), which
// returns shared rows plus a reason when they are stale; the callers then copy the rows, derive
// the remaining fields and add a warning. Cache and gate belong to the service instance, so
// cftc_client() has to give all callers the same one.
AppError failed() { return AppError(AppErrorKind::ProviderOperationFailed); }

const std::string kReportKey = "report";

// A subtraction that fails becomes an empty value, so one bad figure leaves a gap in the weekly
// change instead of failing the whole history.
std::optional<Decimal> difference(const Decimal& newer, const Decimal& older) {
  auto value = newer.checked_sub(older);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

// For example, 0 and 1 become 2, 52 stays 52 and 500 becomes 260. The lower bound of two is what
// weekly_change needs to form a difference.
std::uint16_t clamp_limit(std::uint16_t limit) noexcept { return std::clamp(limit, kLeastLimit, kMostLimit); }

std::string history_key(std::string_view display_symbol, std::uint16_t limit) {
  return std::string(display_symbol) + ":" + std::to_string(limit);
}

std::vector<domain::CotSector> report_sectors(std::span<const domain::CotSymbolRow> rows) {
  std::vector<domain::CotSector> out;
  for (const auto& row : rows) {
    if (std::find(out.begin(), out.end(), row.sector) == out.end()) out.push_back(row.sector);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Relies on the caller's sort and compares neighbouring rows, not dates: nets of 100, 120 and 90
// give -30, and a missing week would make the change span a longer time.
domain::CotNetPoint weekly_change(std::span<const domain::CotSymbolRow> oldest_first) {
  domain::CotNetPoint out;
  if (oldest_first.size() < 2) return out;
  const auto& newest = oldest_first[oldest_first.size() - 1];
  const auto& previous = oldest_first[oldest_first.size() - 2];
  out.speculative_net = difference(newest.speculative_net, previous.speculative_net);
  out.commercial_net = difference(newest.commercial_net, previous.commercial_net);
  out.retail_net = difference(newest.retail_net, previous.retail_net);
  out.open_interest = difference(newest.open_interest, previous.open_interest);
  return out;
}

CotService::CotService(std::shared_ptr<provider::CotReportSource> source) : source_(std::move(source)) {}

// Hands out another reference to the stored rows. They are const and shared, so the caller may
// read them after the lock is gone, even if a refresh replaces the entry meanwhile.
async::Task<std::optional<Rows>> CotService::kept(const std::string& key, bool fresh_only) {
  auto answers = co_await answers_.lock();
  auto found = answers->find(key);
  if (found == answers->end()) co_return std::nullopt;
  if (fresh_only) {
    const auto now = async::now();
    const auto age = now > found->second.stored_at ? now - found->second.stored_at : async::Duration::zero();
    // Age 1799 s is still fresh, exactly 1800 s is not. The entry is left in place, because load()
    // may need it as the fallback.
    if (age >= kFreshFor) co_return std::nullopt;
  }
  co_return found->second.rows;
}

// Looks in the cache, waits at the gate, looks again, and only then fetches. The gate is shared by
// all keys, so a refresh of one history also waits for a refresh of another or of the report.
async::Task<std::expected<CotService::Loaded, AppError>> CotService::load(std::string key, Fetch fetch) {
  if (auto fresh = co_await kept(key, true)) co_return Loaded{std::move(*fresh), std::nullopt};
  auto permit = co_await refresh_gate_.acquire();
  if (!permit) co_return std::unexpected(failed());
  // A caller that waited at the gate takes what the holder before it stored.
  if (auto fresh = co_await kept(key, true)) co_return Loaded{std::move(*fresh), std::nullopt};
  // The gate is held during the fetch but the answers lock is not, so callers whose key is fresh
  // are still answered meanwhile.
  auto fetched = co_await fetch();
  if (fetched) {
    auto rows = std::make_shared<const std::vector<domain::CotSymbolRow>>(std::move(*fetched));
    {
      // Stored before the gate opens, so the next holder finds it.
      auto answers = co_await answers_.lock();
      (*answers)[key] = Entry{rows, async::now()};
    }
    co_return Loaded{std::move(rows), std::nullopt};
  }
  // A failure stores nothing, so the next waiter has to fetch for itself; letting it in now spares
  // it the fallback lookup below.
  permit->release();
  auto reason = fetched.error().text();
  if (auto old = co_await kept(key, false)) co_return Loaded{std::move(*old), std::move(reason)};
  // A redirect that was not followed is not worth asking again.
  co_return std::unexpected(fetched.error().redirected ? AppError::redirected(AppErrorKind::ProviderOperationFailed)
                                                       : failed());
}

async::Task<std::expected<domain::CotReport, AppError>> CotService::symbols(async::CancellationToken token) {
  // The closure captures this local copy of the pointer instead of the service itself, so it
  // shares ownership of the source for as long as it exists.
  auto source = source_;
  Fetch fetch = [source, token]() { return source->latest_report(token); };
  std::string key = kReportKey;
  auto loaded = co_await load(std::move(key), std::move(fetch));
  if (!loaded) co_return std::unexpected(loaded.error());

  domain::CotReport report;
  report.symbols = *loaded->rows;
  report.sectors = report_sectors(report.symbols);
  for (const auto& row : report.symbols) {
    // Rows may carry different dates, so the newest one stands for the report; with no rows the
    // date stays empty.
    if (!report.report_date || row.report_date > *report.report_date) report.report_date = row.report_date;
  }
  report.source = std::string(kSource);
  report.provider = domain::ProviderId::Cftc;
  report.requested_at = async::wall_now();
  if (loaded->stale_reason) {
    report.warnings.emplace_back(kReportStale);
    if (log::enabled(log::Level::Warn)) log::warn(kTarget, "cot_symbols_stale", {{"reason", *loaded->stale_reason}});
  } else if (log::enabled(log::Level::Info)) {
    log::info(kTarget, "cot_symbols_loaded", {{"report_date", report.report_date.value_or("")}});
  }
  co_return report;
}

async::Task<std::expected<domain::CotHistory, AppError>> CotService::history(domain::CotHistoryRequest request,
                                                                            async::CancellationToken token) {
  const auto* contract = provider::cftc::find_by_symbol(request.display_symbol);
  if (contract == nullptr) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  // Clamped before both the key and the fetch, so requests for 300 and 400 rows share the one
  // entry ending in ":260".
  const auto limit = clamp_limit(request.limit);
  auto source = source_;
  std::string code(contract->code);
  Fetch fetch = [source, code, limit, token]() { return source->contract_history(code, limit, token); };
  auto key = history_key(contract->display_symbol, limit);
  auto loaded = co_await load(std::move(key), std::move(fetch));
  if (!loaded) co_return std::unexpected(loaded.error());

  domain::CotHistory history;
  history.display_symbol = std::string(contract->display_symbol);
  history.history = *loaded->rows;
  // Sorts the copy, not the shared cached rows. Both latest and weekly_change below depend on the
  // oldest-first order.
  std::stable_sort(history.history.begin(), history.history.end(),
                   [](const auto& a, const auto& b) { return a.report_date < b.report_date; });
  if (!history.history.empty()) history.latest = history.history.back();
  history.weekly_change = weekly_change(history.history);
  history.source = std::string(kSource);
  history.provider = domain::ProviderId::Cftc;
  history.requested_at = async::wall_now();
  if (loaded->stale_reason) {
    history.warnings.emplace_back(kHistoryStale);
    if (log::enabled(log::Level::Warn)) log::warn(kTarget, "cot_history_stale", {{"reason", *loaded->stale_reason}});
  }
  co_return history;
}

}  // namespace cot

std::expected<std::shared_ptr<cot::CotService>, AppError> cftc_client(AppState& state) {
  // A service already in the slot is reused with its cache and gate. A failed build below returns
  // before anything is offered, so a later call tries again.
  if (const auto* service = state.cftc_client_slot().get()) return *service;
  provider::cftc::CftcClientOptions options;
  options.base_url = state.config().endpoints.base_url("cftc.reporting");
  auto client = provider::cftc::CftcClient::create(std::move(options));
  if (!client) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  auto service = std::make_shared<cot::CotService>(std::move(*client));
  return state.cftc_client_slot().offer(std::move(service));
}

}  // namespace kova::app
