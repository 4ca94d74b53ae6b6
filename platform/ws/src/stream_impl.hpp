// The connection's stream, for the translation unit that instantiates it (plain and TLS): Beast
// makes the upgrade, and the frames after it are this stream's own (frames.hpp). Every operation
// is a coroutine spawned on the stream's strand, raced against its time limit and the caller's
// token. Limits and tokens close the socket themselves, so no wait
// depends on an operation honouring cancellation.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "client_impl.hpp"
#include "frames.hpp"
#include "upgrade_watch.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kova::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <typename Stream>
class StreamImpl final : public Connection::Impl, public std::enable_shared_from_this<StreamImpl<Stream>> {
 public:
  template <typename... Args>
  StreamImpl(asio::strand<asio::any_io_executor> strand, Options o, std::shared_ptr<asio::ssl::context> ctx,
             Args&&... args)
      : strand_(strand), ctx_(std::move(ctx)), ws_(strand, std::forward<Args>(args)...) {
    options = std::move(o);
    reader_ = FrameReader(FrameLimits{options.max_message_bytes, options.max_message_fragments});
  }

  Task<Result<void>> establish(WsUrl url, async::CancellationToken token) override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self->open_on_strand(std::move(url), std::move(token)));
  }

  Task<Result<Message>> read(async::CancellationToken token) override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self->read_on_strand(std::move(token)));
  }

  Task<Result<void>> write(MessageKind kind, Outgoing data) override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self->write_on_strand(kind, std::move(data)));
  }

  Task<Result<void>> ping(std::string payload) override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self->ping_on_strand(std::move(payload)));
  }

  Task<Result<void>> close(std::uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self->close_on_strand(code, std::move(reason)));
  }

 private:
  // Runs `op` on the stream's strand and waits for it. The caller's cancellation reaches `op`
  // through a signal that this call and the hop to the strand own together. Asio's own
  // forwarding from another executor posts a bare pointer to the waiting call's signal onto the
  // strand; when `op` ends first, the waiting call resumes and frees that signal while the post
  // is still queued, and the post then emits through freed memory.
  template <typename T>
  Task<T> on_strand(Task<T> op) {
    auto relay = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    struct Unhook {
      asio::cancellation_slot slot;
      ~Unhook() {
        if (slot.is_connected()) slot.clear();
      }
    } unhook{caller};
    if (caller.is_connected()) {
      // Posted, never run at once even when the caller is cancelled from a handler of the
      // strand: it then lands behind the hop's start, which was queued first. Emitted before
      // the hop started, it would cancel the hop before its first wait, and Asio throws out of
      // its own frame then (see `settled`).
      caller.assign([relay, strand = strand_](asio::cancellation_type type) {
        asio::post(strand, [relay, type] { relay->emit(type); });
      });
    }
    // Emitted on the strand only, where the hop's own forwarding runs at once.
    co_return co_await asio::co_spawn(strand_, settled(std::move(op)),
                                      asio::bind_cancellation_slot(relay->slot(), asio::use_awaitable));
  }

  // `op` as the whole body of the hop, its cancellation (the caller's, reaching it at any
  // wait) answered as Cancelled, and the check of cancellation turned off before the hop ends.
  // Asio's own frame awaits once more after a body that never suspended, and with the check on
  // that await throws outside the frame's catch, out of the handler and the process.
  template <typename T>
  static Task<T> settled(Task<T> op) {
    std::exception_ptr failure;
    std::optional<T> out;
    try {
      out.emplace(co_await std::move(op));
    } catch (...) {
      if (is_cancellation(std::current_exception())) {
        out.emplace(std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}}));
      } else {
        failure = std::current_exception();
      }
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }

  // A cancelled wait, or a race whose sides were all cancelled.
  static bool is_cancellation(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      return se.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& many) {
      return is_cancellation(many.first_exception());
    } catch (...) {
      return false;
    }
  }

  // The TLS handshake on the TLS stream, nothing on the plain one: defined beside the factory
  // of each stream, the only place it is instantiated.
  Task<Result<void>> secure_layer(const WsUrl& url);

  Task<Result<void>> open_on_strand(WsUrl url, async::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    auto self = this->shared_from_this();
    auto outcome = co_await (steps(url) || close_when(token));
    if (outcome.index() == 1) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    auto result = std::get<0>(std::move(outcome));
    // The token can fire as the handshake ends, its close landing after the open won the race:
    // that open is cancelled, not a connection that is already closed.
    if (token.is_cancelled()) {
      shut();
      co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    }
    if (!result) shut();
    co_return result;
  }

  void shut() {
    open = false;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Completes once the token fires, after closing the socket (never when it does not fire).
  Task<void> close_when(async::CancellationToken token) {
    co_await token.cancelled();
    shut();
  }

  // Completes when no frame has arrived for the read limit, after closing the socket.
  Task<void> idle_limit() {
    if (!options.read_timeout) {
      asio::steady_timer forever(strand_, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
      co_return;
    }
    asio::steady_timer timer(strand_);
    for (;;) {
      const auto due = last_frame_ + *options.read_timeout;
      if (Clock::now() >= due) break;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    shut();
  }

  Task<Result<void>> steps(WsUrl url) {
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(options.connect_timeout);
    tcp::resolver resolver(strand_);
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, use_tuple);
    if (rec) co_return std::unexpected(fail(ErrorKind::Connect, rec));
    auto [cec, ep] = co_await lowest.async_connect(endpoints, use_tuple);
    if (cec == beast::error::timeout) co_return std::unexpected(fail(ErrorKind::TimedOut, cec));
    if (cec) co_return std::unexpected(fail(ErrorKind::Connect, cec));
    if (auto secured = co_await secure_layer(url); !secured) co_return secured;
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      if (options.user_agent) req.set(beast::http::field::user_agent, *options.user_agent);
      for (const auto& [k, v] : options.headers) req.set(k, v);
    }));
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    auto [wec] = co_await ws_.async_handshake(host + ":" + url.port, url.target, use_tuple);
    if (const auto& declined = ws_.next_layer().declined()) co_return std::unexpected(declined_error(*declined));
    if (wec == beast::error::timeout) co_return std::unexpected(fail(ErrorKind::TimedOut, wec));
    if (wec) co_return std::unexpected(fail(ErrorKind::Handshake, wec));
    lowest.expires_never();
    // Beast has done its part: from here on the frames are read and written by this stream, and
    // the first of them may have come in with the upgrade's answer.
    if (auto early = ws_.next_layer().take_early(); !early.empty()) reader_.append(early);
    open = true;
    last_frame_ = Clock::now();
    co_return Result<void>{};
  }

  // A failure of the socket under a read: the connection is over.
  Error socket_error(const error_code& ec) {
    shut();
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::error::timeout) {
      return Error{ErrorKind::Closed, ec.message(), 0, {}};
    }
    return fail(ErrorKind::Io, ec);
  }

  // Reads what the socket has into the frame reader.
  Task<error_code> fill() {
    constexpr std::size_t kPiece = 64 * 1024;
    auto room = reader_.room(kPiece);
    auto [ec, n] = co_await ws_.next_layer().async_read_some(asio::buffer(room.data(), kPiece), use_tuple);
    if (!ec) {
      reader_.commit(n);
      last_frame_ = Clock::now();
    }
    co_return ec;
  }

  // Marks a read as running while it lives; a close waiting for the peer's close frame is woken
  // when the read ends, however it ends.
  struct Reading {
    StreamImpl* self;
    explicit Reading(StreamImpl* s) : self(s) { self->reading_ = true; }
    ~Reading() {
      self->reading_ = false;
      if (self->close_sent_) self->peer_closed_.cancel();
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
  };

  // One message. The frame reader goes through every frame the socket has given in one pass, so
  // a message costs what its bytes cost however it is framed; one over a limit is dropped as it
  // arrives, never held, and the connection stays usable.
  Task<Result<Message>> read_message() {
    Reading reading(this);
    for (;;) {
      ReadStep step = reader_.next();
      switch (step.kind) {
        case ReadStep::Kind::NeedBytes:
          if (auto ec = co_await fill()) co_return std::unexpected(socket_error(ec));
          continue;
        case ReadStep::Kind::Message:
          co_return Message{step.text ? MessageKind::Text : MessageKind::Binary, std::move(step.data)};
        case ReadStep::Kind::Refused: {
          // The message is gone, the connection is not: the next read takes the next message.
          std::string detail =
              step.too_many_fragments
                  ? std::to_string(step.fragments) + " fragments (" + std::to_string(step.bytes) +
                        " bytes), over the limit of " + std::to_string(options.max_message_fragments) + " fragments"
                  : std::to_string(step.bytes) + " bytes, over the limit of " +
                        std::to_string(options.max_message_bytes);
          co_return std::unexpected(Error{ErrorKind::TooLarge, std::move(detail), 0, {}});
        }
        case ReadStep::Kind::Ping:
          ++pings;
          queue_pong(std::move(step.data));
          continue;
        case ReadStep::Kind::Pong: ++pongs; continue;
        case ReadStep::Kind::Close: {
          Error closed{ErrorKind::Closed, {}, step.code, std::move(step.data), true};
          close_seen_ = true;
          if (close_sent_) {
            shut();
          } else {
            answer_close(step.code == 0 ? 1000 : step.code);
          }
          co_return std::unexpected(std::move(closed));
        }
        case ReadStep::Kind::Failed: {
          if (!close_sent_) {
            close_sent_ = true;
            co_await write_close_within_limit(step.code);
          }
          shut();
          co_return std::unexpected(Error{ErrorKind::Io, "protocol error: " + step.data, 0, {}});
        }
      }
    }
  }

  // After our close frame went out with no read running: frames up to the peer's close frame.
  Task<void> read_to_close() {
    for (;;) {
      ReadStep step = reader_.next();
      if (step.kind == ReadStep::Kind::NeedBytes) {
        if (auto ec = co_await fill()) co_return;
        continue;
      }
      if (step.kind == ReadStep::Kind::Close) {
        close_seen_ = true;
        co_return;
      }
      if (step.kind == ReadStep::Kind::Failed) co_return;
    }
  }

  Task<Result<Message>> read_on_strand(async::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    if (!open) {
      answer_close_now();
      co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    }
    if (token.is_cancelled()) {
      shut();
      co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    }
    last_frame_ = Clock::now();
    auto outcome = co_await (read_message() || idle_limit() || close_when(token));
    switch (outcome.index()) {
      case 0: {
        auto received = std::get<0>(std::move(outcome));
        if (!received && token.is_cancelled() && received.error().kind != ErrorKind::TooLarge) {
          shut();
          co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
        }
        last_frame_ = Clock::now();
        co_return received;
      }
      case 1: co_return std::unexpected(Error{ErrorKind::TimedOut, "no frame within the read limit", 0, {}});
      default: co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    }
  }

  // One write in flight: sends, pings, pongs and the close frame take turns, in the order they
  // asked, all on the strand. A turn is handed over by cancelling the next waiter's timer.
  struct WriteWaiter {
    explicit WriteWaiter(const asio::strand<asio::any_io_executor>& strand)
        : wake(strand, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool granted = false;
  };
  class WriteTurn {
   public:
    explicit WriteTurn(StreamImpl* owner = nullptr) : owner_(owner) {}
    WriteTurn(WriteTurn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    WriteTurn& operator=(WriteTurn&&) = delete;
    ~WriteTurn() {
      if (owner_ != nullptr) owner_->release_write();
    }
    bool held() const { return owner_ != nullptr; }

   private:
    StreamImpl* owner_;
  };

  // The turn to write; not held when the waiting task was cancelled first.
  Task<WriteTurn> write_turn() {
    if (!writing_) {
      writing_ = true;
      co_return WriteTurn(this);
    }
    auto waiter = std::make_shared<WriteWaiter>(strand_);
    write_waiters_.push_back(waiter);
    (void)co_await waiter->wake.async_wait(use_tuple);
    if (waiter->granted) co_return WriteTurn(this);
    std::erase(write_waiters_, waiter);
    co_return WriteTurn();
  }
  void release_write() {
    if (write_waiters_.empty()) {
      writing_ = false;
      return;
    }
    auto next = std::move(write_waiters_.front());
    write_waiters_.pop_front();
    next->granted = true;
    next->wake.cancel();
  }

  Error write_error(const error_code& ec) {
    if (!open) return Error{ErrorKind::Closed, {}, 0, {}};
    shut();
    return fail(ErrorKind::Io, ec);
  }

  // One frame, its payload masked in place (the caller's bytes: a secret's are wiped by their owner).
  Task<error_code> write_frame(Opcode op, std::span<char> payload) {
    std::uint8_t key[4];
    random_mask_key(key);
    std::uint8_t head[14];
    const std::size_t head_size = client_frame_head(op, payload.size(), key, head);
    mask_bytes(payload, key);
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head, head_size),
                                                   asio::buffer(payload.data(), payload.size())};
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), pieces, use_tuple);
    co_return ec;
  }

  // The close frame (the caller has marked it sent, so that nothing is written after it) within
  // the close limit, waiting for its turn; nothing said when it fails.
  Task<void> write_close_within_limit(std::uint16_t code) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(strand_, options.connect_timeout);
    auto turn_or_limit = co_await (write_turn() || limit.async_wait(use_tuple));
    if (turn_or_limit.index() == 1) co_return;
    auto turn = std::get<0>(std::move(turn_or_limit));
    if (!turn.held() || !(open || answering_)) co_return;
    std::string payload = close_payload(code, {});
    (void)co_await (write_frame(Opcode::Close, payload) || limit.async_wait(use_tuple));
  }

  // The peer's close is answered with ours once the owner has heard of it: when it reads or
  // closes again, or after a short grace. Writes it makes meanwhile (one it was making as the
  // close came in) still go out first, as the protocol allows; the connection is no longer open.
  void answer_close(std::uint16_t code) {
    open = false;
    answering_ = true;
    asio::co_spawn(strand_, write_close_answer(this->shared_from_this(), code), asio::detached);
  }

  static Task<void> write_close_answer(std::shared_ptr<StreamImpl> self, std::uint16_t code) {
    if (!self->answer_soon_) {
      self->answer_now_.expires_after(kCloseGrace);
      (void)co_await self->answer_now_.async_wait(use_tuple);
    }
    if (!self->close_sent_) {
      self->close_sent_ = true;
      co_await self->write_close_within_limit(code);
    }
    self->answering_ = false;
    self->shut();
  }

  void answer_close_now() {
    if (!answering_) return;
    answer_soon_ = true;
    answer_now_.cancel();
  }

  // A ping is answered with a pong of its payload, written beside the read so that the read never
  // waits for a turn to write; pings that come faster than pongs go out are answered by the latest.
  void queue_pong(std::string payload) {
    pong_payload_ = std::move(payload);
    if (pong_writing_) return;
    pong_writing_ = true;
    asio::co_spawn(strand_, write_pongs(this->shared_from_this()), asio::detached);
  }

  static Task<void> write_pongs(std::shared_ptr<StreamImpl> self) {
    while (self->pong_payload_ && self->writable()) {
      std::string payload = std::move(*self->pong_payload_);
      self->pong_payload_.reset();
      auto turn = co_await self->write_turn();
      if (!turn.held() || !self->writable()) break;
      if (auto ec = co_await self->write_frame(Opcode::Pong, payload)) {
        (void)self->write_error(ec);
        break;
      }
    }
    self->pong_payload_.reset();
    self->pong_writing_ = false;
  }

  // Data may go out while the connection is open, and after the peer's close until it is answered.
  bool writable() const { return (open || answering_) && !close_sent_; }

  Task<Result<void>> write_on_strand(MessageKind kind, Outgoing data) {
    if (!writable()) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    auto turn = co_await write_turn();
    if (!turn.held()) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    if (!writable()) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    const Opcode op = kind == MessageKind::Text ? Opcode::Text : Opcode::Binary;
    if (auto ec = co_await write_frame(op, data.data)) co_return std::unexpected(write_error(ec));
    co_return Result<void>{};
  }

  Task<Result<void>> ping_on_strand(std::string payload) {
    if (!writable()) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    if (payload.size() > 125) co_return std::unexpected(Error{ErrorKind::Io, "ping payload over 125 bytes", 0, {}});
    auto turn = co_await write_turn();
    if (!turn.held()) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    if (!writable()) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    if (auto ec = co_await write_frame(Opcode::Ping, payload)) co_return std::unexpected(write_error(ec));
    co_return Result<void>{};
  }

  // Sends the close frame and waits, within the close limit, for the peer's: a read that is
  // running takes it (and ends with Closed), otherwise it is read here.
  Task<Result<void>> close_on_strand(std::uint16_t code, std::string reason) {
    using namespace asio::experimental::awaitable_operators;
    answer_close_now();
    if (!open || close_sent_) co_return Result<void>{};
    if (reason.size() > 123) reason.resize(123);
    asio::steady_timer limit(strand_, options.connect_timeout);
    // The close frame waits for the write in flight; the limit covers that wait too.
    auto turn_or_limit = co_await (write_turn() || limit.async_wait(use_tuple));
    if (turn_or_limit.index() == 1) {
      shut();
      co_return std::unexpected(Error{ErrorKind::TimedOut, "close not answered", 0, {}});
    }
    {
      auto turn = std::get<0>(std::move(turn_or_limit));
      if (!turn.held() || !open || close_sent_) co_return Result<void>{};
      close_sent_ = true;
      std::string payload = close_payload(code, reason);
      auto written = co_await (write_frame(Opcode::Close, payload) || limit.async_wait(use_tuple));
      if (written.index() == 1) {
        shut();
        co_return std::unexpected(Error{ErrorKind::TimedOut, "close not answered", 0, {}});
      }
      if (const auto ec = std::get<0>(written)) {
        const bool was_open = open;
        shut();
        if (was_open) co_return std::unexpected(fail(ErrorKind::Io, ec));
        co_return Result<void>{};
      }
    }
    bool answered = close_seen_;
    if (!answered && open) {
      if (reading_) {
        (void)co_await (peer_closed_.async_wait(use_tuple) || limit.async_wait(use_tuple));
      } else {
        (void)co_await (read_to_close() || limit.async_wait(use_tuple));
      }
      answered = close_seen_;
    }
    const bool reader_ended = !open;
    shut();
    if (!answered && !reader_ended) co_return std::unexpected(Error{ErrorKind::TimedOut, "close not answered", 0, {}});
    co_return Result<void>{};
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream that uses it
  Stream ws_;
  FrameReader reader_{FrameLimits{}};
  Clock::time_point last_frame_ = Clock::now();
  bool writing_ = false;
  std::deque<std::shared_ptr<WriteWaiter>> write_waiters_;
  bool reading_ = false;
  bool close_sent_ = false;  // our close frame went out (or is going): nothing else is written
  bool close_seen_ = false;  // the peer's close frame came in
  asio::steady_timer peer_closed_{strand_, asio::steady_timer::time_point::max()};  // cancelled as a read ends
  std::optional<std::string> pong_payload_;
  bool pong_writing_ = false;
  bool answering_ = false;  // the peer's close came in and ours is still to go
  bool answer_soon_ = false;  // the owner has heard of it: ours goes now
  asio::steady_timer answer_now_{strand_};
  static constexpr std::chrono::milliseconds kCloseGrace{500};
};

}  // namespace kova::ws::detail
