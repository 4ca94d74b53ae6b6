// The news hub: the restored snapshot, subscriptions with the feed loop they start and stop, the
// activity flag, the lookups of one ticker and of wire texts, the feed loop's schedule on a
// manual clock against a loopback feed server, and the order in which updates of two lanes
// reach a subscriber.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/storage/news.hpp"
#include "kova/testkit/fake_server.hpp"
#include "news/news_commands.hpp"
#include "news/news_hub.hpp"
#include "telegram/telegram_account.hpp"
#include "news/telegram_tier.hpp"
#include "kova/testkit/time_limit.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/json/json.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using news_feed::NewsFeedUpdate;
using provider::news::NewsSource;
using testkit::Reply;

domain::NewsItem story(std::string id, std::string published_at, std::vector<std::string> symbols = {}) {
  domain::NewsItem item;
  item.id = id;
  item.headline = "Headline " + id;
  item.source = "Wire";
  item.category = "markets";
  item.published_at = std::move(published_at);
  item.symbols = std::move(symbols);
  return item;
}

std::string rss(const std::string& title) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title><item><title>" + title +
         "</title><link>https://wire.example/" + std::to_string(title.size()) +
         "</link><pubDate>Fri, 02 Jan 2026 10:00:00 GMT</pubDate></item></channel></rss>";
}

struct HubFixture {
  test_support::TempDir dir;
  std::shared_ptr<storage::Store> store = test_support::open_test_store(dir.path());
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // HTTP waits run on the runtime's clock: tests that fetch for real use the system clock.
  async::Runtime runtime;
  testkit::FakeServer feeds;
  async::CancellationToken app_token;
  std::shared_ptr<NewsHub> hub;

  explicit HubFixture(bool manual_clock = true)
      : runtime(async::RuntimeOptions{2, 2, manual_clock ? std::shared_ptr<async::Clock>(clock) : nullptr}) {
    provider::news::NewsClientOptions options;
    options.feed_base = feeds.base_url();
    auto catalog = provider::news::catalog::load_catalog();
    auto client = provider::news::new_client("test-agent", catalog, options);
    EXPECT_TRUE(client.has_value());
    hub = news_feed::create_hub(*client, catalog, store);
  }
  ~HubFixture() {
    app_token.cancel();
    runtime.shutdown();
  }
  HubFixture(const HubFixture&) = delete;
  HubFixture& operator=(const HubFixture&) = delete;

  void rebuild(const std::filesystem::path* telegram_photos = nullptr) {
    auto fetcher = hub->fetcher;
    hub = news_feed::create_hub(hub->news_client, hub->catalog, store, telegram_photos);
    hub->fetcher = fetcher;
  }

  news_feed::Subscription subscribe(std::string id, bool active, std::vector<std::string> feeds = {}) {
    auto sub = runtime.block_on([](std::shared_ptr<NewsHub> h, std::string i, bool a, std::vector<std::string> f,
                                   async::CancellationToken t) -> async::Task<std::expected<news_feed::Subscription, AppError>> {
      co_return news_feed::add_subscription(h, std::move(i), a, f, t);
    }(hub, std::move(id), active, std::move(feeds), app_token));
    EXPECT_TRUE(sub && *sub);
    return std::move(**sub);
  }
  bool loop_running() {
    std::lock_guard lock(hub->feed_task_mutex);
    return hub->feed_task.has_value() && !hub->feed_task->is_cancelled();
  }
  std::size_t asked(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : feeds.requests()) n += r.path == path;
    return n;
  }
  // The next update the receiver gets, from the test thread.
  std::optional<NewsFeedUpdate> next(news_feed::Subscription& sub) {
    auto got = runtime.block_on([](async::broadcast::Receiver<news_feed::SharedFeedUpdate>* r) -> async::Task<std::optional<NewsFeedUpdate>> {
      auto v = co_await r->recv();
      if (!v || !*v) co_return std::nullopt;
      co_return **v;
    }(&sub.receiver));
    if (!got) return std::nullopt;
    return std::move(*got);
  }
};

TEST(NewsHub, RestoresTheStoredFeedNewestFirstAndSnapshotsIt) {
  HubFixture f;
  ASSERT_TRUE(storage::news::store_snapshot(*f.store, std::vector<domain::NewsItem>{
                                                          story("jan2", "2026-01-02T00:00:00+00:00"), story("none", ""),
                                                          story("jan3", "2026-01-03T00:00:00+00:00")}));
  f.rebuild();
  auto snap = news_feed::snapshot(*f.hub);
  EXPECT_TRUE(snap.reset);
  EXPECT_FALSE(snap.live);
  EXPECT_TRUE(snap.stored_at.has_value());
  ASSERT_EQ(snap.items.size(), 3u);
  EXPECT_EQ(snap.items[0].id, "jan3");
  EXPECT_EQ(snap.items[1].id, "jan2");
  EXPECT_EQ(snap.items[2].id, "none");
}

// Stories kept before only web addresses were kept lose an address that is none, not the story;
// the picture kova saved of a signed-in account's post stays, and only that one of its folder.
TEST(NewsHub, AStoredStorysAddressThatIsNoWebAddressIsLeftOut) {
  HubFixture f;
  const std::filesystem::path photos = f.dir.path() / "telegram-photos";
  domain::NewsItem kept = story("kept", "2026-01-03T00:00:00+00:00");
  kept.url = "https://news.example/a";
  kept.image_url = "https://news.example/a.jpg";
  domain::NewsItem scripted = story("scripted", "2026-01-02T00:00:00+00:00");
  scripted.url = "javascript:alert(document.domain)";
  scripted.image_url = "data:text/html,<script>alert(1)</script>";
  domain::NewsItem saved = story("saved", "2026-01-01T00:00:00+00:00");
  saved.image_url = telegram::asset_url_for_path(photos / "wire-42.jpg");
  ASSERT_TRUE(saved.image_url);
  std::vector<domain::NewsItem> stored{kept, scripted, saved};
  for (const auto& elsewhere : {photos.parent_path() / "kova-zirurur.sqlite3", photos / ".." / "x.jpg",
                                photos / "inner" / "x.jpg", std::filesystem::path("/etc/passwd")}) {
    domain::NewsItem stray = story("stray-" + std::to_string(stored.size()), "2025-12-01T00:00:00+00:00");
    stray.image_url = telegram::asset_url_for_path(elsewhere);
    stored.push_back(stray);
  }
  ASSERT_TRUE(storage::news::store_snapshot(*f.store, stored));
  f.rebuild(&photos);
  auto snap = news_feed::snapshot(*f.hub);
  ASSERT_EQ(snap.items.size(), stored.size());
  EXPECT_EQ(snap.items[0], kept);
  EXPECT_EQ(snap.items[1].id, "scripted");
  EXPECT_EQ(snap.items[1].url, std::nullopt);
  EXPECT_EQ(snap.items[1].image_url, std::nullopt);
  EXPECT_EQ(snap.items[2], saved);
  for (std::size_t i = 3; i < snap.items.size(); ++i) EXPECT_EQ(snap.items[i].image_url, std::nullopt) << snap.items[i].id;
}

TEST(NewsHub, SubscriptionsStartAndStopOneLoopAndDriveTheActivityFlag) {
  HubFixture f;
  auto first = f.subscribe("a", false, {"https://nothing.example/none.xml"});
  EXPECT_EQ(first.feed_count, 0u);  // not in the catalogue
  EXPECT_TRUE(f.loop_running());
  async::CancellationToken first_loop = *f.hub->feed_task;
  auto second = f.subscribe("b", false);
  EXPECT_EQ(second.feed_count, 53u);  // no selection: the default feeds
  EXPECT_FALSE(first_loop.is_cancelled());  // the second joined the running loop

  auto activity = f.hub->activity.subscribe();
  EXPECT_FALSE(*activity.borrow());
  EXPECT_TRUE(news_feed::set_activity(*f.hub, "b", true));
  EXPECT_TRUE(*activity.borrow_and_update());
  EXPECT_TRUE(news_feed::set_activity(*f.hub, "b", true));
  EXPECT_FALSE(activity.has_changed());  // the same value wakes nobody
  EXPECT_FALSE(news_feed::set_activity(*f.hub, "unknown", true));
  EXPECT_EQ(f.hub->subscriptions.lock().value()->size(), 2u);

  EXPECT_TRUE(news_feed::remove_subscription(*f.hub, "b"));
  EXPECT_FALSE(*activity.borrow_and_update());
  EXPECT_TRUE(f.loop_running());
  EXPECT_FALSE(news_feed::remove_subscription(*f.hub, "b"));
  EXPECT_TRUE(news_feed::remove_subscription(*f.hub, "a"));
  EXPECT_FALSE(f.loop_running());
  EXPECT_TRUE(first_loop.is_cancelled());

  f.subscribe("c", true);
  EXPECT_TRUE(f.loop_running());
  // The same id again keeps one registration with the latest flag and starts no second loop.
  async::CancellationToken loop = *f.hub->feed_task;
  f.subscribe("c", false);
  EXPECT_FALSE(loop.is_cancelled());
  EXPECT_EQ(f.hub->subscriptions.lock().value()->size(), 1u);
  EXPECT_FALSE(*activity.borrow_and_update());
}

TEST(NewsHub, TickerLookupAndWireTexts) {
  HubFixture f;
  ASSERT_TRUE(storage::news::store_snapshot(*f.store, std::vector<domain::NewsItem>{
                                                          story("1", "3", {"AAPL"}), story("2", "2", {"AAPL.L"}),
                                                          story("3", "1", {"aapl"}), story("4", "0", {"MSFT", "AAPL"})}));
  f.rebuild();
  auto found = news_ticker::cached_for_symbol(*f.hub, "  aapl ");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "1");
  EXPECT_EQ(found[1].id, "4");

  const std::string short_text = "<p>" + std::string(399, 'a') + "</p>";
  const std::string long_text = "<p>" + std::string(400, 'b') + "</p>";
  news_feed::keep_article_text(*f.hub, "https://wire.example/short", short_text);
  news_feed::keep_article_text(*f.hub, "https://wire.example/long", long_text);
  EXPECT_FALSE(news_feed::article_from_wire(*f.hub, "https://wire.example/short").has_value());
  EXPECT_FALSE(news_feed::article_from_wire(*f.hub, "https://wire.example/absent").has_value());
  auto view = news_feed::article_from_wire(*f.hub, "https://wire.example/long/?utm=1#top");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->url, "https://wire.example/long/?utm=1#top");
  EXPECT_EQ(view->resolved_url, view->url);
  EXPECT_EQ(view->site, "wire.example");
  EXPECT_EQ(view->text_length, 400u);
  EXPECT_FALSE(view->blocked);
  EXPECT_FALSE(view->title.has_value());
}

// Answers every source with one story named after it and records each call.
class ScriptedFetcher final : public FeedFetcher {
 public:
  async::Task<news_feed::SourcePollResult> fetch(NewsSource source, std::shared_ptr<const provider::news::tag::TagLexicon>,
                                                 async::CancellationToken) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({source.url, async::now()});
    }
    co_return news_feed::SourcePollResult{source.name, source.url, source.tier,
                                          std::vector<domain::NewsItem>{story(source.url, "2026-01-02")}};
  }
  std::size_t count(std::string_view url) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.first == url; }));
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.first);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, async::Instant>> calls_;
};

TEST(NewsFeedLoop, TiersFollowTheirIntervalsAndTheLastSubscriptionStopsTheLoop) {
  HubFixture f;
  auto fetcher = std::make_shared<ScriptedFetcher>();
  f.hub->fetcher = fetcher;
  const std::string priority = "https://feeds.bloomberg.com/markets/news.rss";
  const std::string broad = "https://www.forbes.com/business/feed/";
  auto sub = f.subscribe("a", false, {broad, priority});
  auto first = f.next(sub);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->reset);  // the first merge since the hub was built
  ASSERT_EQ(first->sources.size(), 2u);
  EXPECT_EQ(first->sources[0].url, broad);  // reported in selection order
  EXPECT_EQ(first->items.size(), 2u);
  EXPECT_EQ(fetcher->urls(), (std::vector<std::string>{priority, broad}));  // the priority tier first

  // Inactive: the priority tier again after 60 s, alone.
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(59s);
  f.clock->advance(1s);
  auto second = f.next(sub);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->reset);
  EXPECT_TRUE(second->items.empty());  // nothing new
  EXPECT_EQ(fetcher->count(priority), 2u);
  EXPECT_EQ(fetcher->count(broad), 1u);

  // Active 10 s into the next wait: the priority tier comes 15 s after the change, not 50 s.
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(10s);
  const auto changed_at = f.clock->now();
  EXPECT_TRUE(news_feed::set_activity(*f.hub, "a", true));
  // The loop has taken the change up once it waits for the nearer deadline.
  ASSERT_TRUE(testkit::wait_until([&] { return f.clock->next_deadline() == changed_at + 15s; }));
  // Second by second until the fetch: 15 s, where the inactive interval had 50 s left.
  int steps = 0;
  while (steps < 60 && fetcher->count(priority) < 3) {
    f.clock->advance(1s);
    ++steps;
    // Woken or not, the loop is asleep again before the next second: the count is exact.
    ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  }
  EXPECT_EQ(steps, 15);
  auto third = f.next(sub);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(fetcher->count(priority), 3u);
  EXPECT_EQ(fetcher->count(broad), 1u);

  // The change to active also brought the broad tier forward (to 120 s after it); the feed is
  // first stored by the cycle that runs 300 s after the start.
  EXPECT_FALSE(storage::news::load_snapshot(*f.store).value().has_value());
  const auto stored = [&] { return storage::news::load_snapshot(*f.store).value().has_value(); };
  for (int i = 0; i < 40 && !stored(); ++i) {
    ASSERT_TRUE(f.clock->wait_for_sleepers(1));
    f.clock->advance(15s);
    ASSERT_TRUE(f.next(sub).has_value());
    (void)testkit::wait_until(stored, std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(stored());
  EXPECT_GE(fetcher->count(broad), 2u);

  EXPECT_TRUE(news_feed::remove_subscription(*f.hub, "a"));
  EXPECT_FALSE(f.loop_running());
}

TEST(NewsFeedLoop, TwentySourcesAreFetchedInChunksAndADueTierWithoutSourcesStillPublishes) {
  HubFixture f;
  auto fetcher = std::make_shared<ScriptedFetcher>();
  f.hub->fetcher = fetcher;
  // The default feeds: 23 priority and 30 broad sources, all in the first cycle.
  auto sub = f.subscribe("a", false);
  auto first = f.next(sub);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sources.size(), 53u);
  EXPECT_EQ(first->items.size(), 53u);
  EXPECT_EQ(fetcher->urls().size(), 53u);
  EXPECT_TRUE(news_feed::remove_subscription(*f.hub, "a"));

  HubFixture empty;
  auto none = empty.subscribe("b", false, {"https://nothing.example/none.xml"});
  auto published = empty.next(none);
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE(published->reset);
  EXPECT_TRUE(published->sources.empty());
  EXPECT_TRUE(published->fetched_at.has_value());
}

TEST(NewsFeedLoop, FailingSourcesReportTheirTextAndFallbacksAnswer) {
  HubFixture f(false);
  f.feeds.route("GET", "/a.example/rss", Reply::status_only(404));
  f.feeds.route("GET", "/b.example/rss", Reply::status_only(429));
  f.feeds.route("GET", "/b.example/fallback", Reply::status_only(503));
  f.feeds.route("GET", "/c.example/rss", Reply::text(std::string(4'194'305, ' '), "application/rss+xml"));
  f.feeds.route("GET", "/c.example/fallback", Reply::text(rss("Fallback story"), "application/rss+xml"));
  f.feeds.route("GET", "/d.example/page", Reply::text("<html><body>not a feed</body></html>", "text/html"));
  provider::news::tag::TagLexicon lexicon;
  struct Case {
    NewsSource source;
    std::string error;  // empty: success
    std::size_t items = 0;
  };
  const std::vector<Case> cases = {
      {{"A", "https://a.example/rss", {}, "markets", "", "", domain::NewsFeedTier::Broad}, "that feed answered 404"},
      {{"B", "https://b.example/rss", {"https://b.example/fallback"}, "markets", "", "", domain::NewsFeedTier::Broad},
       "that feed answered 503"},
      {{"C", "https://c.example/rss", {"https://c.example/fallback"}, "markets", "", "", domain::NewsFeedTier::Broad}, "", 1},
      // A page that is no feed is not a quiet feed.
      {{"D", "https://d.example/page", {}, "markets", "", "", domain::NewsFeedTier::Broad},
       "that feed's answer could not be read as RSS or Atom"},
  };
  auto shared = std::make_shared<const provider::news::tag::TagLexicon>(lexicon);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.url);
    auto result = f.runtime.block_on(news_feed::fetch_source(*f.hub->news_client, c.source, shared, f.app_token));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->url, c.source.url);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::vector<domain::NewsItem>>(result->outcome));
      EXPECT_EQ(std::get<std::vector<domain::NewsItem>>(result->outcome).size(), c.items);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result->outcome));
      EXPECT_EQ(std::get<std::string>(result->outcome), c.error);
    }
  }
}

TEST(NewsFeedLoop, StoriesWithoutSymbolsAreTaggedWithTheCyclesLexicon) {
  HubFixture f(false);
  f.feeds.route("GET", "/t.example/rss", Reply::text(rss("Acme Robotics wins a contract"), "application/rss+xml"));
  const std::pair<std::string, std::string> pairs[] = {{"ACME", "Acme Robotics Inc."}};
  news_feed::set_tag_lexicon(*f.hub, provider::news::tag::company_name_terms(pairs));
  NewsSource source{"T", "https://t.example/rss", {}, "markets", "", "", domain::NewsFeedTier::Broad};
  auto result = f.runtime.block_on(
      news_feed::fetch_source(*f.hub->news_client, source, news_feed::tag_lexicon_snapshot(*f.hub), f.app_token));
  ASSERT_TRUE(result.has_value());
  const auto& items = std::get<std::vector<domain::NewsItem>>(result->outcome);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].symbols, (std::vector<std::string>{"ACME"}));
}

// A channel whose payloads the test reads back.
struct Collected {
  std::mutex mu;
  std::vector<std::string> payloads;
  shell::Channel channel() {
    auto sink = std::make_shared<const shell::Channel::Sink>([this](std::uint64_t, std::string p) {
      std::lock_guard lock(mu);
      payloads.push_back(std::move(p));
    });
    return shell::Channel(1, sink);
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return payloads.size();
  }
};

TEST(NewsForwarders, AFeedForwarderThatFellBehindSendsOneSnapshotThenTheRestInOrder) {
  HubFixture f;
  ASSERT_TRUE(storage::news::store_snapshot(*f.store, std::vector<domain::NewsItem>{story("old", "2026")}));
  f.rebuild();
  auto sub = f.subscribe("a", false, {"https://nothing.example/none.xml"});
  // The loop's own first publication may come at any time: count only the marked ones.
  for (int i = 0; i < 70; ++i) {
    NewsFeedUpdate u;
    u.fetched_at = "marked-" + std::to_string(i);
    (void)f.hub->feed_updates.send(std::make_shared<const NewsFeedUpdate>(std::move(u)));
  }
  Collected out;
  f.runtime.spawn(commands::forward_news_feed("a", sub.registration, f.app_token.child_token(), std::move(sub.receiver),
                                              out.channel(), f.hub));
  ASSERT_TRUE(testkit::wait_until([&] { return out.size() >= 65; }));
  std::lock_guard lock(out.mu);
  const auto first = json::parse(out.payloads[0]);
  EXPECT_TRUE(first->find("reset")->as_bool());  // the snapshot in place of the lost updates
  EXPECT_EQ(first->find("items")->as_array().size(), 1u);
  std::vector<std::string> marks;
  for (std::size_t i = 1; i < out.payloads.size(); ++i) {
    const auto payload = json::parse(out.payloads[i]);
    const auto* at = payload->find("fetchedAt");
    if (at->is_string() && at->as_string().starts_with("marked-")) marks.push_back(at->as_string());
  }
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks.back(), "marked-69");
  for (std::size_t i = 1; i < marks.size(); ++i) EXPECT_LT(std::stoi(marks[i - 1].substr(7)), std::stoi(marks[i].substr(7)));
}

TEST(NewsForwarders, AFailedSendEndsTheForwarderAndRemovesTheLastSubscription) {
  HubFixture f;
  auto sub = f.subscribe("gone", false, {"https://nothing.example/none.xml"});
  ASSERT_TRUE(f.loop_running());
  auto forwarding =
      f.runtime.spawn(commands::forward_news_feed("gone", sub.registration, f.app_token.child_token(),
                                                  std::move(sub.receiver), shell::Channel(), f.hub));
  (void)f.hub->feed_updates.send(std::make_shared<const NewsFeedUpdate>());
  ASSERT_TRUE(forwarding.join_blocking().has_value());
  EXPECT_FALSE(f.loop_running());
  EXPECT_FALSE(news_feed::remove_subscription(*f.hub, "gone"));
}

TEST(NewsForwarders, TheForwarderOfAReplacedRegistrationLeavesTheNewOneInPlace) {
  HubFixture f;
  auto older = f.subscribe("same", false, {"https://nothing.example/none.xml"});
  auto newer = f.subscribe("same", true, {"https://nothing.example/none.xml"});
  EXPECT_NE(older.registration, newer.registration);
  // The older forwarder's channel is gone: it ends and must not take the newer registration along.
  auto forwarding = f.runtime.spawn(commands::forward_news_feed("same", older.registration, f.app_token.child_token(),
                                                                std::move(older.receiver), shell::Channel(), f.hub));
  (void)f.hub->feed_updates.send(std::make_shared<const NewsFeedUpdate>());
  ASSERT_TRUE(forwarding.join_blocking().has_value());
  EXPECT_TRUE(f.loop_running());
  EXPECT_TRUE(f.hub->subscriptions.lock().value()->at("same").active);
  EXPECT_FALSE(news_feed::remove_subscription(*f.hub, "same", older.registration));
  EXPECT_TRUE(news_feed::remove_subscription(*f.hub, "same", newer.registration));
  EXPECT_FALSE(f.loop_running());
}

TEST(NewsForwarders, AnAlertForwarderSkipsWhatItMissedAndEndsWithTheToken) {
  HubFixture f;
  auto receiver = f.hub->alerts.subscribe();
  for (int i = 0; i < 70; ++i) {
    news_feed::NewsAlert alert;
    alert.item = story("a" + std::to_string(i), "2026");
    (void)f.hub->alerts.send(std::move(alert));
  }
  Collected out;
  auto token = f.app_token.child_token();
  auto forwarding = f.runtime.spawn(commands::forward_news_alerts(token, std::move(receiver), out.channel()));
  ASSERT_TRUE(testkit::wait_until([&] { return out.size() == 64; }));
  {
    std::lock_guard lock(out.mu);
    const auto first = json::parse(out.payloads[0]);
    EXPECT_EQ(first->find("item")->find("id")->as_string(), "a6");  // the six oldest were lost
    EXPECT_TRUE(first->find("plan")->find("toast")->is_bool());
  }
  token.cancel();
  EXPECT_TRUE(forwarding.join_blocking().has_value());
}

// The order of feed updates: the feed loop's cycle and the Telegram tier's pushed posts merging at
// the same moment, run after run; a subscriber that applies what it receives in turn (a reset
// replaces its view, anything else adds to it) always ends with every story of the feed.
constexpr int kRuns = 150;
constexpr int kStoriesPerSource = 120;  // a reset of this size takes a while to write out

// Every source answers at once with a page of stories named after the run and the source.
class BusyFetcher final : public FeedFetcher {
 public:
  explicit BusyFetcher(int run) : run_(run) {}
  async::Task<news_feed::SourcePollResult> fetch(NewsSource source, std::shared_ptr<const provider::news::tag::TagLexicon>,
                                                 async::CancellationToken) override {
    std::vector<domain::NewsItem> items;
    for (int i = 0; i < kStoriesPerSource; ++i) {
      domain::NewsItem item;
      item.id = "run" + std::to_string(run_) + "-" + source.url + "-" + std::to_string(i);
      item.headline = "Story " + std::to_string(i) + " of " + source.name;
      item.source = source.name;
      item.category = "markets";
      item.published_at = "2026-01-02T10:00:00+00:00";
      items.push_back(std::move(item));
    }
    co_return news_feed::SourcePollResult{source.name, source.url, source.tier, std::move(items)};
  }

 private:
  int run_;
};

// What a window shows after applying the updates in the order they arrived.
void apply(std::map<std::string, std::string>& view, const NewsFeedUpdate& update) {
  if (update.reset) view.clear();
  for (const auto& item : update.items) view[item.id] = item.headline;
}

TEST(NewsFeedUpdateOrder, TheFeedLoopAndPushedPostsAtOnceNeverLoseAStoryFromASubscribersView) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime(async::RuntimeOptions{4, 2, clock});
  async::CancellationToken app_token;
  auto catalog = provider::news::catalog::load_catalog();
  auto client = provider::news::new_client("test-agent", catalog, {});
  ASSERT_TRUE(client.has_value());
  auto preferences = domain::NewsAlertPreferences::make_default();
  preferences.channels = {{"alpha", "Alpha Desk", domain::NewsDelivery::FeedOnly, domain::ChannelImpactMode::Keyword}};
  const std::vector<std::string> feeds{"https://feeds.bloomberg.com/markets/news.rss",
                                       "https://www.forbes.com/business/feed/"};

  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    // No store: nothing of an earlier run comes back.
    auto hub = news_feed::create_hub(*client, catalog, nullptr);
    hub->fetcher = std::make_shared<BusyFetcher>(run);
    hub->runtime = &runtime;
    auto updates = hub->feed_updates.subscribe();
    // The loop of the run before has ended: the one timer to come is this run's.
    ASSERT_TRUE(testkit::wait_until([&] { return clock->sleepers() == 0; }));

    // The Telegram lane: pushed posts, one after another, while the loop's first cycle merges
    // (at most 50: with the loop's update they fit the channel's room, so the window never lags).
    std::atomic<bool> stop{false};
    std::atomic<bool> go{false};
    std::thread telegram([&] {
      while (!go && !stop) std::this_thread::yield();
      int after_loop = 0;
      for (int n = 0; n < 50 && after_loop < 10 && !stop; ++n) {
        news_feed::PushedChannelPost post{
            "alpha", {"alpha/" + std::to_string(n), "Alpha bulletin " + std::to_string(n) + " of run " +
                                                        std::to_string(run),
                      "2026-01-02T11:00:00+00:00", {}}};
        news_feed::publish_pushed_post(*hub, post, preferences);
        if (auto feed = hub->feed.lock(); feed && (*feed)->items.size() > 2 * kStoriesPerSource) ++after_loop;
      }
    });
    go = true;
    auto subscribed = testkit::block_on(
        runtime, [](std::shared_ptr<NewsHub> h, std::vector<std::string> f,
                    async::CancellationToken t) -> async::Task<std::expected<news_feed::Subscription, AppError>> {
          co_return news_feed::add_subscription(h, "window", true, f, t);
        }(hub, feeds, app_token));
    // The loop has published its cycle once it sleeps until the next one.
    const bool slept = clock->wait_for_sleepers(1);
    stop = !slept;
    telegram.join();
    ASSERT_TRUE(slept);
    ASSERT_TRUE(subscribed && *subscribed);

    std::map<std::string, std::string> view;
    while (auto got = updates.try_recv()) apply(view, **got);
    std::set<std::string> feed_ids;
    {
      auto feed = hub->feed.lock();
      ASSERT_TRUE(feed.has_value());
      for (const auto& item : (*feed)->items) feed_ids.insert(item.id);
    }
    const auto from_loop =
        std::count_if(feed_ids.begin(), feed_ids.end(), [](const std::string& id) { return id.starts_with("run"); });
    ASSERT_EQ(from_loop, 2 * kStoriesPerSource);
    std::vector<std::string> missing;
    for (const auto& id : feed_ids) {
      if (!view.contains(id)) missing.push_back(id);
    }
    ASSERT_TRUE(missing.empty()) << missing.size() << " stories went missing from the window, " << missing.front();
    EXPECT_EQ(view.size(), feed_ids.size());
    EXPECT_TRUE(news_feed::remove_subscription(*hub, "window"));
  }
  app_token.cancel();
  runtime.shutdown();
}

}  // namespace
}  // namespace kova::app
