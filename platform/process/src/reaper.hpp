// This process's own children and the reaper thread that takes what a bounded wait left: the
// leaders that could not be reaped in time, the keepers whose program is done, and, as the
// subreaper of last resort, what the trees it started in sessions of their own leave behind.
#pragma once

#include <sys/types.h>

#include <mutex>

namespace kova::process::detail {

// Held from a spawn until its child is registered: a child in a session of its own is never
// taken for an orphan before it is known.
std::unique_lock<std::mutex> lock_own_children();
// Under that lock.
void own_child_started(pid_t pid);
// The child was reaped (by its handle or by the reaper).
void own_child_reaped(pid_t pid);
// The child could not be reaped within its bound, or is a keeper let go: the reaper thread reaps
// it once it can.
void leave_to_reaper(pid_t pid);

}  // namespace kova::process::detail
