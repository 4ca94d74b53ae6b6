// The reaper thread: leaders a bounded wait gave up on (a tracer that never waits holds their
// exit), keepers whose program is done, keepers killed while they held a program (reaped at
// once, and their program ended), and, once this process is the subreaper of last resort, every
// process that comes to it: ended and reaped when it carries the mark of a tree started in a
// session of its own, otherwise (what a killed keeper held, what stays in our session) reaped
// once it has ended. It sleeps until a pidfd it watches turns readable (one of our children
// ended, so what it started may have come to us) and costs nothing while none does.
#include "reaper.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kova/process/process.hpp"
#include "proc_files.hpp"
#include "reap_child.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kova::process {
namespace {

using Clock = std::chrono::steady_clock;

// Orphans of our session watched by a pidfd each; past this many, the others are looked at once
// a second (a descriptor each would be unbounded).
constexpr std::size_t kWatchedLimit = 1024;
constexpr auto kUnwatchedLook = std::chrono::seconds(1);
// A child that has ended but cannot be reaped (a tracer holds its exit) is tried again after
// this, doubling up to a second: nothing tells when the tracer lets it go.
constexpr auto kHeldFirst = std::chrono::milliseconds(5);
constexpr auto kHeldLast = std::chrono::milliseconds(1000);

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

using detail::reaped_now;

// The same for the process a pidfd names, whoever took its process id since (by its pid where
// the system cannot wait on a pidfd).
bool reaped_now_by_fd(int fd, pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno == EINVAL) return reaped_now(pid);
  return r < 0 || info.si_pid != 0;
}

// What a pidfd watched in the epoll set stands for.
enum class Kind : std::uint32_t { Wake = 0, Own = 1, Left = 2, Ending = 3, Kept = 4, Held = 5 };

std::uint64_t tag(Kind kind, pid_t pid) {
  return (static_cast<std::uint64_t>(kind) << 32) | static_cast<std::uint32_t>(pid);
}

// A child of ours to reap once it has ended: its pid is ours until then.
struct Pending {
  int fd = -1;  // its pidfd, watched while it runs; -1 once it fired or when none could be had
  Clock::time_point retry{};  // when to try again, while fd is -1
  std::chrono::milliseconds backoff = kHeldFirst;
};

// A keeper holding a program for a handle.
struct Held {
  std::uint64_t ticket = 0;
  int fd = -1;  // the keeper's pidfd, watched
  std::function<void()> lost;
};

// An orphan that is not ours to end (of our session, or unmarked): reaped once it has ended and
// its grace has passed.
struct Kept {
  int fd = -1;  // its pidfd (watched until it fires); -1: none (past kWatchedLimit), looked at once a second
  pid_t seen = 0;  // the id /proc names it by (another namespace's, where /proc is not ours)
  unsigned long long start = 0;
  std::optional<Clock::time_point> ended;
};

struct Reaper {
  std::mutex mu;
  std::unordered_set<pid_t> own;                // started by spawn, not yet reaped
  std::unordered_map<pid_t, int> own_fds;       // as the last resort: their pidfds, while they run
  std::unordered_map<pid_t, Pending> left;      // given up on by a bounded wait, or a keeper let go
  std::unordered_map<pid_t, Pending> ending;    // came to us from outside our session, killed
  std::unordered_map<pid_t, Kept> kept;         // came to us, not ended
  std::unordered_map<pid_t, Held> held;         // keepers holding a program
  std::uint64_t next_ticket = 1;
  std::vector<std::function<void()>> lost_due;  // called by the thread once it lets go of mu
  std::size_t watched_kept = 0;
  Clock::time_point next_unwatched_look{};
  bool last_resort = false;
  bool scan_due = false;
  bool thread_started = false;
  int epoll = -1;
  int wake_fd = -1;

  Reaper() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch(wake_fd, tag(Kind::Wake, 0));
  }

  bool watch(int fd, std::uint64_t what) {
    if (fd < 0 || epoll < 0) return false;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = what;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
  }

  void close_watched(int& fd) {
    if (fd < 0) return;
    if (epoll >= 0) ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    fd = -1;
  }

  void wake() {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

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

  // Under mu: a pidfd for a child of ours (its pid is ours until it is reaped), watched.
  int watched_pidfd(pid_t pid, Kind kind) {
    int fd = open_pidfd(pid);
    if (fd >= 0 && !watch(fd, tag(kind, pid))) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  }

  void watch_own_locked(pid_t pid) {
    const int fd = watched_pidfd(pid, Kind::Own);
    if (fd >= 0) own_fds[pid] = fd;
  }

  // Under mu: tries to reap a pending child; when it cannot be yet, it is tried again later.
  bool reap_pending_locked(pid_t pid, Pending& p, Clock::time_point now) {
    if (reaped_now(pid)) {
      close_watched(p.fd);
      return true;
    }
    if (p.fd >= 0) {
      // Readable and still not reapable: a tracer holds it. Looked at again, less and less often.
      close_watched(p.fd);
      p.retry = now + p.backoff;
      return false;
    }
    if (now >= p.retry) {
      p.retry = now + p.backoff;
      p.backoff = std::min<std::chrono::milliseconds>(p.backoff * 2, kHeldLast);
    }
    return false;
  }

  void forget_own_locked(pid_t pid) {
    own.erase(pid);
    if (auto at = own_fds.find(pid); at != own_fds.end()) {
      close_watched(at->second);
      own_fds.erase(at);
    }
  }

  void reap_left_locked(pid_t pid, Clock::time_point now) {
    auto at = left.find(pid);
    if (at == left.end() || !reap_pending_locked(pid, at->second, now)) return;
    left.erase(at);
    forget_own_locked(pid);
    scan_due = true;
  }

  void reap_ending_locked(pid_t pid, Clock::time_point now) {
    auto at = ending.find(pid);
    if (at == ending.end() || !reap_pending_locked(pid, at->second, now)) return;
    ending.erase(at);
    scan_due = true;  // what it started has come to us in turn
  }

  void forget_kept_locked(std::unordered_map<pid_t, Kept>::iterator at) {
    if (at->second.fd >= 0) --watched_kept;
    close_watched(at->second.fd);
    kept.erase(at);
  }

  // Under mu: a kept orphan whose grace has passed is reaped (exactly that process, through its
  // pidfd; an unwatched one only while it is still the process first seen).
  void reap_kept_locked(std::unordered_map<pid_t, Kept>::iterator at) {
    Kept& k = at->second;
    if (k.fd >= 0) {
      (void)reaped_now_by_fd(k.fd, at->first);
    } else if (const auto stat = detail::read_stat(k.seen); stat && stat->start == k.start && !own.contains(at->first)) {
      (void)reaped_now(at->first);
    }
    forget_kept_locked(at);
  }

  // Under mu: one look at what came to us. True when nothing from outside our session is left.
  bool end_orphans_locked(Clock::time_point now) {
    // Where /proc names processes by an outer namespace's ids, what it tells is in those ids (our
    // own, our session's, the children's); signals and waits take this namespace's.
    const bool own_proc = detail::proc_is_own_namespace();
    const auto self = detail::proc_id(::getpid());
    std::optional<detail::ProcStat> self_stat;
    if (self && !own_proc) self_stat = detail::read_stat(*self);
    if (!self || (!own_proc && !self_stat)) return ending.empty();  // nothing can be looked at
    const pid_t session = own_proc ? ::getsid(0) : self_stat->session;
    // Orphans are given to the subreaper's first thread, the process's leader.
    const std::string text = detail::read_proc_file("/proc/" + std::to_string(*self) + "/task/" +
                                                    std::to_string(*self) + "/children");
    bool none = true;
    for (std::size_t at = 0; at < text.size();) {
      pid_t seen = 0;
      auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), seen);
      if (ec != std::errc()) break;
      at = static_cast<std::size_t>(end - text.data()) + 1;
      // Our child: its id here, and so the one it is known by, stays its own until we reap it.
      const auto here = own_proc ? std::optional<pid_t>(seen) : detail::id_from_proc(seen);
      if (!here) continue;
      const pid_t child = *here;
      if (own.contains(child) || kept.contains(child)) continue;
      if (ending.contains(child)) {
        none = false;
        continue;
      }
      const auto stat = detail::read_stat(seen);
      if (!stat) continue;
      if (stat->session == session || (stat->state != 'Z' && !detail::carries_contained_mark(seen))) {
        // An orphan of our session (what a process of ours started and left, or a child started
        // by other means), or one without the mark of a contained tree (what a killed keeper
        // held: a browser that took a session of its own, a tool's daemon) is not ended, but
        // once it has ended it is ours to reap, after a grace in which whoever started it may
        // reap it.
        Kept k;
        k.seen = seen;
        k.start = stat->start;
        if (watched_kept < kWatchedLimit) k.fd = watched_pidfd(child, Kind::Kept);
        if (k.fd >= 0) ++watched_kept;
        if (k.fd < 0 && stat->state == 'Z') k.ended = now;
        kept.emplace(child, k);
        continue;
      }
      // A tree we started in a session of its own, which no process of it can leave or shed its
      // mark: our child, whose pid is ours until we reap it, so the signal reaches exactly it.
      // What it started comes to us in turn, once it has ended.
      none = false;
      Pending p;
      p.fd = watched_pidfd(child, Kind::Ending);
      p.retry = now + kHeldFirst;
      if (stat->state != 'Z') ::kill(child, SIGKILL);
      ending.emplace(child, p);
    }
    return none && ending.empty();
  }

  // Under mu: what is due now that no descriptor tells of.
  void due_locked(Clock::time_point now) {
    for (auto it = left.begin(); it != left.end();) {
      const pid_t pid = it->first;
      ++it;
      if (left.at(pid).fd < 0 && left.at(pid).retry <= now) reap_left_locked(pid, now);
    }
    for (auto it = ending.begin(); it != ending.end();) {
      const pid_t pid = it->first;
      ++it;
      if (ending.at(pid).fd < 0 && ending.at(pid).retry <= now) reap_ending_locked(pid, now);
    }
    const bool look = now >= next_unwatched_look;
    for (auto it = kept.begin(); it != kept.end();) {
      auto here = it++;
      Kept& k = here->second;
      if (k.fd < 0 && !k.ended && look) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(here->first), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
          forget_kept_locked(here);  // reaped elsewhere
          continue;
        }
        if (info.si_pid != 0) {
          k.ended = now;
          scan_due = true;
        }
      }
      if (k.ended && *k.ended + kUnclaimedGrace <= now) reap_kept_locked(here);
    }
    if (look) next_unwatched_look = now + kUnwatchedLook;
  }

  // Under mu: milliseconds until something is due, -1 when nothing is.
  int timeout_locked(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    auto sooner = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    for (const auto& [pid, p] : left)
      if (p.fd < 0) sooner(p.retry);
    for (const auto& [pid, p] : ending)
      if (p.fd < 0) sooner(p.retry);
    for (const auto& [pid, k] : kept) {
      if (k.ended) {
        sooner(*k.ended + kUnclaimedGrace);
      } else if (k.fd < 0) {
        sooner(next_unwatched_look);
      }
    }
    if (epoll < 0) sooner(now + std::chrono::milliseconds(20));  // no descriptors: look often
    if (!next) return -1;
    if (*next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
  }

  void on_event_locked(std::uint64_t what, Clock::time_point now) {
    const auto kind = static_cast<Kind>(what >> 32);
    const auto pid = static_cast<pid_t>(what & 0xffffffffu);
    switch (kind) {
      case Kind::Wake: {
        std::uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
        break;
      }
      case Kind::Own:
        // One of ours ended (its handle reaps it): what it left has come to us.
        if (auto at = own_fds.find(pid); at != own_fds.end()) {
          close_watched(at->second);
          own_fds.erase(at);
        }
        scan_due = true;
        break;
      case Kind::Left: reap_left_locked(pid, now); break;
      case Kind::Ending: reap_ending_locked(pid, now); break;
      case Kind::Held: {
        // Killed while it held its program: reaped now, and its handle told.
        auto at = held.find(pid);
        if (at == held.end()) break;
        Held h = std::move(at->second);
        held.erase(at);
        if (reaped_now(pid)) {
          close_watched(h.fd);
          forget_own_locked(pid);
        } else {
          // A tracer holds its exit: tried again, as any child left to us.
          close_watched(h.fd);
          Pending p;
          p.retry = now + kHeldFirst;
          left.emplace(pid, p);
        }
        if (h.lost) lost_due.push_back(std::move(h.lost));
        scan_due = true;
        break;
      }
      case Kind::Kept:
        // Kept open until the reap, which takes exactly the process it names.
        if (auto at = kept.find(pid); at != kept.end() && !at->second.ended) {
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, at->second.fd, nullptr);
          at->second.ended = now;
        }
        scan_due = true;
        break;
    }
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      const int timeout = timeout_locked(Clock::now());
      lock.unlock();
      epoll_event events[64];
      int n = 0;
      if (epoll >= 0) {
        n = ::epoll_wait(epoll, events, 64, timeout);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(timeout, 0)));
      }
      lock.lock();
      const auto now = Clock::now();
      for (int i = 0; i < n; ++i) on_event_locked(events[i].data.u64, now);
      if (epoll < 0) scan_due = true;
      due_locked(now);
      // A look can find more to look at (what a killed orphan started, once it has ended).
      if (last_resort && scan_due) {
        scan_due = false;
        end_orphans_locked(now);
      }
      if (!lost_due.empty()) {
        std::vector<std::function<void()>> calls;
        calls.swap(lost_due);
        lock.unlock();
        for (auto& call : calls) call();
        calls.clear();  // what they hold goes with no lock held
        lock.lock();
      }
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

void detail::own_child_started(pid_t pid) {
  Reaper& r = reaper();
  r.own.insert(pid);
  if (r.last_resort) r.watch_own_locked(pid);
}

void detail::own_child_reaped(pid_t pid) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mu);
  if (!r.own.contains(pid)) return;
  r.forget_own_locked(pid);
  // What it left came to us when it ended, whether or not its pidfd was seen.
  if (r.last_resort) {
    r.scan_due = true;
    r.wake();
  }
}

void detail::leave_to_reaper(pid_t pid) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mu);
  if (r.left.contains(pid)) return;
  Pending p;
  p.fd = r.watched_pidfd(pid, Kind::Left);
  p.retry = Clock::now();
  r.left.emplace(pid, p);
  r.start_thread_locked();
  r.wake();
}

std::uint64_t detail::hold_keeper(pid_t keeper, std::function<void()> lost) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mu);
  const int fd = r.watched_pidfd(keeper, Kind::Held);
  if (fd < 0) return 0;
  const std::uint64_t ticket = r.next_ticket++;
  r.held[keeper] = Held{ticket, fd, std::move(lost)};
  r.start_thread_locked();
  return ticket;
}

void detail::let_keeper_go(pid_t keeper, std::uint64_t ticket) {
  if (ticket == 0) {
    leave_to_reaper(keeper);
    return;
  }
  Reaper& r = reaper();
  std::function<void()> dropped;
  {
    std::lock_guard lock(r.mu);
    auto at = r.held.find(keeper);
    if (at == r.held.end() || at->second.ticket != ticket) return;
    // Its pidfd now stands for a keeper left to us.
    Pending p;
    p.fd = at->second.fd;
    p.retry = Clock::now();
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = tag(Kind::Left, keeper);
    if (r.epoll < 0 || ::epoll_ctl(r.epoll, EPOLL_CTL_MOD, p.fd, &e) != 0) r.close_watched(p.fd);
    dropped = std::move(at->second.lost);
    r.held.erase(at);
    r.left.emplace(keeper, p);
    r.wake();
  }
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
  // From now on the end of any child of ours may bring us what it started.
  for (pid_t pid : r.own) r.watch_own_locked(pid);
  r.scan_due = true;
  r.start_thread_locked();
  r.wake();
  return true;
}

bool end_orphans(std::chrono::milliseconds limit) {
  Reaper& r = reaper();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(r.mu);
      if (!r.last_resort) return true;
      const auto now = Clock::now();
      std::vector<pid_t> killed;
      for (const auto& [pid, p] : r.ending) killed.push_back(pid);
      for (pid_t pid : killed) {
        if (!reaped_now(pid)) continue;
        r.close_watched(r.ending.at(pid).fd);
        r.ending.erase(pid);
      }
      if (r.end_orphans_locked(now)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kova::process
