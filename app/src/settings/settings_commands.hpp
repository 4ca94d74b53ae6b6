// The settings commands' shared pieces: load_application_settings answers the stored document
// (the defaults while none is stored); save_application_settings checks and stores a whole
// document, then publishes the save for the features that follow it up (the option quote feed,
// the news feed's Telegram tier). Their bodies are in settings.cpp.
#pragma once

#include <chrono>
#include <string>

namespace kova::app {

class AppState;

using SavedAt = std::chrono::sys_time<std::chrono::nanoseconds>;

// {"savedAt":"..."}: UTC with "Z", a fraction of 3, 6 or 9 digits only when it is not zero.
std::string save_application_settings_result_to_json(SavedAt saved_at);

}  // namespace kova::app
