// The option stream's handshake, subscription changes, sessions and retry loop.
//
// A live session is driven from one event queue: a reader task, a wanted-contracts watcher, a
// silence timer and a stop watcher put their events on it, and the session alone handles them
// and writes to the socket. A full quote channel holds the session, which holds the reader,
// which stops reading the socket: back-pressure reaches the server, not memory.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "kova/async/backoff.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/option_stream.hpp"
#include "kova/provider/alpaca/stream_silence.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "kova/ws/client.hpp"
#include "kova/ws/session_events.hpp"
#include "stage_wait.hpp"

namespace kova::provider::alpaca {

namespace {

constexpr std::string_view kTarget = "kova.options";
// At most 16 events wait here, frames among them. A larger number would let more unread frames
// pile up in memory behind a slow quote consumer.
constexpr std::size_t kEventQueue = 16;
// How often a live session looks at the silence of its connection.
constexpr std::chrono::seconds kSilenceCheckPeriod{5};

// The first field is false only for Unauthorized, the same kind on which run_option_stream gives
// up. Other kinds are marked true and lead to another session.
ProviderError stream_failure(ProviderErrorKind kind) {
  return ProviderError{kind != ProviderErrorKind::Unauthorized, ProviderId::Alpaca, kind};
}

std::string join(const std::vector<std::string>& symbols) {
  std::string out;
  for (const auto& s : symbols) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// ---- handshake ----

async::Task<ProviderResult<void>> await_stage(const ws::Connection& socket, std::string_view stage,
                                              async::CancellationToken limit) {
  // A frame with neither this stage's success nor an error leads to another read, so the loop has
  // no bound of its own. The limit handed to read() is what ends the wait on a server that keeps
  // sending other messages.
  for (;;) {
    auto read = co_await socket.read(limit);
    // Must come before the general failure check: a refused message also arrives as a failed read,
    // but the connection can still be read afterwards.
    if (!read && ws::message_refused(read.error())) {
      if (log::enabled(log::Level::Warn)) log::warn(kTarget, "alpaca_message_refused", {{"detail", read.error().detail}});
      continue;
    }
    if (!read) co_return std::unexpected(stream_failure(ProviderErrorKind::Unavailable));
    if (read->kind == ws::MessageKind::Text) co_return std::unexpected(stream_failure(ProviderErrorKind::MalformedResponse));
    auto reader = OptionFrameReader::open(read->data);
    if (!reader) co_return std::unexpected(stream_failure(ProviderErrorKind::MalformedResponse));
    // Messages are judged in order and the first decisive one wins. With a success for this stage
    // followed by an error in one frame, the stage counts as reached and the rest of the frame is
    // dropped.
    while (auto m = reader->next()) {
      // A success for another stage is passed over: while waiting for "authenticated", a
      // "connected" does not end the wait.
      if (m->type == "success" && m->msg && *m->msg == stage) co_return ProviderResult<void>{};
      if (m->type == "error") {
        // The 0 is for the log line only. error_kind_for_code gets the optional itself, so it can
        // tell a missing code from a real 0.
        const auto code = m->code.value_or(0);
        if (log::enabled(log::Level::Warn)) log::warn(kTarget, "alpaca_handshake_error", {{"stage", stage}, {"code", code}});
        co_return std::unexpected(stream_failure(error_kind_for_code(m->code)));
      }
    }
  }
}

// ---- the live session ----

struct Event {
  enum class Kind : std::uint8_t { Frame, WantedChanged, WantedClosed, SilenceCheck, Stop };
  Kind kind = Kind::Frame;
  // Has meaning only for Kind::Frame, where it may hold a read error instead of a message. Other
  // kinds carry a default value that handle() does not look at.
  ws::Result<ws::Message> frame;
};

using EventSender = async::mpsc::Sender<Event>;
namespace events = ws::session_events;

Event event_of(Event::Kind kind, ws::Result<ws::Message> frame = {}) {
  Event e;
  e.kind = kind;
  e.frame = std::move(frame);
  return e;
}
Event frame_event(ws::Result<ws::Message> frame) { return event_of(Event::Kind::Frame, std::move(frame)); }
Event wanted_event(bool closed) { return event_of(closed ? Event::Kind::WantedClosed : Event::Kind::WantedChanged); }
Event stop_event() { return event_of(Event::Kind::Stop); }

// Runs beside the session and only posts a reminder; the judgement is made in silence_check(), on
// the session's own turn. It ends when the session token is cancelled or the event can no longer
// be queued.
async::Task<void> check_silence(EventSender tx, async::CancellationToken session) {
  for (;;) {
    auto slept = co_await session.run_until_cancelled(async::sleep_for(kSilenceCheckPeriod));
    if (!slept) co_return;
    Event event = event_of(Event::Kind::SilenceCheck);
    // The next sleep starts only once this event is in the queue, so a full queue delays the
    // checks.
    const bool queued = co_await events::put(tx, std::move(event), session);
    if (!queued) co_return;
  }
}

// Takes over a socket that has passed the handshake. The helpers started by run() use its socket
// and receiver by reference or pointer, so the object must neither move nor be destroyed while
// run() is going. Config, receiver and quote sender are held by reference and must outlive it.
class LiveSession {
 public:
  LiveSession(const OptionStreamConfig& config, ws::Connection socket, async::watch::Receiver<WantedContracts>& wanted,
              const async::mpsc::Sender<OptionQuote>& quotes, ContractSet subscribed, async::CancellationToken stop)
      : config_(config), socket_(std::move(socket)), wanted_(wanted), quotes_(quotes),
        subscribed_(std::move(subscribed)), stop_(std::move(stop)) {}

  async::Task<SessionOutcome> run() {
    // Set anew here so that silence is measured from the start of the live session. The pings and
    // pongs already counted during the handshake become the baseline: if two had come by now, only
    // a count above two is news.
    silence_ = StreamSilence(kSilencePingAfter, kPongLimit, async::now(), control_frames());
    auto [tx, rx] = async::mpsc::channel<Event>(kEventQueue);
    std::vector<async::JoinHandle<void>> helpers;
    helpers.push_back(async::spawn(events::read_frames(socket_, tx, session_, &frame_event)));
    helpers.push_back(async::spawn(events::watch_changes(&wanted_, tx, session_, &wanted_event)));
    helpers.push_back(async::spawn(check_silence(tx, session_)));
    // The last helper takes the sender by move, so run() keeps none itself. The queue then has
    // senders only as long as helpers hold them.
    helpers.push_back(async::spawn(events::watch_stop(stop_, std::move(tx), session_, &stop_event)));
    SessionOutcome outcome;
    auto handler = [this](Event event) { return handle(std::move(event)); };
    co_return co_await events::run_until_end(rx, helpers, session_, outcome, handler);
  }

 private:
  // Set when the session ends, holding its outcome.
  using Step = std::optional<SessionOutcome>;

  static Step fail(ProviderErrorKind kind) { return Step{SessionOutcome{stream_failure(kind)}}; }
  // There are two levels of empty. A Step of std::nullopt means carry on; a Step holding an empty
  // SessionOutcome means end without an error. Returning std::nullopt here would keep the session
  // running.
  static Step quiet_end() { return Step{SessionOutcome{}}; }

  // The silence tracker learns of pings and pongs through this total, while frame() reports the
  // messages that were read.
  std::size_t control_frames() const { return socket_.pings_received() + socket_.pongs_received(); }

  async::Task<Step> handle(Event event) {
    switch (event.kind) {
      case Event::Kind::Stop:
        // A close frame without a code; a failure to send it no longer matters.
        co_await socket_.close(0);
        co_return quiet_end();
      // Ends like a stop, but without sending a close frame first.
      case Event::Kind::WantedClosed: co_return quiet_end();
      case Event::Kind::WantedChanged: co_return co_await wanted_changed();
      case Event::Kind::SilenceCheck: co_return co_await silence_check();
      case Event::Kind::Frame: co_return co_await frame(std::move(event.frame));
    }
    // Each enumerator returns above, so this is reached only by a value outside the enum.
    co_return std::nullopt;
  }

  async::Task<Step> wanted_changed() {
    // Marks the value as seen, so only a later change raises a new event. Just the latest set
    // counts: if it changed three times before this turn, one difference against subscribed_
    // covers them all.
    ContractSet wanted = stream_contract_set(*wanted_.borrow_and_update());
    auto changed = co_await send_subscription_change(socket_, subscribed_, wanted);
    // The server's subscriptions are uncertain after a failed send, so the connection is given up.
    // The next session starts from an empty set and subscribes afresh.
    if (!changed) co_return fail(changed.error().kind);
    co_return std::nullopt;
  }

  // A connection that has carried nothing for a while is asked for a pong; one that stays
  // silent after the ping is half-open and is given up (the loop retries).
  async::Task<Step> silence_check() {
    const auto now = async::now();
    switch (silence_.check(now, control_frames())) {
      case StreamSilence::Verdict::Quiet: co_return std::nullopt;
      case StreamSilence::Verdict::HalfOpen: {
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(silence_.silent_for(now)).count();
        if (log::enabled(log::Level::Warn)) log::warn(kTarget, "alpaca_stream_silent", {{"seconds", silent}});
        co_return fail(ProviderErrorKind::Unavailable);
      }
      case StreamSilence::Verdict::Ping: break;
    }
    auto pinged = co_await socket_.ping();
    if (!pinged) co_return fail(ProviderErrorKind::Unavailable);
    co_return std::nullopt;
  }

  async::Task<Step> frame(ws::Result<ws::Message> read) {
    // Noted before the result is judged, because a message that was refused still shows that the
    // other end is there.
    silence_.heard(async::now());
    if (!read && ws::message_refused(read.error())) {
      if (log::enabled(log::Level::Warn)) log::warn(kTarget, "alpaca_message_refused", {{"detail", read.error().detail}});
      co_return std::nullopt;
    }
    if (!read) co_return fail(ProviderErrorKind::Unavailable);
    if (read->kind != ws::MessageKind::Binary) co_return fail(ProviderErrorKind::MalformedResponse);
    auto reader = OptionFrameReader::open(read->data);
    if (!reader) co_return fail(ProviderErrorKind::MalformedResponse);
    // Types other than "q" and "error" are passed over. Quotes ahead of an error in the same frame
    // are still delivered; messages after it are not read.
    while (auto m = reader->next()) {
      if (m->type == "q") {
        auto quote = quote_from_message(*m, subscribed_, config_.feed);
        if (!quote) continue;
        // Waits for a free slot: a slow publisher slows the reading of the socket.
        auto sent = co_await quotes_.send(std::move(*quote));
        // The send fails when nobody receives quotes any more. That is an end, not a failure, so
        // it must not lead to a retry.
        if (!sent) co_return quiet_end();
      } else if (m->type == "error") {
        if (log::enabled(log::Level::Warn)) log::warn(kTarget, "alpaca_stream_error", {{"code", m->code.value_or(0)}});
        co_return fail(error_kind_for_code(m->code));
      }
    }
    co_return std::nullopt;
  }

  const OptionStreamConfig& config_;
  ws::Connection socket_;
  async::watch::Receiver<WantedContracts>& wanted_;
  const async::mpsc::Sender<OptionQuote>& quotes_;
  // What the server has been asked to stream. send_subscription_change replaces it only after its
  // sends succeed.
  ContractSet subscribed_;
  async::CancellationToken stop_;
  async::CancellationToken session_;  // a root of its own: ending the session must not stop the feed
  // A placeholder with a zero start time; run() replaces it before the first check can arrive.
  StreamSilence silence_{kSilencePingAfter, kPongLimit, async::Instant{}, 0};
};

}  // namespace

// Called once for the welcome and once after the login message. The time limit is applied by
// wait_stage_within_limit, which hands await_stage its limit token.
async::Task<ProviderResult<void>> option_stream_handshake(const ws::Connection& socket, std::string_view stage) {
  return wait_stage_within_limit(socket, stage, &await_stage);
}

// Sends only the difference. With subscribed {A, B} and wanted {B, C} it unsubscribes A,
// subscribes C and says nothing about B; equal sets send nothing.
async::Task<ProviderResult<void>> send_subscription_change(const ws::Connection& socket, ContractSet& subscribed,
                                                           const ContractSet& wanted) {
  ContractsAction removed{"unsubscribe", {}};
  ContractsAction added{"subscribe", {}};
  for (const auto& s : subscribed)
    if (!wanted.contains(s)) removed.quotes.push_back(s);
  for (const auto& s : wanted)
    if (!subscribed.contains(s)) added.quotes.push_back(s);
  // Unsubscribing goes first so that the two sets are not requested together. Swapping 100
  // contracts for 100 others the other way round would ask for 200 at once.
  for (const ContractsAction* action : {&removed, &added}) {
    if (action->quotes.empty()) continue;
    ClientAction message = *action;
    auto bytes = encode_client_action(message);
    if (!bytes) co_return std::unexpected(stream_failure(ProviderErrorKind::Unavailable));
    auto sent = co_await socket.send_binary(std::move(*bytes));
    if (!sent) co_return std::unexpected(stream_failure(ProviderErrorKind::Unavailable));
  }
  if (log::enabled(log::Level::Debug) && (!removed.quotes.empty() || !added.quotes.empty())) {
    log::debug(kTarget, "alpaca_subscriptions_changed",
               {{"added", join(added.quotes)}, {"removed", join(removed.quotes)}, {"holding", wanted.size()}});
  }
  // Reached only when the sends succeeded. On a failure the old set stays, although the
  // unsubscribe may have gone out, so a caller must then drop the connection, as both callers here
  // do.
  subscribed = wanted;
  co_return ProviderResult<void>{};
}

// Covers one connection from connect to end. An empty outcome means it ended on purpose, by a stop
// or a closed channel; an outcome with an error is for the retry loop to judge.
async::Task<SessionOutcome> run_option_session(const OptionStreamConfig& config,
                                               async::watch::Receiver<WantedContracts>& task_wanted,
                                               const async::mpsc::Sender<OptionQuote>& quotes,
                                               async::CancellationToken token,
                                               const async::watch::Sender<OptionFeedPhase>& phase,
                                               const async::watch::Sender<FeedFailure>& failure,
                                               async::Backoff* backoff) {
  if (token.is_cancelled()) co_return SessionOutcome{};
  ws::Options options;
  options.url = config.url;
  options.ca_pem = config.ca_pem;
  options.max_message_bytes = kOptionStreamMessageLimit;
  auto connected = co_await ws::Connection::connect(std::move(options), token);
  if (!connected) {
    // The token is checked as well as the error kind, so a stop that shows up as some other
    // connect error is not reported as a failure.
    if (token.is_cancelled() || connected.error().kind == ws::ErrorKind::Cancelled) co_return SessionOutcome{};
    if (log::enabled(log::Level::Warn)) {
      log::warn(kTarget, "alpaca_connect_failed", {{"url", config.url}, {"detail", connected.error().text()}});
    }
    co_return SessionOutcome{stream_failure(ProviderErrorKind::Unavailable)};
  }
  ws::Connection socket = std::move(*connected);

  // The welcome is awaited before the login message is sent. Left unread, it would be the first
  // thing met while waiting for "authenticated".
  auto welcomed = co_await option_stream_handshake(socket, "connected");
  if (!welcomed) {
    if (log::enabled(log::Level::Warn)) {
      log::warn(kTarget, "alpaca_welcome_failed", {{"kind", kind_name(welcomed.error().kind)}});
    }
    co_return SessionOutcome{welcomed.error()};
  }

  {
    ClientAction auth = AuthAction{config.key_id, config.secret};
    auto bytes = encode_client_action(auth);
    if (!bytes) co_return SessionOutcome{stream_failure(ProviderErrorKind::Unavailable)};
    // The frame carries the secret: our copy is wiped once it is handed over.
    std::string frame = *bytes;
    secret_store::wipe_memory(bytes->data(), bytes->size());
    auto sent = co_await socket.send_binary(std::move(frame));
    if (!sent) co_return SessionOutcome{stream_failure(ProviderErrorKind::Unavailable)};
  }
  auto authenticated = co_await option_stream_handshake(socket, "authenticated");
  if (!authenticated) {
    if (log::enabled(log::Level::Warn)) {
      log::warn(kTarget, "alpaca_auth_failed", {{"kind", kind_name(authenticated.error().kind)}});
    }
    co_return SessionOutcome{authenticated.error()};
  }
  if (log::enabled(log::Level::Info)) log::info(kTarget, "alpaca_stream_authenticated");
  // Cleared before the phase turns Live, so whoever reacts to Live does not find the previous
  // session's failure.
  failure.send_replace(FeedFailure{});
  phase.send_replace(OptionFeedPhase::Live);
  // The pointer may be null when a session is run without a retry loop.
  if (backoff) backoff->up();

  async::watch::Receiver<WantedContracts> wanted = task_wanted;
  // A new connection has no subscriptions, so the difference against an empty set subscribes to
  // the whole first set and unsubscribes from nothing.
  ContractSet subscribed;
  // Read before the first send: a change made while that send is under way stays unseen, and the
  // live session's watcher picks it up.
  const ContractSet first = stream_contract_set(*wanted.borrow_and_update());
  auto initial = co_await send_subscription_change(socket, subscribed, first);
  if (!initial) co_return SessionOutcome{initial.error()};

  // The receiver passed by reference is the local copy above, which is declared earlier and so
  // outlives the session. Socket and token are moved away here and must not be used below.
  LiveSession live(config, std::move(socket), wanted, quotes, std::move(subscribed), std::move(token));
  co_return co_await live.run();
}

// Retries without a limit on count. Only rejected keys come back as an error; a stop or a quiet
// end returns success.
async::Task<ProviderResult<void>> run_option_stream(const OptionStreamConfig& config,
                                                    async::watch::Receiver<WantedContracts>& wanted,
                                                    const async::mpsc::Sender<OptionQuote>& quotes,
                                                    const async::watch::Sender<OptionFeedPhase>& phase,
                                                    const async::watch::Sender<FeedFailure>& failure,
                                                    async::CancellationToken token) {
  // Started over only by a session that stayed live a while: one dropped as soon as it is live
  // keeps the long waits.
  async::Backoff backoff;
  for (;;) {
    if (token.is_cancelled()) {
      phase.send_replace(OptionFeedPhase::Stopped);
      co_return ProviderResult<void>{};
    }
    phase.send_replace(OptionFeedPhase::Connecting);
    auto outcome = co_await run_option_session(config, wanted, quotes, token, phase, failure, &backoff);
    if (!outcome) co_return ProviderResult<void>{};
    const auto kind = outcome->kind;
    // Checked before the token, so rejected keys are reported even when a stop arrives at the same
    // moment.
    if (kind == ProviderErrorKind::Unauthorized) {
      failure.send_replace(FeedFailure{kind});
      phase.send_replace(OptionFeedPhase::Stopped);
      co_return std::unexpected(stream_failure(kind));
    }
    // A session that failed while the stop was coming in counts as stopped: no failure is
    // published and Retrying is not announced.
    if (token.is_cancelled()) {
      phase.send_replace(OptionFeedPhase::Stopped);
      co_return ProviderResult<void>{};
    }
    if (log::enabled(log::Level::Warn)) {
      log::warn(kTarget, "alpaca_session_failed",
                {{"kind", kind_name(kind)}, {"attempt", static_cast<std::uint64_t>(backoff.drops()) + 1}});
    }
    // The failure goes out before the phase, so a reader that sees Retrying can already read its
    // reason.
    failure.send_replace(FeedFailure{kind});
    phase.send_replace(OptionFeedPhase::Retrying);
    // Called even when config.delay supplies the wait, so the backoff hears of the drop either
    // way. The log line above reads drops() before this call, hence its + 1; config.delay gets the
    // number read after it.
    const auto drawn = backoff.dropped();
    const async::Duration wait = config.delay ? async::Duration(config.delay(backoff.drops())) : drawn;
    // An empty result means the token was cancelled during the wait, so a stop does not have to
    // sit out a long delay.
    auto waited = co_await token.run_until_cancelled(async::sleep_for(wait));
    if (!waited) {
      phase.send_replace(OptionFeedPhase::Stopped);
      co_return ProviderResult<void>{};
    }
  }
}

}  // namespace kova::provider::alpaca
