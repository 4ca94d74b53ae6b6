// The WebSocket connection: one Beast stream on a strand; every operation is a coroutine
// spawned on that strand, raced against its time limit and the caller's token. Limits and
// tokens close the socket themselves, so no wait depends on an operation honouring
// cancellation.
#include "kova/ws/client.hpp"

#include <atomic>
#include <deque>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kova::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string_view kind_text(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InvalidUrl: return "invalid websocket url";
    case ErrorKind::Connect: return "websocket connection failed";
    case ErrorKind::Tls: return "websocket tls failed";
    case ErrorKind::Handshake: return "websocket handshake refused";
    case ErrorKind::TimedOut: return "websocket timed out";
    case ErrorKind::Cancelled: return "websocket cancelled";
    case ErrorKind::Closed: return "websocket closed";
    case ErrorKind::TooLarge: return "websocket message too large";
    case ErrorKind::Io: return "websocket i/o failed";
  }
  return "websocket i/o failed";
}

std::string Error::text() const {
  std::string out(kind_text(kind));
  if (kind == ErrorKind::Closed && close_code != 0) out += " with code " + std::to_string(close_code);
  if (!detail.empty()) out += ": " + detail;
  return out;
}

namespace {

struct WsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

std::optional<WsUrl> parse_url(std::string_view url) {
  WsUrl out;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    out.tls = true;
  } else {
    return std::nullopt;
  }
  const auto end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n <= 0 || n > 65535) return std::nullopt;
    out.port = std::string(port);
  } else {
    out.port = out.tls ? "443" : "80";
  }
  out.target = rest.empty() ? "/" : (rest.front() == '?' ? "/" + std::string(rest) : std::string(rest));
  return out;
}

bool is_ip(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Error fail(ErrorKind kind, const error_code& ec) { return Error{kind, ec ? ec.message() : std::string(), 0, {}}; }

}  // namespace

struct Connection::Impl {
  virtual ~Impl() = default;
  virtual Task<Result<void>> open_on_strand(WsUrl url, async::CancellationToken token) = 0;
  virtual Task<Result<Message>> read(async::CancellationToken token) = 0;
  virtual Task<Result<void>> write(MessageKind kind, std::string data) = 0;
  virtual Task<Result<void>> ping(std::string payload) = 0;
  virtual Task<Result<void>> close(std::uint16_t code, std::string reason) = 0;

  Options options;
  std::atomic<bool> open{false};
  std::atomic<std::size_t> pongs{0};
  std::atomic<std::size_t> pings{0};
};

namespace {

template <typename Stream>
class StreamImpl final : public Connection::Impl, public std::enable_shared_from_this<StreamImpl<Stream>> {
 public:
  template <typename... Args>
  StreamImpl(asio::strand<asio::any_io_executor> strand, Options o, std::shared_ptr<asio::ssl::context> ctx,
             Args&&... args)
      : strand_(strand), ctx_(std::move(ctx)), ws_(strand, std::forward<Args>(args)...) {
    options = std::move(o);
  }

  Task<Result<void>> open_on_strand(WsUrl url, async::CancellationToken token) override {
    using namespace asio::experimental::awaitable_operators;
    auto self = this->shared_from_this();
    auto outcome = co_await (steps(url) || close_when(token));
    if (outcome.index() == 1) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    auto result = std::get<0>(std::move(outcome));
    if (!result) shut();
    co_return result;
  }

  Task<Result<Message>> read(async::CancellationToken token) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->read_on_strand(std::move(token)), asio::use_awaitable);
  }

  Task<Result<void>> write(MessageKind kind, std::string data) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->write_on_strand(kind, std::move(data)), asio::use_awaitable);
  }

  Task<Result<void>> ping(std::string payload) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->ping_on_strand(std::move(payload)), asio::use_awaitable);
  }

  Task<Result<void>> close(std::uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->close_on_strand(code, std::move(reason)), asio::use_awaitable);
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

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
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      if (!is_ip(url.host)) SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str());
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (hec == beast::error::timeout) co_return std::unexpected(fail(ErrorKind::TimedOut, hec));
      if (hec) co_return std::unexpected(fail(ErrorKind::Tls, hec));
    }
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      if (options.user_agent) req.set(beast::http::field::user_agent, *options.user_agent);
      for (const auto& [k, v] : options.headers) req.set(k, v);
    }));
    ws_.read_message_max(options.max_message_bytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      last_frame_ = Clock::now();
      if (kind == websocket::frame_type::pong) ++pongs;
      if (kind == websocket::frame_type::ping) ++pings;
    });
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    auto [wec] = co_await ws_.async_handshake(host + ":" + url.port, url.target, use_tuple);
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

  Task<Result<Message>> read_on_strand(async::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    if (!open) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    if (token.is_cancelled()) {
      shut();
      co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    }
    last_frame_ = Clock::now();
    beast::flat_buffer buffer;
    auto outcome = co_await (ws_.async_read(buffer, use_tuple) || idle_limit() || close_when(token));
    switch (outcome.index()) {
      case 0: {
        auto [ec, n] = std::get<0>(outcome);
        if (ec) co_return std::unexpected(read_error(ec));
        last_frame_ = Clock::now();
        co_return Message{ws_.got_text() ? MessageKind::Text : MessageKind::Binary,
                          beast::buffers_to_string(buffer.data())};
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

  Task<Result<void>> write_on_strand(MessageKind kind, std::string data) {
    if (!open) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    auto turn = co_await write_turn();
    if (!turn.held()) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
    if (!open) co_return std::unexpected(Error{ErrorKind::Closed, {}, 0, {}});
    ws_.text(kind == MessageKind::Text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_tuple);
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

std::atomic<std::shared_ptr<const std::string>>& extra_trust_anchor() {
  static std::atomic<std::shared_ptr<const std::string>> anchor;
  return anchor;
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

void set_extra_trust_anchor(std::optional<std::string> pem) {
  extra_trust_anchor().store(pem ? std::make_shared<const std::string>(std::move(*pem)) : nullptr);
}

Task<Result<Connection>> Connection::connect(Options options, async::CancellationToken token) {
  auto url = parse_url(options.url);
  if (!url) co_return std::unexpected(Error{ErrorKind::InvalidUrl, options.url, 0, {}});
  if (token.is_cancelled()) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::shared_ptr<Impl> impl;
  if (url->tls) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    if (options.ca_pem) {
      ctx->add_certificate_authority(asio::buffer(*options.ca_pem), ec);
    } else {
      ctx->set_default_verify_paths(ec);
    }
    if (auto extra = extra_trust_anchor().load(); extra && !ec) ctx->add_certificate_authority(asio::buffer(*extra), ec);
    if (ec) co_return std::unexpected(fail(ErrorKind::Tls, ec));
    auto& ref = *ctx;
    impl = std::make_shared<StreamImpl<TlsStream>>(strand, std::move(options), std::move(ctx), ref);
  } else {
    impl = std::make_shared<StreamImpl<PlainStream>>(strand, std::move(options), nullptr);
  }
  auto opened = co_await asio::co_spawn(strand, impl->open_on_strand(*url, std::move(token)), asio::use_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return Connection(std::move(impl));
}

namespace {

template <typename T>
Task<Result<T>> not_connected() {
  co_return std::unexpected(Error{ErrorKind::Closed, "not connected", 0, {}});
}

}  // namespace

Task<Result<Message>> Connection::read(async::CancellationToken token) const {
  return impl_ ? impl_->read(std::move(token)) : not_connected<Message>();
}
Task<Result<void>> Connection::send_text(std::string text) const {
  return impl_ ? impl_->write(MessageKind::Text, std::move(text)) : not_connected<void>();
}
Task<Result<void>> Connection::send_binary(std::string bytes) const {
  return impl_ ? impl_->write(MessageKind::Binary, std::move(bytes)) : not_connected<void>();
}
Task<Result<void>> Connection::ping(std::string payload) const {
  return impl_ ? impl_->ping(std::move(payload)) : not_connected<void>();
}
Task<Result<void>> Connection::close(std::uint16_t code, std::string reason) const {
  return impl_ ? impl_->close(code, std::move(reason)) : not_connected<void>();
}
bool Connection::is_open() const noexcept { return impl_ && impl_->open; }
std::size_t Connection::pongs_received() const noexcept { return impl_ ? impl_->pongs.load() : 0; }
std::size_t Connection::pings_received() const noexcept { return impl_ ? impl_->pings.load() : 0; }

}  // namespace kova::ws
