// Cancellation token tree: cancelling a token cancels every child token made from it,
// and every task waiting on any of them wakes up. Copies share one token.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/fwd.hpp"

namespace kova::async {

struct Cancelled {
  static constexpr std::string_view text() noexcept { return "cancelled"; }
};

namespace detail {
struct TokenState;
}

class CancellationToken {
 public:
  // A new root token.
  CancellationToken();

  // A token cancelled with this one (and on its own without touching this one). A child
  // of a cancelled token starts cancelled.
  CancellationToken child_token() const;

  // Idempotent; cancels every descendant too.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Completes once the token is cancelled.
  Task<void> cancelled() const;

  // Runs `op` until it finishes or the token is cancelled, whichever comes first; a
  // cancelled `op` is stopped at its current wait. A result that arrives together with the
  // cancellation is kept.
  template <class T>
  Task<std::expected<T, Cancelled>> run_until_cancelled(Task<T> op) const {
    return run_until_cancelled_impl(*this, std::move(op));
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}

  template <class T>
  static Task<std::expected<T, Cancelled>> run_until_cancelled_impl(CancellationToken token, Task<T> op) {
    if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    co_await detail::race(detail::store_into(std::move(op), out), token.cancelled());
    if (!out) co_return std::unexpected(Cancelled{});
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, Cancelled>{};
    } else {
      co_return std::move(*out);
    }
  }

  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace kova::async
