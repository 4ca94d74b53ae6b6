// The fake's sessions over plain TCP.
#include "fake_server_impl.hpp"

namespace kova::testkit {

awaitable<void> FakeServer::Impl::serve_plain(beast::tcp_stream stream, std::size_t connection) {
  co_await serve(std::move(stream), connection);
}

}  // namespace kova::testkit
