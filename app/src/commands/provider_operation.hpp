// One provider operation as the market commands run it: a deadline over the whole load, the
// operation's token cancelled when the deadline passes, one log line per outcome, and the one
// table from provider error kinds to application errors.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::app::commands {

// The time limit of every chart load.
inline constexpr std::chrono::seconds kProviderOperationTimeout{30};

// Cancelled, Unavailable, MalformedResponse, CapabilityUnavailable, DuplicateRegistration and
// Internal: ProviderOperationFailed; Unauthorized: InvalidProviderCredential; RateLimited:
// ProviderRateLimited; InvalidRequest: InvalidMarketRequest; InstrumentNotFound: InstrumentNotFound.
AppError provider_error_to_app_error(provider::ProviderErrorKind kind);
// The same table; a redirect that was not followed keeps its kind's error but is not retryable.
AppError provider_error_to_app_error(const provider::ProviderError& error);

namespace detail {
// The log lines of the three outcomes (target kova.market).
void log_provider_operation_succeeded(const std::string& operation, long long elapsed_ms);
void log_provider_operation_failed(const std::string& operation, const provider::ProviderError& error,
                                   long long elapsed_ms);
void log_provider_operation_timed_out(const std::string& operation, long long elapsed_ms);
long long whole_ms_since(async::Instant start);
// start + timeout, or none when that instant cannot be represented (no deadline then).
std::optional<async::Instant> deadline_after(async::Instant start, async::Duration timeout);
}  // namespace detail

// Runs `load` under `timeout` (measured on the runtime's clock from the call). A load that
// answers gives its value; a provider error is logged and mapped by the table above; a load
// still running at the deadline is dropped (it is stopped at its current wait and writes
// nothing more), `token` is cancelled, and the answer is ProviderOperationFailed. The token
// is the operation's own: pass a child of the application's token and hand the load a child
// of this one.
template <class T>
async::Task<std::expected<T, AppError>> run_provider_operation(async::Duration timeout, std::string operation,
                                                               async::CancellationToken token,
                                                               async::Task<provider::ProviderResult<T>> load) {
  const auto start = async::now();
  const auto deadline = detail::deadline_after(start, timeout);
  std::optional<provider::ProviderResult<T>> outcome;
  if (deadline) {
    auto raced = co_await async::with_deadline(std::move(load), *deadline, timeout);
    if (raced) outcome.emplace(std::move(*raced));
  } else {
    outcome.emplace(co_await std::move(load));
  }
  const auto elapsed_ms = detail::whole_ms_since(start);
  if (!outcome) {
    token.cancel();
    detail::log_provider_operation_timed_out(operation, elapsed_ms);
    co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  }
  if (!*outcome) {
    detail::log_provider_operation_failed(operation, outcome->error(), elapsed_ms);
    co_return std::unexpected(provider_error_to_app_error(outcome->error()));
  }
  detail::log_provider_operation_succeeded(operation, elapsed_ms);
  co_return std::move(**outcome);
}

}  // namespace kova::app::commands
