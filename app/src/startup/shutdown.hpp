// Window events: the first close request of the main window is held back, the page is told to
// save, and a fallback ends the window after 8 seconds.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "core/state.hpp"

namespace kova::shell {
class Shell;
class WindowEvent;
}  // namespace kova::shell

namespace kova::app {

inline constexpr std::chrono::seconds shutdown_fallback_delay{8};
inline constexpr std::string_view shutdown_event_name = "kova-shutdown-requested";

// Runs fn after the delay, on the asynchronous runtime; the handle is not kept.
using DelayedSpawner = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

// The window-event listener: acts on the main window's close request and destruction only.
void handle_window_event(AppState& state, shell::Shell& shell, shell::WindowEvent& event,
                         const DelayedSpawner& spawn_after);

// Dispatches "kova-shutdown-requested" in the main page.
std::expected<void, std::string> signal_frontend_shutdown(shell::Shell& shell);

// What the fallback does once its 8 seconds are up.
void shutdown_fallback(AppState& state, shell::Shell& shell);

}  // namespace kova::app
