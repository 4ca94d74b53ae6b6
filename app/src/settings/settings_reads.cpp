// Settings reads of runtime tasks, on the blocking pool.
#include "settings/settings_reads.hpp"

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/storage/settings.hpp"

namespace kova::app {

async::Task<std::expected<domain::ApplicationSettings, storage::StorageError>> load_service_settings(
    std::shared_ptr<storage::Store> store) {
  // Named first: GCC 12 miscompiles a lambda prvalue that owns a reference count when it is
  // passed by value into a coroutine inside a co_await (it moves from an unbuilt copy, so the
  // count is released twice).
  auto load = [store = std::move(store)] { return storage::settings::load_settings_for_services(*store); };
  co_return co_await async::run_blocking(std::move(load));
}

async::Task<bool> has_enabled_telegram_channels(const AppState& state) {
  co_return co_await async::run_blocking([&state] { return state.has_enabled_telegram_channels(); });
}

}  // namespace kova::app
