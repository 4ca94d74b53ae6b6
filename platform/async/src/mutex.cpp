// The plain lock's coroutines, kept out of the widely included header.
#include "kova/async/mutex.hpp"

#include "kova/async/task.hpp"

namespace kova::async {

Task<MutexGuard<void>> Mutex<void>::lock() { return lock_impl(core_); }

Task<MutexGuard<void>> Mutex<void>::lock_impl(std::shared_ptr<detail::SemaphoreCore> core) {
  auto p = co_await detail::semaphore_acquire(std::move(core), 1);
  co_return MutexGuard<void>(std::move(*p));
}

}  // namespace kova::async
