// Application state: installs, the command guard, the health report and the finishing step.
#include "core/state.hpp"

#include <utility>

#include "core/stream_hub_service.hpp"
#include "core/ttl_cache.hpp"
#include "kova/domain/settings.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/settings.hpp"
#include "kova/storage/store.hpp"

namespace kova::app {

AppState::AppState(AppConfig config)
    : config_(std::move(config)),
      started_at_(std::chrono::steady_clock::now()),
      ttl_caches_(std::make_unique<TtlCaches>()) {}

AppState::~AppState() = default;

std::expected<void, AppError> AppState::install_store(std::shared_ptr<storage::Store> store) {
  // A refused set is reported as StorageUnavailable, the same error store() gives while nothing is
  // installed.
  if (!store_.set(std::move(store))) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  return {};
}

void AppState::install_app_handle(shell::Shell* shell) { app_handle_.set(shell); }

std::expected<std::shared_ptr<storage::Store>, AppError> AppState::store() const {
  const auto* s = store_.get();
  if (s == nullptr) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  // Returns a copy of the shared pointer, so the caller keeps the store object alive;
  // finish_shutdown may still close it meanwhile.
  return *s;
}

shell::Shell* AppState::app_handle() const {
  const auto* h = app_handle_.get();
  return h ? *h : nullptr;
}

std::expected<void, AppError> AppState::ensure_accepting_commands() const {
  // Relies on the order of ShutdownPhase: every phase declared after Running refuses commands. The
  // token is asked separately, so a cancelled token refuses them even while the phase is still
  // Running.
  if (shutdown_phase() > ShutdownPhase::Running) return std::unexpected(AppError(AppErrorKind::ShuttingDown));
  if (shutdown_cancelled()) return std::unexpected(AppError(AppErrorKind::ShuttingDown));
  return {};
}

bool AppState::advance_phase(ShutdownPhase from, ShutdownPhase to) {
  auto expected = static_cast<std::uint8_t>(from);
  // Of several threads attempting the same step, one gets true. On failure the exchange writes the
  // actual phase into expected, a local copy that is dropped.
  return phase_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel);
}

HealthReport AppState::health_report() const {
  const auto* held = stream_hub_service_.get();
  // Without a hub service this stays empty, and the report then has no streamHub entry.
  std::optional<StreamHubHealth> hub = held != nullptr ? (*held)->health() : std::nullopt;
  const auto* store = store_.get();
  std::optional<std::string> storage_problem;
  if (store != nullptr && *store) storage_problem = (*store)->file_problem();
  return build_health_report(std::chrono::steady_clock::now() - started_at_, store_.is_set(), hub, storage_problem);
}

void AppState::finish_shutdown() {
  // Lets one caller through: a second call, or one made after the phase has left Running, returns
  // without doing anything. Moving the phase first also makes ensure_accepting_commands refuse new
  // commands before anything is taken down.
  if (!advance_phase(ShutdownPhase::Running, ShutdownPhase::Finishing)) return;
  cancel_shutdown_token();
  if (const auto* held = stream_hub_service_.get()) (*held)->stop();
  // What must reach the store before it closes (the news feed's stories) is written now.
  if (auto closing = notices_.publish(*this, ApplicationClosing{}); !closing)
    log::warn("kova.lifecycle", "closing_follow_up_failed", {{"error", std::string(closing.error().display_text())}});
  // Children get ended here too: the window can go away without the graceful path.
  children_.terminate_all();
  // Comes after the closing notice, whose writes need an open store. The result is ignored, so a
  // failed close does not stop the remaining steps.
  if (const auto* s = store_.get(); s != nullptr && *s) (void)storage::close(**s);
  // After the other steps, so that what they logged is written out before Finished is announced.
  log::flush();
  store_phase(ShutdownPhase::Finished);
}

void AppState::put_telegram_post_queue(std::shared_ptr<TelegramPostQueue> queue) {
  std::lock_guard lock(telegram_post_queue_mutex_);
  telegram_post_queue_ = std::move(queue);
}

std::shared_ptr<TelegramPostQueue> AppState::take_telegram_post_queue() {
  std::lock_guard lock(telegram_post_queue_mutex_);
  // Leaves null behind, so a queue is handed out once; a second take gets null until another put.
  return std::exchange(telegram_post_queue_, nullptr);
}

// False also when the store is absent or the settings cannot be loaded, so it does not prove that
// no channel is enabled.
bool AppState::has_enabled_telegram_channels() const {
  auto store = this->store();
  if (!store) return false;
  auto settings = storage::settings::load_settings_for_services(**store);
  if (!settings) return false;
  return !domain::select_flagged_items(settings->news_alerts.channels).empty();
}

}  // namespace kova::app
