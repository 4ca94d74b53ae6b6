// The live option quote feed's holder and its getter.
#include "options/option_quote_feed.hpp"

#include <utility>

#include "core/state.hpp"
#include "kova/domain/settings.hpp"

namespace kova::app {

std::expected<void, AppError> OptionQuoteFeed::with_cancel(const std::function<void(Cancel&)>& fn) {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  try {
    fn(cancel_);
  } catch (...) {
    broken_ = true;
    throw;
  }
  return {};
}

std::expected<void, AppError> OptionQuoteFeed::reset() {
  Cancel taken;
  auto held = with_cancel([&](Cancel& slot) { taken = std::exchange(slot, nullptr); });
  if (!held) return held;
  // Cancelled after the lock is released: the feed's own shutdown may take the lock.
  if (taken) taken();
  return {};
}

std::shared_ptr<OptionQuoteFeed> option_quote_feed(AppState& state) {
  auto& slot = state.option_quote_feed_slot();
  if (const auto* held = slot.get()) return *held;
  return slot.offer(std::make_shared<OptionQuoteFeed>());
}

std::expected<void, AppError> reset_option_quote_feed(AppState& state) { return option_quote_feed(state)->reset(); }

std::expected<void, AppError> reset_option_quote_feed_after_credentials_change(AppState& state,
                                                                              const ProviderCredentialsChanged&) {
  return reset_option_quote_feed(state);
}

// A document that could not be read before leaves nothing to compare with: nothing is reset.
std::expected<void, AppError> reset_option_quote_feed_after_settings_saved(AppState& state, const SettingsSaved& notice) {
  if (notice.previous && *notice.previous != notice.saved) return reset_option_quote_feed(state);
  return {};
}

std::expected<void, AppError> reset_option_quote_feed_after_restore(AppState& state, const WorkspaceRestored& notice) {
  if (notice.previous && *notice.previous != notice.restored) return reset_option_quote_feed(state);
  return {};
}

}  // namespace kova::app
