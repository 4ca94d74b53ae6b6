// The news feed's Telegram tier: a pushed post as a story with its alert plan, scrape cycles
// against a loopback page server (priming, routes, pushed channels in any case, at most 20 posts,
// "@name" on failure), the tier's start once per hub with the account's live posts, and the
// post queue surviving a failed hub build.
#include "news/telegram_tier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "news/news_hub.hpp"
#include "telegram/telegram_account.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using domain::NewsDelivery;
using domain::TelegramChannel;
using news_feed::NewsAlert;
using news_feed::NewsFeedUpdate;
using news_feed::PushedChannelPost;
using testkit::Reply;

// Builds one message in the markup of a channel's preview page. The hour comes from the last digit
// of the number, so post 7 is stamped 17:00 and post 31 is stamped 11:00: times repeat and do not
// rise with the numbers. The block closes its own three divs and ends by opening the wrapper for a
// following message, which lets blocks be joined end to end.
std::string post_block(std::string_view channel, int number, std::string_view text) {
  return "<div class=\"tgme_widget_message js-widget_message\" data-post=\"" + std::string(channel) + "/" +
         std::to_string(number) + "\" data-view=\"x\"><div class=\"tgme_widget_message_bubble\">" +
         "<div class=\"tgme_widget_message_text js-message_text\" dir=\"auto\">" + std::string(text) +
         "</div><a class=\"tgme_widget_message_date\"><time datetime=\"2026-01-15T1" + std::to_string(number % 10) +
         ":00:00+00:00\" class=\"time\">x</time></a></div></div><div class=\"tgme_widget_message_wrap js-widget_message_wrap\">";
}

// Headlines far enough apart that none is a near duplicate of another.
std::string headline(std::string_view channel, int n) {
  // The number goes into four words of its own, so two headlines of one channel share little more
  // than "report": for "alpha" and 31 the result is "alpha report 31: k31a k31b k31c k31d".
  const std::string k = "k" + std::to_string(n);
  return std::string(channel) + " report " + std::to_string(n) + ": " + k + "a " + k + "b " + k + "c " + k + "d";
}

// Joins the posts first to first + count - 1, oldest at the top, under a title. A count of 0 gives
// a valid page without a post, which the timer test uses to make cycles that publish nothing.
std::string page(std::string_view channel, int first, int count) {
  std::string html = "<html><head><meta property=\"og:title\" content=\"Title of " + std::string(channel) + "\"></head>";
  for (int n = first; n < first + count; ++n) html += post_block(channel, n, headline(channel, n));
  return html + "</html>";
}

// Holds a hub wired to the loopback server, together with the store, runtime and cancellation
// token it works with. Scrape tests pass the preferences below by hand through cycle(), while
// tests that start the tier itself run on the channels of the freshly opened store.
struct TierFixture {
  test_support::TempDir dir;
  std::shared_ptr<storage::Store> store = test_support::open_test_store(dir.path());
  async::Runtime runtime;
  testkit::FakeServer telegram;
  async::CancellationToken app_token;
  std::shared_ptr<NewsHub> hub;
  domain::NewsAlertPreferences preferences = domain::NewsAlertPreferences::make_default();

  // The first option is the number of workers and the last is the clock. The default passes no
  // clock, and the timer test passes a manual one so that it can move time itself.
  explicit TierFixture(async::RuntimeOptions options = {2, 2, nullptr}) : runtime(std::move(options)) {
    auto catalog = provider::news::catalog::load_catalog();
    auto client = provider::news::new_client("test-agent", catalog, {});
    hub = news_feed::create_hub(*client, catalog, store);
    // The hub comes with its own client and site, so both are replaced before any cycle runs.
    // Without the new site the cycles would ask for pages somewhere other than the loopback
    // server.
    hub->browser_client = std::make_shared<const http::Client>(
        *provider::clients::build_client(provider::clients::news_feed_browser()));
    hub->telegram_site = provider::telegram::PreviewSite{telegram.base_url()};
    // A plain pointer: the hub does not own the runtime, which is why the destructor below has to
    // stop the runtime while the hub still exists.
    hub->runtime = &runtime;
    // Each channel stands for one case: alpha alerts, beta is feed only and has no display name,
    // gamma is switched off, delta is the one the account can push, and epsilon has a blank name
    // and a page that fails.
    preferences.channels = {
        {"alpha", "Alpha Desk", NewsDelivery::FeedAndToast, domain::ChannelImpactMode::Keyword},
        {"beta", "", NewsDelivery::FeedOnly, domain::ChannelImpactMode::Keyword},
        {"gamma", "Gamma", NewsDelivery::Off, domain::ChannelImpactMode::Keyword},
        {"delta", "Delta", NewsDelivery::FeedAndToast, domain::ChannelImpactMode::Keyword},
        {"epsilon", " ", NewsDelivery::FeedAndToast, domain::ChannelImpactMode::Keyword},
    };
  }
  // Cancelling comes first so that a running tier loop can end by itself. The shutdown then stops
  // the workers before the members are destroyed, since tasks may still use the hub and the
  // server.
  ~TierFixture() {
    app_token.cancel();
    runtime.shutdown();
  }
  TierFixture(const TierFixture&) = delete;
  TierFixture& operator=(const TierFixture&) = delete;

  // Runs one scrape to its end under the test time limit. The caller keeps the memory from one
  // call to the next, and that is what makes the first cycle prime and later ones alert: a new
  // memory would prime again.
  bool cycle(news_feed::TierMemory& memory) {
    return *kova::testkit::block_on(runtime, news_feed::scrape_cycle(hub, preferences, memory, app_token));
  }
  // Counts requests for exactly this path since the server started. The count is never reset, so
  // tests compare running totals.
  std::size_t asked(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : telegram.requests()) n += r.path == path;
    return n;
  }
  // Takes what is already waiting and never blocks. That is enough after cycle(), which returns
  // only when the scrape has finished, but it would be too early for a tier that runs in the
  // background.
  template <class T>
  std::vector<T> drain(async::broadcast::Receiver<T>& receiver) {
    std::vector<T> out;
    while (auto got = receiver.try_recv()) out.push_back(std::move(*got));
    return out;
  }
};

TEST(TelegramTierStory, PushedPostsFindTheirChannelAndPlan) {
  TierFixture f;
  const provider::news::tag::TagLexicon lexicon;
  const provider::telegram::PreviewSite site{"https://t.example"};
  // The pushed name is in capitals and the preferences hold "alpha", so this passes only if case
  // is ignored. The page address still comes out in lower case.
  PushedChannelPost pushed{"ALPHA", {"alpha/7", "Copper futures jump on supply worries", "2026-01-15T10:00:00+00:00", {}}};
  auto story = news_feed::telegram_story(pushed, f.preferences, lexicon, site);
  ASSERT_TRUE(story.has_value());
  EXPECT_EQ(story->display_name, "Alpha Desk");
  EXPECT_EQ(story->page_url, "https://t.example/s/alpha");
  EXPECT_EQ(story->plan, f.preferences.normal);

  // Only the username changes and the post's id stays "alpha/7", so the blank-name result below
  // shows that the channel is found by the username and not by the id.
  pushed.username = "beta";
  auto quiet = news_feed::telegram_story(pushed, f.preferences, lexicon, site);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->display_name, "beta");  // a blank display name gives the username
  EXPECT_FALSE(quiet->plan.raises_alert());
  // One feed state takes both merges, so what the first story leaves behind is there when the
  // second one arrives.
  news_feed::FeedState feed;
  auto merged = news_feed::merge_telegram_story(feed, std::move(*quiet), "2026-01-15T10:00:01+00:00");
  EXPECT_EQ(merged.update.items.size(), 1u);
  EXPECT_TRUE(merged.alerts.empty());  // feedOnly never alerts

  // This post has no time at all. It must still become a story, and on a channel with toasts it
  // must still alert.
  auto loud = news_feed::telegram_story(PushedChannelPost{"alpha", {"alpha/8", "Wheat rallies hard on drought", "", {}}},
                                        f.preferences, lexicon, site);
  auto alerted = news_feed::merge_telegram_story(feed, std::move(*loud), "now");
  ASSERT_EQ(alerted.alerts.size(), 1u);
  EXPECT_EQ(alerted.alerts[0].item.headline, "Wheat rallies hard on drought");
  // Two stories were merged by now, but the first belongs to beta, so alpha's source counts 1 and
  // not 2.
  EXPECT_EQ(feed.sources.at("https://t.example/s/alpha").items, 1u);

  // A channel that is not in the preferences gives no story.
  pushed.username = "unknown";
  EXPECT_FALSE(news_feed::telegram_story(pushed, f.preferences, lexicon, site).has_value());
}

TEST(TelegramTierCycle, PrimesFirstThenAlertsOnlyWhereTheRouteSaysSo) {
  TierFixture f;
  // The account delivers DELTA itself; its service is put in the slot after the hub was built.
  async::OnceCell<std::shared_ptr<telegram::TelegramAccountService>> account;
  f.hub->telegram_account = &account;
  auto [queue, queued] = async::mpsc::unbounded_channel<PushedChannelPost>();
  auto service = telegram::new_state(nullptr, f.dir.path(), {}, std::move(queue));
  // The account reports DELTA as delivered, in other letters than the preferences use, and beta as
  // not delivered with a reason. Only delta may therefore be left out of the scrape, and beta's
  // page must still be read.
  telegram::set_connected(*service, "me", {{"DELTA", std::nullopt, true, std::nullopt},
                                           {"beta", std::nullopt, false, std::string("not followed")}});
  account.set(service);
  f.telegram.route("GET", "/s/alpha", Reply::text(page("alpha", 1, 30), "text/html"));
  f.telegram.route("GET", "/s/beta", Reply::text(page("beta", 1, 3), "text/html"));
  f.telegram.route("GET", "/s/epsilon", Reply::status_only(404));
  // Both subscriptions are made before the first cycle, so that its update and any wrong alert
  // would be waiting in the receivers.
  auto updates = f.hub->feed_updates.subscribe();
  auto alerts = f.hub->alerts.subscribe();
  news_feed::TierMemory memory;

  ASSERT_TRUE(f.cycle(memory));
  auto first = f.drain(updates);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0]->reset);
  EXPECT_EQ(first[0]->items.size(), 23u);  // the last 20 of alpha's 30 posts and beta's 3
  EXPECT_TRUE(f.drain(alerts).empty());   // the first cycle primes
  EXPECT_EQ(f.asked("/s/gamma"), 0u);     // switched off
  EXPECT_EQ(f.asked("/s/delta"), 0u);     // the account pushes it
  std::optional<news_feed::NewsSourceStatus> failed;
  // The source is found by its page address because its name is what is being tested. A failed
  // page gives no title and the display name is blank, so the name becomes "@epsilon", with the
  // sign that a pushed story's fallback name does not have.
  for (const auto& s : first[0]->sources)
    if (s.url == f.telegram.base_url() + "/s/epsilon") failed = s;
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->name, "@epsilon");
  EXPECT_TRUE(failed->error.has_value());

  // Each page gains one post, so the second update holds 2 items and not all 24 on the pages'
  // tails. Alpha's post 31 is stamped 11:00, earlier than post 29 at 19:00, and must count as new
  // all the same.
  f.telegram.route("GET", "/s/alpha", Reply::text(page("alpha", 1, 31), "text/html"));
  f.telegram.route("GET", "/s/beta", Reply::text(page("beta", 1, 4), "text/html"));
  ASSERT_TRUE(f.cycle(memory));
  auto second = f.drain(updates);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0]->reset);
  EXPECT_EQ(second[0]->items.size(), 2u);
  auto raised = f.drain(alerts);
  ASSERT_EQ(raised.size(), 1u);  // beta is feedOnly
  EXPECT_EQ(raised[0].item.headline, headline("alpha", 31));
  EXPECT_EQ(raised[0].plan, f.preferences.normal);

  // Once the account stops pushing it, the channel is read from its page again.
  telegram::set_state(*service, domain::TelegramAccountState::Reconnecting);
  // The route appears only now. The total of 1 below covers all three cycles, so it also shows
  // that the second cycle left delta to the account.
  f.telegram.route("GET", "/s/delta", Reply::text(page("delta", 1, 1), "text/html"));
  ASSERT_TRUE(f.cycle(memory));
  EXPECT_EQ(f.asked("/s/delta"), 1u);
}

TEST(TelegramTierStart, StartsOncePerHubAndTakesTheLivePostsOnce) {
  TierFixture f;
  // Has to exist before the tier starts, or the start line would be missed.
  log::Capture capture;
  auto [sender, receiver] = async::mpsc::unbounded_channel<PushedChannelPost>();
  f.hub->telegram_posts.emplace(std::move(receiver));
  auto updates = f.hub->feed_updates.subscribe();
  auto alerts = f.hub->alerts.subscribe();
  // The hub and the token are passed as parameters because a coroutine keeps its parameters in its
  // frame, while captures would live in the lambda object. The second call must find the tier
  // started and do nothing, which the single log line shows.
  f.runtime.block_on([](std::shared_ptr<NewsHub> hub, async::CancellationToken token) -> async::Task<void> {
    news_feed::run_telegram_tier(hub, token);
    news_feed::run_telegram_tier(hub, token);
    co_return;
  }(f.hub, f.app_token));
  EXPECT_EQ(capture.lines("kova.news"), (std::vector<std::string>{"event=telegram_tier_started interval_secs=10"}));
  // The start moves the receiver out of the hub, so there is only one reader of the account's
  // posts.
  EXPECT_FALSE(f.hub->telegram_posts.has_value());

  // The default channels of a fresh store: "earnings_pulse_us" is followed, feed only.
  ASSERT_TRUE(sender.send(PushedChannelPost{"Earnings_Pulse_US", {"earnings_pulse_us/5", "Acme beats on revenue", "", {}}}));
  bool found = false;
  // Updates of the tier's own scrape may arrive before the pushed post, so up to 20 are looked
  // through instead of expecting it in the first.
  for (int i = 0; i < 20 && !found; ++i) {
    auto next = f.runtime.block_on([](async::broadcast::Receiver<news_feed::SharedFeedUpdate>* r) -> async::Task<std::optional<NewsFeedUpdate>> {
      auto v = co_await r->recv();
      // The update is copied out of the shared pointer. A closed channel or an empty pointer
      // becomes nullopt, which the assertion below tells apart from block_on giving no result.
      if (!v || !*v) co_return std::nullopt;
      co_return **v;
    }(&updates));
    ASSERT_TRUE(next && *next);
    for (const auto& item : (*next)->items) found = found || item.headline == "Acme beats on revenue";
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(f.drain(alerts).empty());
  f.app_token.cancel();
}

TEST(TelegramTierLoop, APostQueuedAsTheCycleTimerFiresIsAlwaysPublished) {
  // One worker: the post and the timer become ready in one of its turns, so the loop finds both
  // waits finished together.
  auto clock = std::make_shared<async::ManualClock>();
  TierFixture f(async::RuntimeOptions{1, 2, clock});
  // The default channel of a fresh store, with a page of no posts: each cycle asks for it once.
  const std::string path = "/s/earnings_pulse_us";
  f.telegram.route("GET", path, Reply::text(page("earnings_pulse_us", 1, 0), "text/html"));
  auto [sender, receiver] = async::mpsc::unbounded_channel<PushedChannelPost>();
  f.hub->telegram_posts.emplace(std::move(receiver));
  // Read before the tier starts. Time moves only when the test advances the clock, so every later
  // deadline is a whole number of cycles after this instant.
  const auto start = clock->now();
  f.runtime.block_on([](std::shared_ptr<NewsHub> hub, async::CancellationToken token) -> async::Task<void> {
    news_feed::run_telegram_tier(hub, token);
    co_return;
  }(f.hub, f.app_token));
  // Looks in the hub's stored feed, not in the broadcast updates. A lock that gives nothing counts
  // as not yet published, so wait_until simply tries again.
  const auto published = [&](std::string_view text) {
    auto feed = f.hub->feed.lock();
    if (!feed) return false;
    return std::any_of((*feed)->items.begin(), (*feed)->items.end(),
                       [&](const domain::NewsItem& item) { return item.headline == text; });
  };
  // Repeated many times because a single round could pass merely through the order in which the
  // two finished waits were handled.
  for (int run = 0; run < 200; ++run) {
    // Round 0 is due one cycle after the start and round 2 three cycles after it.
    const auto due = start + news_feed::kTelegramCycle * (run + 1);
    // Waits until the loop has made its request for this round and has armed its next timer. If
    // the clock moved before the timer was armed, the timer and the post would not become ready
    // together.
    ASSERT_TRUE(testkit::wait_until([&] {
      return f.asked(path) == static_cast<std::size_t>(run + 1) && clock->next_deadline() == due;
    })) << run;
    // The number makes the headline and the id new in each round, so a story from an earlier round
    // cannot satisfy the check.
    const std::string text = headline("earnings_pulse_us", run);
    PushedChannelPost post{"earnings_pulse_us", {"earnings_pulse_us/" + std::to_string(1000 + run), text, "", {}}};
    // There is no co_await between the send and the advance, so the only worker cannot run the
    // tier loop in between.
    f.runtime.block_on([](async::mpsc::UnboundedSender<PushedChannelPost>* to, PushedChannelPost sent,
                          async::ManualClock* timer) -> async::Task<void> {
      (void)to->send(std::move(sent));
      timer->advance(news_feed::kTelegramCycle);
      co_return;
    }(&sender, std::move(post), clock.get()));
    // Both effects are required: the post is in the feed and the next cycle has asked for the
    // page, which is request 2 after round 0. Neither wait may swallow the other.
    ASSERT_TRUE(testkit::wait_until([&] {
      return published(text) && f.asked(path) == static_cast<std::size_t>(run + 2);
    })) << run;
  }
  f.app_token.cancel();
}

TEST(TelegramTierStart, AFailedHubBuildLeavesThePostQueueForTheNextBuild) {
  AppState state{AppConfig{}};  // no database: the hub cannot be built
  auto sender = open_telegram_post_queue(state);
  EXPECT_FALSE(news_hub(state).has_value());
  // An open sender means the receiving end still exists, and taking it from the state shows that
  // the failed build left it there for a later one.
  EXPECT_FALSE(sender.is_closed());
  EXPECT_NE(state.take_telegram_post_queue(), nullptr);
}

}  // namespace
}  // namespace kova::app
