// The Telegram tier of the news feed, as the settings and restore paths start it: the news feed
// offers its tier into the application state's slot; until it does there is none to start.
#pragma once

#include <expected>
#include <memory>

#include "core/app_error.hpp"

namespace kova::app {

class AppState;

class TelegramTier {
 public:
  virtual ~TelegramTier() = default;
  // Starts the tier (a no-op when it runs). Fails when the news hub cannot be built.
  virtual std::expected<void, AppError> start() = 0;
};

// The tier the news feed offered, or null while it offered none.
std::shared_ptr<TelegramTier> telegram_tier(AppState& state);

}  // namespace kova::app
