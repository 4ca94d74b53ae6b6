// The live news feed's admission, merges, link key and image address rule.
#include "news/news_feed.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kova/domain/web_address.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::news_feed {

const json::Record<NewsSourceStatus>& json_record(std::type_identity<NewsSourceStatus>) {
  using json::field;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The quoted names are the JSON keys and need not match the C++ names: last_success_at is
  // written as "lastSuccessAt".
  static const json::Record<NewsSourceStatus> r{"NewsSourceStatus",
                                                {field<&NewsSourceStatus::name>("name"),
                                                 field<&NewsSourceStatus::url>("url"),
                                                 field<&NewsSourceStatus::tier>("tier"),
                                                 field<&NewsSourceStatus::items>("items"),
                                                 field<&NewsSourceStatus::last_success_at>("lastSuccessAt"),
                                                 field<&NewsSourceStatus::error>("error")}};
  return r;
}

const json::Record<NewsFeedUpdate>& json_record(std::type_identity<NewsFeedUpdate>) {
  using json::field;
  // The members encoded and sequence have no field here, just as operator== leaves them out: they
  // belong to the sending of an update and never appear in its JSON.
  static const json::Record<NewsFeedUpdate> r{"NewsFeedUpdate",
                                              {field<&NewsFeedUpdate::reset>("reset"),
                                               field<&NewsFeedUpdate::items>("items"),
                                               field<&NewsFeedUpdate::sources>("sources"),
                                               field<&NewsFeedUpdate::fetched_at>("fetchedAt"),
                                               field<&NewsFeedUpdate::live>("live"),
                                               field<&NewsFeedUpdate::stored_at>("storedAt")}};
  return r;
}

const json::Record<NewsAlert>& json_record(std::type_identity<NewsAlert>) {
  using json::field;
  static const json::Record<NewsAlert> r{"NewsAlert", {field<&NewsAlert::item>("item"), field<&NewsAlert::plan>("plan")}};
  return r;
}

namespace {

bool newer(const NewsItem& a, const NewsItem& b) { return a.published_at > b.published_at; }

std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
  constexpr auto top = std::numeric_limits<std::uint32_t>::max();
  // Compares against the room left before adding, so the sum cannot wrap. With a = 4294967290 the
  // room is 5: b = 4 gives 4294967294, while b = 10 gives the maximum, 4294967295.
  return b >= static_cast<std::size_t>(top - a) ? top : a + static_cast<std::uint32_t>(b);
}

std::uint32_t saturating_count(std::size_t n) {
  constexpr auto top = std::numeric_limits<std::uint32_t>::max();
  return n >= top ? top : static_cast<std::uint32_t>(n);
}

// Step 4 of every merge: the key in the report order, and a fresh status when it has none.
NewsSourceStatus& record_source(FeedState& feed, const std::string& key, std::string_view name, NewsFeedTier tier) {
  // The map iterates in key order, so this vector is what remembers the order in which sources
  // first appeared. A known key is not added twice.
  if (std::find(feed.source_order.begin(), feed.source_order.end(), key) == feed.source_order.end())
    feed.source_order.push_back(key);
  auto it = feed.sources.find(key);
  if (it == feed.sources.end())
    it = feed.sources.emplace(key, NewsSourceStatus{std::string(name), key, tier, 0, std::nullopt, std::nullopt}).first;
  // An existing status comes back as it is; name and tier are used only when it is created. The
  // reference points into a std::map node, so later insertions of other sources do not invalidate
  // it.
  return it->second;
}

std::vector<NewsSourceStatus> reported_sources(const FeedState& feed) {
  std::vector<NewsSourceStatus> out;
  out.reserve(feed.source_order.size());
  for (const auto& key : feed.source_order)
    if (auto it = feed.sources.find(key); it != feed.sources.end()) out.push_back(it->second);
  return out;
}

// Steps 7 and 8: the first merge since the hub was built answers the whole feed.
NewsFeedUpdate build_update(FeedState& feed, const Admitted& admitted, const std::string& now) {
  feed.fetched_at = now;
  // Reads the old flag and sets it in one step, so of the updates built here for one FeedState
  // that starts with live false, just the first carries reset; the later ones carry changes alone.
  const bool was_live = std::exchange(feed.live, true);
  NewsFeedUpdate update;
  update.reset = !was_live;
  if (update.reset) {
    // Admission has already merged the batch into feed.items, so the full copy includes the added
    // items and the symbols gained.
    update.items.assign(feed.items.begin(), feed.items.end());
  } else {
    update.items = admitted.added;
    update.items.insert(update.items.end(), admitted.updated.begin(), admitted.updated.end());
  }
  update.sources = reported_sources(feed);
  update.fetched_at = now;
  update.live = true;
  return update;
}

}  // namespace

void sort_newest_first(std::deque<NewsItem>& items) { std::stable_sort(items.begin(), items.end(), newer); }

Admitted admit_new_items(FeedState& feed, std::vector<NewsItem> batch) {
  Admitted out;
  for (auto& item : batch) {
    if (!feed.seen_ids.contains(item.id)) {
      // The id goes into both the set and the queue before the item is moved away, since the move
      // may leave item.id empty. Set and queue must change together, or eviction would forget the
      // wrong ids.
      feed.seen_ids.insert(item.id);
      feed.item_ids.push_back(item.id);
      out.added.push_back(std::move(item));
      continue;
    }
    if (item.symbols.empty() || feed.items.empty()) continue;
    auto stored = std::find_if(feed.items.begin(), feed.items.end(), [&](const NewsItem& i) { return i.id == item.id; });
    // The id is known but its story is not in the feed: it was trimmed earlier, or it was first
    // met in this same batch, whose items join the feed only after the loop. Such a repeat changes
    // nothing.
    if (stored == feed.items.end()) continue;
    bool grew = false;
    for (auto& symbol : item.symbols) {
      if (std::find(stored->symbols.begin(), stored->symbols.end(), symbol) != stored->symbols.end()) continue;
      stored->symbols.push_back(std::move(symbol));
      grew = true;
    }
    // Copies the stored item after its symbols have grown, so subscribers get the complete story
    // and not just the new symbols.
    if (grew) out.updated.push_back(*stored);
  }
  feed.items.insert(feed.items.end(), out.added.begin(), out.added.end());
  // New items were appended behind the stored ones, so with equal times the stable sort leaves
  // stored items first. The trim then cuts from the old end. An added item older than a full feed
  // is cut at once, yet it stays in out.added and its id stays seen.
  sort_newest_first(feed.items);
  while (feed.items.size() > kMaxFeedItems) feed.items.pop_back();
  // Once an id is dropped, the same story counts as new again. With 5,000 ids held and 3 admitted,
  // the 3 oldest are forgotten.
  while (feed.item_ids.size() > kMaxSeenIds) {
    // Erase by the stored text before it leaves the queue.
    if (auto it = feed.seen_ids.find(feed.item_ids.front()); it != feed.seen_ids.end()) feed.seen_ids.erase(it);
    feed.item_ids.pop_front();
  }
  std::stable_sort(out.added.begin(), out.added.end(), newer);
  return out;
}

// For example, " /News/?id=7#top " is trimmed, loses "#top" and "?id=7", then the slash that is
// now last, and becomes "/news". The slashes must go after the query, which would otherwise hide
// them. The path is lowered too, so links that differ only in case share a key.
std::string normalize_link(std::string_view link) {
  std::string_view s = text::trim(link);
  if (const auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (const auto query = s.find('?'); query != std::string_view::npos) s = s.substr(0, query);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return text::to_ascii_lower(s);
}

bool check_image_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // The comparison is exact: plain http and a scheme in capitals are both refused.
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  // What stands before the last '@' is user information, not the host, so a permitted name placed
  // there does not make the address pass.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
  // Any colon in the host refuses the address, which rules out explicit ports, even 443, and IPv6
  // literals.
  if (host.empty() || host.find(':') != std::string_view::npos) return false;
  // A backslash or a control character in the authority is read differently by the HTTP
  // client than by this rule: such an address names no host the rule can vouch for.
  for (const char c : authority) {
    // As an unsigned value, a byte from 0x80 up is not mistaken for a control character where char
    // is signed.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7F || c == ' ') return false;
  }
  for (const auto media : kTelegramMediaHosts) {
    if (host == media) return true;
    // The dot check accepts true subdomains only. In "cdn4.telesco.pe" (15 bytes against 10) index
    // 4 is '.', so it passes; in "mytelesco.pe" index 1 is 'y', so it does not. The size test
    // comes first because the index would wrap for a host no longer than the name.
    if (host.size() > media.size() && host.ends_with(media) && host[host.size() - media.size() - 1] == '.') return true;
  }
  return false;
}

CycleMerge apply_source_results(FeedState& feed, std::vector<SourcePollResult> results, const std::string& now) {
  std::vector<NewsItem> batch;
  for (auto& result : results) {
    NewsSourceStatus& status = record_source(feed, result.url, result.name, result.tier);
    if (auto* items = std::get_if<std::vector<NewsItem>>(&result.outcome)) {
      // Counts what the source returned in this poll, replacing the previous count, whether or not
      // the items are new to the feed.
      status.items = saturating_count(items->size());
      status.last_success_at = now;
      status.error.reset();
      std::move(items->begin(), items->end(), std::back_inserter(batch));
    } else {
      // A failed poll changes the error alone; the item count and the time of the last success
      // still describe the last good poll.
      status.error = std::get<std::string>(std::move(result.outcome));
    }
  }
  // All sources are pooled into one batch, so the feed is sorted and trimmed once and the cycle
  // yields a single update.
  Admitted admitted = admit_new_items(feed, std::move(batch));
  CycleMerge merged;
  merged.update = build_update(feed, admitted, now);
  // Moved only now, because build_update still reads the added items.
  merged.added = std::move(admitted.added);
  return merged;
}

NewsItem alpaca_item(const provider::alpaca::AlpacaNewsItem& post, const provider::news::tag::TagLexicon& lexicon) {
  NewsItem item;
  item.id = provider::news::headline_fingerprint(post.headline, post.url.value_or(std::string()));
  item.headline = post.headline;
  item.summary = post.summary;
  item.url = domain::web_address_or_null(post.url);
  item.source = post.source;
  item.source_kind = domain::NewsSourceKind::Alpaca;
  item.category = "equities";
  item.source_type = "press-release";
  item.published_at = post.published_at;
  item.symbols = post.symbols;
  if (item.symbols.empty())
    item.symbols = provider::news::tag::tag_symbols(lexicon, post.headline, post.summary.value_or(std::string()));
  item.impact = provider::news::tag::headline_impact(post.headline);
  return item;
}

std::optional<NewsFeedUpdate> merge_alpaca_item(FeedState& feed, NewsItem item, std::string_view stream_url,
                                                const std::string& now) {
  NewsSourceStatus& status = record_source(feed, std::string(stream_url), kAlpacaStreamName, NewsFeedTier::Alpaca);
  status.last_success_at = now;
  status.error.reset();
  std::vector<NewsItem> batch;
  batch.push_back(std::move(item));
  Admitted admitted = admit_new_items(feed, std::move(batch));
  // The status is looked up again: admission does not touch the map, but keep no reference across it.
  auto& again = feed.sources.find(stream_url)->second;
  again.items = saturating_add(again.items, admitted.added.size());
  // Returning before build_update leaves live and fetched_at untouched, so a repeated post does
  // not use up the one reset update.
  if (admitted.added.empty() && admitted.updated.empty()) return std::nullopt;
  return build_update(feed, admitted, now);
}

domain::NewsAlertLane alert_plan(const domain::NewsAlertPreferences& preferences, const domain::TelegramChannel& channel,
                                 domain::NewsImpact impact) {
  if (channel.route != domain::NewsDelivery::FeedAndToast) return domain::NewsAlertLane{false, 0, false, false, false};
  switch (impact) {
    case domain::NewsImpact::Breaking: return preferences.breaking;
    case domain::NewsImpact::High: return preferences.high;
    case domain::NewsImpact::Normal: break;
  }
  return preferences.normal;
}

std::string channel_page_url(const provider::telegram::PreviewSite& site, std::string_view username) {
  return site.base + "/s/" + std::string(username);
}

std::optional<TelegramStory> telegram_story(const PushedChannelPost& pushed, const domain::NewsAlertPreferences& preferences,
                                            const provider::news::tag::TagLexicon& lexicon,
                                            const provider::telegram::PreviewSite& site) {
  const domain::TelegramChannel* channel = preferences.channel_for(pushed.username);
  if (channel == nullptr) return std::nullopt;
  // A blank display name falls back to the configured username.
  std::string display =
      text::trim(channel->display_name).empty() ? channel->username : channel->display_name;
  auto item = provider::telegram::post_to_news_item(pushed.post, *channel, display, site);
  if (!item) return std::nullopt;
  if (item->symbols.empty())
    item->symbols = provider::news::tag::tag_symbols(lexicon, item->headline, item->summary.value_or(std::string()));
  auto plan = alert_plan(preferences, *channel, item->impact);
  // The page URL uses the configured username, not the pushed spelling, so pushes that differ in
  // case reach the same source entry.
  return TelegramStory{std::move(*item), std::move(display), channel_page_url(site, channel->username), plan};
}

TelegramMerge merge_telegram_story(FeedState& feed, TelegramStory story, const std::string& now) {
  NewsSourceStatus& status = record_source(feed, story.page_url, story.display_name, NewsFeedTier::Telegram);
  status.last_success_at = now;
  status.error.reset();
  std::vector<NewsItem> batch;
  batch.push_back(std::move(story.item));
  Admitted admitted = admit_new_items(feed, std::move(batch));
  for (auto& [key, counted] : feed.sources) {
    if (counted.tier == NewsFeedTier::Telegram && counted.name == story.display_name) {
      counted.items = saturating_add(counted.items, admitted.added.size());
      break;
    }
  }
  TelegramMerge out;
  out.update = build_update(feed, admitted, now);
  // Only added items alert; a repeated post that merely brings new symbols updates the feed
  // silently.
  if (story.plan.raises_alert()) {
    for (const auto& item : admitted.added) out.alerts.push_back(NewsAlert{item, story.plan});
  }
  return out;
}

void keep_wire_article(WireArticleStore& store, std::string_view url, std::string_view text) {
  if (text.size() > kMaxWireArticleBytes) return;
  std::string key = normalize_link(url);
  // A link already kept retains its first text and its place in the eviction order.
  if (key.empty() || store.texts.contains(key)) return;
  // The key is copied into the map first and moved into the queue after; the reverse order would
  // store the text under a moved-from key.
  store.texts.emplace(key, std::string(text));
  store.order.push_back(std::move(key));
  while (store.order.size() > kMaxWireArticles) {
    if (auto it = store.texts.find(store.order.front()); it != store.texts.end()) store.texts.erase(it);
    store.order.pop_front();
  }
}

NewsFeedUpdate feed_snapshot(const FeedState& feed) {
  NewsFeedUpdate update;
  update.reset = true;
  update.items.assign(feed.items.begin(), feed.items.end());
  update.sources = reported_sources(feed);
  update.fetched_at = feed.fetched_at;
  update.live = feed.live;
  // Merge updates leave stored_at unset; a snapshot carries it, and leaves the feed's live flag as
  // it was.
  update.stored_at = feed.stored_at;
  return update;
}

}  // namespace kova::app::news_feed
