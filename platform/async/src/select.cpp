// First-of waits over the two-way race, and the random order of checks.
#include "kova/async/select.hpp"

#include <algorithm>
#include <numeric>
#include <random>

#include "kova/async/task.hpp"

namespace kova::async {

namespace {

// Halves the range until single waits remain, then joins the halves with two-way races; three
// waits become race(w0, race(w1, w2)). Needs a non-empty range, because an empty one would never
// reach the base case.
Task<void> race_range(std::vector<Task<void>>& waits, std::size_t begin, std::size_t end) {
  if (end - begin == 1) return std::move(waits[begin]);
  const std::size_t mid = begin + (end - begin) / 2;
  auto left = race_range(waits, begin, mid);
  auto right = race_range(waits, mid, end);
  return detail::race(std::move(left), std::move(right));
}

}  // namespace

Task<void> first_of(std::vector<Task<void>> waits) {
  if (waits.empty()) co_return;
  auto all = race_range(waits, 0, waits.size());
  co_await std::move(all);
}

std::vector<std::size_t> random_order(std::size_t n) {
  // One engine per thread, seeded on first use, so concurrent callers share no state and need no
  // lock.
  thread_local std::minstd_rand engine{std::random_device{}()};
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), engine);
  return order;
}

}  // namespace kova::async
