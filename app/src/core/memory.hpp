// Giving freed memory back to the system. The allocator keeps what large answers freed (a
// parsed company-facts document, a refused protocol line) in its arenas, where it stays
// resident long after the command ended; past a threshold it is handed back.
#pragma once

#include <cstddef>

namespace kova::app::memory {

// Allocations from this size on get pages of their own, given back as soon as they are freed;
// the allocator would otherwise raise this bound after each large free and keep such buffers
// in its per-thread heaps, whose free tops are never given back by a trim.
inline constexpr std::size_t kOwnPagesFrom = std::size_t{1} << 20;
// Free memory at the top of a heap past this is given back when it is freed.
inline constexpr std::size_t kTopKeptBytes = std::size_t{8} << 20;

// Sets the two bounds above; called once at process start, before any thread runs.
void set_allocator_limits();

// Freed bytes the allocator may keep before they are handed back.
inline constexpr std::size_t kKeptFreeBytes = std::size_t{16} << 20;

// Called when a command has answered: when the allocator holds more than kKeptFreeBytes of
// freed memory, it is handed back by a thread of its own, which looks for every answer given
// since its last look, at most every 50 ms (the caller never waits).
void give_back_freed_memory();

}  // namespace kova::app::memory
