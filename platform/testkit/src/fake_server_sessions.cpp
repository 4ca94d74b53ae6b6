// The fake's sessions over plain TCP and over TLS (with the test certificate authority's server
// certificate), in one unit: the two instantiations share most of what they instantiate.
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fake_server_impl.hpp"
#include "kova/testkit/test_certificates.hpp"

namespace kova::testkit {

std::shared_ptr<asio::ssl::context> FakeServer::Impl::make_tls_context() {
  const auto& certs = test_certificates();
  auto ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ssl->use_certificate_chain(asio::buffer(certs.cert_pem));
  ssl->use_private_key(asio::buffer(certs.key_pem), asio::ssl::context::pem);
  return ssl;
}

awaitable<void> FakeServer::Impl::serve_plain(beast::tcp_stream stream, std::size_t connection) {
  co_await serve(std::move(stream), connection);
}

awaitable<void> FakeServer::Impl::serve_tls(beast::tcp_stream stream, std::size_t connection) {
  if (options.tls_handshake_delay.count() > 0) {
    asio::steady_timer wait(stream.get_executor(), options.tls_handshake_delay);
    co_await wait.async_wait(use_tuple);
  }
  asio::ssl::stream<beast::tcp_stream> tls(std::move(stream), *ssl);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  co_await serve(std::move(tls), connection);
}

}  // namespace kova::testkit
