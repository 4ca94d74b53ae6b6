// One connection's session. A reader task, a demand watcher, the timers and a stop watcher
// put their events on one queue; the session alone handles them and owns the socket's
// writes. A full tick channel holds the session, which holds the reader, which stops
// reading the socket: back-pressure reaches the server.
#include "kova/provider/lse/realtime/session.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/lse/realtime/messages.hpp"
#include "kova/ws/client.hpp"
#include "kova/ws/session_events.hpp"

namespace kova::provider::lse::realtime {

namespace {

// Runs one streaming connection from connect to end: run_session opens the socket and hands it to
// a Session, whose run starts the helper tasks that feed the event queue. Events go through
// handle, which answers with nothing to carry on or with a SessionEnd to finish. The server leads
// the sign-in: "welcome" is answered with the key, and "authenticated" opens the way for
// subscriptions, pings and the silence check. From then on sync_subscriptions turns changed demand
// into frames, ticks go out on their channel, and the status moves between Connected and Stale.
constexpr std::string_view kTarget = "kova.lse_stream";
// Frames, timers and demand changes share these 16 places; a larger number lets more unread frames
// pile up in memory before the reader is held.
constexpr std::size_t kEventQueue = 16;

struct Event {
  enum class Kind : std::uint8_t { Frame, DemandChanged, DemandClosed, Heartbeat, SignInDeadline, Stop };
  Kind kind = Kind::Frame;
  // Has meaning for Kind::Frame alone; the other kinds leave it at its default. It can hold a read
  // error, which travels through the queue like a message.
  ws::Result<ws::Message> frame;
};

using EventSender = async::mpsc::Sender<Event>;
namespace events = ws::session_events;

// Events are built here, not as braced temporaries in the caller's co_await (GCC 12 destroys
// those twice).
Event event_of(Event::Kind kind, ws::Result<ws::Message> frame = {}) {
  Event e;
  e.kind = kind;
  e.frame = std::move(frame);
  return e;
}
Event frame_event(ws::Result<ws::Message> frame) { return event_of(Event::Kind::Frame, std::move(frame)); }
Event demand_event(bool closed) { return event_of(closed ? Event::Kind::DemandClosed : Event::Kind::DemandChanged); }
Event stop_event() { return event_of(Event::Kind::Stop); }

// The one-shot sign-in deadline and the heartbeat; missed heartbeats are skipped.
async::Task<void> run_timers(async::Instant connected_at, EventSender tx, async::CancellationToken session) {
  const auto sign_in_due = connected_at + kSignInTimeout;
  bool sign_in_fired = false;
  // Beats are counted from the connect time, not from the last wake-up, so late wake-ups do not
  // shift the rhythm.
  auto next_beat = connected_at + kHeartbeatPeriod;
  for (;;) {
    // Once the deadline has fired it must drop out of the minimum, or the sleep would be due in
    // the past on every round and the loop would spin.
    const auto due = sign_in_fired ? next_beat : std::min(sign_in_due, next_beat);
    if (!co_await session.run_until_cancelled(async::sleep_until(due))) co_return;
    const auto now = async::now();
    // One late wake-up can find both timers due; the deadline is then queued ahead of the
    // heartbeat.
    if (!sign_in_fired && now >= sign_in_due) {
      sign_in_fired = true;
      Event event = event_of(Event::Kind::SignInDeadline);
      if (!co_await events::put(tx, std::move(event), session)) co_return;
    }
    // Moves past the present and queues a single beat. With an assumed period of 10 s, a beat due
    // at 20 and a wake-up at 45, next_beat steps through 30 and 40 to 50. A beat due exactly now
    // is also stepped over, or it would fire twice.
    if (now >= next_beat) {
      while (next_beat <= now) next_beat += kHeartbeatPeriod;
      Event event = event_of(Event::Kind::Heartbeat);
      if (!co_await events::put(tx, std::move(event), session)) co_return;
    }
  }
}

// Messages for users are immutable and shared, so a status or a session end can be copied without
// copying the text. A null pointer in their place means there is no text.
std::shared_ptr<const std::string> shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// "Some(...)" around a present value's debug form, "None" otherwise.
std::string debug_optional(const json::Value* value, bool string_only) {
  // A JSON null counts as absent. With string_only set, the string "ABC" gives Some("ABC") with
  // its quotes, while the number 5 gives None.
  if (!value || value->is_null() || (string_only && !value->is_string())) return "None";
  return "Some(" + json::to_string(*value) + ")";
}

// State of one open connection. Its members need no lock among themselves because events are
// handled one after another, and a handler that waits also holds up the events behind it.
class Session {
 public:
  Session(const StreamAccess& access, ws::Connection socket, async::watch::Receiver<StreamDemand>& demand,
          const async::mpsc::Sender<StreamTick>& ticks, const async::watch::Sender<StreamStatus>& status,
          async::CancellationToken stop)
      : access_(access), socket_(std::move(socket)), demand_(demand), ticks_(ticks), status_(status),
        stop_(std::move(stop)) {}

  // Not owned and may be null. It is set before run, and touched when the server accepts the
  // sign-in.
  async::Backoff* backoff = nullptr;

  // The helpers use this object's socket, demand receiver and token, so the Session must stay in
  // place until this task has finished; run_session keeps it in its own coroutine frame.
  async::Task<SessionEnd> run() {
    const auto connected_at = async::now();
    last_received_ = connected_at;
    auto [tx, rx] = async::mpsc::channel<Event>(kEventQueue);
    std::vector<async::JoinHandle<void>> helpers;
    helpers.push_back(async::spawn(events::read_frames(socket_, tx, session_, &frame_event)));
    helpers.push_back(async::spawn(events::watch_changes(&demand_, tx, session_, &demand_event)));
    helpers.push_back(async::spawn(run_timers(connected_at, tx, session_)));
    // The last helper takes tx by move, so run keeps no sender of its own. A helper added below
    // this line would get an emptied one.
    helpers.push_back(async::spawn(events::watch_stop(stop_, std::move(tx), session_, &stop_event)));
    SessionEnd end = SessionEnd::shutdown();
    auto handler = [this](Event event) { return handle(std::move(event)); };
    co_return co_await events::run_until_end(rx, helpers, session_, end, handler);
  }

 private:
  using Outcome = std::optional<SessionEnd>;

  // Dispatches one event. An empty Outcome keeps the session going; a SessionEnd is its final
  // result.
  async::Task<Outcome> handle(Event event) {
    switch (event.kind) {
      case Event::Kind::Stop:
        co_await send_close();
        co_return SessionEnd::shutdown();
      case Event::Kind::DemandClosed: co_return SessionEnd::shutdown();
      case Event::Kind::DemandChanged: co_return co_await demand_changed();
      case Event::Kind::SignInDeadline:
        // The timer knows nothing of the sign-in and fires regardless, so a deadline that arrives
        // after "authenticated" is dropped here.
        if (authenticated_) co_return std::nullopt;
        if (log::enabled(log::Level::Warn)) {
          log::warn(kTarget, "authentication_timed_out",
                    {{"url", access_.connect.url}, {"after", fmt::format("{}s", kSignInTimeout.count())}});
        }
        co_return SessionEnd::failed(
            ProviderErrorKind::Unavailable,
            shared_text(fmt::format("The price server accepted the connection but did not answer the sign-in within {} "
                                    "seconds.",
                                    kSignInTimeout.count())));
      case Event::Kind::Heartbeat:
        // Before sign-in there is neither a ping nor a silence check; the sign-in deadline covers
        // that stretch.
        if (!authenticated_) co_return std::nullopt;
        co_return co_await heartbeat();
      case Event::Kind::Frame: co_return co_await frame(std::move(event.frame));
    }
    co_return std::nullopt;
  }

  async::Task<void> send_close() {
    // A close frame without a code; errors do not matter any more.
    co_await socket_.close(0);
  }

  // Wraps a write as an Outcome: a failed write ends the session as Unavailable, without a text of
  // its own.
  async::Task<Outcome> send(std::string text) {
    auto sent = co_await socket_.send_text(std::move(text));
    if (!sent) co_return SessionEnd::failed(ProviderErrorKind::Unavailable);
    co_return std::nullopt;
  }

  // Brings the server in line with wanted. After a failure subscribed_ no longer matches what was
  // sent, which does no harm because the session ends with it.
  async::Task<Outcome> sync(SymbolSet wanted) {
    auto synced = co_await sync_subscriptions(socket_, subscribed_, std::move(wanted));
    if (!synced) co_return SessionEnd::failed(ProviderErrorKind::Unavailable);
    co_return std::nullopt;
  }

  // No wanted symbols ends the session as idle, even before sign-in, since that test comes first.
  // Otherwise the change is passed on as a difference to subscribed_.
  async::Task<Outcome> demand_changed() {
    SymbolSet wanted = symbol_set(*demand_.borrow());
    if (wanted.empty()) {
      co_await send_close();
      co_return SessionEnd::idle();
    }
    // Before sign-in the "authenticated" step reads the demand afresh.
    if (!authenticated_) co_return std::nullopt;
    co_return co_await sync(std::move(wanted));
  }

  // Decides whether the server has gone quiet, then pings it. The check comes before the ping, so
  // an answer to this ping can count at the next beat at the earliest.
  async::Task<Outcome> heartbeat() {
    const auto now = async::now();
    // Control frames the socket answered by itself count as signs of life.
    const std::size_t control = socket_.pings_received() + socket_.pongs_received();
    // The sum of both counters is compared with the sum seen at the previous beat. If it went from
    // 6 to 7, a control frame came in between and the silence starts again from now.
    if (control != control_frames_) {
      control_frames_ = control;
      last_received_ = now;
    }
    if (now - last_received_ >= kIdleNoticeAfter) {
      // Counts silent beats in a row. The first one already shows the prices as stale, later ones
      // repeat the notice, and the one that reaches the limit gives the connection up. Until then
      // the ping below still goes out and may bring the server back.
      ++silent_beats_;
      // The text depends on a constant alone, so it is built once and shared by later notices.
      static const auto notice = shared_text(fmt::format(
          "The price server has sent nothing for {} seconds. The prices shown are the last ones it sent.",
          kIdleNoticeAfter.count()));
      status_.send_replace(StreamStatus::of(StreamState::Stale, notice));
      if (silent_beats_ >= kSilentHeartbeatLimit) {
        // Whole seconds, cut off and not rounded: 75.9 s is reported as 75.
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - last_received_).count();
        if (log::enabled(log::Level::Warn)) {
          log::warn(kTarget, "connection_silent", {{"seconds", silent}, {"subscribed", join_symbols(subscribed_)}});
        }
        co_return SessionEnd::failed(
            ProviderErrorKind::Unavailable,
            shared_text(fmt::format("The price server has sent nothing for {} seconds, so the connection is being "
                                    "opened again.",
                                    silent)));
      }
    } else {
      // Any sign of life since the last beat clears the count but not the Stale status, which
      // waits for the next tick.
      silent_beats_ = 0;
    }
    co_return co_await send(ping_frame());
  }

  // Turns one read result into an action. Read errors come first, then JSON parsing, then the
  // frame's type; unknown types are skipped, so new server messages do not break the session.
  async::Task<Outcome> frame(ws::Result<ws::Message> read) {
    // Stamped before the content is looked at, so refused, non-text and unknown frames also prove
    // that the server is alive.
    last_received_ = async::now();
    // Concerns one message and not the connection, so this test must stay ahead of the general
    // error branch, which ends the session.
    if (!read && ws::message_refused(read.error())) {
      if (log::enabled(log::Level::Warn)) log::warn(kTarget, "message_refused", {{"detail", read.error().detail}});
      co_return std::nullopt;
    }
    if (!read) {
      const auto& e = read.error();
      // A close frame means the server said goodbye; Closed without one means the connection just
      // ended. The user gets a different text for each.
      if (e.kind == ws::ErrorKind::Closed && e.close_frame) {
        if (log::enabled(log::Level::Warn)) log::warn(kTarget, "server_closed", {{"subscribed", join_symbols(subscribed_)}});
        co_return SessionEnd::failed(ProviderErrorKind::Unavailable, shared_text("The price server closed the connection."));
      }
      if (e.kind == ws::ErrorKind::Closed) {
        if (log::enabled(log::Level::Warn)) {
          log::warn(kTarget, "connection_ended", {{"subscribed", join_symbols(subscribed_)}});
        }
        co_return SessionEnd::failed(ProviderErrorKind::Unavailable,
                                     shared_text("The connection to the price server ended."));
      }
      // A cancelled read is part of stopping, so it must not be reported as a provider failure.
      if (e.kind == ws::ErrorKind::Cancelled) co_return SessionEnd::shutdown();
      co_return SessionEnd::failed(ProviderErrorKind::Unavailable);
    }
    if (read->kind != ws::MessageKind::Text) co_return std::nullopt;
    auto parsed = json::parse(read->data);
    // Text that is not JSON ends the session, whereas valid JSON without a usable type is skipped
    // below.
    if (!parsed) co_return SessionEnd::failed(ProviderErrorKind::MalformedResponse);
    const auto type = frame_type(*parsed);
    if (!type) co_return std::nullopt;
    // tick takes a reference to the parsed frame, which lives in this coroutine until the await is
    // over.
    if (*type == "tick") co_return co_await tick(*parsed);
    if (*type == "welcome") {
      // The socket zeroes the frame once written, and also when the write fails or never starts.
      auto sending = socket_.send_secret_text(auth_frame(access_.key->view()));
      auto sent = co_await std::move(sending);
      if (!sent) co_return SessionEnd::failed(ProviderErrorKind::Unavailable);
      co_return std::nullopt;
    }
    if (*type == "authenticated") {
      authenticated_ = true;
      // Reported once the sign-in is accepted and not at connect, so a server that accepts
      // connections but refuses the key does not count as up.
      if (backoff) backoff->up();
      status_.send_replace(StreamStatus::of(StreamState::Connected));
      // Changes that came in before sign-in were passed over, so the current demand is read here.
      // On the first sign-in subscribed_ is empty, and sync subscribes to every wanted symbol.
      SymbolSet wanted = symbol_set(*demand_.borrow());
      if (log::enabled(log::Level::Info)) log::info(kTarget, "authenticated", {{"symbols", join_symbols(wanted)}});
      co_return co_await sync(std::move(wanted));
    }
    if (*type == "error") {
      if (log::enabled(log::Level::Warn)) {
        log::warn(kTarget, "server_error", {{"frame", json::to_string(*parsed)}, {"subscribed", join_symbols(subscribed_)}});
      }
      SessionEnd end{SessionEnd::Kind::Failed, classify_error_code(*parsed), shared_text(refusal_text(*parsed))};
      co_return end;
    }
    // Acknowledgements are only logged; subscribed_ follows what was sent, not what the server
    // confirms.
    if (*type == "subscribed" || *type == "unsubscribed") {
      if (log::enabled(log::Level::Info)) {
        log::info(kTarget, "server_" + std::string(*type),
                  {{"symbol", debug_optional(parsed->find("symbol"), true)},
                   {"count", debug_optional(parsed->find("count"), false)},
                   {"max", debug_optional(parsed->find("max"), false)}});
      }
    }
    co_return std::nullopt;
  }

  // Parses a tick and passes it on. An unreadable tick ends the session with the parser's error
  // and no text.
  async::Task<Outcome> tick(const json::Value& frame) {
    auto tick = parse_tick(frame);
    if (!tick) co_return SessionEnd{SessionEnd::Kind::Failed, tick.error(), nullptr};
    // Waits on stop_ directly, because a Stop event would sit in the queue unseen while this
    // handler is held by a full channel. The outer result is empty when stopped, the inner one is
    // false when the send fails.
    auto sent = co_await stop_.run_until_cancelled(ticks_.send(std::move(*tick)));
    // Stopped while the channel was full, or the hub is gone: no close frame.
    if (!sent || !*sent) co_return SessionEnd::shutdown();
    // Fresh prices lift the stale notice. The state is read first, so ordinary ticks do not
    // publish a status each time.
    if (status_.borrow()->state == StreamState::Stale) status_.send_replace(StreamStatus::of(StreamState::Connected));
    co_return std::nullopt;
  }

  // The reference members are borrowed from the caller of run_session, who must keep them alive
  // until the task ends.
  const StreamAccess& access_;
  ws::Connection socket_;
  async::watch::Receiver<StreamDemand>& demand_;
  const async::mpsc::Sender<StreamTick>& ticks_;
  const async::watch::Sender<StreamStatus>& status_;
  async::CancellationToken stop_;
  async::CancellationToken session_;  // a root of its own: ending the session must not stop the connection task
  // The symbols the server has been asked for, replaced once a whole sync has been written.
  SymbolSet subscribed_;
  bool authenticated_ = false;
  async::Instant last_received_{};
  // Pings plus pongs as of the last beat that saw a change.
  std::size_t control_frames_ = 0;
  std::uint32_t silent_beats_ = 0;
};

}  // namespace

// Sends the difference between the two sets. Holding {A, B} and wanting {B, C} unsubscribes A,
// subscribes C and sends nothing for B. Dropping comes first, so the server is not asked to hold
// old and new symbols together.
async::Task<ProviderResult<void>> sync_subscriptions(const ws::Connection& socket, SymbolSet& subscribed,
                                                     SymbolSet wanted) {
  const auto fail = ProviderError{true, ProviderId::LondonStrategicEdge, ProviderErrorKind::Unavailable};
  SymbolSet added, removed;
  for (const auto& s : subscribed) {
    if (wanted.contains(s)) continue;
    removed.insert(s);
    if (!co_await socket.send_text(unsubscribe_frame(s))) co_return std::unexpected(fail);
  }
  for (const auto& s : wanted) {
    if (subscribed.contains(s)) continue;
    added.insert(s);
    if (!co_await socket.send_text(subscribe_frame(s))) co_return std::unexpected(fail);
  }
  if (log::enabled(log::Level::Info)) {
    log::info(kTarget, "subscriptions_synchronized",
              {{"added", join_symbols(added)}, {"removed", join_symbols(removed)}, {"holding", join_symbols(wanted)}});
  }
  // Reached when every frame was written; after an early return the old set stays, although some
  // frames may have gone out.
  subscribed = std::move(wanted);
  co_return ProviderResult<void>{};
}

// Connects, then runs a Session to its end. A stop before or during the connect counts as a
// shutdown, not as a failure.
async::Task<SessionEnd> run_session(const StreamAccess& access, async::watch::Receiver<StreamDemand>& demand,
                                    const async::mpsc::Sender<StreamTick>& ticks,
                                    const async::watch::Sender<StreamStatus>& status, async::CancellationToken stop,
                                    async::Backoff* backoff) {
  if (stop.is_cancelled()) co_return SessionEnd::shutdown();
  ws::Options options;
  options.url = access.connect.url;
  options.ca_pem = access.connect.ca_pem;
  options.connect_timeout = access.connect.connect_timeout;
  // Ticks, acknowledgements and errors are a few hundred bytes each.
  options.max_message_bytes = 256 * 1024;
  auto socket = co_await ws::Connection::connect(std::move(options), stop);
  if (!socket) {
    // The token is checked as well as the error kind, since a stop may coincide with another
    // connect error and should not be logged as a failed connection.
    if (stop.is_cancelled() || socket.error().kind == ws::ErrorKind::Cancelled) co_return SessionEnd::shutdown();
    const std::string text = socket.error().text();
    if (log::enabled(log::Level::Warn)) log::warn(kTarget, "connect_failed", {{"url", access.connect.url}, {"error", text}});
    co_return SessionEnd::failed(ProviderErrorKind::Unavailable, shared_text(connect_failure_text(text)));
  }
  Session session(access, std::move(*socket), demand, ticks, status, std::move(stop));
  session.backoff = backoff;
  co_return co_await session.run();
}

}  // namespace kova::provider::lse::realtime
