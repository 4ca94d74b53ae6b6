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
#include "news/telegram_tier.hpp"
#include "options/option_quote_feed.hpp"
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

TEST(ChangeFollowers, ASaveStartsTheTelegramTierOffTheCommandPathAndLeavesAnUnchangedFeed) {
  AppState state(AppConfig{});
  subscribe_change_followers(state.notices());
  domain::ApplicationSettings settings;
  std::vector<std::function<void()>> spawned;
  const DetachedSpawn spawn = [&spawned](std::function<void()> fn) { spawned.push_back(std::move(fn)); };

  const SettingsSaved saved{&settings.options, settings, spawn};
  ASSERT_TRUE(state.notices().publish(state, saved));
  EXPECT_EQ(spawned.size(), 1u);
  const WorkspaceRestored restored{nullptr, settings, spawn};
  ASSERT_TRUE(state.notices().publish(state, restored));
  EXPECT_EQ(spawned.size(), 2u);
}

}  // namespace
}  // namespace kova::app
