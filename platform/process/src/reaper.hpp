// This process's own children and the reaper thread that takes what a bounded wait left: the
// leaders that could not be reaped in time, the keepers (done with, or killed while they held
// their program), and, as the subreaper of last resort, what the trees it started in sessions of
// their own leave behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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
// The keeper `keeper` (a child of ours) holds a program for a handle. Should the keeper end
// while it is held (killed), the reaper thread reaps it at once and then calls `lost` (with no
// lock of its own held), which ends the program that nothing holds any more. Answers the
// ticket for let_keeper_go; 0 where the keeper's end cannot be watched (nothing is called then).
std::uint64_t hold_keeper(pid_t keeper, std::function<void()> lost);
// The handle has done with the keeper's program: a keeper still held under that ticket is reaped
// once it ends, as one left to the reaper; one the reaper thread took already is not touched (its
// process id may be another's by now). Ticket 0: as leave_to_reaper.
void let_keeper_go(pid_t keeper, std::uint64_t ticket);

}  // namespace kova::process::detail
