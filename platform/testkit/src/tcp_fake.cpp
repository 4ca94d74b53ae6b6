// The raw TCP fake: an acceptor and its connections on one io_context thread.
#include "kova/testkit/tcp_fake.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace kova::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One accepted connection. send, close and reset only post work to the io_context, so the socket,
// the queue and the flags are touched by one thread. Each posted or asynchronous handler holds a
// shared pointer to the connection, which keeps the buffers alive until it has run.
class Conn final : public TcpConnection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, std::size_t id, TcpFake::Impl* owner) : socket_(std::move(socket)), id_(id), owner_(owner) {}
  void send(std::string bytes) override;
  void close() override;
  void reset() override;
  std::size_t id() const override { return id_; }
  void start();
  bool open() const { return open_; }
  // On the fake's thread: closes at once.
  void reset_now() {
    if (!open_) return;
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    finish();
  }

 private:
  void read();
  void write_next();
  void finish();
  tcp::socket socket_;
  std::size_t id_;
  TcpFake::Impl* owner_;
  std::array<char, 64 * 1024> buf_{};
  // The front is the buffer of the write in flight and stays until that write's handler pops it.
  // Adding at the back of a deque does not move it.
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool close_after_ = false;
  bool open_ = true;
};

}  // namespace

// State shared by the TcpFake object and its thread. The two counters are atomic because callers
// read them from other threads, while the connections need no lock.
struct TcpFake::Impl {
  TcpHandlers handlers;
  TcpFakeOptions options;
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  std::vector<std::shared_ptr<Conn>> conns;  // touched on the fake's thread only
  std::vector<std::unique_ptr<tcp::socket>> held;  // fill_backlog's clients

  // Each accept starts the next one, and an error, such as the closed acceptor at shutdown, ends
  // the chain. on_accept runs before the first read is started, so it comes ahead of any on_data
  // for that connection.
  void accept_next() {
    acceptor->async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      // Answers go out as written: a host that waits for acknowledgements is not what tests ask for.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // The count is raised first, so ids start at 1.
      auto conn = std::make_shared<Conn>(std::move(socket), ++accepted, this);
      ++open;
      conns.push_back(conn);
      if (handlers.on_accept) handlers.on_accept(*conn);
      conn->start();
      accept_next();
    });
  }
  bool stopping = false;  // the fake's thread only
  void closed(Conn& c) {
    --open;
    if (handlers.on_close && !stopping) handlers.on_close(c);
  }
  // The bytes lie in the connection's read buffer, which the next read overwrites: a handler that
  // needs them later has to copy them.
  void data(Conn& c, std::string_view bytes) {
    if (handlers.on_data) handlers.on_data(c, bytes);
  }
};

namespace {

void Conn::start() { read(); }

void Conn::read() {
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(buf_), [self](error_code ec, std::size_t n) {
    if (ec) {
      self->finish();
      return;
    }
    self->owner_->data(*self, std::string_view(self->buf_.data(), n));
    if (self->open_) self->read();
  });
}

// Bytes go out in the order of the posts. While a write is running they only join the queue, and
// its handler picks them up.
void Conn::send(std::string bytes) {
  auto self = shared_from_this();
  asio::post(owner_->ioc, [self, bytes = std::move(bytes)]() mutable {
    if (!self->open_) return;
    self->queue_.push_back(std::move(bytes));
    if (!self->writing_) self->write_next();
  });
}

// Called only when no write is in flight, since two async_write operations on one socket could mix
// their bytes.
void Conn::write_next() {
  if (queue_.empty()) {
    writing_ = false;
    if (close_after_) finish();
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(queue_.front()), [self](error_code ec, std::size_t) {
    if (!self->open_) return;  // closed meanwhile: the queue is gone
    if (ec) {
      self->finish();
      return;
    }
    self->queue_.pop_front();
    self->write_next();
  });
}

// Lets queued bytes out first. After send("a"), send("b") and close(), the flag is set while "a"
// is being written; "b" follows, and write_next then finds the queue empty and finishes.
void Conn::close() {
  auto self = shared_from_this();
  asio::post(owner_->ioc, [self] {
    if (!self->open_) return;
    self->close_after_ = true;
    if (!self->writing_ && self->queue_.empty()) self->finish();
  });
}

void Conn::reset() {
  auto self = shared_from_this();
  asio::post(owner_->ioc, [self] { self->reset_now(); });
}

// A failed read, a failed write and a reset can all lead here. The flag lets the first one
// through, so the close is counted and reported once.
void Conn::finish() {
  if (!open_) return;
  open_ = false;
  // A write in flight still points into the front buffer: keep it until the handler has run.
  if (writing_ && !queue_.empty()) {
    std::string front = std::move(queue_.front());
    queue_.clear();
    queue_.push_back(std::move(front));
  } else {
    queue_.clear();
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  owner_->closed(*this);
}

}  // namespace

TcpFake::TcpFake(TcpHandlers handlers, TcpFakeOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handlers = std::move(handlers);
  impl_->options = std::move(options);
  tcp::endpoint endpoint(asio::ip::make_address(impl_->options.address), impl_->options.port);
  impl_->acceptor.emplace(impl_->ioc);
  impl_->acceptor->open(endpoint.protocol());
  impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor->bind(endpoint);
  impl_->acceptor->listen(impl_->options.backlog);
  // With port 0 the system picks a free port, so the real one is read back here. As the socket
  // already listens, clients can connect as soon as the constructor returns, even if accepting is
  // turned off.
  impl_->port = impl_->acceptor->local_endpoint().port();
  if (impl_->options.accept) impl_->accept_next();
  impl_->thread = std::thread([impl = impl_] {
    // Keeps run() from returning while no handler is pending, as happens when the fake does not
    // accept.
    auto guard = asio::make_work_guard(impl->ioc);
    impl->ioc.run();
  });
}

// Must not run on the fake's own thread, which would then wait for itself. The stopping flag is
// set before the resets, so the handlers hear of no closes caused by the shutdown.
TcpFake::~TcpFake() {
  asio::post(impl_->ioc, [impl = impl_] {
    error_code ignored;
    impl->stopping = true;
    impl->acceptor->close(ignored);
    for (auto& c : impl->conns) c->reset_now();
    for (auto& s : impl->held) s->close(ignored);
  });
  // Let the resets run, then stop.
  std::promise<void> drained;
  // Handlers run in the order posted on this single thread, so this one runs after the closing
  // above.
  asio::post(impl_->ioc, [&drained] { drained.set_value(); });
  drained.get_future().wait();
  impl_->ioc.stop();
  impl_->thread.join();
}

const std::string& TcpFake::address() const { return impl_->options.address; }
std::uint16_t TcpFake::port() const { return impl_->port; }
std::size_t TcpFake::accepted() const { return impl_->accepted; }
std::size_t TcpFake::open_connections() const { return impl_->open; }

// Runs fn on the fake's thread and waits for it. Called from one of the handlers it would block
// forever, as the posted work could never start.
void TcpFake::each_connection(const std::function<void(TcpConnection&)>& fn) {
  std::promise<void> done;
  asio::post(impl_->ioc, [&] {
    // Closed connections stay in the list for the fake's whole life, hence the check. Calls fn
    // makes to send, close or reset are posted and take effect after this loop.
    for (auto& c : impl_->conns)
      if (c->open()) fn(*c);
    done.set_value();
  });
  done.get_future().wait();
}

void TcpFake::fill_backlog() {
  // Connects that complete are taken by the backlog; once one hangs, the backlog is full.
  tcp::endpoint endpoint(asio::ip::make_address(impl_->options.address), impl_->port);
  for (int i = 0; i < 8; ++i) {
    auto socket = std::make_unique<tcp::socket>(impl_->ioc);
    std::promise<bool> done;
    auto future = done.get_future();
    auto* raw = socket.get();
    asio::post(impl_->ioc, [raw, endpoint, &done] {
      raw->async_connect(endpoint, [&done](error_code ec) { done.set_value(!ec); });
    });
    // get() is reached only once the result is ready; otherwise it would block on the very connect
    // that is meant to hang.
    const bool connected = future.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready && future.get();
    std::promise<void> stored;
    asio::post(impl_->ioc, [this, s = std::move(socket), &stored]() mutable {
      impl_->held.push_back(std::move(s));
      stored.set_value();
    });
    // Waiting here makes sure that held.back() below is the socket of this round.
    stored.get_future().wait();
    if (!connected) {
      // The pending attempt would later complete its handler with a dangling promise: cancel it
      // on the fake's thread and wait for the handler to run.
      std::promise<void> cancelled;
      asio::post(impl_->ioc, [this, &cancelled] {
        error_code ignored;
        impl_->held.back()->cancel(ignored);
        cancelled.set_value();
      });
      cancelled.get_future().wait();
      future.wait();
      return;
    }
  }
}

// Only binds, and the socket closes on return, so the port is not reserved for the caller. Port 0
// asks merely whether the address can be used.
bool can_listen(const std::string& address, std::uint16_t port) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(address, ec), port);
  if (ec) return false;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  acceptor.bind(endpoint, ec);
  return !ec;
}

}  // namespace kova::testkit
