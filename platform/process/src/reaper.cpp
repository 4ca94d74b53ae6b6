// The reaper thread: leaders a bounded wait gave up on (a tracer that never waits holds their
// exit), and, once this process is the subreaper of last resort, every process that comes to it
// from a tree it started in a session of its own, ended and reaped.
#include "reaper.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kova/process/process.hpp"
#include "proc_files.hpp"

namespace kova::process {
namespace {

// How often the thread looks again while it has something to do: what it ends dies within this.
constexpr auto kRound = std::chrono::milliseconds(20);

// Reaps the child if it has ended; true when it is no longer ours (reaped now or elsewhere).
bool reaped_now(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid != 0;
}

struct Reaper {
  std::mutex mu;
  std::condition_variable wake;
  std::unordered_set<pid_t> own;  // started by spawn, not yet reaped
  std::vector<pid_t> left;        // given up on by a bounded wait
  // Zombies of our session that no handle of ours reaps, seen in the last round.
  std::unordered_set<pid_t> unclaimed;
  bool last_resort = false;
  bool thread_started = false;

  // Under mu.
  void start_thread_locked() {
    if (thread_started) return;
    try {
      std::thread([this] { run(); }).detach();
      thread_started = true;
    } catch (const std::system_error&) {
      // No thread: what is left stays a zombie until this process ends, as before.
    }
  }

  // Under mu: reaps what it can of the leaders given up on.
  void reap_left_locked() {
    std::erase_if(left, [&](pid_t pid) {
      if (!reaped_now(pid)) return false;
      own.erase(pid);
      return true;
    });
  }

  // Under mu: one round of ending what came to us. True when nothing of it is left.
  bool end_orphans_locked() {
    const pid_t self = ::getpid();
    const pid_t session = ::getsid(0);
    // Orphans are given to the subreaper's first thread, the process's leader.
    const std::string text = detail::read_proc_file("/proc/" + std::to_string(self) + "/task/" +
                                                    std::to_string(self) + "/children");
    const pid_t group = ::getpgrp();
    bool none = true;
    std::unordered_set<pid_t> still_unclaimed;
    for (std::size_t at = 0; at < text.size();) {
      pid_t child = 0;
      auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), child);
      if (ec != std::errc()) break;
      at = static_cast<std::size_t>(end - text.data()) + 1;
      if (own.contains(child)) continue;
      // Only a tree we started in a session of its own leaves processes outside our session, and
      // none can come back in: those are ended; nothing that stays in our session is.
      const auto stat = detail::read_stat(child);
      if (!stat) continue;
      if (stat->session == session) {
        // An orphan of our session (what a tool started and left) is not ended, but once it has
        // ended it is ours to reap: after a round, so that a child started by other means, whose
        // starter reaps it at once, is left to it. Our own process group's are never taken.
        if (stat->state != 'Z' || stat->group == group) continue;
        if (!unclaimed.contains(child)) {
          still_unclaimed.insert(child);
          continue;
        }
        (void)reaped_now(child);
        continue;
      }
      none = false;
      // Our child: its pid is ours until we reap it, so the signal reaches exactly it. What it
      // started comes to us in turn.
      if (stat->state != 'Z') ::kill(child, SIGKILL);
      (void)reaped_now(child);
    }
    unclaimed.swap(still_unclaimed);
    return none;
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (left.empty() && !last_resort) {
        wake.wait(lock, [&] { return !left.empty() || last_resort; });
      } else {
        wake.wait_for(lock, kRound);
      }
      reap_left_locked();
      if (last_resort) end_orphans_locked();
    }
  }
};

// Never destroyed: its thread runs until the process ends.
Reaper& reaper() {
  static Reaper* r = new Reaper();
  return *r;
}

}  // namespace

std::unique_lock<std::mutex> detail::lock_own_children() { return std::unique_lock(reaper().mu); }

void detail::own_child_started(pid_t pid) { reaper().own.insert(pid); }

void detail::own_child_reaped(pid_t pid) {
  std::lock_guard lock(reaper().mu);
  reaper().own.erase(pid);
}

void detail::leave_to_reaper(pid_t pid) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mu);
  r.left.push_back(pid);
  r.start_thread_locked();
  r.wake.notify_one();
}

std::optional<ExitStatus> reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Reaped elsewhere (a shutdown path): how it ended is not known here.
      detail::own_child_reaped(pid);
      return ExitStatus{};
    }
    if (info.si_pid == pid) {
      detail::own_child_reaped(pid);
      ExitStatus s;
      if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
      } else {
        s.signal = info.si_status;
      }
      return s;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      detail::leave_to_reaper(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

bool become_subreaper_of_last_resort() {
  Reaper& r = reaper();
  std::lock_guard lock(r.mu);
  if (r.last_resort) return true;
  if (!become_child_subreaper()) return false;
  r.last_resort = true;
  r.start_thread_locked();
  r.wake.notify_one();
  return true;
}

bool end_orphans(std::chrono::milliseconds limit) {
  Reaper& r = reaper();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(r.mu);
      if (!r.last_resort || r.end_orphans_locked()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kova::process
