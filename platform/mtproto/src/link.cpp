// The TCP link of the intermediate transport over Asio.
#include "link.hpp"

#include <atomic>
#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"

namespace kova::mtproto {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Each link is one Impl shared by coroutines on its strand. open spawns connect there and waits
// for one reply string; after a success the same coroutine goes on as read_loop, which fills the
// channel that next empties. send and close only post work to the strand, so pending, writing and
// the socket need no lock. Read errors, write errors, broken packets and close all lead to end,
// which lets a single LinkEnd through. Coroutines and posted handlers hold a shared_ptr to Impl,
// so it can outlive the TcpLink.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct TcpLink::Impl : std::enable_shared_from_this<TcpLink::Impl> {
  explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), socket(strand) {
    auto [t, r] = async::mpsc::unbounded_channel<LinkItem>();
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }

  // Declared before the socket because the socket is constructed from it.
  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  std::optional<async::mpsc::UnboundedSender<LinkItem>> tx;
  std::optional<async::mpsc::Receiver<LinkItem>> rx;
  std::deque<Bytes> pending;  // the strand's alone
  // True from the spawn of a drain until that drain finds the queue empty, so two writes never
  // overlap on the socket.
  bool writing = false;
  std::atomic<bool> done{false};
  std::optional<std::string> end_seen;  // the consumer's alone: the end is answered for ever

  void end(std::string reason) {
    // Only the first reason is reported; a read that fails because of the close below comes back
    // here and does nothing.
    if (done.exchange(true)) return;
    (void)tx->send(LinkItem(LinkEnd{std::move(reason)}));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  static async::Task<void> read_loop(std::shared_ptr<Impl> self) {
    std::vector<std::uint8_t> buf(64 * 1024);
    PacketReader reader;
    while (!self->done) {
      auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) {
        self->end(ec == asio::error::eof ? "the server closed the connection" : ec.message());
        break;
      }
      for (auto& packet : reader.feed(ByteView(buf.data(), n))) {
        // Checked before the packet is moved into the channel.
        const bool broken = std::holds_alternative<BrokenStream>(packet);
        (void)self->tx->send(LinkItem(std::move(packet)));
        if (broken) self->end("the server sent a broken packet");
      }
    }
  }

  static async::Task<void> drain(std::shared_ptr<Impl> self) {
    while (!self->pending.empty()) {
      // The coroutine owns the frame, so the buffer stays valid for the whole asynchronous write.
      Bytes frame = std::move(self->pending.front());
      self->pending.pop_front();
      // After the end the remaining frames are dropped one by one without touching the socket.
      if (self->done) continue;
      auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(frame), use_tuple);
      if (ec) self->end(ec.message());
    }
    // Nothing suspends between the empty check and this line, so no posted frame can slip in and
    // be left without a drain.
    self->writing = false;
  }

  static async::Task<void> connect(std::shared_ptr<Impl> self, std::string host, std::uint16_t port,
                                   async::mpsc::UnboundedSender<std::string> reply) {
    tcp::resolver resolver(self->strand);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (rec) {
      (void)reply.send(rec.message());
      co_return;
    }
    auto [cec, endpoint] = co_await asio::async_connect(self->socket, endpoints, use_tuple);
    if (cec) {
      (void)reply.send(cec.message());
      co_return;
    }
    boost::system::error_code ignored;
    self->socket.set_option(tcp::no_delay(true), ignored);
    // The tag goes out before the reply, and open creates no TcpLink until then, so no frame can
    // precede it.
    auto [wec, written] = co_await asio::async_write(self->socket, asio::buffer(kIntermediateTag), use_tuple);
    if (wec) {
      (void)reply.send(wec.message());
      co_return;
    }
    (void)reply.send(std::string());
    co_await read_loop(self);
  }
};

async::Task<std::expected<std::shared_ptr<TcpLink>, std::string>> TcpLink::open(std::string host,
                                                                                 std::uint16_t port) {
  auto impl = std::make_shared<Impl>(co_await asio::this_coro::executor);
  auto [tx, rx] = async::mpsc::unbounded_channel<std::string>();
  asio::co_spawn(impl->strand, Impl::connect(impl, std::move(host), port, std::move(tx)), asio::detached);
  auto answer = co_await rx.recv();
  // An empty string means connected; no answer at all means connect ended without replying.
  if (!answer || !answer->empty()) {
    asio::post(impl->strand, [impl] { impl->end("not connected"); });
    co_return std::unexpected(answer ? *answer : std::string("the connection attempt was dropped"));
  }
  co_return std::shared_ptr<TcpLink>(new TcpLink(std::move(impl)));
}

TcpLink::~TcpLink() { close(); }

void TcpLink::send(ByteView payload) {
  if (impl_->done) return;
  // Framing copies the payload before send returns, so the caller's view need not live longer.
  asio::post(impl_->strand, [self = impl_, frame = frame_packet(payload)]() mutable {
    self->pending.push_back(std::move(frame));
    if (!self->writing) {
      self->writing = true;
      asio::co_spawn(self->strand, Impl::drain(self), asio::detached);
    }
  });
}

async::Task<LinkItem> TcpLink::next() {
  // Keeps the state alive if the TcpLink is destroyed during the wait.
  auto impl = impl_;
  if (impl->end_seen) co_return LinkItem(LinkEnd{*impl->end_seen});
  auto item = co_await impl->rx->recv();
  if (!item) item.emplace(LinkEnd{"the connection was closed"});
  if (const auto* end = std::get_if<LinkEnd>(&*item)) impl->end_seen = end->reason;
  co_return std::move(*item);
}

void TcpLink::close() {
  asio::post(impl_->strand, [self = impl_] { self->end("the connection was closed"); });
}

bool TcpLink::ended() const { return impl_->done; }

}  // namespace kova::mtproto
