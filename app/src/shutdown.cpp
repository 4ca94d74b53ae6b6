// Window events, the fallback and the graceful shutdown.
#include "kova/app/shutdown.hpp"

#include <exception>
#include <future>

#include "kova/app/error_conversions.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"
#include "kova/storage/store.hpp"

namespace kova::app {

namespace {
// Ends the application in stages: a close request of the main window is held back while the page
// is told to shut down, a delayed fallback destroys the window in any case, and graceful_shutdown
// saves, stops running work and closes the store. The paths meet in the shutdown phase held by
// AppState, which goes from Running through Finishing to Finished. The save and the close go
// through the caller's runner while the calling thread waits for them.
constexpr std::string_view kLifecycle = "kova.lifecycle";
}

std::expected<void, std::string> signal_frontend_shutdown(shell::Shell& shell) {
  return shell.dispatch_event("main", std::string(shutdown_event_name));
}

void handle_window_event(AppState& state, shell::Shell& shell, shell::WindowEvent& event,
                         const DelayedSpawner& spawn_after) {
  if (event.label() != "main") return;
  if (event.kind() == shell::WindowEventKind::Destroyed) {
    state.finish_shutdown();
    log::info(kLifecycle, "window_destroyed");
    return;
  }
  // Every close request of the main window is held back; only the first does anything more.
  event.prevent_close();
  // A repeated request returns here, so the page is signalled once and one fallback is scheduled.
  if (state.exchange_close_requested()) return;
  log::info(kLifecycle, "frontend_shutdown_requested");
  for (const auto& label : shell.window_labels()) {
    if (!label.starts_with("widget-")) continue;
    if (auto r = shell.destroy_window(label); !r)
      log::warn(kLifecycle, "widget_window_destroy_failed", {{"label", label}, {"error", r.error()}});
  }
  // A signal that cannot be sent is only logged, because the fallback scheduled below closes the
  // window even when the page never hears of the request.
  if (!shell.has_window("main")) {
    log::error(kLifecycle, "shutdown_signal_failed", {{"reason", "webview_missing"}});
  } else if (auto r = signal_frontend_shutdown(shell); !r) {
    log::error(kLifecycle, "shutdown_signal_failed", {{"error", r.error()}});
  }
  // The delayed call holds references, so the state and the shell must still exist when the delay
  // is over.
  spawn_after(std::chrono::duration_cast<std::chrono::milliseconds>(shutdown_fallback_delay),
              [&state, &shell] { shutdown_fallback(state, shell); });
}

void shutdown_fallback(AppState& state, shell::Shell& shell) {
  // After graceful_shutdown has reached its close the phase is Finished and only the window is
  // left; if the save failed or never ran, the state is finished here.
  if (state.shutdown_phase() != ShutdownPhase::Finished) {
    log::warn(kLifecycle, "shutdown_fallback_started");
    state.finish_shutdown();
  }
  (void)shell.destroy_window("main");  // already gone when the page ended it: nothing to say
}

namespace {

// Runs work through the runner and waits for it; an escaped exception is the task's failure.
template <class T>
std::expected<T, std::string> run_task(const BlockingRunner& run_blocking, std::function<T()> work) {
  // A std::promise can only be moved, so it is shared to keep the closure copyable. If the runner
  // drops the work without running it, the last owner goes and the future reports a broken promise
  // instead of waiting for ever.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  run_blocking([promise, work = std::move(work)] {
    try {
      promise->set_value(work());
    } catch (const std::exception& e) {
      promise->set_exception(std::current_exception());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (const std::future_error& e) {
    // The broken promise arrives here. future_error is itself a std::exception, so its handler has
    // to stand before the general one.
    return std::unexpected(std::string("task dropped: ") + e.what());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace

// Blocks until the save and the close have ended, so the runner must run work on another thread or
// inline, not queue it behind the caller. A failed save returns before the phase is touched, which
// leaves a later call free to try again.
std::expected<Instant, CommandError> graceful_shutdown(AppState& state, const SaveStateFn& save,
                                                       const BlockingRunner& run_blocking) {
  auto store = state.store();
  if (!store) return std::unexpected(app_error_to_command_error(store.error()));
  if (state.shutdown_phase() >= ShutdownPhase::Finishing || state.shutdown_cancelled())
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::ShuttingDown)));
  log::info(kLifecycle, "graceful_shutdown_started");

  using SaveResult = std::expected<Instant, storage::StorageError>;
  // The result has two levels: the outer error is a task that threw or was dropped, the inner one
  // the storage's own. Capturing by reference works because run_task waits for the work.
  auto saved = run_task<SaveResult>(run_blocking, [&] { return save(**store); });
  if (!saved) {
    log::error(kLifecycle, "graceful_shutdown_save_failed", {{"error", "save task panicked: " + saved.error()}});
    log::flush();
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::ShutdownFailed)));
  }
  if (!*saved) {
    log::error(kLifecycle, "graceful_shutdown_save_failed", {{"error", std::string(saved->error().text())}});
    log::flush();
    return std::unexpected(workspace_storage_error_to_command_error(saved->error()));
  }
  Instant saved_at = **saved;

  // The phase may have moved while the save ran, for example through the fallback; the teardown
  // below needs the step from Running to succeed.
  if (!state.advance_phase(ShutdownPhase::Running, ShutdownPhase::Finishing))
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::ShuttingDown)));
  // Work that may use the store is told to stop before the store is closed.
  state.cancel_shutdown_token();
  state.stop_stream_hub();
  state.child_processes().terminate_all();

  using CloseResult = std::expected<void, storage::StorageError>;
  auto closed = run_task<CloseResult>(run_blocking, [&] { return storage::close(**store); });
  // Set before the close result is looked at, so a failed close also counts as finished and the
  // fallback then only destroys the window.
  state.store_phase(ShutdownPhase::Finished);
  if (!closed) {
    log::error(kLifecycle, "graceful_shutdown_close_failed", {{"error", "close task panicked: " + closed.error()}});
    log::flush();
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::ShutdownFailed)));
  }
  if (!*closed) {
    log::error(kLifecycle, "graceful_shutdown_close_failed", {{"error", std::string(closed->error().text())}});
    log::flush();
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::ShutdownFailed)));
  }
  log::info(kLifecycle, "graceful_shutdown_completed");
  log::flush();
  return saved_at;
}

}  // namespace kova::app
