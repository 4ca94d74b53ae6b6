// Launching a single-flight load apart from the caller that started it.
#include "kova/async/single_flight.hpp"

#include <boost/asio/detached.hpp>

#include "asio.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"

namespace kova::async::detail {

Task<void> launch_detached(Task<void> body) {
  if (auto* runtime = Runtime::current()) {
    runtime->spawn(std::move(body));
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(body), boost::asio::detached);
}

}  // namespace kova::async::detail
