// The provider-operation wrapper's log lines and error table.
#include "commands/provider_operation.hpp"

#include "kova/log/log.hpp"

namespace kova::app::commands {

// Translates provider failures into application errors and supplies the logging and timing helpers
// of run_provider_operation. That template computes a deadline, awaits the load, measures the
// elapsed time and logs one outcome before it answers.
AppError provider_error_to_app_error(provider::ProviderErrorKind kind) {
  using K = provider::ProviderErrorKind;
  switch (kind) {
    case K::Unauthorized:
      return AppErrorKind::InvalidProviderCredential;
    case K::RateLimited:
      return AppErrorKind::ProviderRateLimited;
    case K::InvalidRequest:
      return AppErrorKind::InvalidMarketRequest;
    case K::InstrumentNotFound:
      return AppErrorKind::InstrumentNotFound;
    case K::Cancelled:
    case K::Unavailable:
    case K::MalformedResponse:
    case K::CapabilityUnavailable:
    case K::DuplicateRegistration:
    case K::Internal:
      break;
  }
  // Reached by the kinds that break above and by a value outside the listed ones.
  return AppErrorKind::ProviderOperationFailed;
}

AppError provider_error_to_app_error(const provider::ProviderError& error) {
  AppError mapped = provider_error_to_app_error(error.kind);
  // The kind is mapped first, so a redirected RateLimited error still reports ProviderRateLimited.
  return error.redirected ? AppError::redirected(mapped.kind()) : mapped;
}

namespace detail {

void log_provider_operation_succeeded(const std::string& operation, long long elapsed_ms) {
  // Skips building the fields when debug logging is off.
  if (!log::enabled(log::Level::Debug)) return;
  log::debug("kova.market", "provider_operation_succeeded", {{"operation", operation}, {"elapsed_ms", elapsed_ms}});
}

void log_provider_operation_failed(const std::string& operation, const provider::ProviderError& error,
                                   long long elapsed_ms) {
  log::warn("kova.market", "provider_operation_failed",
            {{"operation", operation},
             {"provider", provider::display_name(error.provider)},
             {"kind", provider::kind_name(error.kind)},
             {"elapsed_ms", elapsed_ms}});
}

void log_provider_operation_timed_out(const std::string& operation, long long elapsed_ms) {
  log::warn("kova.market", "provider_operation_timed_out", {{"operation", operation}, {"elapsed_ms", elapsed_ms}});
}

long long whole_ms_since(async::Instant start) {
  const auto elapsed = async::now() - start;
  // The cast drops fractions: 1999.9 ms becomes 1999.
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

std::optional<async::Instant> deadline_after(async::Instant start, async::Duration timeout) {
  // A negative timeout expires at once. This must precede the next test, where subtracting a
  // negative value from the maximum would overflow.
  if (timeout < async::Duration::zero()) return start;
  // Compares without adding, so nothing overflows. With a maximum of 100 and a start of 90, a
  // timeout of 20 gives none, while 10 gives 100.
  if (start.time_since_epoch() > async::Instant::duration::max() - timeout) return std::nullopt;
  return start + timeout;
}

}  // namespace detail
}  // namespace kova::app::commands
