// The fake server's state and its session templates, shared by the translation units that
// instantiate them for the plain and the TLS stream (private to testkit).
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "kova/testkit/fake_server.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kova::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Counter {
  std::atomic<std::size_t>& n;
  explicit Counter(std::atomic<std::size_t>& c) : n(c) { ++n; }
  ~Counter() { --n; }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
};

// One queued outgoing WebSocket action.
struct WsItem {
  enum Kind { Data, Ping, Close } kind = Data;
  Frame frame;
  std::uint16_t code = 1000;
};

struct WsPeer {
  virtual ~WsPeer() = default;
  virtual void push(WsItem item) = 0;
};


struct FakeServer::Impl {
  ServerOptions options;
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  std::shared_ptr<asio::ssl::context> ssl;  // with ServerOptions::tls
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  mutable std::mutex mu;
  std::vector<Route> routes;
  std::vector<std::pair<std::string, WsRoute>> ws_routes;
  std::vector<RecordedRequest> requests;
  std::vector<Frame> ws_frames;
  std::atomic<std::size_t> streamed{0}, accepted{0}, open{0}, pongs{0}, pings{0}, ws_open{0};
  std::vector<std::weak_ptr<WsPeer>> peers;  // touched on the fake's thread only
  // An HTTP connection, whether it waits for its next request with nothing of it read, and
  // whether it is to be closed once it does (close_idle_connections).
  struct IdleSlot {
    bool waiting = false;
    bool close_pending = false;
    std::function<void()> close;
  };
  std::vector<std::weak_ptr<IdleSlot>> idle;  // touched on the fake's thread only
  std::atomic<std::size_t> closing{0};        // slots with close_pending

  explicit Impl(ServerOptions o) : options(std::move(o)) {
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(options.address, bad);
    if (bad || !address.is_loopback()) throw std::invalid_argument("a fake server listens on loopback only");
    if (options.tls) ssl = make_tls_context();
    acceptor.emplace(*ioc, tcp::endpoint(address, 0));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*ioc, accept_loop(), asio::detached);
    thread = std::thread([this] { ioc->run(); });
  }

  ~Impl() {
    ioc->stop();
    thread.join();
    acceptor.reset();
    ioc.reset();  // destroys the suspended sessions while everything they use still lives
  }

  std::optional<Handler> find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      const bool prefix = it->path.ends_with('*') && path.starts_with(std::string_view(it->path).substr(0, it->path.size() - 1));
      if ((it->method == "*" || it->method == method) && (it->path == path || prefix)) return it->handler;
    }
    return std::nullopt;
  }

  std::optional<WsRoute> find_ws(const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = ws_routes.rbegin(); it != ws_routes.rend(); ++it) {
      if (it->first == path) return it->second;
    }
    return std::nullopt;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) co_return;
      // Answers and handshakes go out as written, as a real host sends them: Nagle's wait for the
      // client's delayed acknowledgement would add 40 ms to every TLS handshake.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(*ioc, session(std::move(socket), ++accepted), asio::detached);
    }
  }

  awaitable<void> session(tcp::socket socket, std::size_t connection) {
    Counter guard(open);
    beast::tcp_stream stream(std::move(socket));
    if (ssl) {
      co_await serve_tls(std::move(stream), connection);
    } else {
      co_await serve_plain(std::move(stream), connection);
    }
  }

  // The plain and the TLS sessions are compiled in a unit of their own (fake_server_sessions.cpp):
  // it instantiates the session templates below for both streams.
  static std::shared_ptr<asio::ssl::context> make_tls_context();
  awaitable<void> serve_plain(beast::tcp_stream stream, std::size_t connection);
  awaitable<void> serve_tls(beast::tcp_stream stream, std::size_t connection);

  static RecordedRequest record(const bhttp::request<bhttp::string_body>& req) {
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    const auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& field : req) {
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    rec.body = req.body();
    return rec;
  }


  // Waits for the time or for the peer to close (or send more), whichever comes first;
  // answers true when the time passed.
  template <typename Stream>
  awaitable<bool> wait_or_peer(Stream& stream, asio::steady_timer::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(*ioc, until);
    auto& socket = beast::get_lowest_layer(stream).socket();
    auto which = co_await (timer.async_wait(use_tuple) || socket.async_wait(tcp::socket::wait_read, use_tuple));
    co_return which.index() == 0;
  }

  template <typename Stream>
  static void close_send(Stream& stream) {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <typename Stream>
  awaitable<void> serve(Stream stream, std::size_t connection) {
    beast::flat_buffer buffer;
    auto slot = std::make_shared<IdleSlot>();
    slot->close = [&stream] {
      auto& socket = beast::get_lowest_layer(stream).socket();
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    };
    idle.push_back(slot);
    struct Settle {
      IdleSlot& slot;
      std::atomic<std::size_t>& closing;
      ~Settle() {
        if (slot.close_pending) --closing;
      }
    } settle{*slot, closing};
    for (std::size_t served = 1;; ++served) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64u << 20);
      slot->waiting = buffer.size() == 0;
      if (slot->waiting && slot->close_pending) {
        // Answered, and asked to close once idle: the answer's bytes have all been written.
        slot->close();
        co_return;
      }
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      slot->waiting = false;
      if (ec) co_return;
      auto req = parser.release();
      RecordedRequest rec = record(req);
      rec.read_at = std::chrono::steady_clock::now();
      rec.connection = connection;
      rec.on_connection = served;
      {
        std::lock_guard lock(mu);
        requests.push_back(rec);
      }
      if (websocket::is_upgrade(req)) {
        if (auto route = find_ws(rec.path)) {
          slot->close = nullptr;  // a WebSocket session, not an HTTP connection any more
          co_await ws_session(std::move(stream), std::move(req), std::move(*route));
          co_return;
        }
      }
      Reply reply;
      if (auto handler = find(rec.method, rec.path)) {
        reply = (*handler)(rec);
      } else {
        reply = Reply::text("no route for " + rec.method + " " + rec.path);
        reply.status = 404;
      }
      if (reply.never) {
        co_await wait_or_peer(stream, asio::steady_timer::time_point::max());
        co_return;
      }
      if (reply.delay.count() > 0) {
        if (!co_await wait_or_peer(stream, asio::steady_timer::clock_type::now() + reply.delay)) co_return;
      }
      if (reply.reset) {
        // SO_LINGER 0: the close sends RST, not FIN.
        auto& socket = beast::get_lowest_layer(stream).socket();
        beast::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      }
      if (reply.close) {
        slot->close();
        co_return;
      }
      if (reply.cut_after) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        head += reply.body.substr(0, std::min(*reply.cut_after, reply.body.size()));
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
        if (!cec && reply.hold_after_cut) co_await wait_or_peer(stream, asio::steady_timer::time_point::max());
        close_send(stream);
        co_return;
      }
      if (reply.stream_bytes || reply.chunked) {
        co_await stream_reply(stream, reply);
        close_send(stream);
        co_return;
      }
      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      for (auto& [k, v] : reply.headers) res.insert(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, written] = co_await bhttp::async_write(stream, res, use_tuple);
      if (wec || !res.keep_alive()) {
        close_send(stream);
        co_return;
      }
    }
  }

  template <typename Stream>
  awaitable<void> stream_reply(Stream& stream, const Reply& reply) {
    const bool generated = reply.stream_bytes.has_value();
    const std::size_t total = generated ? *reply.stream_bytes : reply.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += reply.declare_length ? "Content-Length: " + std::to_string(total) + "\r\n"
                                 : std::string("Transfer-Encoding: chunked\r\n");
    head += "Connection: close\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
    if (ec) co_return;
    const std::size_t chunk = generated ? 16 * 1024 : std::max<std::size_t>(reply.chunk_bytes, 1);
    const std::string block(generated ? chunk : 0, 'x');
    std::size_t sent = 0;
    while (sent < total) {
      const std::size_t len = std::min(chunk, total - sent);
      if (sent > 0 && reply.chunk_delay.count() > 0) {
        if (!co_await wait_or_peer(stream, asio::steady_timer::clock_type::now() + reply.chunk_delay)) co_return;
      }
      const std::string_view bytes =
          generated ? std::string_view(block).substr(0, len) : std::string_view(reply.body).substr(sent, len);
      std::string piece;
      if (reply.declare_length) {
        piece = std::string(bytes);
      } else {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", len);
        piece = size_line + std::string(bytes) + "\r\n";
      }
      auto [wec, w] = co_await asio::async_write(stream, asio::buffer(piece), use_tuple);
      if (wec) co_return;
      sent += len;
      streamed += len;
    }
    if (!reply.declare_length) {
      co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
    }
  }

  template <typename Stream>
  struct WsSession : WsPeer, std::enable_shared_from_this<WsSession<Stream>> {
    websocket::stream<Stream> ws;
    std::deque<WsItem> queue;
    bool writing = false;
    bool closed = false;

    explicit WsSession(Stream s) : ws(std::move(s)) {}

    void push(WsItem item) override {
      if (closed) return;
      queue.push_back(std::move(item));
      if (!writing) {
        writing = true;
        asio::co_spawn(ws.get_executor(), writer(this->shared_from_this()), asio::detached);
      }
    }

    static awaitable<void> writer(std::shared_ptr<WsSession> self) {
      while (!self->queue.empty() && !self->closed) {
        WsItem item = std::move(self->queue.front());
        self->queue.pop_front();
        beast::error_code ec;
        if (item.kind == WsItem::Data && item.frame.fragment_bytes > 0) {
          // Framed here and written as bytes: Beast would cost the fake a write per frame.
          const std::string wire = server_wire(item.frame);
          std::tie(ec, std::ignore) = co_await asio::async_write(self->ws.next_layer(), asio::buffer(wire), use_tuple);
        } else if (item.kind == WsItem::Data) {
          self->ws.text(item.frame.kind == FrameKind::Text);
          std::tie(ec, std::ignore) = co_await self->ws.async_write(asio::buffer(item.frame.data), use_tuple);
        } else if (item.kind == WsItem::Ping) {
          std::tie(ec) = co_await self->ws.async_ping(websocket::ping_data(item.frame.data), use_tuple);
        } else {
          self->closed = true;
          std::tie(ec) = co_await self->ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(item.code), item.frame.data), use_tuple);
        }
        if (ec) self->closed = true;
      }
      self->queue.clear();
      self->writing = false;
    }
  };

  template <typename Stream>
  awaitable<void> ws_session(Stream stream, bhttp::request<bhttp::string_body> req, WsRoute route) {
    if (route.never_accept) {
      co_await wait_or_peer(stream, asio::steady_timer::time_point::max());
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    auto session = std::make_shared<WsSession<Stream>>(std::move(stream));
    auto& ws = session->ws;
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
      if (kind == websocket::frame_type::ping) ++pings;
    });
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    if (ec) co_return;
    Counter guard(ws_open);
    peers.push_back(session);
    for (auto& frame : route.greeting) session->push(WsItem{WsItem::Data, std::move(frame), 0});
    if (route.close_after_greeting) session->push(WsItem{WsItem::Close, Frame{}, 1000});
    for (;;) {
      beast::flat_buffer buffer;
      auto [rec, n] = co_await ws.async_read(buffer, use_tuple);
      if (rec) break;
      Frame frame{ws.got_text() ? FrameKind::Text : FrameKind::Binary, beast::buffers_to_string(buffer.data())};
      {
        std::lock_guard lock(mu);
        ws_frames.push_back(frame);
      }
      auto replies = route.on_message ? route.on_message(frame) : std::vector<Frame>{frame};
      for (auto& r : replies) session->push(WsItem{WsItem::Data, std::move(r), 0});
      if (route.close_after_reply && route.close_after_reply(frame)) session->push(WsItem{WsItem::Close, Frame{}, 1000});
    }
    session->closed = true;
  }

  void for_each_peer(std::function<void(WsPeer&)> fn) {
    asio::post(*ioc, [this, fn = std::move(fn)] {
      std::erase_if(peers, [](const auto& w) { return w.expired(); });
      for (auto& w : peers) {
        if (auto p = w.lock()) fn(*p);
      }
    });
  }
};


}  // namespace kova::testkit
