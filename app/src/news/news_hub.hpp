// The news hub: the one merged live feed of the process with its source statuses, the channels
// on which feed updates and news alerts reach the windows, the registry of news subscriptions and
// their activity, the shared tag lexicon, the article texts a news wire carried, and the feed
// poll loop that runs while somebody subscribes.
#pragma once

#include <filesystem>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/change_notices.hpp"
#include "kova/async/broadcast.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/marked_lock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/once_cell.hpp"
#include "kova/async/watch.hpp"
#include "news/news_feed.hpp"

namespace kova::storage {
class Store;
}
namespace kova::http {
class Client;
}
namespace kova::async {
class Runtime;
}
namespace kova::provider::alpaca {
struct AlpacaNewsItem;
}  // namespace kova::provider::alpaca
namespace kova::provider::yfinance {
struct YahooClient;
}
namespace kova::provider::news {
class NewsClient;
struct CatalogIndex;
struct NewsSource;
namespace tag {
class TagLexicon;
}
}  // namespace kova::provider::news

namespace kova::app {

class AppState;
namespace telegram {
class TelegramAccountService;
}

inline constexpr std::size_t kNewsEventRoom = 64;
inline constexpr std::string_view kNewsClientAgent = "Mozilla/5.0 (compatible; KovaZirurur/1.0)";

// Where the feed poll loop reads one source (the news client; a script in tests).
class FeedFetcher {
 public:
  virtual ~FeedFetcher() = default;
  virtual async::Task<news_feed::SourcePollResult> fetch(provider::news::NewsSource source,
                                                         std::shared_ptr<const provider::news::tag::TagLexicon> lexicon,
                                                         async::CancellationToken token) = 0;
};

class NewsHub {
 public:
  NewsHub(std::shared_ptr<const provider::news::NewsClient> news_client,
          std::shared_ptr<const provider::news::CatalogIndex> catalog, std::shared_ptr<storage::Store> store);
  NewsHub(const NewsHub&) = delete;
  NewsHub& operator=(const NewsHub&) = delete;

  const std::shared_ptr<const provider::news::NewsClient> news_client;
  const std::shared_ptr<const provider::news::CatalogIndex> catalog;
  const std::shared_ptr<storage::Store> store;
  // The loop's reader of sources: the news client's fetch unless a test replaced it.
  std::shared_ptr<FeedFetcher> fetcher;
  // Headline search: Yahoo's plain client and query base (set by the getter).
  std::shared_ptr<const http::Client> search_client;
  std::string search_base;
  // Yahoo's chart host for the corporate actions of ticker news (service agent, 5 s, 12 s).
  std::shared_ptr<const provider::yfinance::YahooClient> data_client;
  // News pictures: the client of the media hosts, and in the test environment the replaced
  // picture endpoint's base (a picture is then asked for at `<base>/<host><path>`); without a
  // replaced endpoint there no picture host is contacted.
  std::shared_ptr<const http::Client> media_client;
  std::optional<std::string> media_test_base;
  bool media_reachable = true;

  async::MarkedLock<news_feed::FeedState> feed;
  // Updates leave in the order they were built: whoever built one takes this turn before letting
  // the feed's lock go and sends the update in it, so a reset built earlier never arrives after
  // a delta built later (which it would wipe from every window).
  std::mutex publish_turn;
  // Every subscriber shares the one published update (and its JSON text): none copies its items.
  async::broadcast::Sender<news_feed::SharedFeedUpdate> feed_updates;
  async::broadcast::Sender<news_feed::NewsAlert> alerts;
  async::watch::Sender<bool> activity;

  std::mutex lexicon_mutex;
  std::shared_ptr<const provider::news::tag::TagLexicon> tag_lexicon;  // under lexicon_mutex

  std::mutex wire_mutex;
  news_feed::WireArticleStore wire_articles;  // under wire_mutex

  // Set in the test environment only: the "host:port" authorities pages may be read from (the
  // replaced feed endpoint's); every other page counts as unreachable at once.
  std::optional<std::vector<std::string>> reachable_pages;

  // Each registration of an id is numbered, so that the forwarder of a replaced one cannot
  // remove its successor.
  struct Registration {
    bool active = false;
    std::uint64_t number = 0;
  };
  async::MarkedLock<std::map<std::string, Registration, std::less<>>> subscriptions;
  std::atomic<std::uint64_t> registrations{0};
  std::mutex feed_task_mutex;
  std::optional<async::CancellationToken> feed_task;  // under feed_task_mutex

  // The refreshes under way and what each forwarder has passed on to its window, so that the end
  // of the input lets a refresh it found under way reach the windows (finish_refreshes).
  struct Refreshes {
    std::mutex mu;
    std::condition_variable changed;
    std::uint64_t holds = 0;  // the holds given out, numbering them
    std::map<std::uint64_t, async::CancellationToken> under_way;  // by hold: its cycle's token
    std::uint64_t published = 0;  // updates sent on feed_updates
    std::map<std::uint64_t, std::uint64_t> forwarded;  // by registration: the last update passed on
    bool ending = false;  // the input has ended: no refresh begins
    bool cut_off = false;  // the end's grace has passed: what is under way is not read
  };
  Refreshes refreshes;

  // The Alpaca news stream's source key (its endpoint + "/v1beta1/news"), under which its posts
  // are counted.
  std::string alpaca_stream_url;
  // The stream endpoint's base ("wss://host"), from the endpoint table.
  std::string alpaca_stream_base;
  std::mutex alpaca_task_mutex;
  std::optional<async::CancellationToken> alpaca_task;  // the running stream's token; under alpaca_task_mutex
  // The Telegram tier: the client of channel pages (browser agent, 5 s, 12 s), the preview site
  // and whether it may be contacted, the running tier's token (filled once, never emptied), the
  // posts the signed-in account pushes (taken out once, by the tier's start), and the slot of the
  // account service, read at each cycle for the channels it delivers itself (it may be filled
  // after the hub is built; none pushed without a slot or an account).
  std::shared_ptr<const http::Client> browser_client;
  provider::telegram::PreviewSite telegram_site;
  bool telegram_reachable = true;
  std::mutex telegram_task_mutex;
  std::optional<async::CancellationToken> telegram_task;  // under telegram_task_mutex
  std::mutex telegram_posts_mutex;
  std::optional<async::mpsc::Receiver<news_feed::PushedChannelPost>> telegram_posts;  // under telegram_posts_mutex
  const async::OnceCell<std::shared_ptr<telegram::TelegramAccountService>>* telegram_account = nullptr;

  // Where the hub's background tasks run when started from outside the runtime.
  async::Runtime* runtime = nullptr;
};

namespace news_feed {

// The hub over the stored feed snapshot (read here; an unreadable one leaves the feed empty).
// Reads the store: call it off the runtime's workers. `telegram_photos`: the folder of the
// signed-in account's saved pictures, whose addresses the stored stories keep.
std::shared_ptr<NewsHub> create_hub(std::shared_ptr<const provider::news::NewsClient> news_client,
                                    std::shared_ptr<const provider::news::CatalogIndex> catalog,
                                    std::shared_ptr<storage::Store> store,
                                    const std::filesystem::path* telegram_photos = nullptr);

struct Subscription {
  async::broadcast::Receiver<SharedFeedUpdate> receiver;
  std::string id;
  std::uint16_t feed_count = 0;
  std::uint64_t registration = 0;  // this registration's number
};

// A refresh under way: from its start (for the loop's first, from the subscription that starts
// the loop) until its results are published. None is given once the input has ended.
class RefreshHold {
 public:
  static std::optional<RefreshHold> begin(NewsHub& hub);
  RefreshHold(RefreshHold&& other) noexcept;
  RefreshHold& operator=(RefreshHold&& other) noexcept;
  RefreshHold(const RefreshHold&) = delete;
  ~RefreshHold();
  // The token that ends the refresh's reads should the end's grace pass.
  void watch(const async::CancellationToken& cycle);
  // Whether the end's grace has passed: what the refresh did not read is marked so.
  bool cut_off() const;

 private:
  RefreshHold(NewsHub& hub, std::uint64_t number) : hub_(&hub), number_(number) {}
  void release() noexcept;
  NewsHub* hub_ = nullptr;
  std::uint64_t number_ = 0;
};

// The text a source's status carries when the end of the application's input cut its read off.
inline constexpr std::string_view kNotReadAtEnd = "not read: the application was closing";

// At the end of the input, once its calls are answered: no refresh begins any more; one under way
// is waited for until `bound` and then cut off (its unread sources marked kNotReadAtEnd), and what
// it published is waited for until every forwarder has passed it on (each wait bounded).
void finish_refreshes(NewsHub& hub, std::chrono::steady_clock::time_point bound);
// The same for the application's hub, when one was built.
void finish_refreshes(AppState& state, std::chrono::steady_clock::time_point bound);
// A forwarder's account: the last publication it passed on, and its end.
void note_forwarded(NewsHub& hub, std::uint64_t registration, std::uint64_t sequence);
void forwarder_ended(NewsHub& hub, std::uint64_t registration);
// The number of the last publication sent.
std::uint64_t published_so_far(NewsHub& hub);

// Registers the id (a second registration of an id replaces its flag) and, for the first
// subscription, (re)starts the feed poll loop over the sources of `feeds` (the default feeds
// when empty) with a child of `token`. Call it on the runtime.
std::expected<Subscription, AppError> add_subscription(const std::shared_ptr<NewsHub>& hub, std::string id, bool active,
                                                      std::span<const std::string> feeds,
                                                      const async::CancellationToken& token);
// Whether the id was registered (with that registration number, when one is given: a
// forwarder removes only its own registration); removing the last one stops the feed poll loop.
bool remove_subscription(NewsHub& hub, std::string_view id, std::optional<std::uint64_t> registration = std::nullopt);
// Whether the id was registered; an unknown id registers nothing.
bool set_activity(NewsHub& hub, std::string_view id, bool active);
// Sends whether any registered subscription is active (a broken registry counts as none).
void publish_activity(NewsHub& hub);

// The turn to send an update: taken while the feed is still locked by the one who built it.
using PublishTurn = std::unique_lock<std::mutex>;
PublishTurn take_publish_turn(NewsHub& hub);

// Writes the update's JSON once and sends it to every subscriber in its turn; nobody listening
// is no failure.
void publish_update(NewsHub& hub, NewsFeedUpdate update, PublishTurn turn);

// Merges a cycle's results and publishes the update in the order it was built; the stories it
// added, none when the feed's lock is broken.
std::optional<std::vector<NewsItem>> publish_source_results(NewsHub& hub, std::vector<SourcePollResult> results,
                                                            const std::string& now);

// The whole feed, reset true; an empty one when the feed's lock is broken.
NewsFeedUpdate snapshot(NewsHub& hub);

std::shared_ptr<const provider::news::tag::TagLexicon> tag_lexicon_snapshot(NewsHub& hub);
void set_tag_lexicon(NewsHub& hub, provider::news::tag::TagLexicon lexicon);

// The reader view of an article a news wire carried for the link; none without one or when
// its text is too short.
std::optional<domain::NewsArticleView> article_from_wire(NewsHub& hub, std::string_view url);
// The article text a news wire carried for the link, copied under the hub's lock.
std::optional<std::string> kept_article_text(NewsHub& hub, std::string_view url);
// A view read from a kept text as the stream delivered it: both addresses the link asked for, no
// title, byline or time.
domain::NewsArticleView wire_view(domain::NewsArticleView view, std::string_view url);
// Keeps an article text a news wire carried for the link.
void keep_article_text(NewsHub& hub, std::string_view url, std::string_view text);

// Saves the feed's items as the stored snapshot; failures are dropped. Blocking.
void store_feed_snapshot(NewsHub& hub);
// Stores the feed of the hub, when one was built, before the store closes at the end of the
// application: stories shown since the last snapshot come back at the next start.
std::expected<void, AppError> store_feed_snapshot_before_closing(AppState& state, const ApplicationClosing& notice);

// One source's fetch for a polling cycle: its items tagged with the lexicon, or its error text.
async::Task<SourcePollResult> fetch_source(const provider::news::NewsClient& client, provider::news::NewsSource source,
                                           std::shared_ptr<const provider::news::tag::TagLexicon> lexicon,
                                           async::CancellationToken token);

// Saves the feed snapshot on the blocking pool.
async::Task<void> store_feed_snapshot_off_runtime(std::shared_ptr<NewsHub> hub);

// The feed poll loop of the hub: the priority sources every 15 s (60 s while no subscription is
// active), the broad ones every 120 s (300 s), eight fetches at a time; each cycle is merged and
// published, the feed stored every 300 s and once at the end.
// `first` holds the first cycle as under way from the loop's start.
async::Task<void> run_feed_loop(std::shared_ptr<NewsHub> hub, std::vector<provider::news::NewsSource> priority,
                                std::vector<provider::news::NewsSource> broad, async::watch::Receiver<bool> activity,
                                async::CancellationToken token, std::optional<RefreshHold> first = std::nullopt);

// Keeps the post's article text, makes its story, merges and publishes it; false when the feed did
// not change (nothing is published then).
bool alpaca_post_to_item(NewsHub& hub, const provider::alpaca::AlpacaNewsItem& post,
                         const provider::news::tag::TagLexicon& lexicon);

}  // namespace news_feed

namespace news_ticker {
// The feed's items that name the ticker (trimmed, ASCII upper-cased) exactly.
std::vector<domain::NewsItem> cached_for_symbol(NewsHub& hub, std::string_view ticker);
}  // namespace news_ticker

// The same for a task body: a first build runs on the blocking pool.
async::Task<std::expected<std::shared_ptr<NewsHub>, AppError>> news_hub_for_task(AppState& state);

// The hub of the application, built on first use (StorageUnavailable without a database,
// ProviderOperationFailed when its news client cannot be built). Reads the store when it
// builds: call it off the runtime's workers.
// `runtime` runs the hub's background tasks (the calling thread's runtime when null).
std::expected<std::shared_ptr<NewsHub>, AppError> news_hub(AppState& state, async::Runtime* runtime = nullptr);

}  // namespace kova::app
