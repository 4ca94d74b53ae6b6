// Waiting for the first of several sources: each finished source leaves its result in its
// own slot (several may finish together, and none of their results is lost).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"

namespace kova::provider::lse::realtime {

template <class T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

template <class T>
async::Task<void> into(async::Task<T> op, Slot<T>& out) {
  return async::detail::store_into(std::move(op), out);
}

// A source that never finishes (a closed queue takes no further part).
inline async::Task<void> never() { co_await async::CancellationToken().cancelled(); }

inline async::Task<void> first_of(async::Task<void> a, async::Task<void> b) {
  return async::detail::race(std::move(a), std::move(b));
}
inline async::Task<void> first_of(async::Task<void> a, async::Task<void> b, async::Task<void> c) {
  return async::detail::race(async::detail::race(std::move(a), std::move(b)), std::move(c));
}
inline async::Task<void> first_of(async::Task<void> a, async::Task<void> b, async::Task<void> c, async::Task<void> d) {
  return async::detail::race(async::detail::race(std::move(a), std::move(b)),
                             async::detail::race(std::move(c), std::move(d)));
}

}  // namespace kova::provider::lse::realtime
