// The Telegram tier: its start, the loop with its scrape cycles and pushed posts, and the post
// queue of the signed-in account.
#include "news/telegram_tier.hpp"

#include <chrono>
#include <map>
#include <utility>

#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/libicu/library.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/provider/telegram/dedupe.hpp"
#include "kova/storage/settings.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"
#include "news/news_hub.hpp"
#include "telegram/telegram_account.hpp"

namespace kova::app {

namespace {

// Feeds posts of followed Telegram channels into the news feed. Settings saves and restores lead
// through HubTelegramTier to run_telegram_tier, which spawns one loop per hub. The loop switches
// between scrape_cycle, which reads channel pages as a batch, and publish_pushed_post, which
// handles one post from the account's queue; both merge into the hub's feed before they send
// alerts. Preferences are read again before each cycle and each pushed post, so a changed setting
// takes effect without restarting the loop. TierMemory belongs to the loop and carries duplicate
// and priming state between cycles.
constexpr std::string_view kTarget = "kova.news";
// Tested after a scrape cycle, so a snapshot falls to the first cycle that ends at least 300 s
// after the previous one.
constexpr async::Duration kSnapshotEvery = std::chrono::seconds(300);

// The tier of the application's hub: its start builds the hub when it does not exist yet.
class HubTelegramTier final : public TelegramTier {
 public:
  explicit HubTelegramTier(AppState& state) : state_(state) {}
  std::expected<void, AppError> start() override {
    auto hub = news_hub(state_);
    if (!hub) return std::unexpected(std::move(hub.error()));
    news_feed::run_telegram_tier(*hub, state_.shutdown_token());
    return {};
  }

 private:
  AppState& state_;
};

std::string now_text() { return timetext::format_rfc3339(async::wall_now(), timetext::Offset::PlusZero); }

}  // namespace

std::shared_ptr<TelegramTier> telegram_tier(AppState& state) {
  const auto* held = state.telegram_tier_slot().get();
  // The returned copy shares ownership, so the tier stays alive while the caller uses it.
  return held ? *held : nullptr;
}

void install_telegram_tier(AppState& state) { (void)state.telegram_tier_slot().offer(std::make_shared<HubTelegramTier>(state)); }

void start_telegram_tier_if_enabled(AppState& state) {
  if (!state.has_enabled_telegram_channels()) return;
  if (auto tier = telegram_tier(state)) {
    // A failed start falls through to the same log line as a missing tier; the error itself is
    // dropped.
    if (tier->start()) return;
  }
  log::info("kova.news", "telegram_tier_not_started", {{"reason", "wire_unavailable"}});
}

// Success is returned as soon as the work is detached, so a tier that cannot start does not fail
// the save. The closure holds the state by reference, so the state has to outlive it.
std::expected<void, AppError> start_telegram_tier_after_settings_saved(AppState& state, const SettingsSaved& notice) {
  notice.spawn_detached([&state] { start_telegram_tier_if_enabled(state); });
  return {};
}

std::expected<void, AppError> start_telegram_tier_after_restore(AppState& state, const WorkspaceRestored& notice) {
  notice.spawn_detached([&state] { start_telegram_tier_if_enabled(state); });
  return {};
}

namespace news_feed {

TierMemory::TierMemory()
    : dedupe(std::make_unique<provider::telegram::dedupe::DedupeMemory>(provider::telegram::dedupe::empty_memory())) {}
// Defined here, where DedupeMemory is a complete type; the header only declares it, and unique_ptr
// cannot delete an incomplete type.
TierMemory::~TierMemory() = default;
TierMemory::TierMemory(TierMemory&&) noexcept = default;
TierMemory& TierMemory::operator=(TierMemory&&) noexcept = default;

domain::NewsAlertPreferences load_alert_preferences(NewsHub& hub) {
  if (!hub.store) return domain::NewsAlertPreferences::make_default();
  auto settings = storage::settings::load_settings_for_services(*hub.store);
  if (!settings) return domain::NewsAlertPreferences::make_default();
  return std::move(settings->news_alerts);
}

// The post is converted before the feed is locked, which keeps the lock to the merge alone. A post
// that yields no story, or a feed that cannot be locked, ends the call without an update or an
// alert.
void publish_pushed_post(NewsHub& hub, const PushedChannelPost& pushed, const domain::NewsAlertPreferences& preferences) {
  const auto lexicon = tag_lexicon_snapshot(hub);
  auto story = telegram_story(pushed, preferences, *lexicon, hub.telegram_site);
  if (!story) return;
  std::optional<TelegramMerge> merged;
  PublishTurn turn;
  {
    auto feed = hub.feed.lock();
    if (!feed) return;
    merged = merge_telegram_story(**feed, std::move(*story), now_text());
    // Taken while the feed is still locked, so turns are handed out in the order of the merges.
    // The publishing itself happens after the lock is released.
    turn = take_publish_turn(hub);
  }
  publish_update(hub, std::move(merged->update), std::move(turn));
  for (auto& alert : merged->alerts) (void)hub.alerts.send(std::move(alert));
}

async::Task<bool> scrape_cycle(std::shared_ptr<NewsHub> hub, const domain::NewsAlertPreferences& preferences,
                               TierMemory& memory, const async::CancellationToken& token) {
  std::vector<std::string> pushed;
  if (hub->telegram_account) {
    // Channels the account already pushes are left out of the scrape, so their posts are not
    // fetched a second time from the public page. Without a signed-in account the list stays empty
    // and every enabled channel is scraped.
    if (const auto* account = hub->telegram_account->get(); account && *account)
      pushed = domain::pushed_channel_usernames(telegram::status_snapshot(**account));
  }
  const auto lexicon = tag_lexicon_snapshot(*hub);
  const auto cycle = token.child_token();
  std::vector<const domain::TelegramChannel*> channels;
  // Where the channel host may not be contacted (tests that did not replace it) no page is read
  // and the feed hears nothing of the channels; pushed posts still arrive.
  if (!hub->telegram_reachable || !hub->browser_client) co_return true;
  // The collected pointers refer into the preferences, which must therefore stay alive and
  // unchanged until the cycle ends.
  for (const auto* channel : domain::select_flagged_items(preferences.channels)) {
    bool by_account = false;
    for (const auto& name : pushed) by_account = by_account || text::equals_ignoring_ascii_case(name, channel->username);
    if (!by_account) channels.push_back(channel);
  }

  std::vector<SourcePollResult> results;
  std::vector<NewsItem> items;
  std::map<std::string, std::size_t, std::less<>> channel_of;
  for (const auto* channel : channels) {
    // Cancelling stops further page reads, but the pages read so far still go through the merge
    // below.
    if (cycle.is_cancelled()) break;
    // Each pass adds exactly one result, read or failed, in channel order, so this number indexes
    // both `results` and `channels`. If the third page fails, its error sits at 2 and the fourth
    // channel still gets 3. Skipping the failed one would judge later posts by another channel's
    // alert settings.
    const std::size_t index = results.size();
    std::string url = channel_page_url(hub->telegram_site, channel->username);
    auto fetching = provider::telegram::fetch_channel_page(*hub->browser_client, hub->telegram_site, channel->username,
                                                           std::nullopt, cycle.child_token());
    auto page = co_await std::move(fetching);
    if (!page) {
      std::string name = text::trim(channel->display_name).empty() ? "@" + channel->username : channel->display_name;
      results.push_back(SourcePollResult{std::move(name), std::move(url), NewsFeedTier::Telegram,
                                         std::move(page.error().message)});
      continue;
    }
    std::string name = provider::telegram::title_or_fallback(*channel, page->title);
    // The posts' headlines are read and told apart with ICU's classes and case mapping.
    if (auto icu = libicu::needed(); !icu) {
      results.push_back(SourcePollResult{std::move(name), std::move(url), NewsFeedTier::Telegram, std::move(icu.error())});
      continue;
    }
    std::size_t taken = 0;
    // Runs from the end of the page, and a post that cannot be converted counts too: of 25 posts,
    // the last 20 are looked at and the first 5 are not.
    for (auto post = page->posts.rbegin(); post != page->posts.rend() && taken < kMaxPostsPerPage; ++post, ++taken) {
      auto item = provider::telegram::post_to_news_item(*post, *channel, name, hub->telegram_site);
      if (!item) continue;
      // Symbols set by the conversion are kept; the lexicon is consulted only when there are none.
      if (item->symbols.empty())
        item->symbols = provider::news::tag::tag_symbols(*lexicon, item->headline, item->summary.value_or(std::string()));
      channel_of[item->id] = index;
      items.push_back(std::move(*item));
    }
    // The list starts empty and receives the posts that pass the duplicate check below. A page
    // without any still reports its channel as read.
    results.push_back(SourcePollResult{std::move(name), std::move(url), NewsFeedTier::Telegram, std::vector<NewsItem>{}});
  }

  // Posts of all pages are checked in one batch together with the memory of earlier cycles, so a
  // repeat can be recognised across channels.
  auto kept = provider::telegram::dedupe::drop_near_duplicates(*memory.dedupe, std::move(items));
  std::map<std::string, domain::NewsAlertLane, std::less<>> plans;
  for (auto& item : kept) {
    const auto found = channel_of.find(item.id);
    if (found == channel_of.end()) continue;
    // Stored before the item is moved into its list, because the move takes the id with it.
    plans[item.id] = alert_plan(preferences, *channels[found->second], item.impact);
    if (auto* list = std::get_if<std::vector<NewsItem>>(&results[found->second].outcome)) list->push_back(std::move(item));
  }
  // A cycle without results also leaves the memory unprimed, so the first cycle that has some is
  // still the silent one.
  if (results.empty()) co_return true;

  auto added = publish_source_results(*hub, std::move(results), now_text());
  if (!added) co_return false;
  if (!memory.primed) {
    memory.primed = true;  // the first cycle only fills the feed: what was there already is no news
    co_return true;
  }
  // Alerts go by the items the publish handed back, not by everything scraped, and each needs a
  // plan that raises one.
  for (auto& item : *added) {
    const auto plan = plans.find(item.id);
    if (plan == plans.end() || !plan->second.raises_alert()) continue;
    (void)hub->alerts.send(NewsAlert{std::move(item), plan->second});
  }
  co_return true;
}

namespace {

// Reading the store blocks, so it runs on the blocking pool. The closure has its own share of the
// hub, which keeps it alive for the read.
async::Task<domain::NewsAlertPreferences> preferences_off_runtime(std::shared_ptr<NewsHub> hub) {
  auto read = [hub] { return load_alert_preferences(*hub); };
  co_return co_await async::run_blocking(std::move(read));
}

async::Task<void> telegram_tier_loop(std::shared_ptr<NewsHub> hub,
                                     std::optional<async::mpsc::Receiver<PushedChannelPost>> posts,
                                     async::CancellationToken token) {
  TierMemory memory;
  async::Instant next_cycle = async::now();
  async::Instant last_snapshot = next_cycle;
  bool posts_open = posts.has_value();
  while (!token.is_cancelled()) {
    if (async::now() >= next_cycle) {
      // Counted from the start of the cycle, not its end: a cycle that takes 3 s is followed by a
      // wait of about 7 s.
      next_cycle = async::now() + kTelegramCycle;
      const auto preferences = co_await preferences_off_runtime(hub);
      if (!co_await scrape_cycle(hub, preferences, memory, token)) break;
      if (async::now() - last_snapshot >= kSnapshotEvery) {
        last_snapshot = async::now();
        co_await store_feed_snapshot_off_runtime(hub);
      }
      continue;
    }
    std::optional<bool> cancelled;
    // The outer optional tells whether the receive finished, the inner one whether it brought a
    // post; finished but empty means the queue was closed.
    std::optional<std::optional<PushedChannelPost>> received;
    std::optional<bool> slept;
    {
      std::vector<async::Task<void>> waits;
      waits.push_back(async::into(token.cancelled(), cancelled));
      if (posts_open) waits.push_back(async::into(posts->recv(), received));
      waits.push_back(async::into(async::sleep_until(next_cycle), slept));
      co_await async::first_of(std::move(waits));
    }
    // Several may be ready together (a wait that finished while being stopped keeps its result):
    // each is handled, in a fresh random order so none is always preferred; a post already taken
    // off the queue is published whenever the timer fired with it.
    bool end = false;
    // The third branch is the timer and needs no handling, since the test at the top of the loop
    // starts the next cycle.
    for (const auto branch : async::random_order(3)) {
      if (branch == 0 && cancelled) {
        end = true;
        break;
      }
      if (branch != 1 || !received) continue;
      if (!*received) {
        posts_open = false;  // the account let its end go: pages only from now on
        continue;
      }
      const auto preferences = co_await preferences_off_runtime(hub);
      publish_pushed_post(*hub, **received, preferences);
    }
    if (end) break;
  }
  // Reached after cancellation and after a feed that can no longer be merged alike, so what was
  // gathered since the last snapshot is stored in both cases.
  co_await store_feed_snapshot_off_runtime(hub);
  if (posts) posts->close();  // what is still queued is dropped with it
}

}  // namespace

void run_telegram_tier(const std::shared_ptr<NewsHub>& hub, const async::CancellationToken& token) {
  auto child = token.child_token();
  {
    // The test and the assignment share one lock, so two starts at the same moment cannot both
    // spawn a loop.
    std::lock_guard lock(hub->telegram_task_mutex);
    if (hub->telegram_task) return;
    hub->telegram_task = child;
  }
  log::info(kTarget, "telegram_tier_started", {{"interval_secs", kTelegramCycle.count()}});
  std::optional<async::mpsc::Receiver<PushedChannelPost>> posts;
  {
    std::lock_guard lock(hub->telegram_posts_mutex);
    // Exchanging leaves the hub's optional empty; a plain move would leave it engaged with a
    // moved-from receiver.
    posts = std::exchange(hub->telegram_posts, std::nullopt);
  }
  auto* runtime = async::Runtime::current();
  // The caller may be on a thread without a current runtime, such as one of the blocking pool; the
  // hub's runtime takes the loop then.
  if (runtime == nullptr) runtime = hub->runtime;
  if (runtime == nullptr) return;
  runtime->spawn(telegram_tier_loop(hub, std::move(posts), std::move(child)));
}

}  // namespace news_feed

}  // namespace kova::app
