// The HTTP client: libcurl transfers driven by Asio, awaited as coroutines. Clients are
// cheap shared handles; copies use the same connections and cookie store.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/http/error.hpp"
#include "kova/http/message.hpp"

namespace kova::http {

using async::Task;

// One redirect the server asked for.
struct RedirectHop {
  int status = 0;
  std::string from;                 // the address that answered with the redirect
  std::string to;                   // the absolute address it points at
  std::size_t hop = 0;              // 1 for the first redirect of the request
  std::vector<std::string> before;  // addresses visited so far, the first request's first
};

enum class RedirectAction : unsigned char {
  Follow,  // go on to the new address
  Stop,    // answer the redirect response itself
  Refuse,  // fail the request with RedirectRefused
};

// Each redirect is judged as soon as its status and headers are in, before any of its body is
// read. One whose Location carries a name or password (url::carries_userinfo, read against the hop's
// address) is refused under every policy, before the guard or the hook hears of it. A refused one
// fails the request there, a followed one has at most 64 KiB of its body read
// (never kept; a longer one is cut and the redirect followed), and a 3xx that is the answer (Stop,
// None, a request that does not follow, no Location) keeps a body of at most 64 KiB (or the cap
// when smaller): a longer one is left unread and the answer is its status and headers alone. Either
// body is read for a quarter of a second after the head at most: one still coming then is cut as a
// long one is, so a redirect is named or followed at once however slowly its body is sent.
struct RedirectPolicy {
  enum class Kind : unsigned char { None, Limited, Custom } kind = Kind::Limited;
  std::size_t max_hops = 10;
  // Called on the client's driver thread for every hop; must return at once.
  std::function<RedirectAction(const RedirectHop&)> hook;
  // Asked first for every hop, whatever the kind: a text refuses the hop (RedirectRefused, with
  // that text as its detail and not the address, which may carry what was refused). Called on
  // the client's driver thread; must return at once.
  std::function<std::optional<std::string>(const RedirectHop&)> guard;

  // Never follow: a 3xx is the answer.
  static RedirectPolicy none();
  // Follow up to max_hops; one more fails with TooManyRedirects.
  static RedirectPolicy limited(std::size_t max_hops);
  // The hook decides on every hop.
  static RedirectPolicy custom(std::function<RedirectAction(const RedirectHop&)> hook);
  // The same policy with `guard` asked before it.
  RedirectPolicy guarded(std::function<std::optional<std::string>(const RedirectHop&)> check) &&;
};

struct ClientOptions {
  std::optional<std::string> user_agent;  // no User-Agent header when unset
  Headers default_headers;
  std::optional<std::string> base_url;  // for requests whose URL is a path
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::optional<std::chrono::milliseconds> timeout;  // whole request, all hops and the body
  bool cookie_store = false;                         // keep cookies per client
  RedirectPolicy redirect = RedirectPolicy::limited(10);
  bool compression = true;  // send Accept-Encoding and decode gzip/deflate/br
  // Cap of an answer body after decoding, checked while it is read.
  std::size_t max_body_bytes = 64u * 1024 * 1024;
  std::optional<std::string> ca_pem;  // trust only this CA (tests)
  std::optional<std::size_t> max_idle_connections;  // connections kept open for reuse; 64 when unset
  // A kept-alive connection idle this long is closed (libcurl's own 118 s, checked only on reuse,
  // when unset): set below the host's own keep-alive limit, so that a request is not written on a
  // connection the host is closing. A Keep-Alive timeout the host announces closes it a second
  // before that, when sooner, and one whose answers' Keep-Alive max says it takes no more requests
  // is closed as its last answer is in (a request that may not be resent never goes on it).
  std::optional<std::chrono::seconds> max_idle_age;
  // Joins the bound of each host it sends to (scheme, name and port), shared by every client of
  // the process that joins it: at most this many requests to the host in flight at once (the
  // rest wait in order of their call, their time limits running), and at most
  // max_idle_connections of its connections kept idle between requests, however many clients.
  // A request that may not be resent (an order, a cancel) waits only behind others of its kind,
  // ahead of every read, and reads leave it a place: of a bound of two or more they hold one less.
  std::optional<std::size_t> max_host_transfers;
};

class Client;
class BodyStream;

// Trusts the PEM certificate(s) beside the system's authorities (or beside ca_pem) in every
// client of the process from the next connection on; nothing removes it again. Set at start-up.
void set_extra_trust_anchor(std::optional<std::string> pem);

class ClientBuilder {
 public:
  ClientBuilder& user_agent(std::string agent);
  ClientBuilder& default_header(std::string name, std::string value);
  ClientBuilder& base_url(std::string url);
  ClientBuilder& connect_timeout(std::chrono::milliseconds limit);
  ClientBuilder& timeout(std::chrono::milliseconds limit);
  ClientBuilder& cookie_store(bool on);
  ClientBuilder& redirect(RedirectPolicy policy);
  ClientBuilder& compression(bool on);
  ClientBuilder& max_body_bytes(std::size_t cap);
  ClientBuilder& ca_pem(std::string pem);
  ClientBuilder& max_idle_connections(std::size_t n);
  ClientBuilder& max_idle_age(std::chrono::seconds age);
  ClientBuilder& max_host_transfers(std::size_t n);
  const ClientOptions& options() const noexcept { return options_; }
  // Fails with Build when a header name or value, the agent or the base URL is unusable.
  std::expected<Client, Error> build() const;

 private:
  ClientOptions options_;
};

class Client {
 public:
  static ClientBuilder builder() { return ClientBuilder(); }
  static std::expected<Client, Error> create(ClientOptions options);

  // Sends the request and reads the whole answer. Honours the awaiting operation's
  // cancellation (an `||` race, a task abort): the transfer is removed and the result is
  // Cancelled. The coroutine resumes on its own executor.
  Task<Result> send(Request request) const;
  Task<Result> get(std::string url) const;
  // Same, raced against the token: a fired token removes the transfer and gives Cancelled.
  Task<Result> send(Request request, async::CancellationToken token) const;

  // Sends the request and answers once the final answer's status and headers are in; its body
  // is then taken chunk by chunk as it arrives (BodyStream). The size cap and time limits hold as
  // for send; a fired token removes the transfer and gives Cancelled. A reader that falls behind
  // holds the transfer back rather than buffering without end.
  Task<std::expected<BodyStream, Error>> send_streamed(Request request, async::CancellationToken token) const;

  // Transfers in flight on this client (0 once every request has finished or been removed).
  std::size_t active_transfers() const noexcept;
  const ClientOptions& options() const noexcept;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

namespace detail {
struct StreamState;
}

// The body of a streamed answer. Dropping it ends the transfer.
class BodyStream {
 public:
  explicit BodyStream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  BodyStream(BodyStream&&) noexcept = default;
  BodyStream& operator=(BodyStream&&) noexcept = default;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  ~BodyStream();

  int status() const;
  const Headers& headers() const;
  // The field of that name, all its lines joined as HTTP reads them (see field_value).
  std::optional<std::string> header(std::string_view name) const;
  // The address that gave this answer (after redirects).
  const std::string& url() const;

  // The next piece of the body as it arrived; none at its end. Failures: Transfer, TimedOut,
  // TooLarge, Cancelled (the token fired; the transfer is removed).
  Task<std::expected<std::optional<std::string>, Error>> next_chunk(async::CancellationToken token);

 private:
  std::shared_ptr<detail::StreamState> state_;
};

}  // namespace kova::http
