// The Telegram tier's getter.
#include "news/telegram_tier.hpp"

#include "core/state.hpp"

namespace kova::app {

std::shared_ptr<TelegramTier> telegram_tier(AppState& state) {
  const auto* held = state.telegram_tier_slot().get();
  return held ? *held : nullptr;
}

}  // namespace kova::app
