// The application's live option quote feed: the cancel of the running feed behind its own lock,
// so that a changed source, changed credentials or changed option settings start a new one.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "core/app_error.hpp"
#include "core/change_notices.hpp"

namespace kova::app {

class AppState;

class OptionQuoteFeed {
 public:
  // Ends the running feed; empty while none runs.
  using Cancel = std::function<void()>;

  // fn runs under the lock with the held cancel. When fn ends by an exception the lock is
  // marked broken for good and every later use fails with ProviderOperationFailed.
  std::expected<void, AppError> with_cancel(const std::function<void(Cancel&)>& fn);
  // Takes the running feed out and cancels it, so that the next option quote subscription builds
  // a new one; nothing happens when none runs.
  std::expected<void, AppError> reset();

 private:
  std::mutex mutex_;
  bool broken_ = false;
  Cancel cancel_;
};

// The application's one feed holder, made on first use.
std::shared_ptr<OptionQuoteFeed> option_quote_feed(AppState& state);
// option_quote_feed(state)->reset(): the settings, credential and restore paths.
std::expected<void, AppError> reset_option_quote_feed(AppState& state);
// The follow-ups of a change: a stored or removed key of any provider resets the feed, and so does
// a save or a restore that changes the readable settings document; the next subscription starts
// a new one.
std::expected<void, AppError> reset_option_quote_feed_after_credentials_change(AppState& state,
                                                                              const ProviderCredentialsChanged& notice);
std::expected<void, AppError> reset_option_quote_feed_after_settings_saved(AppState& state, const SettingsSaved& notice);
std::expected<void, AppError> reset_option_quote_feed_after_restore(AppState& state, const WorkspaceRestored& notice);

}  // namespace kova::app
