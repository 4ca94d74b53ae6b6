// Waiting for the first of several waits, none with priority: each wait stores its own result,
// the first to finish stops the others at their current wait, and the caller then looks at
// what finished in a random order.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/fwd.hpp"

namespace kova::async {

// Runs the waits until the first finishes, then stops the others and waits for them. A wait
// that finishes while being stopped keeps its result (see `into`).
Task<void> first_of(std::vector<Task<void>> waits);

// A wait for `first_of` that keeps the result of `op` in `out` (true for a void op).
template <class T>
detail::DependentTask<void, T> into(Task<T> op, std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>& out) {
  return detail::store_into(std::move(op), out);
}

// 0 .. n-1 in a fresh random order.
std::vector<std::size_t> random_order(std::size_t n);

}  // namespace kova::async
