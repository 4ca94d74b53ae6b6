// The settings commands' shared pieces: load_application_settings answers the stored document
// (the defaults while none is stored); save_application_settings checks and stores a whole
// document, then brings the option quote feed and the news feed's Telegram tier in line with it.
// Their bodies are in app/src/commands/settings.cpp.
#pragma once

#include <chrono>
#include <string>

namespace kova::app {

class AppState;

using SavedAt = std::chrono::sys_time<std::chrono::nanoseconds>;

// {"savedAt":"..."}: UTC with "Z", a fraction of 3, 6 or 9 digits only when it is not zero.
std::string save_application_settings_result_to_json(SavedAt saved_at);

// The news hook of a save: starts the Telegram tier when a followed channel is enabled, and
// logs "telegram_tier_not_started reason=wire_unavailable" when no tier can be started. It
// stops nothing. Reads the store: runs on the blocking pool, never on a worker.
void start_telegram_tier_if_enabled(AppState& state);

}  // namespace kova::app
