// Application state: installs, the command guard, the health report and the finishing step.
#include "core/state.hpp"

#include <utility>

#include "commands/write_lanes.hpp"
#include "market/market_services.hpp"
#include "core/ttl_cache.hpp"
#include "kova/domain/settings.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/settings.hpp"
#include "kova/storage/store.hpp"

namespace kova::app {

AppState::AppState(AppConfig config)
    : config_(std::move(config)),
      started_at_(std::chrono::steady_clock::now()),
      write_lanes_(std::make_unique<commands::WriteLanes>()),
      market_services_(std::make_unique<MarketServices>()),
      ttl_caches_(std::make_unique<TtlCaches>()) {}

AppState::~AppState() = default;

std::expected<void, AppError> AppState::install_store(std::shared_ptr<storage::Store> store) {
  if (!store_.set(std::move(store))) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  return {};
}

void AppState::install_app_handle(shell::Shell* shell) { app_handle_.set(shell); }

std::expected<std::shared_ptr<storage::Store>, AppError> AppState::store() const {
  const auto* s = store_.get();
  if (s == nullptr) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  return *s;
}

shell::Shell* AppState::app_handle() const {
  const auto* h = app_handle_.get();
  return h ? *h : nullptr;
}

std::expected<void, AppError> AppState::ensure_accepting_commands() const {
  if (shutdown_phase() > ShutdownPhase::Running) return std::unexpected(AppError(AppErrorKind::ShuttingDown));
  if (shutdown_cancelled()) return std::unexpected(AppError(AppErrorKind::ShuttingDown));
  return {};
}

bool AppState::advance_phase(ShutdownPhase from, ShutdownPhase to) {
  auto expected = static_cast<std::uint8_t>(from);
  return phase_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel);
}

void AppState::set_stream_hub_health_source(std::function<std::optional<StreamHubHealth>()> source) {
  std::lock_guard lock(hub_mutex_);
  hub_health_ = std::move(source);
}

void AppState::set_stream_hub_stopper(std::function<void()> stop) {
  std::lock_guard lock(hub_mutex_);
  hub_stop_ = std::move(stop);
}

void AppState::stop_stream_hub() {
  std::function<void()> stop;
  {
    std::lock_guard lock(hub_mutex_);
    stop = hub_stop_;
  }
  if (stop) stop();
}

HealthReport AppState::health_report() const {
  std::function<std::optional<StreamHubHealth>()> source;
  {
    std::lock_guard lock(hub_mutex_);
    source = hub_health_;
  }
  std::optional<StreamHubHealth> hub = source ? source() : std::nullopt;
  const auto* store = store_.get();
  std::optional<std::string> storage_problem;
  if (store != nullptr && *store) storage_problem = (*store)->file_problem();
  return build_health_report(std::chrono::steady_clock::now() - started_at_, store_.is_set(), hub, storage_problem);
}

void AppState::finish_shutdown() {
  if (!advance_phase(ShutdownPhase::Running, ShutdownPhase::Finishing)) return;
  cancel_shutdown_token();
  stop_stream_hub();
  // Children get ended here too: the window can go away without the graceful path.
  children_.terminate_all();
  if (const auto* s = store_.get(); s != nullptr && *s) (void)storage::close(**s);
  log::flush();
  store_phase(ShutdownPhase::Finished);
}

std::expected<void, AppError> AppState::with_option_quote_feed(
    const std::function<void(OptionQuoteFeedCancel&)>& fn) {
  std::lock_guard lock(option_feed_mutex_);
  if (option_feed_broken_) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  try {
    fn(option_feed_cancel_);
  } catch (...) {
    option_feed_broken_ = true;
    throw;
  }
  return {};
}

std::expected<void, AppError> AppState::reset_option_quote_feed() {
  OptionQuoteFeedCancel taken;
  auto held = with_option_quote_feed([&](OptionQuoteFeedCancel& slot) { taken = std::exchange(slot, nullptr); });
  if (!held) return held;
  // Cancelled after the lock is released: the feed's own shutdown may take the slot's lock.
  if (taken) taken();
  return {};
}

bool AppState::has_enabled_telegram_channels() const {
  auto store = this->store();
  if (!store) return false;
  auto settings = storage::settings::load_settings_for_services(**store);
  if (!settings) return false;
  return !domain::select_flagged_items(settings->news_alerts.channels).empty();
}

void AppState::set_telegram_tier_starter(TelegramTierStarter start) {
  std::lock_guard lock(telegram_mutex_);
  telegram_tier_starter_ = std::move(start);
}

AppState::TelegramTierStarter AppState::telegram_tier_starter() const {
  std::lock_guard lock(telegram_mutex_);
  return telegram_tier_starter_;
}

}  // namespace kova::app
