// A bare connection attempt.
#include "kova/tws/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kova/async/task.hpp"

namespace kova::tws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

async::Task<bool> port_accepts(std::string address, std::uint16_t port) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) co_return false;
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(ip, port);
  auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  // Given up by the caller: end as every cancelled wait does, so a time limit sees no answer.
  if (cec == asio::error::operation_aborted) throw boost::system::system_error(cec);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !cec;
}

}  // namespace kova::tws
