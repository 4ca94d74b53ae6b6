// The bridge's loopback HTTP/1.1 server. Each connection is served by a task of its own, one
// request at a time; a request's head is read raw first, so that the bearer token is checked as
// sent (the HTTP parser would trim a trailing blank), and its body only once the head passed,
// never more than the limit. A head must come in time, a body must keep arriving and an answer
// must be taken in time, and only so many connections may be outside a request (waiting for a
// head, answered at it, lingering after an answer) or inside one at once: neither idle nor
// stalled connections can take up the process's handles. A head is answered at once (no such
// path or method, no token) without entering a request, and a peer without the token is closed
// as soon as its answer is out, whatever the answer: only requests that carry the token count
// against the bound of those inside, so traffic without it can never close a client's call, and
// it costs the bridge one answer per connection however much of it is pipelined. Between two
// requests of one connection every other connection has its turn, so that a peer that pipelines
// many holds no one else up.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "kova/async/notify.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/mcp/server.hpp"

namespace kova::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The longest request head read before the connection is dropped.
constexpr std::size_t head_limit = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// The value of the head's first "Authorization" field as sent, leading blanks dropped and
// trailing ones kept.
std::optional<std::string> first_authorization(std::string_view head) {
  std::size_t line = head.find("\r\n");
  while (line != std::string_view::npos && line + 2 < head.size()) {
    const std::size_t start = line + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view field = head.substr(start, end - start);
    if (auto colon = field.find(':'); colon != std::string_view::npos && iequals(field.substr(0, colon), "authorization")) {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return std::string(value);
    }
    line = end;
  }
  return std::nullopt;
}

void log_line(log::Level level, std::string_view line) {
  if (log::enabled(level)) log::write_line(level, log_target, line);
}

// The connections in one phase (waiting for a head, inside a request), oldest first, each by its
// socket's descriptor. A connection is taken out before its socket closes, so a descriptor here is
// always still its own (never one the system has handed out again) when another connection's
// arrival ends it.
class Phase {
 public:
  explicit Phase(std::size_t most) : most_(most) {}

  // Enters a connection; ends the oldest ones past the bound. Their reads and writes then fail,
  // and a wait for a tool's outcome is woken through `wake`. One that enters `first_to_go` (done
  // with, lingering) counts as older than every other kind.
  std::uint64_t enter(int fd, std::shared_ptr<async::Notify> wake, bool first_to_go = false) {
    std::lock_guard lock(mu_);
    const std::uint64_t ticket = first_to_go ? next_done_++ : next_++;
    inside_.emplace(ticket, Entry{fd, std::move(wake)});
    while (inside_.size() > most_) {
      auto oldest = inside_.begin();
      ::shutdown(oldest->second.fd, SHUT_RDWR);
      if (oldest->second.wake) oldest->second.wake->notify_one();
      inside_.erase(oldest);
    }
    return ticket;
  }
  void leave(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    inside_.erase(ticket);
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return inside_.size();
  }

 private:
  struct Entry {
    int fd;
    std::shared_ptr<async::Notify> wake;
  };
  std::mutex mu_;
  std::size_t most_;
  std::uint64_t next_done_ = 0;
  std::uint64_t next_ = std::uint64_t{1} << 63;
  std::map<std::uint64_t, Entry> inside_;
};

// A connection's place in a phase, given up when the phase ends and, at the latest, before its
// socket closes.
class Place {
 public:
  Place(Phase& phase, int fd, std::shared_ptr<async::Notify> wake = nullptr)
      : phase_(phase), fd_(fd), wake_(std::move(wake)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { stop(); }
  void start(bool first_to_go = false) {
    stop();
    ticket_ = phase_.enter(fd_, wake_, first_to_go);
  }
  void stop() {
    if (ticket_) phase_.leave(*ticket_);
    ticket_.reset();
  }
  bool held() const noexcept { return ticket_.has_value(); }

 private:
  Phase& phase_;
  int fd_;
  std::shared_ptr<async::Notify> wake_;
  std::optional<std::uint64_t> ticket_;
};

struct Limits {
  std::chrono::milliseconds head_wait;
  std::chrono::milliseconds body_wait;
  std::chrono::milliseconds refusal_wait;
  std::chrono::milliseconds answer_wait;
  std::shared_ptr<Phase> head_waits;
  std::shared_ptr<Phase> requests;
};

struct Served {
  bool keep_open = false;
  std::optional<std::string> error;  // a failure that ended the connection
};

http::response<http::string_body> make_response(const Response& answer, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  res.set(http::field::content_type, answer.content_type);
  res.body() = answer.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// Writes an answer, which the peer must take within the wait. A peer with room takes a short one
// at once, written then with no timer to set; the timer of a longer one cancels the write and
// never closes the socket, whose descriptor stays on its connection's list.
async::Task<std::optional<std::string>> write_within(beast::tcp_stream& stream, const Response& answer,
                                                     unsigned version, bool keep_alive,
                                                     std::chrono::milliseconds wait) {
  std::ostringstream serialised;
  serialised << make_response(answer, version, keep_alive);
  const std::string bytes = std::move(serialised).str();
  // The socket is non-blocking from the start of its connection.
  auto& socket = stream.socket();
  beast::error_code ec;
  std::size_t done = socket.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return ec.message();
  if (done == bytes.size()) co_return std::nullopt;
  asio::steady_timer deadline(stream.get_executor(), wait);
  auto rest = asio::buffer(bytes.data() + done, bytes.size() - done);
  auto outcome = co_await (asio::async_write(socket, rest, use_tuple) || deadline.async_wait(use_tuple));
  if (outcome.index() == 1) co_return std::string("the answer was not read in time");
  auto [failed, n] = std::get<0>(outcome);
  (void)n;
  if (failed) co_return failed.message();
  co_return std::nullopt;
}

// Reads the rest of a request's body into the parser. Each read must bring bytes within the
// wait: a body that stops arriving fails, as one whose peer closes before its end does.
async::Task<BodyOutcome> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   http::request_parser<http::string_body>& parser, std::chrono::milliseconds wait) {
  asio::steady_timer deadline(stream.get_executor());
  auto failed = [](const beast::error_code& ec) -> BodyOutcome {
    if (ec == http::error::body_limit) return std::unexpected(BodyTooLarge{});
    return std::unexpected(BodyUnreadable{ec.message()});
  };
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return failed(ec);
      if (parser.is_done()) break;
      if (used > 0 && buffer.size() > 0) continue;
    }
    // The timer of its own cancels the read and never closes the socket, whose descriptor
    // stays on the list of connections inside a request.
    deadline.expires_after(wait);
    auto read = stream.socket().async_read_some(buffer.prepare(4096), use_tuple);
    auto timeout = deadline.async_wait(use_tuple);
    auto outcome = co_await (std::move(read) || std::move(timeout));
    if (outcome.index() == 1) co_return std::unexpected(BodyUnreadable{"the body stopped arriving"});
    auto [ec, n] = std::get<0>(outcome);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      beast::error_code end;
      parser.put_eof(end);
      co_return failed(end ? end : beast::error_code(http::error::partial_message));
    }
    if (ec) co_return failed(ec);
  }
  co_return std::move(parser.get().body());
}

// The answer to a read body. The tool runs as a task of its own, so that a connection closed
// for a newer one stops waiting for it at once and gives its socket back.
async::Task<std::expected<Response, std::string>> answer_in_time(std::shared_ptr<BridgeState> state, std::string widget,
                                                                 BodyOutcome body, async::Notify& closed) {
  auto task = async::spawn(answer_body(std::move(state), std::move(widget), std::move(body)));
  std::optional<std::expected<Response, async::JoinError>> joined;
  std::optional<bool> woken;
  std::vector<async::Task<void>> waits;
  waits.push_back(async::into(task.join(), joined));
  waits.push_back(async::into(closed.notified(), woken));
  co_await async::first_of(std::move(waits));
  if (!joined) {
    task.abort();
    co_return std::unexpected(std::string("closed for a newer request"));
  }
  if (!*joined) co_return std::unexpected(std::string(joined->error().text()));
  co_return std::move(**joined);
}

// A request's head (in the buffer up to head_size bytes, taken out of it here), and what is
// answered to it: at once, or once its body is read.
struct Head {
  http::request_parser<http::empty_body> parser;
  unsigned version = 11;
  bool keep_alive = false;
  HeadOutcome checked;
  bool with_token = false;  // it carries a registered token
};

std::expected<std::unique_ptr<Head>, std::string> read_head(beast::flat_buffer& buffer, std::size_t head_size,
                                                            const BridgeState& state) {
  const std::string_view raw(static_cast<const char*>(buffer.data().data()), head_size);
  auto parsed = std::make_unique<Head>();
  auto& head_parser = parsed->parser;
  head_parser.header_limit(static_cast<std::uint32_t>(head_limit));
  // The head alone is parsed here: the parser's own body limit (1 MiB) would refuse a larger
  // declared length before the bridge could answer it with 413.
  head_parser.body_limit(boost::none);
  beast::error_code ec;
  head_parser.put(asio::buffer(raw.data(), raw.size()), ec);
  if (!ec && !head_parser.is_header_done()) ec = http::error::partial_message;
  if (ec) return std::unexpected(ec.message());

  const auto& req = head_parser.get();
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.authorization = first_authorization(raw);
  if (auto length = head_parser.content_length()) head.content_length = *length;
  buffer.consume(head_size);
  parsed->version = req.version();
  parsed->keep_alive = req.keep_alive();
  parsed->checked = check_head(head, state);
  parsed->with_token =
      std::holds_alternative<std::string>(parsed->checked) || token_widget(head, state).has_value();
  return parsed;
}

// The answer to a head that is answered at once. A request without the token ends its
// connection, whatever the answer (a 404 or a 405 as much as a 401): such a peer gets nothing
// more from the bridge.
async::Task<Served> refuse(beast::tcp_stream& stream, Head& head, const Response& answer, const Limits& limits) {
  // A body left unread would be taken for the next request: close instead.
  const bool keep = head.keep_alive && head.parser.is_done() && head.with_token;
  auto failed = co_await write_within(stream, answer, head.version, keep, limits.refusal_wait);
  co_return Served{keep && !failed, std::move(failed)};
}

// A request whose head passed: its body, then the answer to it.
async::Task<Served> serve_request(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head,
                                  const std::shared_ptr<BridgeState>& state, const Limits& limits,
                                  async::Notify& closed) {
  http::request_parser<http::string_body> body_parser(std::move(head.parser));
  body_parser.body_limit(max_request_bytes);
  BodyOutcome body = co_await read_body(stream, buffer, body_parser, limits.body_wait);
  const bool body_read = body.has_value();
  auto answer = co_await answer_in_time(state, std::move(std::get<std::string>(head.checked)), std::move(body), closed);
  if (!answer) co_return Served{false, std::move(answer.error())};
  const bool keep = head.keep_alive && body_read;
  auto failed = co_await write_within(stream, *answer, head.version, keep, limits.answer_wait);
  co_return Served{keep && !failed, std::move(failed)};
}

// Ends a connection whose peer may still be sending (a refused body): the answer is followed by
// the end of our side, and what still arrives is read and dropped for a short while, because
// closing with unread input resets the connection and can destroy the answer before the peer
// reads it. The connection is on the list of those outside a request meanwhile, so lingering
// ones are bounded in number as idle ones are (and are closed before them).
async::Task<void> linger(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16384> scratch{};
  std::size_t drained = 0;
  stream.expires_after(std::chrono::seconds(2));
  while (drained < (4u << 20)) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    drained += n;
  }
  stream.expires_never();
}

// Ends a connection answered at its head at once: our side ends and what the peer has sent
// already is dropped without waiting for more, so that the close is not a reset (a request sent
// whole, body and all, reads its answer). Such a peer gets no time of ours.
void close_after_refusal(beast::tcp_stream& stream) {
  auto& socket = stream.socket();
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.non_blocking(true, ec);
  std::array<char, 16384> scratch{};
  for (std::size_t drained = 0; !ec && drained < (1u << 20);) drained += socket.read_some(asio::buffer(scratch), ec);
}

// Serves requests until the peer closes (none) or the connection fails (its text).
async::Task<std::optional<std::string>> serve_connection(tcp::socket socket, std::shared_ptr<BridgeState> state,
                                                         Limits limits) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Declared after the stream: they leave their lists before the socket closes. The time limits
  // are timers of their own, which cancel a read and never close the socket: the socket stays
  // open, and so its descriptor stays its own, as long as it is on a list.
  auto closed = std::make_shared<async::Notify>();
  Place waiting(*limits.head_waits, stream.socket().native_handle());
  Place inside(*limits.requests, stream.socket().native_handle(), closed);
  asio::steady_timer head_deadline(stream.get_executor());
  // Reads and writes made outside a wait take what has room at once, and never block.
  {
    beast::error_code ec;
    stream.socket().non_blocking(true, ec);
    if (ec) co_return ec.message();
  }
  for (;;) {
    std::size_t head_size = 0;
    // Back from a request: a new place, as the newest. A connection answered at its head never
    // left, and keeps the place it has held since its last request (or its start).
    if (!waiting.held()) waiting.start();
    head_deadline.expires_after(limits.head_wait);
    for (;;) {
      const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (auto end = have.find("\r\n\r\n"); end != std::string_view::npos) {
        head_size = end + 4;
        break;
      }
      if (buffer.size() >= head_limit) co_return std::string("request head too large");
      // What has arrived already is taken at once, with no wait to set up.
      {
        beast::error_code ec;
        const std::size_t n = stream.socket().read_some(buffer.prepare(4096), ec);
        buffer.commit(n);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
          if (ec == asio::error::eof && buffer.size() == 0) co_return std::nullopt;
          if (ec) co_return ec.message();
          continue;
        }
      }
      auto read = stream.socket().async_read_some(buffer.prepare(4096), use_tuple);
      auto timeout = head_deadline.async_wait(use_tuple);
      auto outcome = co_await (std::move(read) || std::move(timeout));
      if (outcome.index() == 1) co_return std::string("no complete request head in time");
      auto [ec, n] = std::get<0>(outcome);
      buffer.commit(n);
      if (ec == asio::error::eof && buffer.size() == 0) co_return std::nullopt;
      if (ec) co_return ec.message();
    }
    auto head = read_head(buffer, head_size, *state);
    if (!head) co_return std::move(head.error());
    Served served;
    const bool at_head = std::holds_alternative<Response>((*head)->checked);
    if (at_head) {
      // Answered while still among the connections outside a request: only a request that
      // carries the token enters the bounded list of those inside one.
      served = co_await refuse(stream, **head, std::get<Response>((*head)->checked), limits);
    } else {
      waiting.stop();
      inside.start();
      served = co_await serve_request(stream, buffer, **head, state, limits, *closed);
      inside.stop();
    }
    if (served.error) co_return served.error;
    if (!served.keep_open) {
      if (at_head) {
        close_after_refusal(stream);
      } else {
        // Outside a request again, and the first of those to go when room is needed.
        waiting.start(true);
        co_await linger(stream);
      }
      co_return std::nullopt;
    }
    // The next request, pipelined or not, waits behind what every other connection has ready:
    // one answer per turn, however many requests the peer sent ahead.
    co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

async::Task<void> connection_task(tcp::socket socket, std::shared_ptr<BridgeState> state, Limits limits) {
  std::optional<std::string> ended;
  try {
    ended = co_await serve_connection(std::move(socket), std::move(state), std::move(limits));
  } catch (const std::exception& e) {
    ended = e.what();
  }
  if (ended) log_line(log::Level::Debug, "ai bridge connection ended: " + *ended);
}

// The connection tasks of a server, so that stopping it ends them.
struct Connections {
  std::mutex mu;
  std::vector<async::JoinHandle<void>> tasks;

  void add(async::JoinHandle<void> task) {
    std::lock_guard lock(mu);
    std::erase_if(tasks, [](const auto& t) { return t.is_finished(); });
    tasks.push_back(std::move(task));
  }
  void abort_all() {
    std::lock_guard lock(mu);
    for (auto& t : tasks) t.abort();
    tasks.clear();
  }
};

async::Task<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<BridgeState> state,
                              std::shared_ptr<Connections> connections, Limits limits) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      log_line(log::Level::Warn, "ai bridge accept failed: " + ec.message());
      // Failures that repeat (no handles left, say) would otherwise spin.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    connections->add(async::spawn(connection_task(std::move(socket), state, limits)));
    // What else is waiting to be accepted is taken in the same turn: a connection waits behind
    // the others' turns once, not once for every connection ahead of it in the system's queue.
    for (;;) {
      beast::error_code again;
      tcp::socket next = acceptor.accept(again);
      if (again) break;  // none waiting, or a failure that the next wait meets and logs
      connections->add(async::spawn(connection_task(std::move(next), state, limits)));
    }
  }
}

}  // namespace

struct Server::Impl {
  async::JoinHandle<void> accept;
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
  std::shared_ptr<Phase> head_waits;
  std::shared_ptr<Phase> requests;
};

Server::Server(std::uint16_t port, std::shared_ptr<BridgeState> state, std::unique_ptr<Impl> impl)
    : port_(port), state_(std::move(state)), impl_(std::move(impl)) {}

Server::~Server() {
  stop();
}

void Server::stop() {
  // The task handles are let go here, while the runtime that runs them is alive: a handle
  // released after its runtime would reach into the runtime's freed executor.
  if (impl_->accept.valid()) {
    auto accept = std::move(impl_->accept);
    accept.abort();
  }
  impl_->connections->abort_all();
}

std::size_t Server::outside_a_request() const {
  return impl_->head_waits->size();
}

std::size_t Server::inside_a_request() const {
  return impl_->requests->size();
}

std::string Server::endpoint() const {
  return fmt::format("http://127.0.0.1:{}/mcp", port_);
}

std::expected<std::shared_ptr<Server>, std::string> Server::start(async::Runtime& runtime,
                                                                  std::shared_ptr<BridgeState> state,
                                                                  ServerOptions options) {
  tcp::acceptor acceptor(runtime.executor());
  beast::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Accepts made outside a wait find none waiting rather than block.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected("could not open a loopback port for the AI bridge: " + ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected("could not read the AI bridge port: " + ec.message());

  auto impl = std::make_unique<Impl>();
  impl->head_waits = std::make_shared<Phase>(std::max<std::size_t>(options.head_waits, 1));
  impl->requests = std::make_shared<Phase>(std::max<std::size_t>(options.requests, 1));
  Limits limits{options.head_wait,    options.body_wait, options.refusal_wait,
                options.answer_wait,  impl->head_waits,  impl->requests};
  impl->accept = runtime.spawn(accept_loop(std::move(acceptor), state, impl->connections, std::move(limits)));
  log_line(log::Level::Info, fmt::format("ai bridge listening on 127.0.0.1:{}", local.port()));
  return std::shared_ptr<Server>(new Server(local.port(), std::move(state), std::move(impl)));
}

}  // namespace kova::mcp
