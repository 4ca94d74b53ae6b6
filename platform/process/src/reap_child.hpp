// Reaping one child without waiting, for the reaper thread and the keeper alike.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace kova::process::detail {

// Reaps the child if it has ended; true when it is no longer ours (reaped now or elsewhere).
inline bool reaped_now(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid != 0;
}

}  // namespace kova::process::detail
