// The graceful shutdown.
#include "workspace/graceful_shutdown.hpp"

#include <exception>
#include <optional>

#include "ai/sessions.hpp"
#include "core/error_conversions.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/store.hpp"
#include "realtime/stream_hub_slot.hpp"

namespace kova::app {

namespace {
// Saves the page's state first and stops things afterwards, so a failed save leaves the
// application running and the call can be repeated. The exchange from Running to Finishing picks
// the one caller that goes on to stop the services and close the database. Both blocking parts go
// through run_task, whose outer expected reports an escaped exception while the inner one carries
// the storage error.
constexpr std::string_view kLifecycle = "kova.lifecycle";
}

namespace {

// Runs the work on the blocking pool; an escaped exception is the task's failure, as its text.
template <class T>
async::Task<std::expected<T, std::string>> run_task(std::function<T()> work) {
  // An optional spares T a default constructor, and being empty after the try block is what marks
  // the failure.
  std::optional<T> out;
  std::string failure;
  try {
    out.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    // Copied as text, since the exception object is gone once the handler ends.
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!out) co_return std::unexpected(std::move(failure));
  co_return std::move(*out);
}

}  // namespace

async::Task<std::expected<Instant, CommandError>> graceful_shutdown(AppState& state, SaveStateFn save) {
  auto store = state.store();
  if (!store) co_return std::unexpected(app_error_to_command_error(store.error()));
  // An early refusal that saves needless work. Two callers can both pass it before either has
  // changed the phase; the exchange after the save decides between them.
  if (state.shutdown_phase() >= ShutdownPhase::Finishing || state.shutdown_cancelled())
    co_return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::ShuttingDown)));
  log::info(kLifecycle, "graceful_shutdown_started");

  using SaveResult = std::expected<Instant, storage::StorageError>;
  auto saved = co_await run_task<SaveResult>([&save, &store] { return save(**store); });
  if (!saved) {
    log::error(kLifecycle, "graceful_shutdown_save_failed", {{"error", "save task panicked: " + saved.error()}});
    log::flush();
    co_return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::ShutdownFailed)));
  }
  if (!*saved) {
    log::error(kLifecycle, "graceful_shutdown_save_failed", {{"error", std::string(saved->error().text())}});
    log::flush();
    co_return std::unexpected(workspace_storage_error_to_command_error(saved->error()));
  }
  Instant saved_at = **saved;

  // A caller that loses this exchange has written its state but is told that shutdown is under
  // way, and stops nothing.
  if (!state.advance_phase(ShutdownPhase::Running, ShutdownPhase::Finishing))
    co_return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::ShuttingDown)));
  state.cancel_shutdown_token();
  realtime::stop_stream_hub(state);
  // A null pointer means there are no sessions to end.
  if (auto* assistants = ai::existing_ai_sessions(state)) co_await assistants->shutdown_all();

  // Ending the children waits for them (up to their grace time), then the database closes.
  using CloseResult = std::expected<void, storage::StorageError>;
  auto closed = co_await run_task<CloseResult>([&state, &store] {
    state.child_processes().terminate_all();
    return storage::close(**store);
  });
  // Set before the result is looked at, so a failed close also ends in Finished and a later call
  // is refused at the top.
  state.store_phase(ShutdownPhase::Finished);
  if (!closed) {
    log::error(kLifecycle, "graceful_shutdown_close_failed", {{"error", "close task panicked: " + closed.error()}});
    log::flush();
    co_return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::ShutdownFailed)));
  }
  if (!*closed) {
    log::error(kLifecycle, "graceful_shutdown_close_failed", {{"error", std::string(closed->error().text())}});
    log::flush();
    co_return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::ShutdownFailed)));
  }
  log::info(kLifecycle, "graceful_shutdown_completed");
  log::flush();
  // This is the time of the save, not of the close.
  co_return saved_at;
}

}  // namespace kova::app
