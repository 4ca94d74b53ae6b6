// The WebSocket connection handle: the address, the choice of stream and the calls that every
// stream answers. The streams themselves live in client_streams.cpp.
#include "kova/ws/client.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "client_impl.hpp"
#include "kova/http/message.hpp"
#include "upgrade_watch.hpp"
#include "kova/async/task.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "kova/url/userinfo.hpp"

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
  // Reached only by a value that is no enumerator; with no default case above, compilers can warn
  // when a new kind lacks its text.
  return "websocket i/o failed";
}

// A Closed error with code 1001 and detail "bye" reads "websocket closed with code 1001: bye".
// close_reason is not part of the text, so a caller that wants it reads the field.
std::string Error::text() const {
  std::string out(kind_text(kind));
  if (kind == ErrorKind::Closed && close_code != 0) out += " with code " + std::to_string(close_code);
  if (!detail.empty()) out += ": " + detail;
  return out;
}

namespace detail {

void Outgoing::release() noexcept {
  // Covers the capacity, not the size: a moved-from short string may report length zero while its
  // characters still sit in the inline buffer. It must come before clear(), which resets the
  // length without overwriting the text.
  if (secret) secret_store::wipe_memory(data.data(), data.capacity());
  data.clear();
}

Error fail(ErrorKind kind, const boost::system::error_code& ec) {
  return Error{kind, ec ? ec.message() : std::string(), 0, {}};
}

// Answers status 0 unless the first line is a well-formed status line; declined_error takes 0 to
// mean that no such line came.
UpgradeAnswer read_upgrade_head(std::string_view head) {
  UpgradeAnswer out;
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/")) return out;
  const auto space = status_line.find(' ');
  // For "HTTP/1.1 302 Found" the space is at 8, so at least 12 characters are needed and the code
  // is the three from 9 on.
  if (space == std::string_view::npos || status_line.size() < space + 4) return out;
  const std::string_view code = status_line.substr(space + 1, 3);
  if (code.find_first_not_of("0123456789") != std::string_view::npos) return out;
  // Refuses a longer number such as "2000", while a line that ends right after the code is
  // accepted.
  if (status_line.size() > space + 4 && status_line[space + 4] != ' ') return out;
  out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // `at` stands on the CRLF before the header to be read, hence the steps of two. A last line
  // without a CRLF is still read, after which `at` is npos and the loop ends.
  for (std::size_t at = line_end; at != std::string_view::npos && at + 2 < head.size();) {
    const auto next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    at = next;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    constexpr std::string_view kLocation = "location";
    // The sizes must be compared first, since std::equal reads as many characters from kLocation
    // as the name has.
    const bool is_location = name.size() == kLocation.size() &&
                             std::equal(name.begin(), name.end(), kLocation.begin(), [](char a, char b) {
                               // The cast is needed because std::tolower is undefined for negative
                               // char values.
                               return std::tolower(static_cast<unsigned char>(a)) == b;
                             });
    if (!is_location) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A blank Location does not end the search, so the first one with a value is taken.
    if (value.empty()) continue;
    out.location = std::string(value);
    break;
  }
  return out;
}

Error declined_error(const UpgradeAnswer& answer) {
  Error e{ErrorKind::Handshake, {}, 0, {}};
  e.status = answer.status;
  http::Headers headers;
  if (answer.location) headers.emplace_back("Location", *answer.location);
  // The redirect rule gets only the status and the Location, the one header kept from the head.
  e.redirected = http::is_redirect(answer.status, headers);
  if (e.redirected) {
    e.detail = "the upgrade was answered with a redirect (" + std::to_string(answer.status) + "), which is not followed";
  } else if (answer.status != 0) {
    e.detail = "the upgrade was answered " + std::to_string(answer.status);
  } else {
    e.detail = "the upgrade was not answered with an HTTP status line";
  }
  return e;
}

namespace {

std::optional<WsUrl> parse_url(std::string_view url) {
  if (kova::url::carries_userinfo(url)) return std::nullopt;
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
  // A fragment is not sent to a server, so "/feed?x=1#top" leaves "/feed?x=1".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (authority.empty()) return std::nullopt;
  std::string_view port;
  // An IPv6 address has colons of its own, so the brackets bound it: "[::1]:9000" gives host "::1"
  // and port "9000". Anything but a colon after the bracket is refused.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    // Without a colon the npos passed to substr keeps the whole authority as the host. "host:"
    // leaves the port empty, which selects the default below.
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    // At most five digits keeps std::stoi within 99999, so it cannot throw; the range check then
    // refuses 0 and anything over 65535.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n <= 0 || n > 65535) return std::nullopt;
    out.port = std::string(port);
  } else {
    out.port = out.tls ? "443" : "80";
  }
  // The request target must start with a slash: no path gives "/", and "?x=1" becomes "/?x=1".
  out.target = rest.empty() ? "/" : (rest.front() == '?' ? "/" + std::string(rest) : std::string(rest));
  return out;
}

}  // namespace
}  // namespace detail

Task<Result<Connection>> Connection::connect(Options options, async::CancellationToken token) {
  auto url = detail::parse_url(options.url);
  if (!url) co_return std::unexpected(Error{ErrorKind::InvalidUrl, options.url, 0, {}});
  // Comes after parsing, so a bad address answers InvalidUrl even when the token has already
  // fired.
  if (token.is_cancelled()) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0, {}});
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Impl> impl;
  if (url->tls) {
    // The options can be moved away here because the parsed url owns copies of its strings.
    auto made = detail::make_tls_stream(executor, std::move(options));
    if (!made) co_return std::unexpected(std::move(made.error()));
    impl = std::move(*made);
  } else {
    impl = detail::make_plain_stream(executor, std::move(options));
  }
  auto opened = co_await impl->establish(std::move(*url), std::move(token));
  // Returning here drops the only reference this function holds to the stream, and the caller gets
  // no half-open handle.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return Connection(std::move(impl));
}

namespace {

// A coroutine, so that the refusal has the same Task type as the stream's own operations and both
// fit one conditional expression.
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
// Reads an atomic flag, so it may be asked while another task uses the stream; the answer can be
// out of date by the time it is acted on.
bool Connection::is_open() const noexcept { return impl_ && impl_->open; }
std::size_t Connection::pongs_received() const noexcept { return impl_ ? impl_->pongs.load() : 0; }
std::size_t Connection::pings_received() const noexcept { return impl_ ? impl_->pings.load() : 0; }

}  // namespace kova::ws
