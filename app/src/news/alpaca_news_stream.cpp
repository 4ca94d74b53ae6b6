// The Alpaca news stream of the hub: the socket task (connect, greeting, key pair, subscription
// to all news, frames to posts, back-off), the relay that merges each post into the feed, and the
// start and stop of the pair.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "news/alpaca_news_stream.hpp"
#include "news/alpaca_news_refresh.hpp"

#include "core/config.hpp"
#include "providers/endpoint_reach.hpp"
#include "core/state.hpp"
#include "kova/async/backoff.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "kova/provider/alpaca/option_stream.hpp"
#include "kova/provider/alpaca/stream_silence.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/timetext/timetext.hpp"
#include "kova/ws/client.hpp"
#include "kova/ws/session_events.hpp"
#include "news/news_hub.hpp"
#include "providers/stored_keys.hpp"

namespace kova::app::news_feed {

namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::alpaca::AlpacaNewsItem;
using provider::alpaca::NewsStreamClient;

constexpr std::string_view kTarget = "kova.news";
constexpr std::string_view kRejected = "Alpaca rejected the stored credentials";
constexpr std::string_view kNotConfigured = "not configured";

// How one session ended.
struct StreamOutcome {
  // alpaca_news_task acts on this: Stop ends the task quietly, Unauthorized ends it with an error
  // text on the news source, and Failed leads to a pause and a new connection.
  enum class Kind : std::uint8_t { Unauthorized, Failed, Stop };
  Kind kind = Kind::Stop;
  // Has a meaning only when the kind is not Stop.
  ProviderErrorKind error = ProviderErrorKind::Unavailable;
};

StreamOutcome stop() { return {}; }
// Sorts Unauthorized out of the failures in this one place, so that a rejected key pair, wherever
// in the session it shows, is not tried again and again.
StreamOutcome failed(ProviderErrorKind kind) {
  if (kind == ProviderErrorKind::Unauthorized) return {StreamOutcome::Kind::Unauthorized, kind};
  return {StreamOutcome::Kind::Failed, kind};
}

// Puts the text on the stream's entry in the feed. Without a feed lock, or before
// start_alpaca_stream has added the entry, it does nothing.
void set_stream_error(NewsHub& hub, std::string_view text) {
  auto feed = hub.feed.lock();
  if (!feed) return;
  if (auto it = (*feed)->sources.find(hub.alpaca_stream_url); it != (*feed)->sources.end())
    it->second.error = std::string(text);
}


// A connection silent this long is asked for a pong; no answer within the pong limit ends it.
constexpr std::chrono::seconds kPingAfterSilence{60};
constexpr std::chrono::seconds kPongLimit{10};
// Silence is looked at only on these ticks, so passing a limit is noticed up to about 5 s late.
constexpr std::chrono::seconds kSilenceCheckPeriod{5};
constexpr std::size_t kEventQueue = 16;

// What the streaming part of a session waits for: a frame (or the read's failure), the silence
// check's tick, or the stop.
struct Event {
  enum class Kind : std::uint8_t { Frame, SilenceCheck, Stop };
  Kind kind = Kind::Stop;
  std::optional<ws::Result<ws::Message>> frame;
};
Event frame_event(ws::Result<ws::Message> received) { return Event{Event::Kind::Frame, std::move(received)}; }
Event silence_event() { return Event{Event::Kind::SilenceCheck, std::nullopt}; }
Event stop_event() { return Event{Event::Kind::Stop, std::nullopt}; }

namespace events = ws::session_events;

// Feeds the silence check into the same queue as the frames. It ends when the session is cancelled
// during the sleep or when the event cannot be queued.
async::Task<void> tick_silence_checks(async::mpsc::Sender<Event> tx, async::CancellationToken session) {
  for (;;) {
    auto slept = co_await session.run_until_cancelled(async::sleep_for(kSilenceCheckPeriod));
    if (!slept) co_return;
    Event event = silence_event();
    const bool queued = co_await events::put(tx, std::move(event), session);
    if (!queued) co_return;
  }
}

// The frames of a subscribed session, handled one at a time.
class Streaming {
 public:
  // The initialiser of silence_ calls control_frames(), which reads socket_, so socket_ has to
  // stay declared before it. `posts` is held by reference and must outlive this object.
  Streaming(ws::Connection socket, const async::mpsc::UnboundedSender<AlpacaNewsItem>& posts)
      : socket_(std::move(socket)),
        posts_(posts),
        silence_(kPingAfterSilence, kPongLimit, async::now(), control_frames()) {}

  // Reads until a frame, the silence rule or the stop ends the session; the helpers end with it.
  async::Task<StreamOutcome> run(const async::CancellationToken& stop_token) {
    // Three helpers write to one queue and one handler reads it, so socket frames, ticks and the
    // stop are handled in turn and silence_ needs no lock.
    auto [tx, rx] = async::mpsc::channel<Event>(kEventQueue);
    std::vector<async::JoinHandle<void>> helpers;
    helpers.push_back(async::spawn(events::read_frames(socket_, tx, session_, &frame_event)));
    helpers.push_back(async::spawn(tick_silence_checks(tx, session_)));
    // The last helper takes the sender by move, leaving this coroutine without one of its own; a
    // helper added later has to be spawned before this line.
    helpers.push_back(async::spawn(events::watch_stop(stop_token, std::move(tx), session_, &stop_event)));
    StreamOutcome outcome = failed(ProviderErrorKind::Unavailable);
    // Captures `this`, which holds because run_session keeps the Streaming object in its frame
    // until run has finished.
    auto handler = [this](Event event) { return handle(std::move(event)); };
    co_return co_await events::run_until_end(rx, helpers, session_, outcome, handler);
  }

 private:
  // Pings and pongs from the peer do not arrive as messages; a growing sum is how the silence rule
  // learns of them.
  std::size_t control_frames() const { return socket_.pings_received() + socket_.pongs_received(); }

  // Handles one event. An empty result means the session goes on; an outcome ends it.
  async::Task<std::optional<StreamOutcome>> handle(Event event) {
    switch (event.kind) {
      case Event::Kind::Stop: {
        // A close frame without a code; how it ends no longer matters.
        auto closing = socket_.close(0);
        (void)co_await std::move(closing);
        co_return stop();
      }
      case Event::Kind::SilenceCheck: co_return co_await silence_check();
      case Event::Kind::Frame: break;
    }
    // Done before the frame is looked at, so a refused message also counts as a sign of life.
    silence_.heard(async::now());
    // A refused message costs only itself: it is logged and the session goes on. Other read
    // failures fall through to frame_payload, whose error ends the session.
    if (!*event.frame && ws::message_refused(event.frame->error())) {
      log::warn(kTarget, "alpaca_news_message_refused", {{"detail", event.frame->error().detail}});
      co_return std::nullopt;
    }
    auto payload = provider::alpaca::news::frame_payload(std::move(*event.frame));
    if (!payload) co_return failed(payload.error().kind);
    auto reader = provider::alpaca::news::NewsFrameReader::open(*payload);
    if (!reader) co_return failed(ProviderErrorKind::MalformedResponse);
    // One frame can carry several messages. Items ahead of an error message have already been sent
    // on when the error ends the session; those behind it are not read.
    while (auto message = reader->next()) {
      if (message->type == "n") {
        auto item = provider::alpaca::news::to_news_item(*message);
        // A news message that cannot be turned into an item is skipped without ending the session.
        if (!item) continue;
        if (!posts_.send(std::move(*item))) co_return stop();  // the relay is gone
      } else if (message->type == "error") {
        log::warn(kTarget, "alpaca_news_stream_error", {{"code", message->code.value_or(0)}});
        // A code that maps to Unauthorized becomes the outcome that is not retried, through
        // failed().
        co_return failed(provider::alpaca::error_kind_for_code(message->code));
      }
    }
    co_return std::nullopt;
  }

  // A half-open connection would otherwise look alive for ever.
  async::Task<std::optional<StreamOutcome>> silence_check() {
    // Read once, so the verdict and the logged number of seconds refer to the same moment.
    const auto now = async::now();
    switch (silence_.check(now, control_frames())) {
      case provider::alpaca::StreamSilence::Verdict::Quiet: co_return std::nullopt;
      case provider::alpaca::StreamSilence::Verdict::HalfOpen: {
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(silence_.silent_for(now)).count();
        log::warn(kTarget, "alpaca_news_stream_silent", {{"seconds", silent}});
        co_return failed(ProviderErrorKind::Unavailable);
      }
      case provider::alpaca::StreamSilence::Verdict::Ping: break;
    }
    // Only the sending is awaited here. The pong shows up later, in the control frame count that a
    // following tick passes to the silence rule.
    auto pinging = socket_.ping();
    auto pinged = co_await std::move(pinging);
    if (!pinged) co_return failed(ProviderErrorKind::Unavailable);
    co_return std::nullopt;
  }

  ws::Connection socket_;
  // The sender itself lives in alpaca_news_task, which goes on using it for the next session.
  const async::mpsc::UnboundedSender<AlpacaNewsItem>& posts_;
  // A root of its own: ending the session must not cancel the stream.
  async::CancellationToken session_;
  provider::alpaca::StreamSilence silence_;
};

// One connection from connect to its end.
async::Task<StreamOutcome> run_session(const NewsStreamClient& client,
                                       const async::mpsc::UnboundedSender<AlpacaNewsItem>& posts,
                                       const async::CancellationToken& token, async::Backoff& backoff) {
  ws::Options options;
  options.url = client.url;
  options.max_message_bytes = provider::alpaca::news::kStreamMessageLimit;
  auto connecting = ws::Connection::connect(std::move(options), token);
  auto connected = co_await std::move(connecting);
  // Tested before the connect result, so a stop during connecting is not logged as a failed
  // connection or retried.
  if (token.is_cancelled()) co_return stop();
  if (!connected) {
    log::warn(kTarget, "alpaca_news_connect_failed", {{"url", client.url}, {"detail", connected.error().text()}});
    co_return failed(ProviderErrorKind::Unavailable);
  }
  const ws::Connection socket = std::move(*connected);
  // The steps depend on each other: the greeting is awaited before the key pair is sent, and its
  // acceptance before the subscription. A failure at any step ends the session with its kind.
  auto greeted = co_await provider::alpaca::news::handshake(socket, "connected");
  if (!greeted) co_return failed(greeted.error().kind);
  {
    auto frame = provider::alpaca::news::auth_frame(client);
    // This frame carries the key pair, hence send_secret_text and not the plain send_text used for
    // the subscription.
    auto sent = co_await socket.send_secret_text(std::move(frame));
    if (!sent) co_return failed(ProviderErrorKind::Unavailable);
  }
  auto authenticated = co_await provider::alpaca::news::handshake(socket, "authenticated");
  if (!authenticated) co_return failed(authenticated.error().kind);
  {
    auto sent = co_await socket.send_text(std::string(provider::alpaca::news::kSubscribeAllFrame));
    if (!sent) co_return failed(ProviderErrorKind::Unavailable);
  }
  log::info(kTarget, "alpaca_news_subscribed", {});
  // Reached only after the subscription was sent. Sessions failing at connect or during the
  // handshakes do not report themselves as up, so the back-off goes on treating them as a run of
  // failures.
  backoff.up();
  // Streaming takes its connection by value, so it works on a copy of this const handle.
  Streaming streaming(socket, posts);
  co_return co_await streaming.run(token);
}

}  // namespace

// The receiving half of the pair: takes the posts one at a time and merges them into the feed, so
// that slow merging does not hold up the reading of the socket. The shared pointer keeps the hub
// alive meanwhile.
async::Task<void> relay_alpaca_posts(async::CancellationToken token, async::mpsc::Receiver<AlpacaNewsItem> posts,
                                     std::shared_ptr<NewsHub> hub) {
  for (;;) {
    // Two layers of emptiness: the outer one means the token was cancelled, the inner one that the
    // channel has ended.
    auto next = co_await token.run_until_cancelled(posts.recv());
    if (!next || !*next) break;  // cancelled, or the socket task let its end go
    // Fetched for each post, not once before the loop, so a lexicon replaced while the stream runs
    // applies from the next post on.
    const auto lexicon = tag_lexicon_snapshot(*hub);
    (void)alpaca_post_to_item(*hub, **next, *lexicon);
  }
  // Makes later sends fail, which the socket side reads as the relay being gone and answers by
  // stopping.
  posts.close();
}

// Runs session after session until the token is cancelled, the relay is gone or the keys are
// rejected. It owns the sender, so its end also ends the relay's channel.
async::Task<void> alpaca_news_task(NewsStreamClient client, async::mpsc::UnboundedSender<AlpacaNewsItem> posts,
                                   async::CancellationToken token, std::shared_ptr<NewsHub> hub) {
  // Lives outside the loop so that the count of drops carries over from one session to the next.
  async::Backoff backoff;
  for (;;) {
    if (token.is_cancelled()) co_return;
    auto session = run_session(client, posts, token, backoff);
    const StreamOutcome outcome = co_await std::move(session);
    if (outcome.kind == StreamOutcome::Kind::Stop) co_return;
    const std::string_view kind = provider::kind_name(outcome.error);
    // Reconnecting with the same pair would only be refused again, so the task ends for good; a
    // new one starts when start_alpaca_stream is next called, for instance after the credentials
    // change.
    if (outcome.kind == StreamOutcome::Kind::Unauthorized) {
      log::warn(kTarget, "alpaca_news_unauthorized", {{"kind", kind}});
      log::warn(kTarget, "alpaca_news_stopped", {{"kind", kind}});
      set_stream_error(*hub, kRejected);
      co_return;
    }
    if (token.is_cancelled()) co_return;
    const auto wait = backoff.dropped();
    log::warn(kTarget, "alpaca_news_session_failed", {{"kind", kind}, {"attempt", backoff.drops()}});
    auto pause = async::sleep_for(wait);
    // A cancelled token cuts the pause short, so stopping does not wait for the back-off.
    if (!co_await token.run_until_cancelled(std::move(pause))) co_return;
  }
}

void start_alpaca_stream(const std::shared_ptr<NewsHub>& hub, NewsStreamClient client,
                         const async::CancellationToken& parent) {
  // A child token: the parent's cancellation reaches this stream, while replacing or stopping the
  // stream leaves the parent untouched.
  auto token = parent.child_token();
  {
    // Cancelling the old token and storing the new one happen under one lock, so of two starts at
    // the same time the later cancels the earlier and only one stream is left uncancelled. The old
    // tasks are not waited for.
    std::lock_guard lock(hub->alpaca_task_mutex);
    if (hub->alpaca_task) hub->alpaca_task->cancel();
    hub->alpaca_task = token;
  }
  // Registers the source before the tasks are spawned, so their errors have an entry to go to. A
  // restart finds the entry present and adds neither a second one nor a second place in the order.
  if (auto feed = hub->feed.lock()) {
    auto& state = **feed;
    const auto& url = hub->alpaca_stream_url;
    if (std::find(state.source_order.begin(), state.source_order.end(), url) == state.source_order.end())
      state.source_order.push_back(url);
    if (!state.sources.contains(url))
      state.sources.emplace(url, NewsSourceStatus{std::string(kAlpacaStreamName), url, NewsFeedTier::Alpaca, 0,
                                                  std::nullopt, std::nullopt});
  }
  // Unbounded, so the socket side can hand over a post without waiting for the relay.
  auto [sender, receiver] = async::mpsc::unbounded_channel<AlpacaNewsItem>();
  async::Runtime* runtime = hub->runtime ? hub->runtime : async::Runtime::current();
  if (!runtime) return;  // nowhere to run (a hub built outside any runtime)
  // Both tasks share the token and each holds the hub; cancelling the token ends the pair
  // together.
  runtime->spawn(alpaca_news_task(std::move(client), std::move(sender), token, hub));
  runtime->spawn(relay_alpaca_posts(token, std::move(receiver), hub));
}

void stop_alpaca_stream(NewsHub& hub) {
  {
    std::lock_guard lock(hub.alpaca_task_mutex);
    if (hub.alpaca_task) {
      hub.alpaca_task->cancel();
      hub.alpaca_task.reset();
    }
  }
  // Written after the block above has released the task mutex, so that mutex and the feed lock are
  // not held together.
  set_stream_error(hub, kNotConfigured);
}

}  // namespace kova::app::news_feed

namespace kova::app {

void sync_alpaca_news_stream(AppState& state, const std::shared_ptr<NewsHub>& hub) {
  // In the test environment only a replaced stream endpoint is ever contacted.
  if (!endpoint_reachable(state.config(), "alpaca.stream")) return;
  auto credentials = load_alpaca_credentials(state);
  // A failed load and a missing pair are treated alike: the stream is stopped and the source shows
  // as not configured.
  if (!credentials || !*credentials) {
    news_feed::stop_alpaca_stream(*hub);
    return;
  }
  const auto& pair = **credentials;
  provider::alpaca::NewsStreamClient client(pair.key_id->view(), pair.secret->view(), hub->alpaca_stream_base);
  news_feed::start_alpaca_stream(hub, std::move(client), state.shutdown_token());
}

void refresh_alpaca_news_stream(AppState& state) {
  // An empty slot means the hub does not exist yet, and there is nothing to restart.
  if (const auto* hub = state.news_hub_slot().get()) sync_alpaca_news_stream(state, *hub);
}

std::expected<void, AppError> refresh_alpaca_news_after_credentials_change(AppState& state,
                                                                          const ProviderCredentialsChanged& notice) {
  // Notices for other providers are ignored. The result is a success in either case: a failed
  // credentials load shows on the news source, not here.
  if (notice.provider == domain::ProviderId::Alpaca) refresh_alpaca_news_stream(state);
  return {};
}

}  // namespace kova::app
