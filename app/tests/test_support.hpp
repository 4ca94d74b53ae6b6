// What the application's tests share: a temporary folder, reading a file back, the JSON text of a
// command error (and the two refusals most commands share), and a fresh database in a folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

#include "kova/app/test_support/headless_app.hpp"  // TempDir, read_file, the end-to-end helper

namespace kova::storage {
class Store;
}

namespace kova::app {
class AppState;
}

namespace kova::app::test_support {

// {"code":"...","message":"...","retryable":...}, as a command's refusal is written.
std::string command_error_text(std::string_view code, std::string_view message, bool retryable);
// The refusals of a command while the application shuts down, and without its database.
inline const std::string shutting_down_error =
    command_error_text("application_shutting_down", "Kova Zirurur is shutting down.", true);
inline const std::string storage_unavailable_error =
    command_error_text("storage_unavailable", "The local workspace database is unavailable.", true);

// The database "kova-zirurur.sqlite3" in the folder, opened; throws when it cannot be opened.
std::shared_ptr<storage::Store> open_test_store(const std::filesystem::path& dir);

// Offers the state a stream hub service whose stops call `on_stop`: the paths that stop the hub
// are counted without a hub running.
void observe_stream_hub_stops(AppState& state, std::function<void()> on_stop);
// Offers the state a Telegram tier whose start is `start`.
void offer_telegram_tier(AppState& state, std::function<std::expected<void, AppError>()> start);

// Stores the test Alpaca keys and connects the paper account, as a user does before trading: an
// empty text when every call was answered ok, else the answer line of the first that was not.
std::string connect_alpaca_paper(HeadlessApp& kova);

}  // namespace kova::app::test_support
