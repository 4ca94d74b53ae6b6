// Window events and the fallback.
#include "startup/shutdown.hpp"

#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"

namespace kova::app {

namespace {
// Turns a close request of the main window into an orderly end: windows labelled "widget-" are
// destroyed, the page gets an event, and a delayed fallback destroys the main window if it is
// still there. The close flag and the shutdown phase live in AppState, so a later request or the
// fallback sees what has already happened.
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
  if (state.exchange_close_requested()) return;
  log::info(kLifecycle, "frontend_shutdown_requested");
  for (const auto& label : shell.window_labels()) {
    if (!label.starts_with("widget-")) continue;
    if (auto r = shell.destroy_window(label); !r)
      log::warn(kLifecycle, "widget_window_destroy_failed", {{"label", label}, {"error", r.error()}});
  }
  // A missing page or a failed dispatch is only logged. The fallback below is scheduled either way
  // and ends the window without the page's help.
  if (!shell.has_window("main")) {
    log::error(kLifecycle, "shutdown_signal_failed", {{"reason", "webview_missing"}});
  } else if (auto r = signal_frontend_shutdown(shell); !r) {
    log::error(kLifecycle, "shutdown_signal_failed", {{"error", r.error()}});
  }
  // The delayed call holds plain references, so state and shell must outlive the delay.
  spawn_after(std::chrono::duration_cast<std::chrono::milliseconds>(shutdown_fallback_delay),
              [&state, &shell] { shutdown_fallback(state, shell); });
}

void shutdown_fallback(AppState& state, shell::Shell& shell) {
  if (state.shutdown_phase() != ShutdownPhase::Finished) {
    log::warn(kLifecycle, "shutdown_fallback_started");
    state.finish_shutdown();
  }
  (void)shell.destroy_window("main");  // already gone when the page ended it: nothing to say
}

}  // namespace kova::app
