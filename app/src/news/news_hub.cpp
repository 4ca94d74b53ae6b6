// The news hub: construction over the stored snapshot, the subscription registry and its activity
// flag, the feed snapshot, the lexicon holder, the wire article texts, and the application's getter.
#include "news/news_hub.hpp"

#include "news/alpaca_news_stream.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/config.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/json/read.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/url/userinfo.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/http/client.hpp"
#include "kova/storage/news.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"
#include "kova/async/clock.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "kova/provider/http_clients.hpp"
#include "providers/endpoint_reach.hpp"
#include "news/news_images.hpp"
#include "news/telegram_tier.hpp"
#include "telegram/telegram_account.hpp"
#include "providers/yahoo_clients.hpp"

namespace kova::app {

namespace {

constexpr std::string_view kTarget = "kova.news";

class ClientFetcher final : public FeedFetcher {
 public:
  explicit ClientFetcher(std::shared_ptr<const provider::news::NewsClient> client) : client_(std::move(client)) {}
  async::Task<news_feed::SourcePollResult> fetch(provider::news::NewsSource source,
                                                 std::shared_ptr<const provider::news::tag::TagLexicon> lexicon,
                                                 async::CancellationToken token) override {
    return news_feed::fetch_source(*client_, std::move(source), std::move(lexicon), std::move(token));
  }

 private:
  std::shared_ptr<const provider::news::NewsClient> client_;
};

}  // namespace

NewsHub::NewsHub(std::shared_ptr<const provider::news::NewsClient> client,
                 std::shared_ptr<const provider::news::CatalogIndex> index, std::shared_ptr<storage::Store> db)
    : news_client(std::move(client)),
      catalog(std::move(index)),
      store(std::move(db)),
      fetcher(std::make_shared<ClientFetcher>(news_client)),
      feed_updates(async::broadcast::channel<news_feed::SharedFeedUpdate>(kNewsEventRoom).first),
      alerts(async::broadcast::channel<news_feed::NewsAlert>(kNewsEventRoom).first),
      activity(async::watch::channel<bool>(false).first),
      tag_lexicon(std::make_shared<const provider::news::tag::TagLexicon>()) {}

namespace news_feed {

std::shared_ptr<NewsHub> create_hub(std::shared_ptr<const provider::news::NewsClient> news_client,
                                    std::shared_ptr<const provider::news::CatalogIndex> catalog,
                                    std::shared_ptr<storage::Store> store,
                                    const std::filesystem::path* telegram_photos) {
  std::optional<storage::news::NewsSnapshotRow> restored;
  if (store) {
    if (auto loaded = storage::news::load_snapshot(*store); loaded && *loaded) restored = std::move(**loaded);
  }
  auto hub = std::make_shared<NewsHub>(std::move(news_client), std::move(catalog), std::move(store));
  if (restored) {
    auto feed = hub->feed.lock();
    for (auto& item : restored->items) {
      // Kept by an earlier version, before only web addresses were kept.
      item.url = domain::web_address_or_null(item.url);
      const bool saved_photo = item.image_url && telegram_photos != nullptr &&
                               telegram::is_saved_photo_address(*item.image_url, *telegram_photos);
      if (!saved_photo) item.image_url = domain::web_address_or_null(item.image_url);
      feed.value()->seen_ids.insert(item.id);
      feed.value()->item_ids.push_back(item.id);
      feed.value()->items.push_back(std::move(item));
    }
    sort_newest_first(feed.value()->items);
    feed.value()->stored_at = std::move(restored->stored_at);
  }
  return hub;
}

std::optional<RefreshHold> RefreshHold::begin(NewsHub& hub) {
  std::lock_guard lock(hub.refreshes.mu);
  if (hub.refreshes.ending) return std::nullopt;
  const std::uint64_t number = ++hub.refreshes.holds;
  hub.refreshes.under_way.emplace(number, async::CancellationToken());
  return RefreshHold(hub, number);
}

RefreshHold::RefreshHold(RefreshHold&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)), number_(std::exchange(other.number_, 0)) {}

RefreshHold& RefreshHold::operator=(RefreshHold&& other) noexcept {
  if (this != &other) {
    release();
    hub_ = std::exchange(other.hub_, nullptr);
    number_ = std::exchange(other.number_, 0);
  }
  return *this;
}

RefreshHold::~RefreshHold() { release(); }

void RefreshHold::release() noexcept {
  if (hub_ == nullptr) return;
  std::lock_guard lock(hub_->refreshes.mu);
  hub_->refreshes.under_way.erase(number_);
  hub_->refreshes.changed.notify_all();
  hub_ = nullptr;
}

void RefreshHold::watch(const async::CancellationToken& cycle) {
  bool cut = false;
  {
    std::lock_guard lock(hub_->refreshes.mu);
    hub_->refreshes.under_way.insert_or_assign(number_, cycle);
    cut = hub_->refreshes.cut_off;
  }
  if (cut) cycle.cancel();
}

bool RefreshHold::cut_off() const {
  std::lock_guard lock(hub_->refreshes.mu);
  return hub_->refreshes.cut_off;
}

// Bounds of the end's waits once its grace has passed: a cut-off refresh merges what it has at
// once, and a forwarder writes a line.
constexpr auto kCutOffMergeLimit = std::chrono::seconds(2);
constexpr auto kForwardLimit = std::chrono::seconds(2);

void finish_refreshes(NewsHub& hub, std::chrono::steady_clock::time_point bound) {
  auto& r = hub.refreshes;
  std::unique_lock lock(r.mu);
  r.ending = true;
  if (!r.changed.wait_until(lock, bound, [&] { return r.under_way.empty(); })) {
    r.cut_off = true;
    std::vector<async::CancellationToken> cycles;
    for (const auto& [number, cycle] : r.under_way) cycles.push_back(cycle);
    log::info(kTarget, "refresh_cut_off_at_end_of_input", {{"refreshes", cycles.size()}});
    // Cancelling may resume a cycle on this thread: not under the lock.
    lock.unlock();
    for (const auto& cycle : cycles) cycle.cancel();
    lock.lock();
    r.changed.wait_for(lock, kCutOffMergeLimit, [&] { return r.under_way.empty(); });
  }
  const std::uint64_t target = r.published;
  const bool passed_on = r.changed.wait_for(lock, kForwardLimit, [&] {
    return std::all_of(r.forwarded.begin(), r.forwarded.end(), [&](const auto& f) { return f.second >= target; });
  });
  if (!passed_on || !r.under_way.empty()) {
    log::warn(kTarget, "refresh_unfinished_at_end_of_input", {{"refreshes", r.under_way.size()}});
  }
}

void finish_refreshes(AppState& state, std::chrono::steady_clock::time_point bound) {
  if (const auto* hub = state.news_hub_slot().get(); hub && *hub) finish_refreshes(**hub, bound);
}

void note_forwarded(NewsHub& hub, std::uint64_t registration, std::uint64_t sequence) {
  std::lock_guard lock(hub.refreshes.mu);
  auto& last = hub.refreshes.forwarded[registration];
  last = std::max(last, sequence);
  hub.refreshes.changed.notify_all();
}

void forwarder_ended(NewsHub& hub, std::uint64_t registration) {
  std::lock_guard lock(hub.refreshes.mu);
  hub.refreshes.forwarded.erase(registration);
  hub.refreshes.changed.notify_all();
}

std::uint64_t published_so_far(NewsHub& hub) {
  std::lock_guard lock(hub.refreshes.mu);
  return hub.refreshes.published;
}

std::expected<Subscription, AppError> add_subscription(const std::shared_ptr<NewsHub>& hub, std::string id, bool active,
                                                      std::span<const std::string> feeds,
                                                      const async::CancellationToken& token) {
  auto sources = provider::news::pairs_from_rows(*hub->catalog, feeds);
  bool first = false;
  std::uint64_t number = 0;
  std::optional<async::broadcast::Receiver<SharedFeedUpdate>> receiver;
  {
    auto registry = hub->subscriptions.lock();
    if (!registry) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
    first = (*registry)->empty();
    number = ++hub->registrations;
    (**registry)[id] = NewsHub::Registration{active, number};
    // Its forwarder has passed on everything published before its receiver.
    std::lock_guard lock(hub->refreshes.mu);
    receiver.emplace(hub->feed_updates.subscribe());
    hub->refreshes.forwarded[number] = hub->refreshes.published;
  }
  publish_activity(*hub);
  Subscription out{std::move(*receiver), std::move(id),
                   static_cast<std::uint16_t>(std::min<std::size_t>(sources.size(), 65'535)), number};
  if (!first) return out;

  auto loop_token = token.child_token();
  {
    std::lock_guard lock(hub->feed_task_mutex);
    if (hub->feed_task) hub->feed_task->cancel();
    hub->feed_task = loop_token;
  }
  if (auto feed = hub->feed.lock()) {
    auto& state = **feed;
    state.source_order.clear();
    for (const auto& source : sources) {
      state.source_order.push_back(source.url);
      if (!state.sources.contains(source.url))
        state.sources.emplace(source.url, NewsSourceStatus{source.name, source.url, source.tier, 0, std::nullopt, std::nullopt});
    }
  }
  std::vector<provider::news::NewsSource> priority;
  std::vector<provider::news::NewsSource> broad;
  for (auto& source : sources) {
    if (source.tier == NewsFeedTier::Priority) {
      priority.push_back(std::move(source));
    } else {
      broad.push_back(std::move(source));
    }
  }
  // Its first cycle is under way from now: the subscription is answered before the loop runs.
  async::spawn(run_feed_loop(hub, std::move(priority), std::move(broad), hub->activity.subscribe(), loop_token,
                             RefreshHold::begin(*hub)));
  return out;
}

bool remove_subscription(NewsHub& hub, std::string_view id, std::optional<std::uint64_t> registration) {
  bool present = false;
  {
    auto registry = hub.subscriptions.lock();
    if (!registry) return false;
    auto it = (*registry)->find(id);
    present = it != (*registry)->end() && (!registration || it->second.number == *registration);
    if (present) (*registry)->erase(it);
    if ((*registry)->empty()) {
      std::lock_guard lock(hub.feed_task_mutex);
      if (hub.feed_task) {
        hub.feed_task->cancel();
        hub.feed_task.reset();
      }
    }
  }
  publish_activity(hub);
  return present;
}

bool set_activity(NewsHub& hub, std::string_view id, bool active) {
  bool present = false;
  {
    auto registry = hub.subscriptions.lock();
    if (!registry) return false;
    auto it = (*registry)->find(id);
    present = it != (*registry)->end();
    if (present) it->second.active = active;
  }
  publish_activity(hub);
  return present;
}

void publish_activity(NewsHub& hub) {
  bool any = false;
  if (auto registry = hub.subscriptions.lock()) {
    any = std::any_of((*registry)->begin(), (*registry)->end(), [](const auto& entry) { return entry.second.active; });
  }
  hub.activity.send_if_modified([any](bool& value) {
    if (value == any) return false;
    value = any;
    return true;
  });
}

PublishTurn take_publish_turn(NewsHub& hub) { return PublishTurn(hub.publish_turn); }

void publish_update(NewsHub& hub, NewsFeedUpdate update, PublishTurn turn) {
  update.encoded = std::make_shared<const std::string>(json::to_json(update));
  {
    // Numbered as it is sent, so that a receiver made meanwhile has it or counts it as passed on.
    std::lock_guard lock(hub.refreshes.mu);
    update.sequence = ++hub.refreshes.published;
    (void)hub.feed_updates.send(std::make_shared<const NewsFeedUpdate>(std::move(update)));
    hub.refreshes.changed.notify_all();
  }
  turn.unlock();  // the next builder's update may go now
}

std::optional<std::vector<NewsItem>> publish_source_results(NewsHub& hub, std::vector<SourcePollResult> results,
                                                            const std::string& now) {
  std::optional<CycleMerge> merged;
  PublishTurn turn;
  {
    auto feed = hub.feed.lock();
    if (!feed) return std::nullopt;
    merged = apply_source_results(**feed, std::move(results), now);
    turn = take_publish_turn(hub);
  }
  publish_update(hub, std::move(merged->update), std::move(turn));
  return std::move(merged->added);
}

NewsFeedUpdate snapshot(NewsHub& hub) {
  if (auto feed = hub.feed.lock()) return feed_snapshot(**feed);
  NewsFeedUpdate empty;
  empty.reset = true;
  return empty;
}

std::shared_ptr<const provider::news::tag::TagLexicon> tag_lexicon_snapshot(NewsHub& hub) {
  std::lock_guard lock(hub.lexicon_mutex);
  return hub.tag_lexicon;
}

void set_tag_lexicon(NewsHub& hub, provider::news::tag::TagLexicon lexicon) {
  auto fresh = std::make_shared<const provider::news::tag::TagLexicon>(std::move(lexicon));
  std::lock_guard lock(hub.lexicon_mutex);
  hub.tag_lexicon.swap(fresh);
  // The previous lexicon leaves with `fresh`, after the lock, or with its last reader.
}

std::optional<std::string> kept_article_text(NewsHub& hub, std::string_view url) {
  std::lock_guard lock(hub.wire_mutex);
  const auto key = normalize_link(url);
  if (auto it = hub.wire_articles.texts.find(key); it != hub.wire_articles.texts.end()) return it->second;
  return std::nullopt;
}

domain::NewsArticleView wire_view(domain::NewsArticleView view, std::string_view url) {
  log::debug(kTarget, "article_served_from_wire", {{"chars", view.text_length}});
  view.url = std::string(url);
  view.resolved_url = std::string(url);
  view.title.reset();
  view.byline.reset();
  view.published_at.reset();
  view.blocked = false;
  return view;
}

std::optional<domain::NewsArticleView> article_from_wire(NewsHub& hub, std::string_view url) {
  const auto text = kept_article_text(hub, url);
  if (!text) return std::nullopt;
  auto view = provider::news::read_wire_text_now(*text, url);
  if (!view) return std::nullopt;
  return wire_view(std::move(*view), url);
}

void keep_article_text(NewsHub& hub, std::string_view url, std::string_view text) {
  std::lock_guard lock(hub.wire_mutex);
  keep_wire_article(hub.wire_articles, url, text);
}

bool alpaca_post_to_item(NewsHub& hub, const provider::alpaca::AlpacaNewsItem& post,
                         const provider::news::tag::TagLexicon& lexicon) {
  if (log::enabled(log::Level::Debug)) {
    log::debug(kTarget, "alpaca_post_received",
               {{"source", post.source},
                {"body_chars", post.content ? post.content->size() : 0},
                {"url", post.url ? url::without_userinfo(*post.url) : std::string("none")}});
  }
  if (post.content && post.url) keep_article_text(hub, *post.url, *post.content);
  NewsItem item = alpaca_item(post, lexicon);
  std::optional<NewsFeedUpdate> update;
  PublishTurn turn;
  {
    auto feed = hub.feed.lock();
    if (!feed) return false;
    update = merge_alpaca_item(**feed, std::move(item), hub.alpaca_stream_url,
                               timetext::format_rfc3339(async::wall_now(), timetext::Offset::PlusZero));
    if (!update) return false;
    turn = take_publish_turn(hub);
  }
  publish_update(hub, std::move(*update), std::move(turn));
  return true;
}

void store_feed_snapshot(NewsHub& hub) {
  if (!hub.store) return;
  std::vector<NewsItem> items;
  {
    auto feed = hub.feed.lock();
    if (!feed) return;
    items.assign((*feed)->items.begin(), (*feed)->items.end());
  }
  (void)storage::news::store_snapshot(*hub.store, items);  // a failed save waits for the next one
}

std::expected<void, AppError> store_feed_snapshot_before_closing(AppState& state, const ApplicationClosing&) {
  if (const auto* hub = state.news_hub_slot().get(); hub && *hub) store_feed_snapshot(**hub);
  return {};
}

}  // namespace news_feed

namespace news_ticker {

std::vector<domain::NewsItem> cached_for_symbol(NewsHub& hub, std::string_view ticker) {
  const std::string wanted = text::to_ascii_upper(text::trim(ticker));
  std::vector<domain::NewsItem> out;
  auto feed = hub.feed.lock();
  if (!feed) return out;
  for (const auto& item : (*feed)->items) {
    if (std::find(item.symbols.begin(), item.symbols.end(), wanted) != item.symbols.end()) out.push_back(item);
  }
  return out;
}

}  // namespace news_ticker

namespace {

// "host:port" of a base URL, as the article guard lists admitted authorities.
std::string authority_of(std::string_view base) {
  std::string_view rest = base;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  return text::to_ascii_lower(rest.substr(0, rest.find_first_of("/?#")));
}

}  // namespace

namespace {

// The account's post queue while a hub is built: handed to the hub, or put back into the
// application state when the build fails, so that the next build still gets it.
class TakenPostQueue {
 public:
  explicit TakenPostQueue(AppState& state) : state_(state), queue_(state.take_telegram_post_queue()) {}
  ~TakenPostQueue() {
    if (queue_) state_.put_telegram_post_queue(std::move(queue_));
  }
  TakenPostQueue(const TakenPostQueue&) = delete;
  TakenPostQueue& operator=(const TakenPostQueue&) = delete;
  void hand_to(NewsHub& hub) {
    if (!queue_) return;
    std::lock_guard lock(hub.telegram_posts_mutex);
    if (hub.telegram_posts) return;  // a racing build handed over its own
    hub.telegram_posts.emplace(std::move(queue_->receiver));
    queue_.reset();
  }

 private:
  AppState& state_;
  std::shared_ptr<TelegramPostQueue> queue_;
};

}  // namespace

std::expected<std::shared_ptr<NewsHub>, AppError> news_hub(AppState& state, async::Runtime* runtime) {
  auto& slot = state.news_hub_slot();
  if (const auto* existing = slot.get()) return *existing;
  TakenPostQueue posts(state);
  auto catalog = provider::news::catalog::load_catalog();
  provider::news::NewsClientOptions options;
  const AppConfig& config = state.config();
  const bool test = config.environment == AppEnvironment::Test;
  if (test) {
    // Tests reach feeds and pages only through the endpoint file: every feed host is asked at
    // that base, and an unreplaced row leaves a base no request gets through.
    options.feed_base = config.endpoints.base_url("news.feeds");
    if (config.endpoints.overridden("news.feeds"))
      options.admitted_authorities.push_back(authority_of(*options.feed_base));
    // Pages of loopback fakes are reached on any address and port: hosts of their own.
    options.admit_loopback = true;
  }
  std::vector<std::string> reachable = options.admitted_authorities;
  auto client = provider::news::new_client(kNewsClientAgent, catalog, std::move(options));
  if (!client) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  auto store = state.store();
  if (!store) return std::unexpected(store.error());
  auto search = provider::yfinance::zirurur_http_client();
  if (!search) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  auto hub = news_feed::create_hub(std::move(*client), std::move(catalog), std::move(*store), state.telegram_photos_dir());
  if (test) hub->reachable_pages = std::move(reachable);
  hub->search_client = std::make_shared<const http::Client>(std::move(*search));
  hub->search_base = config.endpoints.base_url("yahoo.query2");
  auto data = provider::clients::build_client(provider::clients::yahoo_plain());
  if (!data) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  hub->data_client = std::make_shared<const provider::yfinance::YahooClient>(
      provider::yfinance::YahooClient{std::move(*data), yahoo_endpoints(config)});
  if (test && config.endpoints.overridden("telegram.media"))
    hub->media_test_base = config.endpoints.base_url("telegram.media");
  hub->media_reachable = !test || hub->media_test_base.has_value();
  auto media = provider::clients::builder(provider::clients::news());
  media.timeout(std::chrono::seconds(10)).max_body_bytes(news_images::kMaxImageBytes);
  media.redirect(http::RedirectPolicy::custom([base = hub->media_test_base](const http::RedirectHop& hop) {
    return news_images::redirect_allowed(hop, base) ? http::RedirectAction::Follow : http::RedirectAction::Refuse;
  }));
  auto media_client = media.build();
  if (!media_client) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  hub->media_client = std::make_shared<const http::Client>(std::move(*media_client));
  hub->alpaca_stream_base = config.endpoints.base_url("alpaca.stream");
  hub->alpaca_stream_url = hub->alpaca_stream_base + "/v1beta1/news";
  auto pages = provider::clients::build_client(provider::clients::news_feed_browser());
  if (!pages) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  hub->browser_client = std::make_shared<const http::Client>(std::move(*pages));
  hub->telegram_site = provider::telegram::PreviewSite{config.endpoints.base_url("telegram.preview")};
  hub->telegram_reachable = endpoint_reachable(config, "telegram.preview");
  hub->telegram_account = &state.telegram_account_slot();
  hub->runtime = runtime ? runtime : async::Runtime::current();
  // Concurrent first calls may each build one; the first stored is handed to everybody.
  const NewsHub* built = hub.get();
  auto kept = slot.offer(std::move(hub));
  posts.hand_to(*kept);
  if (kept.get() != built) return kept;
  // The hub that was kept starts its Alpaca news stream and, with a channel switched on, its
  // Telegram tier, once.
  sync_alpaca_news_stream(state, kept);
  if (state.has_enabled_telegram_channels()) news_feed::run_telegram_tier(kept, state.shutdown_token());
  return kept;
}

async::Task<std::expected<std::shared_ptr<NewsHub>, AppError>> news_hub_for_task(AppState& state) {
  if (const auto* built = state.news_hub_slot().get()) co_return *built;
  auto* runtime = async::Runtime::current();
  auto build = [&state, runtime] { return news_hub(state, runtime); };
  co_return co_await async::run_blocking(std::move(build));
}

}  // namespace kova::app
