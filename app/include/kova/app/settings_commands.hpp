// The settings commands: load_application_settings answers the stored document (the defaults
// while none is stored); save_application_settings checks and stores a whole document, then
// brings the option quote feed and the news feed's Telegram tier in line with it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "kova/app/command_error.hpp"
#include "kova/app/dispatcher.hpp"
#include "kova/domain/settings.hpp"

namespace kova::app {

class AppState;

using SavedAt = std::chrono::sys_time<std::chrono::nanoseconds>;

// Runs store work off the runtime's workers and waits for it; false when the work did not
// complete (it failed abnormally or was cancelled).
using BlockingRunner = std::function<bool(const std::function<void()>& work)>;
// For task threads that are not runtime workers: runs the work in place.
bool run_in_place(const std::function<void()>& work);

// {"savedAt":"..."}: UTC with "Z", a fraction of 3, 6 or 9 digits only when it is not zero.
std::string save_application_settings_result_to_json(SavedAt saved_at);

// The document as JSON text, or the command error.
std::expected<std::string, CommandError> load_application_settings(const AppState& state,
                                                                   const BlockingRunner& run_blocking);

// Stores the document and answers {"savedAt":...}. A change of the option data source or feed
// resets the live option quote feed; after every successful save `spawn` starts the news
// hook (start_telegram_tier_if_enabled) detached.
std::expected<std::string, CommandError> save_application_settings(AppState& state,
                                                                   const domain::ApplicationSettings& settings,
                                                                   const BlockingRunner& run_blocking,
                                                                   const TaskSpawner& spawn);

// The news hook of a save: starts the Telegram tier when a followed channel is enabled, and
// logs "telegram_tier_not_started reason=wire_unavailable" when no tier can be started. It
// stops nothing.
void start_telegram_tier_if_enabled(AppState& state);

}  // namespace kova::app
