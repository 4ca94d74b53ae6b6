// The WebSocket connection handle: the address, the choice of stream and the calls that every
// stream answers. The streams themselves live in client_plain.cpp and client_tls.cpp.
#include "kova/ws/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "client_impl.hpp"
#include "kova/async/task.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::ws {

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

namespace detail {

void Outgoing::release() noexcept {
  if (secret) secret_store::wipe_memory(data.data(), data.capacity());
  data.clear();
}

Error fail(ErrorKind kind, const boost::system::error_code& ec) {
  return Error{kind, ec ? ec.message() : std::string(), 0, {}};
}

namespace {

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

}  // namespace
}  // namespace detail

Task<Result<Connection>> Connection::connect(Options options, async::CancellationToken token) {
  auto url = detail::parse_url(options.url);
  if (!url) co_return std::unexpected(Error{ErrorKind::InvalidUrl, options.url, 0, {}});
  if (token.is_cancelled()) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Impl> impl;
  if (url->tls) {
    auto made = detail::make_tls_stream(executor, std::move(options));
    if (!made) co_return std::unexpected(std::move(made.error()));
    impl = std::move(*made);
  } else {
    impl = detail::make_plain_stream(executor, std::move(options));
  }
  auto opened = co_await impl->establish(std::move(*url), std::move(token));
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
  return impl_ ? impl_->write(MessageKind::Text, detail::Outgoing(std::move(text), false)) : not_connected<void>();
}
Task<Result<void>> Connection::send_secret_text(std::string text) const {
  detail::Outgoing outgoing(std::move(text), true);  // wiped here when nothing is connected
  return impl_ ? impl_->write(MessageKind::Text, std::move(outgoing)) : not_connected<void>();
}
Task<Result<void>> Connection::send_binary(std::string bytes) const {
  return impl_ ? impl_->write(MessageKind::Binary, detail::Outgoing(std::move(bytes), false)) : not_connected<void>();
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
