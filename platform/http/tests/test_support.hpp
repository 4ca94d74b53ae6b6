// Runs a coroutine to completion on a fresh io_context, for tests.
#pragma once

#include <exception>
#include <optional>

#include <boost/asio.hpp>

namespace kova::http::testing {

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace kova::http::testing
