// The followers of each change notice, in the order they run.
#include "startup/change_followers.hpp"

#include "brokers/trade_updates.hpp"
#include "core/change_notices.hpp"
#include "news/alpaca_news_refresh.hpp"
#include "news/news_hub.hpp"
#include "news/telegram_tier.hpp"
#include "options/option_quote_feed.hpp"
#include "orders/order_flights.hpp"
#include "realtime/stream_hub_slot.hpp"

namespace kova::app {

void subscribe_change_followers(ChangeNotices& notices) {
  // A stored or removed key: the LSE price hub, for Alpaca the trade updates, the option quote
  // feed for any provider's key and, last, the Alpaca news stream (the feed reset runs before the
  // news-stream refresh; a failed reset leaves the stream as it is and is reported).
  notices.subscribe<ProviderCredentialsChanged>(&realtime::stop_stream_hub_after_credentials_change);
  notices.subscribe<ProviderCredentialsChanged>(&stop_trade_updates_after_credentials_change);
  notices.subscribe<ProviderCredentialsChanged>(&reset_option_quote_feed_after_credentials_change);
  notices.subscribe<ProviderCredentialsChanged>(&refresh_alpaca_news_after_credentials_change);

  // A settings save and a committed restore: the option quote feed when the settings changed (a
  // failed reset is reported and starts nothing more), then the Telegram tier.
  notices.subscribe<SettingsSaved>(&reset_option_quote_feed_after_settings_saved);
  notices.subscribe<SettingsSaved>(&start_telegram_tier_after_settings_saved);
  notices.subscribe<WorkspaceRestored>(&reset_option_quote_feed_after_restore);
  notices.subscribe<WorkspaceRestored>(&start_telegram_tier_after_restore);

  // The end of the application: the news feed's stories are stored while the store is open, then
  // the orders and cancels on their way to a broker are stopped unwritten, or given their own
  // limit to get their answers and record them.
  notices.subscribe<ApplicationClosing>(&news_feed::store_feed_snapshot_before_closing);
  notices.subscribe<ApplicationClosing>(&orders::end_order_flights_before_closing);
}

}  // namespace kova::app
