// The news commands: subscriptions of the live feed and of news alerts (with their forwarders and
// the lexicon loader), the catalogue, the reader view and the saved stories.
#include "news/news_commands.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/state.hpp"
#include "kova/atomic_file/private_folder.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/edgar/directory.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/storage/news.hpp"
#include "kova/storage/settings.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "core/wrapper_support.hpp"
#include "kova/domain/settings.hpp"
#include "kova/provider/base64.hpp"
#include "providers/speech.hpp"
#include "settings/settings_reads.hpp"
#include "kova/http/client.hpp"
#include "news/live_tv.hpp"
#include "news/news_hub.hpp"
#include "news/market_digest.hpp"
#include "news/news_images.hpp"
#include "providers/edgar_clients.hpp"

namespace kova::app::commands {

namespace {

// Log target for the article and subscription messages here; synthesize_speech logs under
// "kova.speech" instead.
constexpr std::string_view kTarget = "kova.news";

// Takes a bare AppErrorKind as well as a full AppError, so most commands name just the kind. Where
// the page needs a reason, the caller builds an AppError with a message, or overwrites the message
// afterwards as get_news_article does for an overlong address.
CommandError refused(AppError error) { return app_error_to_command_error(std::move(error)); }

constexpr std::string_view kPublisherUnreachable = "that publisher could not be reached";

// Outside the test environment every page may be tried; inside it only the fakes' authorities
// and loopback addresses.
bool page_reachable(const NewsHub& hub, std::string_view url) {
  // No list in the hub means no restriction; with a list, loopback addresses still pass without
  // being looked up in it.
  if (!hub.reachable_pages || provider::news::on_loopback(url)) return true;
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  std::string authority = text::to_ascii_lower(rest.substr(0, rest.find_first_of("/?#\\")));
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  const auto& list = *hub.reachable_pages;
  // An exact match: the entries have to be in lower case and carry the port wherever the address
  // does, so "news.example" does not admit "news.example:8443".
  return std::find(list.begin(), list.end(), authority) != list.end();
}

// A stored address leaves the store for the page only as a web address: a story that an older
// version saved, or a row written by hand, is listed without it.
std::string saved_list_json(const std::vector<storage::news::SavedNewsRow>& rows) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& row : rows) {
    w.begin_object().key("id").string(row.id).key("headline").string(row.headline).key("source").string(row.source);
    // The key is written for each row, with an empty text when the address is not a web address,
    // so the page finds the same keys in every story.
    w.key("url").string(domain::web_address_or_empty(row.url)).key("summary").string(row.summary);
    w.key("symbols").begin_array();
    for (const auto& symbol : row.symbols) w.string(symbol);
    w.end_array();
    w.key("category").string(row.category).key("publishedAt").string(row.published_at);
    w.key("savedAt").string(row.saved_at).end_object();
  }
  w.end_array();
  return out;
}

}  // namespace

// The record maps wire names to members and is built once, on the first call; later calls return
// the same object, so the reference stays good. The unnamed argument serves just to choose the
// overload by type. The quoted names are what the page sends: renaming a C++ member is harmless to
// it, changing the quoted text is not.
const json::Record<SubscribeNewsInput>& json_record(std::type_identity<SubscribeNewsInput>) {
  static const json::Record<SubscribeNewsInput> r{"SubscribeNewsInput",
                                                  {json::field<&SubscribeNewsInput::subscription_id>("subscriptionId"),
                                                   json::field<&SubscribeNewsInput::active>("active")}};
  return r;
}

const json::Record<UnsubscribeNewsInput>& json_record(std::type_identity<UnsubscribeNewsInput>) {
  static const json::Record<UnsubscribeNewsInput> r{
      "UnsubscribeNewsInput", {json::field<&UnsubscribeNewsInput::subscription_id>("subscriptionId")}};
  return r;
}

const json::Record<SetNewsActivityInput>& json_record(std::type_identity<SetNewsActivityInput>) {
  static const json::Record<SetNewsActivityInput> r{
      "SetNewsActivityInput",
      {json::field<&SetNewsActivityInput::subscription_id>("subscriptionId"),
       json::field<&SetNewsActivityInput::active>("active")}};
  return r;
}

const json::Record<NewsArticleRequest>& json_record(std::type_identity<NewsArticleRequest>) {
  static const json::Record<NewsArticleRequest> r{"NewsArticleRequest", {json::field<&NewsArticleRequest::url>("url")}};
  return r;
}

const json::Record<NewsImageRequest>& json_record(std::type_identity<NewsImageRequest>) {
  static const json::Record<NewsImageRequest> r{"NewsImageRequest", {json::field<&NewsImageRequest::url>("url")}};
  return r;
}

const json::Record<YoutubeLiveRequest>& json_record(std::type_identity<YoutubeLiveRequest>) {
  static const json::Record<YoutubeLiveRequest> r{"YoutubeLiveRequest",
                                                  {json::field<&YoutubeLiveRequest::handle>("handle")}};
  return r;
}

const json::Record<SpeechSynthesisRequest>& json_record(std::type_identity<SpeechSynthesisRequest>) {
  static const json::Record<SpeechSynthesisRequest> r{"SpeechSynthesisRequest",
                                                      {json::field<&SpeechSynthesisRequest::text>("text")}};
  return r;
}

const json::Record<MarketDigestRequest>& json_record(std::type_identity<MarketDigestRequest>) {
  static const json::Record<MarketDigestRequest> r{"MarketDigestRequest",
                                                   {json::field<&MarketDigestRequest::days>("days")}};
  return r;
}

const json::Record<SetNewsSavedInput>& json_record(std::type_identity<SetNewsSavedInput>) {
  static const json::Record<SetNewsSavedInput> r{
      "SetNewsSavedInput",
      {json::field<&SetNewsSavedInput::item>("item"), json::field<&SetNewsSavedInput::saved>("saved")}};
  return r;
}

// Joins one window to the live feed. The order matters: the subscription, with its receiver,
// exists before the snapshot is taken, so an update published in between waits in the receiver and
// is at worst sent twice, not lost. The forwarder starts after the snapshot has gone out, so the
// window gets the full state before any update.
async::Task<Result<JsonText>> subscribe_news(Context& ctx, const SubscribeNewsInput& input,
                                             const shell::Channel& on_event) {
  // Trimming serves the emptiness test alone; an id with blanks around it is registered exactly as
  // sent. The limit counts bytes, not characters.
  if (text::trim(input.subscription_id).empty() || input.subscription_id.size() > kMaxNewsSubscriptionIdBytes)
    co_return std::unexpected(refused(AppErrorKind::InvalidMarketRequest));
  AppState& state = ctx.state();
  auto hub = co_await news_hub_for_task(state);
  if (!hub) co_return std::unexpected(refused(std::move(hub.error())));
  // The feed selection of the stored settings; settings that do not load select the defaults.
  auto load = [store = (*hub)->store] {
    // Runs on the blocking pool with its own copy of the store handle, so the database read does
    // not hold up a runtime worker.
    auto settings = storage::settings::load_settings_for_services(*store);
    return settings ? std::move(settings->news.feeds) : std::vector<std::string>{};
  };
  const std::vector<std::string> feeds = co_await async::run_blocking(std::move(load));
  auto subscribed =
      news_feed::add_subscription(*hub, input.subscription_id, input.active, feeds, state.shutdown_token());
  if (!subscribed) co_return std::unexpected(refused(std::move(subscribed.error())));
  // The first send also tests whether the window still listens. If it fails, both the subscription
  // and its forwarder's entry are taken back here, because the forwarder that does this on its way
  // out has not been started.
  if (!on_event.send(json::to_json(news_feed::snapshot(**hub)))) {
    news_feed::remove_subscription(**hub, input.subscription_id, subscribed->registration);
    news_feed::forwarder_ended(**hub, subscribed->registration);
    co_return std::unexpected(refused(AppErrorKind::InvalidMarketRequest));
  }
  // Optional work: without an EDGAR client the subscription goes on and no lexicon is loaded. The
  // load is spawned, not awaited, so the acknowledgement does not wait for the company directory.
  if (auto edgar = edgar_client(state)) {
    async::spawn(load_tag_lexicon(std::move(*edgar), state.shutdown_token().child_token(), *hub));
  }
  // The forwarder takes over the receiver and shares the hub, keeping it alive for as long as it
  // runs. The id is copied, not moved, since the log line and the acknowledgement below still read
  // it. The child token ends the forwarder at shutdown.
  async::spawn(forward_news_feed(subscribed->id, subscribed->registration, state.shutdown_token().child_token(),
                                 std::move(subscribed->receiver), on_event, *hub));
  log::info(kTarget, "consumer_subscribed", {{"id", subscribed->id}, {"feeds", subscribed->feed_count}});
  std::string ack;
  json::Writer w(ack);
  w.begin_object().key("subscriptionId").string(subscribed->id).key("feedCount").integer(subscribed->feed_count);
  w.end_object();
  co_return JsonText{std::move(ack)};
}

// Goes by the id alone, whereas the forwarder and the failed first send also pass the registration
// they belong to.
Result<bool> unsubscribe_news(Context& ctx, const UnsubscribeNewsInput& input) {
  auto hub = news_hub(ctx.state(), ctx.env().runtime);
  if (!hub) return std::unexpected(refused(std::move(hub.error())));
  return news_feed::remove_subscription(**hub, input.subscription_id);
}

// There is no id and no matching unsubscribe: the forwarder runs until a send fails, the broadcast
// closes or the application shuts down. The receiver is made before the command answers, so alerts
// published after the answer are already being collected.
async::Task<Result<bool>> subscribe_news_alerts(Context& ctx, const shell::Channel& on_event) {
  AppState& state = ctx.state();
  auto hub = co_await news_hub_for_task(state);
  if (!hub) co_return std::unexpected(refused(std::move(hub.error())));
  async::spawn(forward_news_alerts(state.shutdown_token().child_token(), (*hub)->alerts.subscribe(), on_event));
  co_return true;
}

Result<bool> set_news_activity(Context& ctx, const SetNewsActivityInput& input) {
  auto hub = news_hub(ctx.state(), ctx.env().runtime);
  if (!hub) return std::unexpected(refused(std::move(hub.error())));
  return news_feed::set_activity(**hub, input.subscription_id, input.active);
}

Result<JsonText> get_news_catalog(Context& ctx) {
  auto hub = news_hub(ctx.state(), ctx.env().runtime);
  if (!hub) return std::unexpected(refused(std::move(hub.error())));
  domain::NewsCatalog catalog{provider::news::catalog::catalog_entries(*(*hub)->catalog)};
  return JsonText{json::to_json(catalog)};
}

// Tries two sources in order: the text the hub kept for this address, then the publisher's page.
// Failures of either are logged with their reason and answered as NewsArticleUnavailable with that
// reason as the message.
async::Task<Result<JsonText>> get_news_article(Context& ctx, const NewsArticleRequest& request) {
  if (text::trim(request.url).empty()) co_return std::unexpected(refused(AppErrorKind::InvalidMarketRequest));
  // Same kind as for a blank address, but with a message of its own, so the reader learns that the
  // length was the trouble.
  if (request.url.size() > kMaxArticleUrlBytes) {
    CommandError too_long = refused(AppErrorKind::InvalidMarketRequest);
    too_long.message = std::string(kArticleUrlTooLong);
    co_return std::unexpected(std::move(too_long));
  }
  AppState& state = ctx.state();
  auto hub = co_await news_hub_for_task(state);
  if (!hub) co_return std::unexpected(refused(std::move(hub.error())));
  // The kept text is HTML from outside: it is read as a fetched page is, as one of the page reads
  // at once. A read that found no reader is answered so; only a text that gives no view goes on to
  // the publisher's page.
  if (auto kept = news_feed::kept_article_text(**hub, request.url)) {
    auto reading = provider::news::read_kept_text(std::make_shared<const std::string>(std::move(*kept)), request.url,
                                                  state.shutdown_token().child_token());
    // Two layers to tell apart: the outer one holds an error when the read was refused, which ends
    // the command, and the inner one may be empty, which lets the code below fetch the page.
    auto view = co_await std::move(reading);
    if (!view) {
      log::warn(kTarget, "article_refused", {{"reason", view.error()}});
      co_return std::unexpected(refused(AppError(AppErrorKind::NewsArticleUnavailable, std::move(view.error()))));
    }
    if (*view) co_return JsonText{json::to_json(news_feed::wire_view(std::move(**view), request.url))};
  }
  // Collects a refused address, an unreachable publisher and a failed fetch in one place, so a
  // single branch below logs and answers all three. The address rule comes first, so a bad address
  // gets its own reason rather than the general one.
  std::expected<domain::NewsArticleView, std::string> fetched;
  if (auto refusal = provider::news::article_url_refusal(request.url, *(*hub)->news_client)) {
    fetched = std::unexpected(std::move(*refusal));
  } else if (!page_reachable(**hub, request.url)) {
    fetched = std::unexpected(std::string(kPublisherUnreachable));
  } else {
    auto fetching = provider::news::fetch_article(request.url, *(*hub)->news_client, state.shutdown_token().child_token());
    fetched = co_await std::move(fetching);
  }
  if (!fetched) {
    // The log reads the reason before the next statement moves it into the answer; swapped, the
    // log would see a moved-from text.
    log::warn(kTarget, "article_refused", {{"reason", fetched.error()}});
    co_return std::unexpected(refused(AppError(AppErrorKind::NewsArticleUnavailable, std::move(fetched.error()))));
  }
  co_return JsonText{json::to_json(*fetched)};
}

// Answers with the path of a local file, not with the picture. The address is judged first, then
// the cache is tried, and the network is used only on a miss.
async::Task<Result<JsonText>> fetch_news_image(Context& ctx, const NewsImageRequest& request) {
  // The length is checked before the address is parsed. No test base is given here, so the address
  // is judged as sent, in the test environment too.
  const auto target = [&]() -> std::optional<std::string> {
    if (request.url.size() > news_images::kMaxImageUrlBytes) return std::nullopt;
    return news_images::request_url(request.url, std::nullopt);
  }();
  if (!target) co_return std::unexpected(refused(AppErrorKind::InvalidMarketRequest));
  AppState& state = ctx.state();
  const std::filesystem::path* dir = state.telegram_photos_dir();
  if (dir == nullptr) co_return std::unexpected(refused(AppErrorKind::StorageUnavailable));
  auto hub = co_await news_hub_for_task(state);
  if (!hub) co_return std::unexpected(refused(std::move(hub.error())));
  // The file name comes from the address as the page sent it, not from the form request_url made
  // of it, so the lookup and the later save agree on one path.
  const std::filesystem::path path = *dir / news_images::cache_file_name(request.url);
  // The answer is prepared once, as a JSON string holding the path, and serves both a cached file
  // and a fresh download.
  std::string answer;
  json::Writer(answer).string(path.string());
  auto cached = [path] {
    // With an error code the check does not throw on a file system error; such a failure counts as
    // "not there" and leads to a download.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  const bool present = co_await async::run_blocking(std::move(cached));
  // Comes before the media_reachable check, so pictures already on disk are still answered when
  // the media hosts may not be asked.
  if (present) co_return JsonText{std::move(answer)};
  // Shared by the failures below; being const, it is copied into each answer.
  const CommandError unavailable = refused(AppErrorKind::ProviderOperationFailed);
  if (!(*hub)->media_reachable) co_return std::unexpected(unavailable);
  auto make_folder = [folder = *dir] { return atomic_file::create_private_folders(folder).has_value(); };
  const bool made = co_await async::run_blocking(std::move(make_folder));
  if (!made) co_return std::unexpected(unavailable);
  auto address = news_images::request_url(request.url, (*hub)->media_test_base);
  auto sending = (*hub)->media_client->send(http::Request::get(std::move(*address)), state.shutdown_token().child_token());
  auto fetched = co_await std::move(sending);
  // The client stops reading one byte past 8 MiB, and refuses a redirect off the media hosts.
  if (!fetched || !fetched->ok()) co_return std::unexpected(unavailable);
  auto save = [path, body = std::make_shared<const std::string>(std::move(fetched->body))] {
    return save_download(path, *body);
  };
  // The path is handed out only once the save has reported success, so the page is not pointed at
  // a file that was never written.
  const bool saved = co_await async::run_blocking(std::move(save));
  if (!saved) co_return std::unexpected(unavailable);
  co_return JsonText{std::move(answer)};
}

async::Task<Result<JsonText>> resolve_youtube_live(Context& ctx, const YoutubeLiveRequest& request) {
  AppState& state = ctx.state();
  auto client = live_tv_client(state);
  if (!client) co_return std::unexpected(refused(std::move(client.error())));
  // Kept in a variable because it is asked again after the wait.
  const auto token = state.shutdown_token().child_token();
  auto resolving = (*client)->resolve(request.handle, token);
  auto resolved = co_await std::move(resolving);
  // Checked before the result, so a lookup cut short by shutdown is reported as ShuttingDown and
  // not as a channel without a live stream. A result that arrives after cancellation is dropped as
  // well.
  if (token.is_cancelled()) co_return std::unexpected(refused(AppErrorKind::ShuttingDown));
  if (!resolved) co_return std::unexpected(refused(AppError(AppErrorKind::LiveStreamUnavailable, std::move(resolved.error()))));
  std::string out;
  json::Writer w(out);
  w.begin_object().key("videoId").string(resolved->video_id).key("title").string(resolved->title).end_object();
  co_return JsonText{std::move(out)};
}

// Has two kinds of negative answer: an error for unusable text or credentials that cannot be read,
// and JSON null when the page should use the platform's voice.
async::Task<Result<JsonText>> synthesize_speech(Context& ctx, const SpeechSynthesisRequest& request) {
  // A view into the request, which therefore has to outlive the whole task. Blanks at the ends
  // count neither towards the limit nor reach the service; the limit is in characters, so
  // multi-byte text is not penalised, and a text of exactly kMaxTextChars passes.
  const std::string_view text = text::trim(request.text);
  if (text.empty() || text::char_count(text) > provider::azure_speech::kMaxTextChars)
    co_return std::unexpected(refused(AppErrorKind::InvalidSpeechRequest));
  AppState& state = ctx.state();
  auto read = [&state] { return speech::read_azure_speech_credentials(state); };
  auto credentials = co_await async::run_blocking(std::move(read));
  if (!credentials) co_return std::unexpected(refused(std::move(credentials.error())));
  if (!*credentials) co_return JsonText{"null"};  // not configured: the platform's voice, quietly
  // References into the credentials, which stay in this coroutine until the service has answered;
  // the views passed to azure_synthesize below depend on that.
  const auto& [key, region] = **credentials;
  // Stays empty if the store or the settings cannot be had. That is no reason to refuse:
  // voice_or_default settles which voice is used.
  std::string stored_voice;
  if (auto store = state.store()) {
    auto loading = load_service_settings(*store);
    auto settings = co_await std::move(loading);
    if (settings) stored_voice = std::move(settings->speech.voice);
  }
  const std::string voice = domain::voice_or_default(stored_voice);
  auto service = speech::speech_service(state);
  auto speaking = speech::azure_synthesize(key.view(), region.view(), text, voice, *service,
                                           state.shutdown_token().child_token());
  auto spoken = co_await std::move(speaking);
  // A failed synthesis is not an error for the page: it gets the same null as an unconfigured
  // service, and just the log records what kind of failure it was.
  if (!spoken) {
    log::info("kova.speech", "falling_back_to_platform_voice", {{"kind", provider::kind_name(spoken.error().kind)}});
    co_return JsonText{"null"};
  }
  std::string out;
  json::Writer w(out);
  // The audio travels inside the JSON text, hence base64. The voice reported is the one in the
  // service's result, not the one asked for.
  w.begin_object().key("mimeType").string("audio/mpeg").key("audioBase64").string(provider::base64_encode(spoken->audio));
  w.key("voice").string(spoken->voice).end_object();
  co_return JsonText{std::move(out)};
}

// The days are not refused here whatever their number; effective_days states the rule for them, by
// which 0 becomes 1 and 45 becomes 30.
async::Task<Result<JsonText>> get_market_digests(Context& ctx, const MarketDigestRequest& request) {
  AppState& state = ctx.state();
  auto client = digest_client(state);
  if (!client) co_return std::unexpected(refused(std::move(client.error())));
  // The clock is read once and handed on, so the window of days and the due editions are reckoned
  // from the same instant, even if a search takes a while or midnight passes.
  const auto now = async::wall_now();
  auto loading = market_digests(**client, request.days, now, state.shutdown_token().child_token());
  auto reply = co_await std::move(loading);
  if (!reply) co_return std::unexpected(refused(std::move(reply.error())));
  co_return JsonText{market_digests_to_json(*reply)};
}

Result<JsonText> set_news_saved(Context& ctx, const SetNewsSavedInput& input) {
  auto store = ctx.state().store();
  if (!store) return std::unexpected(refused(std::move(store.error())));
  // A story is saved with a web address (as the rule hands it on) or not at all, the store's own
  // refusal of a draft coming first; removing goes by its id, whatever address the page holds.
  domain::SavedNewsDraft draft = input.item;
  // Three cases. A valid draft to be saved must have a web address, or the answer is
  // ExternalLinkRefused. An invalid draft skips this block and is turned down by set_saved below.
  // A removal skips it too, so a story listed without an address can still be removed.
  if (input.saved && storage::news::is_valid_saved_draft(draft, true)) {
    auto url = domain::web_address(draft.url);
    if (!url) return std::unexpected(refused(AppError(AppErrorKind::ExternalLinkRefused, "That is not a web address.")));
    // The address is stored in the form the rule returned, not as typed; the draft is a copy for
    // this reason.
    draft.url = std::move(*url);
  }
  auto rows = storage::news::set_saved(**store, draft, input.saved);
  // A refused draft and a failed statement alike: the request could not be carried out.
  if (!rows) return std::unexpected(refused(AppErrorKind::InvalidMarketRequest));
  return JsonText{saved_list_json(*rows)};
}

Result<JsonText> list_saved_news(Context& ctx) {
  auto store = ctx.state().store();
  if (!store) return std::unexpected(refused(std::move(store.error())));
  auto rows = storage::news::list_saved(**store);
  // StorageUnavailable here, unlike in set_news_saved, since there is no input that could be at
  // fault.
  if (!rows) return std::unexpected(refused(AppErrorKind::StorageUnavailable));
  return JsonText{saved_list_json(*rows)};
}

// Carries feed updates to one window until it goes away. The parameters are taken by value because
// the task is spawned and outlives the command that started it; references would dangle.
async::Task<void> forward_news_feed(std::string id, std::uint64_t registration, async::CancellationToken token,
                                    async::broadcast::Receiver<news_feed::SharedFeedUpdate> receiver,
                                    shell::Channel channel, std::shared_ptr<NewsHub> hub) {
  for (;;) {
    // Three outcomes are nested here: nothing at all means the token was cancelled, an error
    // inside means lagging or a closed broadcast, and otherwise there is an update, which may
    // itself be null.
    auto next = co_await token.run_until_cancelled(receiver.recv());
    if (!next) break;
    news_feed::SharedFeedUpdate update;
    std::uint64_t passes_on = 0;  // the last publication this send covers
    if (*next) {
      update = std::move(**next);
      if (update) passes_on = update->sequence;
    } else if (next->error().is_lagged()) {
      // Taken before the snapshot, which holds at least what had been published then.
      passes_on = news_feed::published_so_far(*hub);
      // Example: 12 is read as published so far, then number 13 goes out before the snapshot. The
      // snapshot may hold 13 while 12 is noted, and 13 still follows through the receiver. In the
      // other order, 13 could be noted for a snapshot that lacks it.
      update = std::make_shared<const news_feed::NewsFeedUpdate>(news_feed::snapshot(*hub));
    } else {
      break;  // the broadcast closed
    }
    // A null update has nothing to send and is not noted as forwarded.
    if (!update) continue;
    // Written once by the publisher and handed to every window as it is; a snapshot after lagging
    // is this one's own.
    const bool sent = update->encoded ? channel.send_shared(update->encoded) : channel.send(json::to_json(*update));
    // A failed send ends the forwarder before anything is noted, so the hub counts only what the
    // channel accepted.
    if (!sent) break;
    news_feed::note_forwarded(*hub, registration, passes_on);
  }
  // Every break above leads here, so the hub drops the subscription and learns that its forwarder
  // has ended, whether the window closed, the broadcast closed or the application is stopping.
  news_feed::remove_subscription(*hub, id, registration);
  news_feed::forwarder_ended(*hub, registration);
}

async::Task<void> forward_news_alerts(async::CancellationToken token,
                                      async::broadcast::Receiver<news_feed::NewsAlert> receiver,
                                      shell::Channel channel) {
  for (;;) {
    auto next = co_await token.run_until_cancelled(receiver.recv());
    if (!next) break;
    if (!*next) {
      // The feed forwarder makes up for lagging with a snapshot; alerts are single events with no
      // state to resend, so this one just carries on with the next.
      if (next->error().is_lagged()) continue;  // the missed alerts are gone
      break;
    }
    if (!channel.send(json::to_json(**next))) break;
  }
}

// A spawned task with nobody waiting for its result: if the directory cannot be read it ends
// quietly, and the hub's lexicon is left as it was.
async::Task<void> load_tag_lexicon(std::shared_ptr<provider::edgar::EdgarClient> client,
                                   async::CancellationToken token, std::shared_ptr<NewsHub> hub) {
  auto loading = provider::edgar::ticker_directory(*client, std::move(token));
  auto directory = co_await std::move(loading);
  if (!directory) co_return;
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve((*directory)->by_cik.size());
  // Ticker first, title second, the order in which company_name_terms receives them.
  for (const auto& company : (*directory)->by_cik) pairs.emplace_back(company.ticker, company.title);
  // Tens of thousands of terms: built on the blocking pool, off the runtime's workers.
  auto build = [&pairs] { return provider::news::tag::company_name_terms(pairs); };
  // The job refers to pairs in this coroutine rather than copying it. That holds because the
  // coroutine waits here until the job is done, so this must stay an await and not become a spawn.
  auto lexicon = co_await async::run_blocking(std::move(build));
  news_feed::set_tag_lexicon(*hub, std::move(lexicon));
}

}  // namespace kova::app::commands
