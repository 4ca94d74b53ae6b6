// The live news feed's state and its rules: which stories enter the feed, how a cycle's results,
// an Alpaca post or a pushed channel post merge into it, the link key of kept article texts,
// and the picture addresses the image proxy may fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kova/domain/news.hpp"
#include "kova/domain/settings.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "kova/provider/telegram/parse.hpp"
#include "kova/provider/telegram/telegram.hpp"
#include "telegram/telegram_post_queue.hpp"

namespace kova::provider::news::tag {
class TagLexicon;
}

namespace kova::app::news_feed {

using domain::NewsFeedTier;
using domain::NewsItem;

inline constexpr std::size_t kMaxFeedItems = 500;
inline constexpr std::size_t kMaxSeenIds = 5'000;
inline constexpr std::size_t kMaxWireArticles = 200;
inline constexpr std::size_t kMaxWireArticleBytes = 524'288;
inline constexpr std::string_view kAlpacaStreamName = "Alpaca News Stream";

// One source as the feed reports it.
struct NewsSourceStatus {
  std::string name;
  std::string url;
  NewsFeedTier tier = NewsFeedTier::Priority;
  std::uint32_t items = 0;
  std::optional<std::string> last_success_at;
  std::optional<std::string> error;

  bool operator==(const NewsSourceStatus&) const = default;
};
const json::Record<NewsSourceStatus>& json_record(std::type_identity<NewsSourceStatus>);

// The payload of a news channel: the whole feed (reset) or what a merge changed.
struct NewsFeedUpdate {
  bool reset = false;
  std::vector<NewsItem> items;
  std::vector<NewsSourceStatus> sources;
  std::optional<std::string> fetched_at;
  bool live = false;
  std::optional<std::string> stored_at;
  // The update's JSON text, written once by its publisher and shared by every subscriber's copy;
  // not part of the update's value.
  std::shared_ptr<const std::string> encoded;
  // Its number among the hub's publications (from 1), set as it is sent; not part of its value.
  std::uint64_t sequence = 0;

  bool operator==(const NewsFeedUpdate& other) const {
    return reset == other.reset && items == other.items && sources == other.sources && fetched_at == other.fetched_at &&
           live == other.live && stored_at == other.stored_at;
  }
};
const json::Record<NewsFeedUpdate>& json_record(std::type_identity<NewsFeedUpdate>);
// An update as the feed broadcast carries it: written once, read by every subscriber.
using SharedFeedUpdate = std::shared_ptr<const NewsFeedUpdate>;

// The payload of a news alert channel.
struct NewsAlert {
  NewsItem item;
  domain::NewsAlertLane plan;

  bool operator==(const NewsAlert&) const = default;
};
const json::Record<NewsAlert>& json_record(std::type_identity<NewsAlert>);

// The merged feed.
struct FeedState {
  std::deque<NewsItem> items;          // newest first, at most 500 after an admission
  std::deque<std::string> item_ids;    // admission order, oldest first, at most 5,000
  std::set<std::string, std::less<>> seen_ids;  // the same ids as item_ids
  std::vector<std::string> source_order;
  std::map<std::string, NewsSourceStatus, std::less<>> sources;
  std::optional<std::string> fetched_at;
  std::optional<std::string> stored_at;
  bool live = false;
};

// One source's outcome of a polling cycle.
struct SourcePollResult {
  std::string name;
  std::string url;
  NewsFeedTier tier = NewsFeedTier::Broad;
  std::variant<std::vector<NewsItem>, std::string> outcome;  // the items, or the error text
};

// What an admission changed.
struct Admitted {
  std::vector<NewsItem> added;    // new items, newest first
  std::vector<NewsItem> updated;  // feed items that gained symbols, in batch order
};

// Admits a batch: unseen ids enter; a seen id still in the feed lends it the symbols it lacks.
// Keeps the feed sorted newest first (byte order of publishedAt, stable) and bounded.
Admitted admit_new_items(FeedState& feed, std::vector<NewsItem> batch);

// The key of a link: trimmed, without fragment and query, trailing '/' removed, ASCII lower case.
std::string normalize_link(std::string_view link);

// Only pictures on the messaging service's media hosts may be fetched by the image proxy.
bool check_image_url(std::string_view url);
inline constexpr std::string_view kTelegramMediaHosts[] = {"telesco.pe", "cdn-telegram.org"};

// Sorts newest first by the bytes of publishedAt; equal texts keep their order.
void sort_newest_first(std::deque<NewsItem>& items);

// The merges: each takes the locked feed and `now` (RFC 3339 text).
struct CycleMerge {
  NewsFeedUpdate update;
  std::vector<NewsItem> added;
};
CycleMerge apply_source_results(FeedState& feed, std::vector<SourcePollResult> results, const std::string& now);

// The story of an Alpaca post; its symbols, or the lexicon's when it names none.
NewsItem alpaca_item(const provider::alpaca::AlpacaNewsItem& post, const provider::news::tag::TagLexicon& lexicon);
// None when the post changed nothing in the feed (the stream's status is still refreshed).
std::optional<NewsFeedUpdate> merge_alpaca_item(FeedState& feed, NewsItem item, std::string_view stream_url,
                                                const std::string& now);

// The lane a story of the channel alerts with: the preferences' lane of its impact when the
// channel's route is feedAndToast, every switch off (dwell 0) otherwise.
domain::NewsAlertLane alert_plan(const domain::NewsAlertPreferences& preferences, const domain::TelegramChannel& channel,
                                 domain::NewsImpact impact);
// "<site>/s/<username>": the source key of a followed channel.
std::string channel_page_url(const provider::telegram::PreviewSite& site, std::string_view username);

// A pushed post of a followed channel (username matched without ASCII case) as its story with
// its channel's display name and alert plan, symbols from the lexicon when it names none;
// none for a channel not followed or a post that makes no story.
struct TelegramStory {
  NewsItem item;
  std::string display_name;
  std::string page_url;
  domain::NewsAlertLane plan;
};
std::optional<TelegramStory> telegram_story(const PushedChannelPost& pushed, const domain::NewsAlertPreferences& preferences,
                                            const provider::news::tag::TagLexicon& lexicon,
                                            const provider::telegram::PreviewSite& site);

// Merges the story; the update, and one alert per admitted story when its plan alerts.
struct TelegramMerge {
  NewsFeedUpdate update;
  std::vector<NewsAlert> alerts;
};
TelegramMerge merge_telegram_story(FeedState& feed, TelegramStory story, const std::string& now);

// The kept article texts of the Alpaca stream, by normalised link.
struct WireArticleStore {
  std::deque<std::string> order;  // oldest first
  std::map<std::string, std::string, std::less<>> texts;
};
// Keeps the first text of a link (texts over 512 KiB are not kept), at most 200 links.
void keep_wire_article(WireArticleStore& store, std::string_view url, std::string_view text);

// The update of the whole feed (reset true).
NewsFeedUpdate feed_snapshot(const FeedState& feed);

}  // namespace kova::app::news_feed
