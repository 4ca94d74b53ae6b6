// The LSE reference state: its client slot and its getter.
#include "providers/lse_reference_state.hpp"

#include "core/credential_vault.hpp"
#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "core/web_address.hpp"
#include "kova/provider/lse/client.hpp"

namespace kova::app {

// Keeps one client per application for the key now in the vault. The getter reads the key on each
// call and hands it to the shared state, which reuses its client while the key is equal and
// otherwise builds another. The lock covers comparison and build, so simultaneous callers with one
// key build once; a failed build leaves the old client in place.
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
  return lse_reference_state(state)->client_for_key(state, key->view());
}

// First callers may race to make the state, but the slot settles on one object, so its mutex and
// macro cache are shared by everybody.
std::shared_ptr<LseReferenceState> lse_reference_state(AppState& state) {
  auto& slot = state.lse_reference_state_slot();
  if (const auto* reference = slot.get()) return *reference;
  return slot.offer(std::make_shared<LseReferenceState>());
}

}  // namespace kova::app
