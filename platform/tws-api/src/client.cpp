// The socket, the handshake, the reader that routes messages and the writer that sends one
// frame at a time. Every socket operation runs in a coroutine of its own on one strand, started
// detached: callers wait for its answer on a channel, so a caller that gives up never cancels a
// socket operation half-way (a frame is never cut) and no cancellation crosses executors.
#include "kova/tws/client.hpp"

#include <array>
#include <deque>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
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
#include <boost/system/system_error.hpp>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"

namespace kova::tws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Operations awaited with this give their error code back as a value next to the result instead of
// throwing, so each call site must test it.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kNoticeBacklog = 256;
// Must match the number of Feed enumerators: a feed's enum value is used directly as an index into
// the arrays of this size.
constexpr std::size_t kFeedCount = 5;

// Codes a host answers the API start with when it will not serve this client.
bool refuses_connection(std::int32_t code) { return code == 326 || code == 502 || code == 503; }

Error make_error(Error::Kind kind, std::string text) {
  Error e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// A failure while connecting: the operating system's code decides what the caller shows.
Error connect_error(const error_code& ec) {
  // Only system codes are errno values. A refused connection becomes Io with its errno; codes of
  // other categories keep just their text.
  if (ec.category() == asio::error::get_system_category()) {
    Error e = make_error(Error::Kind::Io, ec.message());
    e.os_error = ec.value();
    return e;
  }
  return make_error(Error::Kind::ConnectionFailed, ec.message());
}

// A failure of an open connection.
Error stream_error(const error_code& ec) {
  // Tested before the system category below, to which these codes also belong: otherwise closing
  // our own socket would show up as an Io failure.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return make_error(Error::Kind::Shutdown, "the connection was closed");
  }
  // The end of the stream and the system's codes for a lost peer are folded into one kind, so a
  // caller need not know how the host went away.
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted || ec == asio::error::not_connected) {
    return make_error(Error::Kind::ConnectionReset, "the host closed the connection");
  }
  if (ec.category() == asio::error::get_system_category()) {
    Error e = make_error(Error::Kind::Io, ec.message());
    e.os_error = ec.value();
    return e;
  }
  return make_error(Error::Kind::Other, ec.message());
}

// The sending half of one subscription. The receiving half sits in Subscription::State, and the
// shared key is what links the two.
struct Route {
  std::uint64_t key = 0;
  async::mpsc::UnboundedSender<Delivery> tx;
  bool commissions = false;
  std::uint64_t answer = 0;  // of a feed: the number of the request it reads (0: it takes every end)
};

// A job taken from the queue is answered once through reply, whether its frame was written, failed
// or was never started.
struct WriteJob {
  std::string frame;
  async::mpsc::UnboundedSender<std::expected<void, Error>> reply;
};

}  // namespace

struct Subscription::State {
  // Weak, so a subscription that is still held does not keep the connection's state alive after
  // the client and its coroutines are gone.
  std::weak_ptr<Client::Impl> owner;
  // 0 marks the notice subscription, which has no route to remove.
  std::uint64_t key = 0;
  async::mpsc::Receiver<Delivery> rx;
  State(std::weak_ptr<Client::Impl> o, std::uint64_t k, async::mpsc::Receiver<Delivery> r)
      : owner(std::move(o)), key(k), rx(std::move(r)) {}
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), socket(strand) {
    // The notice channel exists from the start, so notices that arrive before anyone calls
    // take_notices() wait in it.
    auto [tx, rx] = async::mpsc::channel<Delivery>(kNoticeBacklog);
    notice_tx.emplace(std::move(tx));
    notice_rx.emplace(std::move(rx));
  }

  // Declared before the socket because the socket is built on it, and members are initialised in
  // declaration order.
  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  FrameBuffer frames;  // the handshake's reader, then the reader task's alone
  std::uint64_t frames_taken = 0;  // the reader task's alone
  std::atomic<std::uint64_t> heard{0};  // messages handled since the handshake began

  // This and the next two fields are set before the Client exists and do not change afterwards,
  // which is why the accessors read them without the lock.
  int server_version = 0;
  std::string connection_time;
  std::int32_t client_id = 0;
  std::int32_t first_order_id = 0;
  std::atomic<bool> open{false};
  // Set before close_socket() by whoever closes on purpose, so that end() reports Shutdown rather
  // than the socket error the close provokes.
  std::atomic<bool> closing{false};
  std::atomic<bool> started{false};  // the reader and the writer run
  std::atomic<std::int32_t> request_counter{1'000'000};

  std::mutex mu;  // everything below
  // Starts at 1 because key 0 stands for the notice subscription. Keys are unique across requests,
  // orders and feeds.
  std::uint64_t next_key = 1;
  // One reader per request id, while the multimap below allows several readers of the same order.
  std::map<std::int32_t, Route> requests;
  std::multimap<std::int32_t, Route> orders;
  std::array<std::vector<Route>, kFeedCount> feeds;
  // These two counters pair ends with requests by position, so each open or completed orders
  // request needs its own subscribe_answer, made in the order the requests are sent.
  std::array<std::uint64_t, kFeedCount> feed_requests{};  // requests that read a feed's answer
  std::array<std::uint64_t, kFeedCount> feed_ends{};      // end messages the feed has carried
  std::optional<async::mpsc::Sender<Delivery>> notice_tx;
  std::optional<async::mpsc::Receiver<Delivery>> notice_rx;
  std::size_t skipped = 0;
  bool established = false;
  // The first reason the connection ended. Once set it stays, and add() answers new subscriptions
  // from it.
  std::optional<Error> ended;
  // Frames waiting for the socket, written by one drain at a time (the strand's alone).
  std::deque<WriteJob> pending;
  // True while a drain_writes coroutine is running; send() starts another only when it is false,
  // so two frames never interleave on the socket.
  bool writing = false;
  async::CancellationToken reader_done;  // cancelled when the reader has stopped

  void close_socket() {
    // Posted because the socket may only be touched on its strand, while callers come from
    // elsewhere. The captured pointer keeps this object alive until the close has run, even if the
    // Client is already destroyed.
    asio::post(strand, [self = shared_from_this()] {
      error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket.close(ignored);
    });
  }

  // --- routing (under mu) ---

  Subscription add(std::int32_t id, int kind, bool commissions, bool answer = false) {
    auto [tx, rx] = async::mpsc::unbounded_channel<Delivery>();
    std::lock_guard lock(mu);
    const std::uint64_t key = next_key++;
    // The test and the insertion share one lock with end(): a subscription is either in the tables
    // when end() empties them or sees the reason here, never neither.
    if (ended) {
      (void)tx.send(Delivery(*ended));
    } else {
      // Answer numbers start at 1 for each feed and are taken at subscription, not at sending. 0
      // is left for plain subscriptions, which take every end.
      Route route{key, std::move(tx), commissions, answer ? ++feed_requests[static_cast<std::size_t>(id)] : 0};
      // A second subscription on the same request id replaces the first one's route, so the older
      // reader gets no further messages.
      if (kind == 0) requests.insert_or_assign(id, std::move(route));
      else if (kind == 1) orders.emplace(id, std::move(route));
      else feeds[static_cast<std::size_t>(id)].push_back(std::move(route));
    }
    return Subscription(std::make_shared<Subscription::State>(weak_from_this(), key, std::move(rx)));
  }

  void remove(std::uint64_t key) {
    std::lock_guard lock(mu);
    // The subscription knows only its key, not which table holds it, so the tables are searched in
    // turn. A key that end() has already cleared is simply not found.
    for (auto it = requests.begin(); it != requests.end(); ++it) {
      if (it->second.key == key) {
        requests.erase(it);
        return;
      }
    }
    for (auto it = orders.begin(); it != orders.end(); ++it) {
      if (it->second.key == key) {
        orders.erase(it);
        return;
      }
    }
    for (auto& feed : feeds) std::erase_if(feed, [key](const Route& r) { return r.key == key; });
  }

  void notice(Inbound message) {
    if (!notice_tx) return;
    // The count goes in ahead of the new notice, so the reader sees the gap where it happened.
    // With the queue full and 3 dropped, reading one entry frees one place: the next notice puts
    // Skipped{3} there, finds the queue full again and is itself counted, leaving skipped at 1.
    if (skipped > 0) {
      if (!notice_tx->try_send(Delivery(Skipped{skipped}))) {
        ++skipped;
        return;
      }
      skipped = 0;
    }
    if (auto sent = notice_tx->try_send(Delivery(std::move(message))); !sent) {
      // Only a full queue counts as a skip; when the reader has gone there is nobody to tell.
      if (sent.error().kind == async::mpsc::TrySendErrorKind::Full) ++skipped;
    }
  }

  void to_feed(Feed feed, const Inbound& message) {
    for (auto& route : feeds[static_cast<std::size_t>(feed)]) (void)route.tx.send(Delivery(message));
  }

  // An end message answers the oldest request of the feed still unanswered: it reaches the
  // readers of that request or earlier ones, and those that take every end.
  void end_to_feed(Feed feed, const Inbound& message) {
    const auto f = static_cast<std::size_t>(feed);
    // Say reader A holds request 1 and stopped early, and reader B holds request 2. The first end
    // makes this 1, and B's 2 <= 1 fails; the second makes it 2 and reaches B. A request whose
    // reader has left keeps its number, so its end is still counted.
    const std::uint64_t answered = ++feed_ends[f];
    for (auto& route : feeds[f])
      if (route.answer <= answered) (void)route.tx.send(Delivery(message));
  }

  void to_request(std::int32_t id, Inbound message) {
    // An answer whose reader has closed finds no route and is dropped.
    if (auto it = requests.find(id); it != requests.end()) (void)it->second.tx.send(Delivery(std::move(message)));
  }

  bool to_order(std::int32_t id, const Inbound& message) {
    // Each reader of the order gets its own copy. The result says whether a route existed, which
    // lets dispatch pass an unclaimed error on to the notices.
    auto [first, last] = orders.equal_range(id);
    bool any = false;
    for (auto it = first; it != last; ++it) {
      (void)it->second.tx.send(Delivery(message));
      any = true;
    }
    return any;
  }

  // Runs on the reader: one message to where it belongs. Answers false when the connection
  // must end (the host refused the session during the handshake).
  bool dispatch(Inbound message) {
    // Held for the whole routing. The sends used here do not wait for a reader, so a slow
    // subscription cannot hold up the socket reader.
    std::lock_guard lock(mu);
    return std::visit(
        [&](auto& m) -> bool {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, ErrorMsg>) {
            // Only before the first next-valid-id does such a code end the connection; the same
            // code later is an ordinary notice.
            if (m.id == -1 && !established && refuses_connection(m.code)) return false;
            if (m.id != -1) {
              // Request ids are looked up before order ids. An error that neither claims falls
              // through to the notices, so it is not lost.
              if (auto it = requests.find(m.id); it != requests.end()) {
                (void)it->second.tx.send(Delivery(Inbound(m)));
                return true;
              }
              if (to_order(m.id, Inbound(m))) return true;
            }
            notice(Inbound(std::move(m)));
          } else if constexpr (std::is_same_v<M, TickPriceMsg> || std::is_same_v<M, TickSizeMsg> ||
                               std::is_same_v<M, TickOptionComputationMsg> ||
                               std::is_same_v<M, TickSnapshotEndMsg> || std::is_same_v<M, MarketDataTypeMsg> ||
                               std::is_same_v<M, AccountSummaryMsg> || std::is_same_v<M, AccountSummaryEndMsg> ||
                               std::is_same_v<M, ContractDataMsg> || std::is_same_v<M, ContractDataEndMsg> ||
                               std::is_same_v<M, ExecutionDataEndMsg>) {
            const std::int32_t id = m.request_id;
            to_request(id, Inbound(std::move(m)));
          } else if constexpr (std::is_same_v<M, ExecutionDataMsg>) {
            // A fill outside any request has only its order id to go by; without a subscription on
            // that order it is dropped.
            if (m.request_id == -1) {
              to_order(m.execution.order_id, Inbound(m));  // a live fill of an order
            } else {
              const std::int32_t id = m.request_id;
              to_request(id, Inbound(std::move(m)));
            }
          } else if constexpr (std::is_same_v<M, CommissionReportMsg>) {
            // The report names an execution, not a request, so each request that asked for reports
            // gets a copy, including reports on executions that are not its own.
            for (auto& [id, route] : requests)
              if (route.commissions) (void)route.tx.send(Delivery(Inbound(m)));
          } else if constexpr (std::is_same_v<M, OpenOrderMsg>) {
            const Inbound copy(m);
            to_order(m.order.order_id, copy);
            to_feed(Feed::OpenOrders, copy);
          } else if constexpr (std::is_same_v<M, OrderStatusMsg>) {
            const Inbound copy(m);
            to_order(m.order_id, copy);
            to_feed(Feed::OpenOrders, copy);
          } else if constexpr (std::is_same_v<M, OpenOrderEndMsg>) {
            end_to_feed(Feed::OpenOrders, Inbound(m));
          } else if constexpr (std::is_same_v<M, CompletedOrderMsg>) {
            to_feed(Feed::CompletedOrders, Inbound(std::move(m)));
          } else if constexpr (std::is_same_v<M, CompletedOrdersEndMsg>) {
            end_to_feed(Feed::CompletedOrders, Inbound(std::move(m)));
          } else if constexpr (std::is_same_v<M, PositionMsg> || std::is_same_v<M, PositionEndMsg>) {
            // Position ends go to every reader of the feed without the counting used for open and
            // completed orders.
            to_feed(Feed::Positions, Inbound(std::move(m)));
          } else if constexpr (std::is_same_v<M, ManagedAccountsMsg>) {
            to_feed(Feed::ManagedAccounts, Inbound(std::move(m)));
          } else if constexpr (std::is_same_v<M, NextValidIdMsg>) {
            if (!established) {
              // Both fields are set before the message is delivered, so first_order_id is ready by
              // the time connect() wakes up on it.
              established = true;
              first_order_id = m.order_id;
            }
            to_feed(Feed::NextValidId, Inbound(std::move(m)));
          }
          return true;  // unknown messages are skipped
        },
        message);
  }

  // Every open subscription learns why the connection ended; later ones learn it at once.
  void end(Error error) {
    // The routes are moved out under the lock and told after it is released, so no reader is woken
    // while the lock is held.
    std::vector<Route> routes;
    {
      std::lock_guard lock(mu);
      // The first reason wins. A failed write, for example, closes the socket, and the aborted
      // read that follows calls this again without effect.
      if (ended) return;
      // A deliberate close overrides whatever error the socket reported because of it.
      if (closing) error = make_error(Error::Kind::Shutdown, "the connection was closed");
      ended = error;
      open = false;
      for (auto& [id, r] : requests) routes.push_back(std::move(r));
      for (auto& [id, r] : orders) routes.push_back(std::move(r));
      for (auto& feed : feeds)
        for (auto& r : feed) routes.push_back(std::move(r));
      requests.clear();
      orders.clear();
      for (auto& feed : feeds) feed.clear();
      notice_tx.reset();  // the notice feed ends without an error: the session is over
    }
    for (auto& r : routes) (void)r.tx.send(Delivery(error));
    // Also makes a read that is still pending return, which is how the read loop gets to stop
    // after a failed write.
    close_socket();
  }

  // --- socket work, on the strand ---

  async::Task<std::expected<void, Error>> open_on_strand(ConnectOptions o) {
    tcp::resolver resolver(strand);
    const std::string service = std::to_string(o.port);
    auto [rec, endpoints] = co_await resolver.async_resolve(o.host, service, use_tuple);
    // A failed name lookup is reported without an os_error, unlike a failed connect below.
    if (rec) co_return std::unexpected(make_error(Error::Kind::ConnectionFailed, rec.message()));
    // Tries the resolved addresses in turn until one accepts; the error is that of the last
    // attempt.
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (cec) co_return std::unexpected(connect_error(cec));
    error_code ignored;
    // Requests are small frames that should leave at once instead of being held back for more
    // data. A failure costs only delay, so it is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    const std::string hello = handshake_bytes(o.min_version, o.max_version);
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(hello), use_tuple);
    if (wec) co_return std::unexpected(stream_error(wec));
    std::vector<char> buf(4096);
    for (;;) {
      // The answer may arrive in pieces, so reading goes on until one whole frame is there.
      // Nothing here limits the wait; the caller does.
      auto frame = frames.next();
      if (!frame) co_return std::unexpected(make_error(Error::Kind::Protocol, frame.error().text));
      if (*frame) {
        auto answer = decode_server_hello(**frame);
        if (!answer) co_return std::unexpected(make_error(Error::Kind::Protocol, answer.error().text));
        server_version = answer->server_version;
        connection_time = answer->connection_time;
        // Stops after one frame. Bytes of later messages that came in the same read stay in frames
        // for the read loop.
        break;
      }
      auto [rec2, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
      if (rec2) co_return std::unexpected(stream_error(rec2));
      frames.append(std::string_view(buf.data(), n));
    }
    if (server_version < o.min_version) {
      co_return std::unexpected(server_version_error(o.min_version, server_version, "the API connection"));
    }
    // A version above the offered range is refused, since the encoders and the decoder choose
    // their fields by this number.
    if (server_version > o.max_version) {
      co_return std::unexpected(make_error(Error::Kind::Protocol, "the host answered version " +
                                                                       std::to_string(server_version) +
                                                                       ", above the range offered"));
    }
    co_return std::expected<void, Error>{};
  }

  // Takes every whole frame out of the buffer (counted in frames_taken); false once the
  // connection must end.
  bool drain() {
    for (;;) {
      auto frame = frames.next();
      if (!frame) {
        end(make_error(Error::Kind::Protocol, frame.error().text));
        return false;
      }
      if (!*frame) return true;
      ++frames_taken;
      // The frame is a view into the buffer that the next call to next() invalidates, so it must
      // be decoded within this pass.
      auto message = decode_message(**frame, server_version);
      if (!message) {
        end(make_error(Error::Kind::Protocol, message.error().text));
        return false;
      }
      std::optional<std::string> refusal;
      // Copied now because dispatch takes the message over, and its text is needed if the answer
      // is a refusal.
      if (const auto* e = std::get_if<ErrorMsg>(&*message)) refusal = e->text;
      if (!dispatch(std::move(*message))) {
        end(make_error(Error::Kind::Rejected, refusal.value_or("the host refused the session")));
        return false;
      }
      // Counted after routing, so whoever sees the number change knows the message has already
      // been passed on. A refusal is not counted.
      heard.fetch_add(1);
    }
  }

  using ReadResult = std::pair<error_code, std::size_t>;

  // Static with a shared pointer argument, so the coroutine keeps the object alive itself. The
  // buffer is borrowed: the read loop owns it and waits for the read to end.
  static async::Task<ReadResult> read_some(std::shared_ptr<Impl> self, std::vector<char>& buf) {
    auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(buf), use_tuple);
    co_return ReadResult{ec, n};
  }

  // On the strand until the connection ends. Between frames the host may stay silent as long
  // as it likes; once a frame has begun, its rest must come within kFrameRestWait, or every
  // request would wait on a message that never completes.
  static async::Task<void> read_loop(std::shared_ptr<Impl> self) {
    std::vector<char> buf(64 * 1024);
    std::optional<async::Instant> rest_due;
    // Handles messages that arrived together with the handshake's answer; otherwise they would sit
    // in the buffer until the host sent more.
    if (self->drain()) {
      for (;;) {
        ReadResult got;
        // No due time means no frame is under way, so the read may wait without limit.
        if (!rest_due) {
          auto reading = read_some(self, buf);
          got = co_await std::move(reading);
        } else {
          // The due time is a fixed instant carried from read to read, so a host that trickles
          // single bytes cannot extend it.
          auto reading = async::with_deadline(read_some(self, buf), *rest_due, kFrameRestWait);
          auto read = co_await std::move(reading);
          // The deadline cancels the read, which may still answer (as aborted) before the race ends.
          if (!read || (read->first == asio::error::operation_aborted && !self->closing)) {
            self->end(make_error(Error::Kind::ConnectionReset, std::string(kStoppedMidMessage)));
            break;
          }
          got = *read;
        }
        if (got.first) {
          self->end(stream_error(got.first));
          break;
        }
        // Remembered so that, after draining, it shows whether this read completed a frame.
        const std::uint64_t taken = self->frames_taken;
        self->frames.append(std::string_view(buf.data(), got.second));
        if (!self->drain()) break;
        // A frame arriving in three reads sets the due time on the first, keeps it on the second
        // since no frame was taken, and clears it on the third. If a read completes one frame and
        // brings the start of another, the count has changed and the new frame gets a full 8
        // seconds.
        if (self->frames.buffered() == 0) {
          rest_due.reset();
        } else if (!rest_due || self->frames_taken != taken) {
          rest_due = async::now() + kFrameRestWait;  // a new frame began with this read
        }
      }
    }
    // Every way out of the loop leads here; wait_closed() and shutdown() would wait forever
    // without it.
    self->reader_done.cancel();
  }

  // On the strand: writes the queued frames whole, in order, then ends.
  static async::Task<void> drain_writes(std::shared_ptr<Impl> self) {
    // Tested again after each write, because further frames may have been queued while it was
    // waiting.
    while (!self->pending.empty()) {
      WriteJob job = std::move(self->pending.front());
      self->pending.pop_front();
      // Once the connection has ended, the remaining frames are not tried: each sender gets the
      // reason, with written false.
      if (!self->open) {
        Error e = self->why_ended();
        e.written = false;
        (void)job.reply.send(std::unexpected(std::move(e)));
        continue;
      }
      // The job lives in this coroutine's frame, so the bytes stay valid until the whole frame is
      // out or the write fails.
      auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(job.frame), use_tuple);
      if (ec) {
        Error e = stream_error(ec);
        // If a 300-byte frame fails after 120 bytes, this is true, and the caller cannot assume
        // that nothing of the request left.
        e.written = n > 0;
        (void)job.reply.send(std::unexpected(e));
        // A partly written frame leaves the stream unusable. Ending here also clears open, so the
        // next pass answers the other queued jobs without writing.
        self->end(stream_error(ec));
        continue;
      }
      (void)job.reply.send(std::expected<void, Error>{});
    }
    // Nothing suspends between the empty test and this line, so a frame queued on the strand
    // either is seen by the loop or finds writing false and starts a new drain.
    self->writing = false;
  }

  // The handshake on the strand, its outcome sent to the waiting connect.
  static async::Task<void> open_and_report(std::shared_ptr<Impl> self, ConnectOptions o,
                                           async::mpsc::UnboundedSender<std::expected<void, Error>> reply) {
    auto opening = self->open_on_strand(std::move(o));
    auto opened = co_await std::move(opening);
    (void)reply.send(std::move(opened));
  }

  Error why_ended() {
    std::lock_guard lock(mu);
    return ended.value_or(make_error(Error::Kind::Shutdown, "the connection was closed"));
  }

  async::Task<std::expected<void, Error>> send(std::string frame) {
    auto [tx, rx] = async::mpsc::unbounded_channel<std::expected<void, Error>>();
    // An early answer only: the connection can still end before the frame's turn, so drain_writes
    // tests open again.
    if (!open) {
      Error e = why_ended();
      e.written = false;
      co_return std::unexpected(std::move(e));
    }
    // The queue and its flag are touched only on the strand. From here the frame no longer depends
    // on the caller, and giving up on the reply below does not withdraw it.
    asio::post(strand, [self = shared_from_this(), job = WriteJob{std::move(frame), std::move(tx)}]() mutable {
      self->pending.push_back(std::move(job));
      if (self->writing) return;
      self->writing = true;
      asio::co_spawn(self->strand, drain_writes(self), asio::detached);
    });
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(make_error(Error::Kind::Shutdown, "the connection was closed"));
    co_return std::move(*reply);
  }
};

// --- Subscription ---

Subscription::Subscription() = default;
Subscription::Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
Subscription::~Subscription() { close(); }
// The moved-from object is left without a state, so its destructor's close() does nothing.
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Without this, the subscription being replaced would leave its route in the client's tables.
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

async::Task<std::optional<Delivery>> Subscription::next() {
  // A copy of its own keeps the receiver alive if the Subscription is closed or destroyed while
  // this waits.
  auto state = state_;
  if (!state) co_return std::nullopt;
  co_return co_await state->rx.recv();
}

void Subscription::close() {
  if (!state_) return;
  // The route is removed first, so the reader task stops sending before the receiver closes. If
  // the connection's state is already gone, there is no route left to remove.
  if (auto owner = state_->owner.lock(); owner && state_->key != 0) owner->remove(state_->key);
  state_->rx.close();
  state_.reset();
}

// --- Client ---

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // A destructor cannot wait, so it only asks for the close. The running coroutines hold the state
  // and finish by themselves; use shutdown() to wait for the reader.
  if (impl_ && impl_->open) {
    impl_->closing = true;
    impl_->close_socket();
  }
}

async::Task<std::expected<std::shared_ptr<Client>, Error>> Client::connect(ConnectOptions options) {
  // Must be called from within a running runtime, whose executor then drives the socket.
  auto* runtime = async::Runtime::current();
  auto impl = std::make_shared<Impl>(runtime->executor());
  impl->client_id = options.client_id;
  // A connect that fails or is given up mid-way leaves no socket or task behind.
  struct Closer {
    std::shared_ptr<Impl> impl;
    bool armed = true;
    // Runs on each early return below and also when the waiting coroutine is destroyed, as on
    // cancellation.
    ~Closer() {
      if (!armed) return;
      impl->closing = true;
      impl->close_socket();
    }
  } closer{impl};

  auto [opened_tx, opened_rx] = async::mpsc::unbounded_channel<std::expected<void, Error>>();
  asio::co_spawn(impl->strand, Impl::open_and_report(impl, options, std::move(opened_tx)), asio::detached);
  auto reply = co_await opened_rx.recv();
  if (!reply) co_return std::unexpected(make_error(Error::Kind::ConnectionFailed, "the connection attempt ended"));
  auto opened = std::move(*reply);
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  // Set before the API start is sent, because send() refuses while open is false.
  impl->open = true;
  impl->started = true;
  // Subscribed before the reader starts, so the first next-valid-id cannot pass unseen.
  auto first = impl->add(static_cast<std::int32_t>(Feed::NextValidId), 2, false);
  asio::co_spawn(impl->strand, Impl::read_loop(impl), asio::detached);

  auto start = encode_start_api(options.client_id, options.optional_capabilities);
  auto starting = impl->send(std::move(start));
  auto sent = co_await std::move(starting);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  for (;;) {
    auto delivery = co_await first.next();
    if (!delivery) co_return std::unexpected(make_error(Error::Kind::ConnectionReset, "the host closed the connection"));
    // A refusal arrives this way too: the reader ends the connection with Rejected, and that error
    // is delivered to this subscription.
    if (auto* failed = std::get_if<Error>(&*delivery)) co_return std::unexpected(std::move(*failed));
    if (auto* message = std::get_if<Inbound>(&*delivery); message && std::holds_alternative<NextValidIdMsg>(*message))
      break;
  }
  first.close();
  // Disarmed only after the last step that can fail; from here the Client's destructor is
  // responsible for closing.
  closer.armed = false;
  co_return std::make_shared<Client>(impl);
}

int Client::server_version() const { return impl_->server_version; }
std::int32_t Client::client_id() const { return impl_->client_id; }
const std::string& Client::connection_time() const { return impl_->connection_time; }
std::int32_t Client::first_valid_order_id() const { return impl_->first_order_id; }
bool Client::is_open() const { return impl_->open; }
std::uint64_t Client::messages_heard() const { return impl_->heard.load(); }

std::optional<Error> Client::end_reason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

std::int32_t Client::next_request_id() {
  std::int32_t id = impl_->request_counter.fetch_add(1);
  // The first id is 1,000,000. Starting over at 2,000,000,000 keeps the counter below the 32-bit
  // limit of 2,147,483,647, where ids would turn negative and could meet the reserved -1.
  if (id >= 2'000'000'000) {
    impl_->request_counter = 1'000'000;
    id = impl_->request_counter.fetch_add(1);
  }
  return id;
}

async::Task<std::expected<void, Error>> Client::send(std::string frame) {
  // Holds the state for the whole send, so destroying the Client meanwhile does not pull it away.
  auto impl = impl_;
  co_return co_await impl->send(std::move(frame));
}

Subscription Client::subscribe_request(std::int32_t request_id, bool with_commission_reports) {
  // The second argument picks the table: 0 for requests, 1 for orders, 2 for feeds, where the id
  // is the feed's index.
  return impl_->add(request_id, 0, with_commission_reports);
}
Subscription Client::subscribe_order(std::int32_t order_id) { return impl_->add(order_id, 1, false); }
Subscription Client::subscribe(Feed feed) { return impl_->add(static_cast<std::int32_t>(feed), 2, false); }
Subscription Client::subscribe_answer(Feed feed) { return impl_->add(static_cast<std::int32_t>(feed), 2, false, true); }

std::optional<Subscription> Client::take_notices() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->notice_rx) return std::nullopt;
  // Key 0 tells close() that there is no route to remove. The receiver is moved out, so a second
  // call finds none.
  auto state = std::make_shared<Subscription::State>(impl_, 0, std::move(*impl_->notice_rx));
  impl_->notice_rx.reset();
  return Subscription(std::move(state));
}

async::Task<void> Client::wait_closed() {
  // Waits on a copy of the token, so the wait does not go through the Client again.
  auto done = impl_->reader_done;
  co_await done.cancelled();
}

async::Task<void> Client::shutdown() {
  auto impl = impl_;
  impl->closing = true;
  impl->close_socket();
  // Waits only if a reader was started, since nothing else cancels this token.
  if (impl->started) co_await impl->reader_done.cancelled();
}

}  // namespace kova::tws
