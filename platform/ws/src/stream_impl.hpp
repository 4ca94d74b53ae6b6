// The connection's Beast stream, for the two translation units that instantiate it (plain and
// TLS): every operation is a coroutine spawned on the stream's strand, raced against its time
// limit and the caller's token. Limits and tokens close the socket themselves, so no wait
// depends on an operation honouring cancellation.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "client_impl.hpp"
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
    // The cap is applied by read_message(), which drops a message over it and reads on; Beast's
    // own would end the connection.
    ws_.read_message_max(0);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      last_frame_ = Clock::now();
      if (kind == websocket::frame_type::pong) ++pongs;
      if (kind == websocket::frame_type::ping) ++pings;
    });
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    auto [wec] = co_await ws_.async_handshake(host + ":" + url.port, url.target, use_tuple);
    if (const auto& declined = ws_.next_layer().declined()) co_return std::unexpected(declined_error(*declined));
    if (wec == beast::error::timeout) co_return std::unexpected(fail(ErrorKind::TimedOut, wec));
    if (wec) co_return std::unexpected(fail(ErrorKind::Handshake, wec));
    lowest.expires_never();
    // Limits are ours (read limit, close limit); Beast's own idle pings stay off.
    ws_.set_option(websocket::stream_base::timeout{options.connect_timeout, websocket::stream_base::none(), false});
    open = true;
    last_frame_ = Clock::now();
    co_return Result<void>{};
  }

  Error read_error(const error_code& ec) {
    shut();
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      return Error{ErrorKind::Closed, {}, static_cast<std::uint16_t>(reason.code),
                   std::string(reason.reason.data(), reason.reason.size()), true};
    }
    if (ec == websocket::error::message_too_big || ec == beast::http::error::body_limit) {
      return fail(ErrorKind::TooLarge, ec);
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::error::timeout) {
      return Error{ErrorKind::Closed, ec.message(), 0, {}};
    }
    return fail(ErrorKind::Io, ec);
  }

  struct Received {
    error_code ec;
    std::string data;
    bool text = false;
    std::size_t refused_bytes = 0;  // over the cap: the bytes read and dropped
  };

  // One message, read in pieces straight into the text handed on, so that it costs what its
  // bytes cost. One that crosses the cap is dropped piece by piece as it arrives, never held,
  // and the connection stays usable.
  Task<Received> read_message() {
    constexpr std::size_t kPiece = 64 * 1024;
    Received out;
    auto buffer = asio::dynamic_buffer(out.data);
    do {
      auto [ec, n] = co_await ws_.async_read_some(buffer, kPiece, use_tuple);
      if (ec) {
        out.ec = ec;
        co_return out;
      }
      last_frame_ = Clock::now();
      if (out.refused_bytes > 0 || buffer.size() > options.max_message_bytes) {
        out.refused_bytes += buffer.size();
        buffer.consume(buffer.size());
      }
    } while (!ws_.is_message_done());
    out.text = ws_.got_text();
    if (out.refused_bytes > 0) std::string().swap(out.data);
    co_return out;
  }

  Task<Result<Message>> read_on_strand(async::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    if (!open) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    if (token.is_cancelled()) {
      shut();
      co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    }
    last_frame_ = Clock::now();
    auto outcome = co_await (read_message() || idle_limit() || close_when(token));
    switch (outcome.index()) {
      case 0: {
        auto received = std::get<0>(std::move(outcome));
        if (received.ec && token.is_cancelled()) {
          shut();
          co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
        }
        if (received.ec) co_return std::unexpected(read_error(received.ec));
        last_frame_ = Clock::now();
        if (received.refused_bytes > 0) {
          // The message is gone, the connection is not: the next read takes the next message.
          co_return std::unexpected(Error{ErrorKind::TooLarge,
                                          std::to_string(received.refused_bytes) + " bytes, over the limit of " +
                                              std::to_string(options.max_message_bytes),
                                          0,
                                          {}});
        }
        co_return Message{received.text ? MessageKind::Text : MessageKind::Binary, std::move(received.data)};
      }
      case 1: co_return std::unexpected(Error{ErrorKind::TimedOut, "no frame within the read limit", 0, {}});
      default: co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    }
  }

  // Beast allows one write in flight: sends, pings and the close frame take turns, in the order
  // they asked, all on the strand. A turn is handed over by cancelling the next waiter's timer.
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
    if (ec == websocket::error::closed) return Error{ErrorKind::Closed, {}, 0, {}};
    shut();
    return fail(ErrorKind::Io, ec);
  }

  Task<Result<void>> write_on_strand(MessageKind kind, Outgoing data) {
    if (!open) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    auto turn = co_await write_turn();
    if (!turn.held()) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    if (!open) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    ws_.text(kind == MessageKind::Text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data), use_tuple);
    if (ec) co_return std::unexpected(write_error(ec));
    co_return Result<void>{};
  }

  Task<Result<void>> ping_on_strand(std::string payload) {
    if (!open) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    if (payload.size() > 125) co_return std::unexpected(Error{ErrorKind::Io, "ping payload over 125 bytes", 0, {}});
    auto turn = co_await write_turn();
    if (!turn.held()) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    if (!open) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload), use_tuple);
    if (ec) co_return std::unexpected(write_error(ec));
    co_return Result<void>{};
  }

  Task<Result<void>> close_on_strand(std::uint16_t code, std::string reason) {
    using namespace asio::experimental::awaitable_operators;
    if (!open) co_return Result<void>{};
    if (reason.size() > 123) reason.resize(123);
    asio::steady_timer limit(strand_, options.connect_timeout);
    // The close frame waits for the write in flight; the limit covers that wait too.
    using namespace asio::experimental::awaitable_operators;
    auto turn_or_limit = co_await (write_turn() || limit.async_wait(use_tuple));
    if (turn_or_limit.index() == 1) {
      open = false;
      shut();
      co_return std::unexpected(Error{ErrorKind::TimedOut, "close not answered", 0, {}});
    }
    auto turn = std::get<0>(std::move(turn_or_limit));
    if (!turn.held() || !open) co_return Result<void>{};
    auto outcome = co_await (ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                             use_tuple) ||
                             limit.async_wait(use_tuple));
    open = false;
    if (outcome.index() == 1) {
      shut();
      co_return std::unexpected(Error{ErrorKind::TimedOut, "close not answered", 0, {}});
    }
    auto [ec] = std::get<0>(outcome);
    if (ec && ec != websocket::error::closed) {
      shut();
      co_return std::unexpected(fail(ErrorKind::Io, ec));
    }
    co_return Result<void>{};
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream that uses it
  Stream ws_;
  Clock::time_point last_frame_ = Clock::now();
  bool writing_ = false;
  std::deque<std::shared_ptr<WriteWaiter>> write_waiters_;
};

}  // namespace kova::ws::detail
