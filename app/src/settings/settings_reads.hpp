// Reads of the stored settings for services that run as tasks on the asynchronous runtime
// (news feed, news subscription, X feed, speech): the store work goes to the blocking pool.
#pragma once

#include <expected>
#include <memory>

#include "kova/async/fwd.hpp"
#include "kova/domain/settings.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::app {

class AppState;

// The stored preferences as far as they read (storage::settings::load_settings_for_services).
async::Task<std::expected<domain::ApplicationSettings, storage::StorageError>> load_service_settings(
    std::shared_ptr<storage::Store> store);
// AppState::has_enabled_telegram_channels, off the runtime's workers.
async::Task<bool> has_enabled_telegram_channels(const AppState& state);

}  // namespace kova::app
