#include "core/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <thread>

namespace kova::app::memory {

namespace {

std::atomic<bool> running{false};  // a trimming thread is at work
std::atomic<bool> wanted{false};   // an answer asked for a trim since that thread's last one

void trim_while_wanted() {
  for (;;) {
    while (wanted.exchange(false)) ::malloc_trim(0);
    running.store(false);
    // An answer that asked in between, and found the thread still running, is served here.
    if (!wanted.load() || running.exchange(true)) return;
  }
}

}  // namespace

void set_allocator_limits() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTopKeptBytes));
}

void give_back_freed_memory() {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks <= kKeptFreeBytes) return;
  wanted.store(true);
  if (running.exchange(true)) return;
  try {
    std::thread(trim_while_wanted).detach();
  } catch (...) {
    running.store(false);  // no thread to spare: the next answer tries again
  }
}

}  // namespace kova::app::memory
