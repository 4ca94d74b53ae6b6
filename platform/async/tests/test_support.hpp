// Helpers for the async tests: poll a condition with a real-time bound, never sleep blindly.
#pragma once

#include <chrono>
#include <thread>

namespace kova::async::test {

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace kova::async::test
