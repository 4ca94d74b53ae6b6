// One realtime connection and the reconnect loop around it. The socket's reader, the presence
// watcher, the heartbeat timer and the cancel watcher put their events on one queue; the run
// alone handles them and owns every write.
#include <algorithm>

#include "kova/async/backoff.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/chat/auth.hpp"
#include "kova/provider/chat/socket.hpp"
#include "kova/ws/client.hpp"
#include "kova/ws/session_events.hpp"

namespace kova::provider::chat::socket {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeat = 30s;
// Longer than two heartbeat periods, so a single unanswered beat does not end the connection:
// replies at 30 s and 90 s leave a gap of only 60 s.
constexpr auto kQuiet = 75s;
constexpr auto kTokenValidity = 300s;
constexpr auto kTokenRetry = 20s;
constexpr auto kConnectLimit = 10s;
constexpr std::size_t kInnerQueue = 16;

// What the helpers put on the inner queue. The frame member has meaning only for Kind::Frame; the
// other kinds carry a default one that handle never looks at.
struct Event {
  enum class Kind : std::uint8_t { Frame, PresenceChanged, PresenceGone, Heartbeat, Stop };
  Kind kind = Kind::Frame;
  ws::Result<ws::Message> frame;
};

namespace events = ws::session_events;

// Events are built here, never as braced temporaries inside a co_await (GCC 12).
Event event_of(Event::Kind kind, ws::Result<ws::Message> frame = {}) {
  Event e;
  e.kind = kind;
  e.frame = std::move(frame);
  return e;
}
Event frame_event(ws::Result<ws::Message> frame) { return event_of(Event::Kind::Frame, std::move(frame)); }
Event presence_event(bool closed) { return event_of(closed ? Event::Kind::PresenceGone : Event::Kind::PresenceChanged); }
Event stop_event() { return event_of(Event::Kind::Stop); }

// One event per 30-second tick; ticks that fall due while the run is busy are each delivered.
async::Task<void> heartbeats(async::Instant start, async::mpsc::Sender<Event> tx, async::CancellationToken session) {
  auto next = start + kHeartbeat;
  for (;;) {
    if (!co_await session.run_until_cancelled(async::sleep_until(next))) co_return;
    // Steps from the previous due time rather than from the clock, so the beat does not drift. If
    // the put for 30 s blocks until 95 s, the ticks for 60 s and 90 s follow without a sleep, and
    // the next wait is for 120 s.
    next += kHeartbeat;
    Event e = event_of(Event::Kind::Heartbeat);
    if (!co_await events::put(tx, std::move(e), session)) co_return;
  }
}

ChatSocketEvent plain_event(ChatSocketEvent::Kind kind) {
  ChatSocketEvent e;
  e.kind = kind;
  return e;
}

void wipe_token(SocketToken& t) { t.token.wipe(); }

using Outcome = std::optional<std::expected<RunEnd, SocketError>>;

// The life of one connection, meant for a single call of run. That call opens the socket, joins,
// announces presence and enters live, which passes events to handle and due deadlines to timers.
// Each step returns an Outcome: empty means carry on, a value ends the run with that result. The
// user id, token source, presence receiver and outgoing queue are borrowed and must outlive the
// object.
class Run {
 public:
  Run(std::string_view user_id, TokenSource& session, async::watch::Receiver<PresenceFlag>& presence,
      const async::mpsc::Sender<ChatSocketEvent>& out, async::CancellationToken cancel)
      : user_id_(user_id), session_(session), presence_(presence), out_(out), cancel_(std::move(cancel)) {}

  // Covers every way out of run, including the early returns, so the last token held does not stay
  // in memory.
  ~Run() { wipe_token(token_); }

  async::Task<std::expected<RunEnd, SocketError>> run(const SocketOptions& options) {
    auto first = co_await session_.access_token_valid_for(kTokenValidity);
    if (!first) co_return std::unexpected(SocketError::NoSession);
    token_ = std::move(*first);
    ws::Options o;
    o.url = options.url;
    o.ca_pem = options.ca_pem;
    o.connect_timeout = kConnectLimit;
    o.max_message_bytes = max_message_bytes;
    // The open is raced with the cancel signal and limited like every other wait.
    auto opened = co_await ws::Connection::connect(std::move(o), cancel_);
    if (!opened) {
      // Tested before the error itself, so a cancelled open is reported as an orderly end and not
      // as a failed connection.
      if (cancel_.is_cancelled()) co_return RunEnd::Cancelled;
      if (opened.error().redirected) {
        // Named at the answer's head; asking again leads there again, after the usual pause.
        if (log::enabled(log::Level::Warn)) {
          log::write_line(log::Level::Warn, log_target,
                          "[chat] the community socket answered with a redirect (" +
                              std::to_string(opened.error().status) + ") to another address, which is not followed");
        }
        co_return std::unexpected(SocketError::Redirected);
      }
      co_return std::unexpected(SocketError::OpenFailed);
    }
    socket_ = std::move(*opened);
    // The frames carry the token, which is why it is fetched before the socket opens. They go out
    // one at a time in the order given, and the first failed write ends the run.
    auto joins = join_frames(token_.token.view());
    for (auto& frame : joins) {
      auto sent = co_await socket_.send_text(std::move(frame));
      if (!sent) co_return std::unexpected(SocketError::WriteFailed);
    }
    // The flag announced here is remembered, so presence_changed later writes only when the value
    // differs from it.
    last_flag_ = *presence_.borrow_and_update();
    const bool tracked = co_await write(presence_track_frame(user_id_, status_of(last_flag_), 3));
    if (!tracked) co_return std::unexpected(SocketError::WriteFailed);
    auto connected = plain_event(ChatSocketEvent::Kind::Connected);
    // Connected is sent only once the join and presence frames have been written. A reader that is
    // gone, or a cancel, ends the run here, before any helper has been started.
    Outcome delivered = co_await deliver(std::move(connected));
    if (delivered) co_return std::move(*delivered);
    const auto start = async::now();
    // The presence frame above used reference 3. Later frames increment before use, so the next
    // one carries 4.
    ref_ = 3;
    last_received_ = start;
    refresh_at_ = start + refresh_delay(token_.expires_at);
    co_return co_await live(start);
  }

 private:
  // Far enough for any token; a saturated expiry must not overflow the clock.
  static async::Duration refresh_delay(std::int64_t expires_at) {
    // Capped before the conversion to a clock duration: a delay of the largest 64-bit value
    // becomes 31,622,400 seconds, while anything shorter passes unchanged.
    const auto seconds = std::min<std::int64_t>(token_refresh_delay(expires_at, auth::unix_now()), 366LL * 24 * 3600);
    return std::chrono::seconds(seconds);
  }

  // Only flag 1 means idle; every other value, including the initial 0, is announced as online.
  static domain::ChatPresence status_of(PresenceFlag flag) {
    return flag == 1 ? domain::ChatPresence::Idle : domain::ChatPresence::Online;
  }

  async::Task<bool> write(std::string text) {
    auto sent = co_await socket_.send_text(std::move(text));
    co_return static_cast<bool>(sent);
  }

  // Hands one event to the chat reader, waiting for room but never past the cancel signal.
  async::Task<Outcome> deliver(ChatSocketEvent event) {
    // The result is nested. An empty outer value means the cancel signal came first; an inner
    // false means the queue's receiving end is closed.
    auto sent = co_await cancel_.run_until_cancelled(out_.send(std::move(event)));
    if (!sent) co_return Outcome(RunEnd::Cancelled);
    if (!*sent) co_return Outcome(RunEnd::QueueClosed);
    co_return std::nullopt;
  }

  async::Task<std::expected<RunEnd, SocketError>> live(async::Instant start) {
    auto [tx, rx] = async::mpsc::channel<Event>(kInnerQueue);
    std::vector<async::JoinHandle<void>> helpers;
    // The helpers work on socket_ and presence_, which belong to or are borrowed by this object,
    // so all of them must be joined before live returns.
    helpers.push_back(async::spawn(events::read_frames(socket_, tx, session_token_, &frame_event)));
    helpers.push_back(async::spawn(events::watch_changes(&presence_, tx, session_token_, &presence_event)));
    helpers.push_back(async::spawn(heartbeats(start, tx, session_token_)));
    // The last helper takes the sender itself and not a copy. The run then holds none, so the
    // queue closes once all helpers have ended and the loop can notice it.
    helpers.push_back(async::spawn(events::watch_stop(cancel_, std::move(tx), session_token_, &stop_event)));
    // Stands for the two breaks below that carry no outcome of their own: a cancel seen at the top
    // of the loop, and a queue whose senders are all gone.
    std::expected<RunEnd, SocketError> end = RunEnd::Cancelled;
    for (;;) {
      // Checked on every turn, so a backlog of frames ahead of the Stop event cannot hold up a
      // cancel.
      if (cancel_.is_cancelled()) break;
      std::optional<std::optional<Event>> got;
      // Only gives the sleep a place for its result; the branches below decide by got and by what
      // is still queued.
      std::optional<bool> woke;
      // Recomputed each turn because handling an event may move either limit. With the last
      // message at 100 s and a refresh due at 160 s, the wait ends at 160 s and not at 175 s.
      const auto deadline = std::min(last_received_ + kQuiet, refresh_at_);
      std::vector<async::Task<void>> waits;
      waits.push_back(async::into(rx.recv(), got));
      waits.push_back(async::into(async::sleep_until(deadline), woke));
      co_await async::first_of(std::move(waits));
      Outcome outcome;
      if (got) {
        if (!*got) break;
        outcome = co_await handle(std::move(**got));
      } else if (auto queued = rx.try_recv()) {
        // What was read before the timer fell due is handled first: a frame waiting here
        // means the server was not quiet.
        outcome = co_await handle(std::move(*queued));
      } else {
        outcome = co_await timers();
      }
      if (outcome) {
        end = std::move(*outcome);
        break;
      }
    }
    // The order matters. Cancelling tells the helpers to stop, closing the queue turns away
    // further events, and only then are they joined. Joining first would wait on the heartbeat
    // loop, which does not end by itself.
    session_token_.cancel();
    rx.close();
    for (auto& h : helpers) co_await h.join();
    co_return end;
  }

  // The quiet limit and the token refresh, whichever fell due.
  async::Task<Outcome> timers() {
    const auto now = async::now();
    // Pings and pongs the socket answered by itself are messages too.
    const std::size_t control = socket_.pings_received() + socket_.pongs_received();
    // The counters tell that something arrived but not when, so the time of this look is used.
    // With the last message at 0 s and a pong at 50 s, the timer fires at 75 s, sees the new total
    // and moves the limit to 150 s.
    if (control != control_frames_) {
      control_frames_ = control;
      last_received_ = now;
    }
    // Comes before the refresh, so a connection that has gone quiet ends without a new token being
    // fetched for it.
    if (now >= last_received_ + kQuiet) co_return Outcome(std::unexpected(SocketError::WentQuiet));
    if (now >= refresh_at_) co_return co_await refresh_token();
    co_return std::nullopt;
  }

  async::Task<Outcome> refresh_token() {
    auto fresh = co_await session_.access_token_valid_for(kTokenValidity);
    // No token, or the same one again, leaves nothing to send. The connection carries on with the
    // token it has and asks again after kTokenRetry; a failed refresh alone does not end the run.
    if (!fresh || fresh->token.view() == token_.token.view()) {
      if (fresh) wipe_token(*fresh);
      refresh_at_ = async::now() + kTokenRetry;
      co_return std::nullopt;
    }
    // Both joined topics are given the new token, each in a frame with its own reference number.
    // If either write fails, the new token is wiped and the run ends.
    for (std::string_view topic : {changes_topic, presence_topic}) {
      ++ref_;
      std::string frame = access_token_frame(topic, fresh->token.view(), ref_);
      const bool sent = co_await write(std::move(frame));
      if (!sent) {
        wipe_token(*fresh);
        co_return Outcome(std::unexpected(SocketError::WriteFailed));
      }
    }
    // The old token is wiped before the move, since wiping afterwards would erase the new one. It
    // is kept until both writes succeed, because it is also what the next refresh compares
    // against.
    wipe_token(token_);
    token_ = std::move(*fresh);
    refresh_at_ = async::now() + refresh_delay(token_.expires_at);
    co_return std::nullopt;
  }

  // Runs on the run's own loop, one event at a time, so the reference counter, the flag and the
  // presence state need no lock.
  async::Task<Outcome> handle(Event event) {
    switch (event.kind) {
      case Event::Kind::Stop: co_return Outcome(RunEnd::Cancelled);
      case Event::Kind::PresenceGone: co_return std::nullopt;  // nothing more to announce
      case Event::Kind::PresenceChanged: co_return co_await presence_changed();
      case Event::Kind::Heartbeat: {
        ++ref_;
        const bool sent = co_await write(heartbeat_frame(ref_));
        if (!sent) co_return Outcome(std::unexpected(SocketError::WriteFailed));
        co_return std::nullopt;
      }
      case Event::Kind::Frame: co_return co_await frame(std::move(event.frame));
    }
    co_return std::nullopt;
  }

  async::Task<Outcome> presence_changed() {
    const PresenceFlag flag = *presence_.borrow_and_update();
    // Changes that cancel out before the run gets to them send nothing: 0 to 1 and back to 0
    // compares equal to the last announced flag.
    if (flag == last_flag_) co_return std::nullopt;
    last_flag_ = flag;
    ++ref_;
    const bool sent = co_await write(presence_track_frame(user_id_, status_of(flag), ref_));
    if (!sent) co_return Outcome(std::unexpected(SocketError::WriteFailed));
    co_return std::nullopt;
  }

  async::Task<Outcome> frame(ws::Result<ws::Message> read) {
    // Must precede the general error check below, which would end the run. A refused message still
    // proves that the server is talking, so it resets the quiet limit and the connection stays
    // open.
    if (!read && ws::message_refused(read.error())) {
      last_received_ = async::now();
      if (log::enabled(log::Level::Warn)) {
        log::write_line(log::Level::Warn, log_target,
                        "[chat] the community sent a socket message larger than any it needs (" +
                            read.error().detail + "), which was passed over");
      }
      co_return std::nullopt;
    }
    if (!read) {
      // A cancelled read is an orderly end; any other read error is reported as Closed and leads
      // to a reconnect.
      if (read.error().kind == ws::ErrorKind::Cancelled) co_return Outcome(RunEnd::Cancelled);
      co_return Outcome(std::unexpected(SocketError::Closed));
    }
    // Set before the content is examined, so binary messages and text that does not parse also
    // count as a sign of life.
    last_received_ = async::now();
    if (read->kind != ws::MessageKind::Text) co_return std::nullopt;
    auto parsed = parse_frame(read->data);
    if (!parsed) co_return std::nullopt;
    // Looked at before decoding: a frame that ends a channel gives up the whole connection, and
    // its content is not passed to the reader.
    if (auto reason = channel_end_reason(*parsed)) {
      if (log::enabled(log::Level::Warn)) {
        log::write_line(log::Level::Warn, log_target, "[chat] the community ended a channel: " + *reason);
      }
      co_return Outcome(std::unexpected(SocketError::ChannelEnded));
    }
    if (is_live_subscription(*parsed) && log::enabled(log::Level::Info)) {
      log::write_line(log::Level::Info, log_target, "[chat] live updates subscribed");
    }
    // Decoding works with the presence state kept from earlier frames, so frames must be decoded
    // in the order they arrive. One frame may yield several events; they are delivered in order,
    // and the rest are dropped once a delivery reports an end.
    auto decoded = decode_frame(*parsed, presence_state_);
    for (auto& e : decoded) {
      Outcome end = co_await deliver(std::move(e));
      if (end) co_return end;
    }
    co_return std::nullopt;
  }

  std::string_view user_id_;
  TokenSource& session_;
  async::watch::Receiver<PresenceFlag>& presence_;
  const async::mpsc::Sender<ChatSocketEvent>& out_;
  async::CancellationToken cancel_;
  async::CancellationToken session_token_;  // a root of its own: ends the helpers with the run
  ws::Connection socket_;
  SocketToken token_;
  PresenceFlag last_flag_ = 0;
  // The last reference number used on this connection. It is incremented before each heartbeat,
  // presence or token frame sent from the live loop.
  std::uint64_t ref_ = 3;
  async::Instant last_received_{};
  async::Instant refresh_at_{};
  // Sum of pings and pongs at the last look in timers; only a difference from it matters.
  std::size_t control_frames_ = 0;
  // Belongs to this one connection, so a reconnect starts with a fresh state.
  PresenceState presence_state_;
};

}  // namespace

async::Task<std::expected<RunEnd, SocketError>> run_connection(const SocketOptions& options,
                                                               std::string_view user_id, TokenSource& session,
                                                               async::watch::Receiver<PresenceFlag>& presence,
                                                               const async::mpsc::Sender<ChatSocketEvent>& events,
                                                               async::CancellationToken cancel) {
  // A cancel that is already set returns before a token is requested or a socket opened.
  if (cancel.is_cancelled()) co_return RunEnd::Cancelled;
  Run run(user_id, session, presence, events, std::move(cancel));
  co_return co_await run.run(options);
}

// Takes its arguments by value, so the coroutine owns them across every suspension, while each run
// only borrows them. It returns when cancelled or when the reader's queue is closed; connection
// errors just lead to another attempt.
async::Task<void> run_with_reconnect(SocketOptions options, std::string user_id, std::shared_ptr<TokenSource> session,
                                     async::watch::Receiver<PresenceFlag> presence,
                                     async::mpsc::Sender<ChatSocketEvent> events, async::CancellationToken cancel) {
  async::Backoff backoff({.first = std::chrono::seconds(2), .cap = std::chrono::seconds(60),
                          .steady = std::chrono::seconds(60)});
  for (;;) {
    backoff.up();  // a run counts from its start
    // Each run works on its own copy of the receiver; the loop's receiver is never read itself and
    // serves as the source for the next copy.
    async::watch::Receiver<PresenceFlag> own = presence;
    auto ended = co_await run_connection(options, user_id, *session, own, events, cancel);
    if (ended) {
      // A closed queue means the chat reader is gone: reconnecting would only fill nothing.
      if (*ended == RunEnd::QueueClosed) co_return;
      // An end without an error starts the backoff over from its first step, so pauses built up by
      // earlier failures are not carried on.
      backoff = async::Backoff(backoff.schedule());
    } else if (log::enabled(log::Level::Debug)) {
      log::write_line(log::Level::Debug, log_target,
                      "[chat] socket closed: " + std::string(display_text(ended.error())));
    }
    const auto pause = backoff.dropped();
    if (cancel.is_cancelled()) co_return;
    auto reconnecting = plain_event(ChatSocketEvent::Kind::Reconnecting);
    // Sent before the pause, so the reader learns of the lost connection at once and not after the
    // wait. A cancel or a closed queue ends the loop here.
    auto sent = co_await cancel.run_until_cancelled(events.send(std::move(reconnecting)));
    if (!sent || !*sent) co_return;
    // The pause is raced with the cancel signal too, so stopping does not have to wait out a long
    // backoff.
    auto slept = co_await cancel.run_until_cancelled(async::sleep_for(pause));
    if (!slept) co_return;
  }
}

}  // namespace kova::provider::chat::socket
