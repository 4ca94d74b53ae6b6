// The Telegram tier of the news feed: the followed channels' posts, pushed by the signed-in
// account or read from the channels' public pages every 10 s, merged into the feed with their
// alerts. It starts once per process, when a followed channel is switched on (at start-up or on
// a settings save), and runs until the application ends.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "core/app_error.hpp"
#include "core/change_notices.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mpsc.hpp"
#include "news/news_feed.hpp"

namespace kova::provider::telegram::dedupe {
struct DedupeMemory;
}

namespace kova::app {

class AppState;
class NewsHub;

class TelegramTier {
 public:
  virtual ~TelegramTier() = default;
  // Starts the tier (a no-op when it runs). Fails when the news hub cannot be built.
  virtual std::expected<void, AppError> start() = 0;
};

// The tier that was offered into the application state, or null while none was.
std::shared_ptr<TelegramTier> telegram_tier(AppState& state);
// Offers the tier of the application's news hub (its start builds the hub when needed); the
// set-up step calls it once.
void install_telegram_tier(AppState& state);

// Starts the tier when a followed channel is enabled, and logs "telegram_tier_not_started
// reason=wire_unavailable" when no tier can be started. It stops nothing. Reads the store: runs
// on the blocking pool, never on a worker.
void start_telegram_tier_if_enabled(AppState& state);
// A settings save or a committed restore starts the tier off the command's path.
std::expected<void, AppError> start_telegram_tier_after_settings_saved(AppState& state, const SettingsSaved& notice);
std::expected<void, AppError> start_telegram_tier_after_restore(AppState& state, const WorkspaceRestored& notice);


namespace news_feed {

inline constexpr auto kTelegramCycle = std::chrono::seconds(10);
inline constexpr std::size_t kMaxPostsPerPage = 20;

// Starts the tier loop on the hub with a child of `token`, once per hub: a second call leaves the
// running loop alone. The first start takes the hub's pushed posts.
void run_telegram_tier(const std::shared_ptr<NewsHub>& hub, const async::CancellationToken& token);

// One pushed post: converted, merged and published with its alerts (no priming wait).
void publish_pushed_post(NewsHub& hub, const PushedChannelPost& pushed, const domain::NewsAlertPreferences& preferences);

// What the loop keeps between scrape cycles.
struct TierMemory {
  std::unique_ptr<provider::telegram::dedupe::DedupeMemory> dedupe;
  bool primed = false;

  TierMemory();
  ~TierMemory();
  TierMemory(TierMemory&&) noexcept;
  TierMemory& operator=(TierMemory&&) noexcept;
};

// One scrape cycle: the enabled channels the account does not push, each page's last 20 posts,
// near duplicates dropped, merged as one batch; alerts once the first cycle primed the memory.
// False when the feed can no longer be merged.
async::Task<bool> scrape_cycle(std::shared_ptr<NewsHub> hub, const domain::NewsAlertPreferences& preferences,
                               TierMemory& memory, const async::CancellationToken& token);

// The stored alert preferences; the defaults when the settings cannot be read. Blocking.
domain::NewsAlertPreferences load_alert_preferences(NewsHub& hub);

}  // namespace news_feed

}  // namespace kova::app
