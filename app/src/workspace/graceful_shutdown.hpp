// The graceful shutdown: the page's state is saved, then the application finishes once (the
// token cancelled, the stream hub stopped, the assistants ended, the children ended, the database
// closed). prepare_shutdown and the update install share it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "core/command_error.hpp"
#include "core/state.hpp"
#include "kova/async/fwd.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::app {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
// Saves the workspace and settings in one transaction; answers the time written.
using SaveStateFn = std::function<std::expected<Instant, storage::StorageError>(storage::Store&)>;

// Saves, then finishes once by the phase exchange: token cancelled, stream hub stopped, child
// processes ended, database closed. Answers the time of saving. A task on the runtime: the save,
// the ending of the children and the close run on the blocking pool.
async::Task<std::expected<Instant, CommandError>> graceful_shutdown(AppState& state, SaveStateFn save);

}  // namespace kova::app
