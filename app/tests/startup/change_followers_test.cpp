// The change notices: who follows which change, in which order, and what a failing follower
// does to the rest.
#include "startup/change_followers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brokers/trade_updates.hpp"
#include "core/change_notices.hpp"
#include "core/state.hpp"
#include "kova/domain/settings.hpp"
#include "news/alpaca_news_refresh.hpp"
#include "news/news_hub.hpp"
#include "news/telegram_tier.hpp"
#include "options/option_quote_feed.hpp"
#include "orders/order_flights.hpp"
#include "realtime/stream_hub_slot.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

template <class Notice>
std::vector<ChangeNotices::Follower<Notice>> followers(const ChangeNotices& notices) {
  auto span = notices.followers_of<Notice>();
  return {span.begin(), span.end()};
}

TEST(ChangeFollowers, EachChangeIsFollowedUpInTheOrderOfToday) {
  ChangeNotices notices;
  subscribe_change_followers(notices);

  // A credential change: the LSE price hub, the trade updates, the option quote feed, and the
  // news stream last (the feed reset runs before the news-stream refresh).
  using Credentials = ChangeNotices::Follower<ProviderCredentialsChanged>;
  EXPECT_EQ(followers<ProviderCredentialsChanged>(notices),
            (std::vector<Credentials>{&realtime::stop_stream_hub_after_credentials_change,
                                      &stop_trade_updates_after_credentials_change,
                                      &reset_option_quote_feed_after_credentials_change,
                                      &refresh_alpaca_news_after_credentials_change}));
  // A save and a restore: the option quote feed, then the Telegram tier.
  EXPECT_EQ(followers<SettingsSaved>(notices),
            (std::vector<ChangeNotices::Follower<SettingsSaved>>{&reset_option_quote_feed_after_settings_saved,
                                                                 &start_telegram_tier_after_settings_saved}));
  EXPECT_EQ(followers<WorkspaceRestored>(notices),
            (std::vector<ChangeNotices::Follower<WorkspaceRestored>>{&reset_option_quote_feed_after_restore,
                                                                     &start_telegram_tier_after_restore}));
  // The end of the application: the news feed's stories are stored before the store closes.
  EXPECT_EQ(followers<ApplicationClosing>(notices),
            (std::vector<ChangeNotices::Follower<ApplicationClosing>>{&news_feed::store_feed_snapshot_before_closing,
                                                                      &orders::end_order_flights_before_closing}));
}

std::vector<std::string>* g_calls = nullptr;

std::expected<void, AppError> first(AppState&, const ProviderCredentialsChanged&) {
  g_calls->push_back("first");
  return {};
}
std::expected<void, AppError> failing(AppState&, const ProviderCredentialsChanged&) {
  g_calls->push_back("failing");
  return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
}
std::expected<void, AppError> last(AppState&, const ProviderCredentialsChanged&) {
  g_calls->push_back("last");
  return {};
}

TEST(ChangeNotices, FollowersRunInTurnAndTheFirstFailureIsTheAnswer) {
  std::vector<std::string> calls;
  g_calls = &calls;
  AppState state(AppConfig{});
  ChangeNotices notices;

  // Nobody subscribed: the publisher answers success.
  EXPECT_TRUE(notices.publish(state, ProviderCredentialsChanged{domain::ProviderId::Alpaca}));

  notices.subscribe<ProviderCredentialsChanged>(&first);
  notices.subscribe<ProviderCredentialsChanged>(&last);
  EXPECT_TRUE(notices.publish(state, ProviderCredentialsChanged{domain::ProviderId::Alpaca}));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "last"}));

  ChangeNotices stopping;
  stopping.subscribe<ProviderCredentialsChanged>(&first);
  stopping.subscribe<ProviderCredentialsChanged>(&failing);
  stopping.subscribe<ProviderCredentialsChanged>(&last);
  calls.clear();
  auto answered = stopping.publish(state, ProviderCredentialsChanged{domain::ProviderId::Alpaca});
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind(), AppErrorKind::ProviderOperationFailed);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "failing"}));
  // Other notices have followers of their own.
  EXPECT_TRUE(stopping.followers_of<SettingsSaved>().empty());
  g_calls = nullptr;
}

TEST(ChangeFollowers, ACredentialChangeReachesOnlyTheFollowersOfThatProvider) {
  AppState state(AppConfig{});
  subscribe_change_followers(state.notices());
  int stops = 0;
  test_support::observe_stream_hub_stops(state, [&stops] { ++stops; });

  // Another provider's key leaves the price hub (and everything Alpaca's) alone.
  ASSERT_TRUE(state.notices().publish(state, ProviderCredentialsChanged{domain::ProviderId::Fred}));
  EXPECT_EQ(stops, 0);
  ASSERT_TRUE(state.notices().publish(state, ProviderCredentialsChanged{domain::ProviderId::LondonStrategicEdge}));
  EXPECT_EQ(stops, 1);
}

// The option quote feed runs on the settings and keys it started with: a stored key of any
// provider drops it, and so does a save or a restore that changes the settings document; an
// unchanged document, or one saved over a document that could not be read, leaves it running.
TEST(ChangeFollowers, ChangedSettingsOrAnyKeyDropTheOptionQuoteFeed) {
  AppState state(AppConfig{});
  subscribe_change_followers(state.notices());
  int drops = 0;
  const auto run_feed = [&] {
    ASSERT_TRUE(option_quote_feed(state)->with_cancel([&drops](OptionQuoteFeed::Cancel& slot) {
      slot = [&drops] { ++drops; };
    }));
  };
  const DetachedSpawn spawn = [](std::function<void()>) {};
  domain::ApplicationSettings before;
  domain::ApplicationSettings after = before;
  after.default_ticker = "QQQ";

  struct Step {
    std::string what;
    std::function<std::expected<void, AppError>()> publish;
    int drops;
  };
  const Step steps[] = {
      {"Finnhub key", [&] { return state.notices().publish(state, ProviderCredentialsChanged{domain::ProviderId::Finnhub}); }, 1},
      {"Alpaca key", [&] { return state.notices().publish(state, ProviderCredentialsChanged{domain::ProviderId::Alpaca}); }, 1},
      {"same settings", [&] { return state.notices().publish(state, SettingsSaved{&before, before, spawn}); }, 0},
      {"changed settings", [&] { return state.notices().publish(state, SettingsSaved{&before, after, spawn}); }, 1},
      {"unread settings", [&] { return state.notices().publish(state, SettingsSaved{nullptr, before, spawn}); }, 0},
      {"same restore", [&] { return state.notices().publish(state, WorkspaceRestored{&after, after, spawn}); }, 0},
      {"changed restore", [&] { return state.notices().publish(state, WorkspaceRestored{&after, before, spawn}); }, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    drops = 0;
    run_feed();
    ASSERT_TRUE(step.publish());
    EXPECT_EQ(drops, step.drops);
    ASSERT_TRUE(reset_option_quote_feed(state));
  }
}

TEST(ChangeFollowers, ASaveStartsTheTelegramTierOffTheCommandPathAndLeavesAnUnchangedFeed) {
  AppState state(AppConfig{});
  subscribe_change_followers(state.notices());
  domain::ApplicationSettings settings;
  std::vector<std::function<void()>> spawned;
  const DetachedSpawn spawn = [&spawned](std::function<void()> fn) { spawned.push_back(std::move(fn)); };

  const SettingsSaved saved{&settings, settings, spawn};
  ASSERT_TRUE(state.notices().publish(state, saved));
  EXPECT_EQ(spawned.size(), 1u);
  const WorkspaceRestored restored{nullptr, settings, spawn};
  ASSERT_TRUE(state.notices().publish(state, restored));
  EXPECT_EQ(spawned.size(), 2u);
}

}  // namespace
}  // namespace kova::app
