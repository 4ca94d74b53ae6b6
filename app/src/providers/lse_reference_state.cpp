// The LSE reference state's client slot, and the chart data slots of the application state.
#include "providers/lse_reference_state.hpp"

#include "charts/chart_history.hpp"
#include "core/credential_vault.hpp"
#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "core/web_address.hpp"
#include "kova/provider/lse/client.hpp"

namespace kova::app {

std::expected<std::shared_ptr<provider::lse::LseClient>, AppError> LseReferenceState::client_for_key(
    const AppState& state, std::string_view key) {
  std::lock_guard lock(client_mutex_);
  if (client_ && client_->key() == key) return client_;
  auto built = lse_client_for_key(state, key);
  if (!built) return std::unexpected(AppError(AppErrorKind::InvalidProviderCredential));
  client_ = *built;
  return client_;
}

std::expected<std::shared_ptr<provider::lse::LseClient>, AppError> lse_reference_client(AppState& state) {
  auto key = stored_lse_key(state);
  if (!key) return std::unexpected(key.error());
  return state.lse_reference_state()->client_for_key(state, key->view());
}

std::shared_ptr<chart_history::ChartHistoryCache> AppState::chart_history_cache() {
  if (const auto* cache = chart_history_cache_.get()) return *cache;
  return chart_history_cache_.offer(std::make_shared<chart_history::ChartHistoryCache>());
}

std::shared_ptr<LseReferenceState> AppState::lse_reference_state() {
  if (const auto* reference = lse_reference_state_.get()) return *reference;
  return lse_reference_state_.offer(std::make_shared<LseReferenceState>());
}

}  // namespace kova::app
