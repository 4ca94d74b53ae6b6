// The ws:// and wss:// streams: Beast's WebSocket stream over plain TCP and over OpenSSL, with
// the host's name checked against its certificate. Both are instantiated in this one unit: most
// of what they instantiate is shared, so one unit compiles in three quarters of two units' time.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "stream_impl.hpp"

#include "kova/async/task.hpp"

namespace kova::ws {

namespace detail {

namespace {

using PlainStream = websocket::stream<UpgradeWatch<beast::tcp_stream>>;
using TlsStream = websocket::stream<UpgradeWatch<beast::ssl_stream<beast::tcp_stream>>>;

bool is_ip(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::atomic<std::shared_ptr<const std::string>>& extra_trust_anchor() {
  static std::atomic<std::shared_ptr<const std::string>> anchor;
  return anchor;
}

}  // namespace

template <>
Task<Result<void>> StreamImpl<PlainStream>::secure_layer(const WsUrl&) {
  co_return Result<void>{};
}

std::shared_ptr<Connection::Impl> make_plain_stream(const asio::any_io_executor& executor, Options options) {
  auto strand = asio::make_strand(executor);
  return std::make_shared<StreamImpl<PlainStream>>(strand, std::move(options), nullptr);
}

template <>
Task<Result<void>> StreamImpl<TlsStream>::secure_layer(const WsUrl& url) {
  auto& tls = ws_.next_layer().next_layer();
  if (!is_ip(url.host)) SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str());
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec == beast::error::timeout) co_return std::unexpected(fail(ErrorKind::TimedOut, hec));
  if (hec) co_return std::unexpected(fail(ErrorKind::Tls, hec));
  co_return Result<void>{};
}

Result<std::shared_ptr<Connection::Impl>> make_tls_stream(const asio::any_io_executor& executor, Options options) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  if (options.ca_pem) {
    ctx->add_certificate_authority(asio::buffer(*options.ca_pem), ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  if (auto extra = extra_trust_anchor().load(); extra && !ec) ctx->add_certificate_authority(asio::buffer(*extra), ec);
  if (ec) return std::unexpected(fail(ErrorKind::Tls, ec));
  auto strand = asio::make_strand(executor);
  auto& ref = *ctx;
  return std::make_shared<StreamImpl<TlsStream>>(strand, std::move(options), std::move(ctx), ref);
}

}  // namespace detail

void set_extra_trust_anchor(std::optional<std::string> pem) {
  detail::extra_trust_anchor().store(pem ? std::make_shared<const std::string>(std::move(*pem)) : nullptr);
}

}  // namespace kova::ws
