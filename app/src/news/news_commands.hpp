// Bodies of the news commands: the live feed and alert subscriptions with their forwarders and
// the lexicon loader, the catalogue, the reader view, and the saved stories.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/adapter.hpp"
#include "kova/async/broadcast.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/domain/news.hpp"
#include "kova/json/read.hpp"
#include "news/news_feed.hpp"

namespace kova::provider::edgar {
class EdgarClient;
}

namespace kova::app {
class AppState;
class NewsHub;
}

namespace kova::app::commands {

inline constexpr std::size_t kMaxNewsSubscriptionIdBytes = 128;
inline constexpr std::size_t kMaxArticleUrlBytes = 2'048;
// What a longer one is refused with: the request is invalid, in the article road's own words.
inline constexpr std::string_view kArticleUrlTooLong = "an article URL must be at most 2,048 bytes";

struct SubscribeNewsInput {
  std::string subscription_id;
  bool active = false;
};
const json::Record<SubscribeNewsInput>& json_record(std::type_identity<SubscribeNewsInput>);

struct UnsubscribeNewsInput {
  std::string subscription_id;
};
const json::Record<UnsubscribeNewsInput>& json_record(std::type_identity<UnsubscribeNewsInput>);

struct SetNewsActivityInput {
  std::string subscription_id;
  bool active = false;
};
const json::Record<SetNewsActivityInput>& json_record(std::type_identity<SetNewsActivityInput>);

struct NewsArticleRequest {
  std::string url;
};
const json::Record<NewsArticleRequest>& json_record(std::type_identity<NewsArticleRequest>);

struct NewsImageRequest {
  std::string url;
};
const json::Record<NewsImageRequest>& json_record(std::type_identity<NewsImageRequest>);

struct YoutubeLiveRequest {
  std::string handle;
};
const json::Record<YoutubeLiveRequest>& json_record(std::type_identity<YoutubeLiveRequest>);

struct SpeechSynthesisRequest {
  std::string text;
};
const json::Record<SpeechSynthesisRequest>& json_record(std::type_identity<SpeechSynthesisRequest>);

struct MarketDigestRequest {
  std::uint8_t days = 0;
};
const json::Record<MarketDigestRequest>& json_record(std::type_identity<MarketDigestRequest>);

struct SetNewsSavedInput {
  domain::SavedNewsDraft item;
  bool saved = false;
};
const json::Record<SetNewsSavedInput>& json_record(std::type_identity<SetNewsSavedInput>);

async::Task<Result<JsonText>> subscribe_news(Context& ctx, const SubscribeNewsInput& input,
                                             const shell::Channel& on_event);
Result<bool> unsubscribe_news(Context& ctx, const UnsubscribeNewsInput& input);
async::Task<Result<bool>> subscribe_news_alerts(Context& ctx, const shell::Channel& on_event);
Result<bool> set_news_activity(Context& ctx, const SetNewsActivityInput& input);
Result<JsonText> get_news_catalog(Context& ctx);
async::Task<Result<JsonText>> get_news_article(Context& ctx, const NewsArticleRequest& request);
// The picture in the local image cache (fetched once per address): its file path as JSON text.
async::Task<Result<JsonText>> fetch_news_image(Context& ctx, const NewsImageRequest& request);
// The channel's live video {"videoId", "title"}.
async::Task<Result<JsonText>> resolve_youtube_live(Context& ctx, const YoutubeLiveRequest& request);
// {"mimeType", "audioBase64", "voice"} from Azure Speech, or null when Azure gave no audio (the
// UI then speaks with the platform's voice).
async::Task<Result<JsonText>> synthesize_speech(Context& ctx, const SpeechSynthesisRequest& request);
// The digest archive of the last days, after a search for the due editions it lacks.
async::Task<Result<JsonText>> get_market_digests(Context& ctx, const MarketDigestRequest& request);
Result<JsonText> set_news_saved(Context& ctx, const SetNewsSavedInput& input);
Result<JsonText> list_saved_news(Context& ctx);

// Copies the hub's feed updates to the channel (a full snapshot after falling behind) until the
// token, the broadcast or the channel ends; then removes its own registration of the id from the
// hub (a later registration of the same id stays).
async::Task<void> forward_news_feed(std::string id, std::uint64_t registration, async::CancellationToken token,
                                    async::broadcast::Receiver<news_feed::SharedFeedUpdate> receiver,
                                    shell::Channel channel, std::shared_ptr<NewsHub> hub);
// Copies the hub's news alerts to the channel; alerts missed while behind are lost.
async::Task<void> forward_news_alerts(async::CancellationToken token,
                                      async::broadcast::Receiver<news_feed::NewsAlert> receiver,
                                      shell::Channel channel);
// Builds the company-name lexicon from the SEC ticker directory and installs it in the hub; a
// failed load keeps the hub's lexicon.
async::Task<void> load_tag_lexicon(std::shared_ptr<provider::edgar::EdgarClient> client,
                                   async::CancellationToken token, std::shared_ptr<NewsHub> hub);

}  // namespace kova::app::commands
