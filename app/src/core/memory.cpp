#include "core/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kova::app::memory {

namespace {

// Looking at the allocator's free memory walks every arena under its lock, which costs far more
// than a small command: one thread of its own looks, at most once per this interval, for all the
// answers given since its last look.
constexpr auto kLookEvery = std::chrono::milliseconds(50);

struct Watcher {
  std::atomic<bool> asked{false};  // an answer came since the watcher's last look
  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;
};

// Never destroyed: the watcher thread may still wait on it while the process ends.
Watcher* const watcher = new Watcher;

void watch_freed_memory() {
  for (;;) {
    {
      std::unique_lock lock(watcher->mutex);
      watcher->wake.wait(lock, [] { return watcher->asked.load(); });
    }
    watcher->asked.store(false);
    const struct mallinfo2 info = ::mallinfo2();
    if (info.fordblks > kKeptFreeBytes) ::malloc_trim(0);
    std::this_thread::sleep_for(kLookEvery);
  }
}

}  // namespace

void set_allocator_limits() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTopKeptBytes));
}

void give_back_freed_memory() {
  if (watcher->asked.exchange(true)) return;  // the watcher's next look serves this answer too
  {
    std::lock_guard lock(watcher->mutex);
    if (!watcher->started) {
      try {
        std::thread(watch_freed_memory).detach();
        watcher->started = true;
      } catch (...) {
        watcher->asked.store(false);  // no thread to spare: the next answer tries again
        return;
      }
    }
  }
  watcher->wake.notify_one();
}

}  // namespace kova::app::memory
