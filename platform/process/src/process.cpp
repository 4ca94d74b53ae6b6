// posix_spawn with a process group of its own, pipes for the standard streams, a pidfd that
// tells when the leader ends, and the group killed before its leader is reaped; a program under
// a keeper is handled the same way through the keeper's reports.
#include "kova/process/process.hpp"

#include "keeper_report.hpp"
#include "kova/process/installation.hpp"
#include "proc_files.hpp"
#include "reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

extern char** environ;

namespace kova::process {

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string OsError::text() const {
  char buffer[256];
  const char* message = why.empty() ? ::strerror_r(code, buffer, sizeof buffer) : why.c_str();
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

namespace {

// What kova itself ignores or handles (a closed pipe, a write past the file size limit, the
// ends it asks of itself) is the system's default again in what it starts.
constexpr int kSignalsResetInChild[] = {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// A group's end by its id: never to every process (-1, -0) nor to this process's own group,
// whatever id a child came to have.
void kill_group(pid_t pgid, int signal) {
  if (pgid > 1 && pgid != ::getpgrp()) ::kill(-pgid, signal);
}

}  // namespace

struct Child::State {
  std::mutex mu;
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in, out, err;
  bool reaped = false;
  ExitStatus status;
  GroupTracker* tracker = nullptr;
  int end_signal = 0;
  std::chrono::milliseconds end_grace{0};
  bool group_ends_with_leader = true;
  // Under a keeper, the leader is the keeper's child and not ours: the keeper holds its process
  // id until the socket is closed, and reports how it ended.
  struct Keeper {
    pid_t pid = -1;
    UniqueFd socket;
    std::optional<ExitStatus> ended;
    bool gone = false;  // the keeper ended before it was let go (it was killed)
    std::uint64_t ticket = 0;  // the reaper's hold on it
  };
  std::optional<Keeper> keeper;

  ~State() { kill(); }

  // Under mu: takes what the keeper reported, waiting at most `limit` for its report of the end.
  void read_keeper_locked(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!keeper->ended && !keeper->gone) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{keeper->socket.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      detail::KeeperReport r;
      const ssize_t got = ::recv(keeper->socket.get(), &r, sizeof r, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got != static_cast<ssize_t>(sizeof r)) {
        keeper->gone = true;
        return;
      }
      if (r.kind != static_cast<std::int32_t>(detail::KeeperReport::Kind::Ended)) continue;
      ExitStatus s;
      if (r.a == CLD_EXITED) {
        s.code = r.b;
      } else {
        s.signal = r.b;
      }
      keeper->ended = s;
    }
  }

  // Under mu: lets the keeper reap the leader; the reaper thread reaps the keeper once it ends.
  // The reaper lets go of it first: the keeper's end is no loss from now on.
  void let_keeper_go_locked() {
    detail::let_keeper_go(keeper->pid, keeper->ticket);
    keeper->socket.reset();
  }

  // Under mu: the keeper ended before it was let go (it was killed). The leader's process id is
  // no longer held for us, nor is its group's: the leader itself is ended through its pidfd
  // (which names that one process), so that nothing of ours runs on unheld; its group is not
  // signalled by id. What the keeper held besides (a browser, a tool's daemon) is not touched:
  // it stays the user's.
  void lose_keeper_locked() {
    read_keeper_locked(std::chrono::milliseconds(0));
    keeper->gone = true;
    if (!keeper->ended && pidfd) (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    status = keeper->ended.value_or(ExitStatus{-1, SIGKILL});
    reaped = true;
    if (tracker) tracker->forget(pid);
    let_keeper_go_locked();
  }

  // On the reaper thread, once it has reaped a keeper killed while it held the leader.
  void keeper_lost() {
    std::lock_guard lock(mu);
    if (reaped || !keeper) return;
    lose_keeper_locked();
  }

  static ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
      s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      s.signal = WTERMSIG(raw);
    }
    return s;
  }

  // Under mu, with the leader ended or killed: reap it, waiting at most kReapLimit. A leader a
  // tracer holds (it sees the exit first, and may never wait) is left to the reaper thread: it
  // has ended, and its process id stays reserved until that thread has reaped it.
  void reap_locked() {
    if (keeper) {
      // The group goes before the keeper may reap the leader, and the tracker forgets it first.
      read_keeper_locked(kReapLimit);
      status = keeper->ended.value_or(ExitStatus{});
      reaped = true;
      if (tracker) tracker->forget(pid);
      let_keeper_go_locked();
      return;
    }
    status = reap_within(pid, kReapLimit).value_or(ExitStatus{});
    reaped = true;
    if (tracker) tracker->forget(pid);
  }

  // Under mu: true while the leader is still ours to reap (running or a zombie), so that its
  // process id, and the group's, cannot have been given to anyone else. `ended` tells that it
  // has ended, also when a tracer holds its exit back from us (the pidfd tells it then).
  bool still_ours_locked(bool& ended) {
    if (keeper) {
      read_keeper_locked(std::chrono::milliseconds(0));
      if (keeper->gone) {
        // Its keeper was killed (the reaper thread may not have told yet).
        lose_keeper_locked();
        return false;
      }
      ended = keeper->ended.has_value();
      if (!ended && pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        ended = ::poll(&p, 1, 0) == 1;
        // Ended and already reaped, with no word from the keeper (not ours, or replaced): its
        // process id, and its group's, may be another's by now. The pidfd is believed over the
        // open socket, and nothing is signalled by id.
        if (ended && ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0 && errno == ESRCH) {
          status = ExitStatus{};
          reaped = true;
          if (tracker) tracker->forget(pid);
          let_keeper_go_locked();
          return false;
        }
      }
      return true;
    }
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // Reaped elsewhere (a shutdown path): nothing of it is ours any more.
      reaped = true;
      detail::own_child_reaped(pid);
      if (tracker) tracker->forget(pid);
      return false;
    }
    ended = info.si_pid != 0;
    if (!ended && pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ended = ::poll(&p, 1, 0) == 1;
    }
    return true;
  }

  void kill() {
    bool grace = false;
    {
      std::lock_guard lock(mu);
      if (reaped || pid <= 0) return;
      bool ended = false;
      if (!still_ours_locked(ended)) return;
      // A stopped leader cannot act on the end signal (nor end what it started): no grace.
      if (!ended && end_signal != 0 && !stopped()) {
        ::kill(pid, end_signal);
        grace = pidfd.get() >= 0;
      }
    }
    if (grace) {
      // The leader ends what it started itself, given the time; the group goes after it. No
      // lock is held meanwhile: the pidfd stays ours until the leader is reaped, under mu.
      pollfd p{pidfd.get(), POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + end_grace;
      while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, left.count())));
        if (n > 0 || (n < 0 && errno != EINTR)) break;
      }
    }
    std::lock_guard lock(mu);
    if (reaped) return;
    bool ended = false;
    if (!still_ours_locked(ended)) return;
    kill_group(pid, SIGKILL);
    reap_locked();
  }

  void end_now() {
    std::lock_guard lock(mu);
    if (reaped || pid <= 0) return;
    bool ended = false;
    if (!still_ours_locked(ended)) return;
    kill_group(pid, SIGKILL);
    if (keeper) {
      read_keeper_locked(std::chrono::milliseconds(0));
      status = keeper->ended.value_or(ExitStatus{-1, SIGKILL});
      reaped = true;
      if (tracker) tracker->forget(pid);
      let_keeper_go_locked();
      return;
    }
    status = reap_within(pid, std::chrono::milliseconds(0)).value_or(ExitStatus{-1, SIGKILL});
    reaped = true;
    if (tracker) tracker->forget(pid);
  }

  bool stopped() const {
    // Where /proc names processes by an outer namespace's ids, the leader is found by its pidfd.
    std::optional<pid_t> seen = pid;
    if (!detail::proc_is_own_namespace()) seen = detail::proc_id_of(pidfd.get());
    if (!seen) return false;
    const auto stat = detail::read_stat(*seen);
    return stat && detail::stopped_state(stat->state);
  }

  std::optional<ExitStatus> try_wait() {
    std::lock_guard lock(mu);
    if (reaped) return status;
    if (pid <= 0) return ExitStatus{};
    bool ended = false;
    if (!still_ours_locked(ended)) return status;
    if (!ended) return std::nullopt;
    // Ended: what it left in its group goes with it.
    if (group_ends_with_leader) kill_group(pid, SIGKILL);
    reap_locked();
    return status;
  }
};

pid_t Child::pid() const noexcept { return state_ ? state_->pid : -1; }

UniqueFd Child::take_stdin() {
  std::lock_guard lock(state_->mu);
  return std::move(state_->in);
}
UniqueFd Child::take_stdout() {
  std::lock_guard lock(state_->mu);
  return std::move(state_->out);
}
UniqueFd Child::take_stderr() {
  std::lock_guard lock(state_->mu);
  return std::move(state_->err);
}

void Child::kill() {
  if (state_) state_->kill();
}

void Child::end_now() {
  if (state_) state_->end_now();
}

std::optional<ExitStatus> Child::try_wait() {
  if (!state_) return ExitStatus{};
  return state_->try_wait();
}

ExitStatus Child::wait() {
  if (!state_) return ExitStatus{};
  for (;;) {
    if (auto s = state_->try_wait()) return *s;
    // The pidfd turns readable when the leader ends, also while a tracer holds its exit.
    pollfd p{state_->pidfd.get(), POLLIN, 0};
    if (p.fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    (void)::poll(&p, 1, -1);
  }
}

int Child::exit_fd() const noexcept { return state_ ? state_->pidfd.get() : -1; }

namespace {

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OsError{errno});
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct SpawnParts {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }
};

// clone3's arguments (linux/sched.h, declared here to keep the kernel's header out of the C
// library's way).
struct CloneArgs {
  std::uint64_t flags = 0, pidfd = 0, child_tid = 0, parent_tid = 0, exit_signal = 0;
  std::uint64_t stack = 0, stack_size = 0, tls = 0, set_tid = 0, set_tid_size = 0, cgroup = 0;
};

// A copy of this process as a child, in a new user and PID namespace when `own`; 0 in the child,
// as fork. The child may only make system calls until it executes or exits: the other threads'
// locks were copied with it.
pid_t clone_process(bool own) {
  CloneArgs args;
  args.flags = own ? (CLONE_NEWUSER | CLONE_NEWPID) : 0;
  args.exit_signal = SIGCHLD;
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

// The maps of a new user namespace, written by its first process: this process's user and group
// and nothing else, so that the child keeps them and holds no other.
struct NamespaceMaps {
  char uid_line[32];
  char gid_line[32];
  NamespaceMaps() {
    const auto uid = static_cast<unsigned long>(::geteuid());
    const auto gid = static_cast<unsigned long>(::getegid());
    std::snprintf(uid_line, sizeof uid_line, "%lu %lu 1\n", uid, uid);
    std::snprintf(gid_line, sizeof gid_line, "%lu %lu 1\n", gid, gid);
  }
};

// In the child: 0, or the error number.
int write_small_file(const char* path, const char* text, bool missing_is_fine) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return missing_is_fine && errno == ENOENT ? 0 : errno;
  const std::size_t size = std::strlen(text);
  const ssize_t n = ::write(fd, text, size);
  const int code = n == static_cast<ssize_t>(size) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return code;
}

int write_maps(const NamespaceMaps& maps) {
  if (int e = write_small_file("/proc/self/setgroups", "deny", true)) return e;
  if (int e = write_small_file("/proc/self/uid_map", maps.uid_line, false)) return e;
  return write_small_file("/proc/self/gid_map", maps.gid_line, false);
}

// A child started by a copy of this process rather than posix_spawn: the first process of a
// user and PID namespace of its own (own_pid_namespace), and, leading a session of its own, with
// the mark every process of its tree keeps (own_session). `registering` (held) is let go before
// a child that could not start is reaped.
std::expected<pid_t, OsError> spawn_by_clone(const Command& command, std::optional<Pipe>& in,
                                                     std::optional<Pipe>& out, std::optional<Pipe>& err,
                                                     char* const* argv, char* const* envp,
                                                     std::unique_lock<std::mutex>& registering) {
  // The child tells why it could not start through a pipe that its exec closes.
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  const NamespaceMaps maps;
  const std::string program = command.program.string();
  const std::string dir = command.working_dir ? command.working_dir->string() : std::string();
  struct Plan {
    Stdio how;
    int fd;  // the child's end of a pipe
  };
  const Plan plans[3] = {{command.in, in ? in->read.get() : -1},
                         {command.out, out ? out->write.get() : -1},
                         {command.err, err ? err->write.get() : -1}};
  const int report_fd = report->write.get();
  const bool own_session = command.own_session;
  const bool own_namespace = command.own_pid_namespace;
  std::optional<rlimit> mark;
  if (own_session) mark = detail::contained_tree_limit();

  const pid_t pid = clone_process(own_namespace);
  if (pid < 0) return std::unexpected(OsError{errno});
  if (pid == 0) {
    auto fail = [&](int code) {
      (void)!::write(report_fd, &code, sizeof code);
      ::_exit(127);
    };
    if (own_namespace) {
      if (int e = write_maps(maps)) fail(e);
    }
    if ((own_session ? ::setsid() : ::setpgid(0, 0)) < 0) fail(errno);
    if (mark && ::setrlimit(RLIMIT_LOCKS, &*mark) != 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : kSignalsResetInChild) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int target = 0; target < 3; ++target) {
      const Plan& plan = plans[target];
      if (plan.how == Stdio::Inherit) continue;
      int fd = plan.fd;
      if (plan.how == Stdio::Null) {
        fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) fail(errno);
      }
      if (::dup2(fd, target) < 0) fail(errno);
    }
    // Nothing of this process but the three streams (and the report, closed by the exec).
    if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd - 1), 0);
    ::close_range(static_cast<unsigned>(report_fd + 1), ~0u, 0);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail(errno);
    ::execve(program.c_str(), argv, envp);
    fail(errno);
  }
  report->write.reset();
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    // It ends at once after its report; one that does not is the reaper thread's.
    registering.unlock();
    (void)reap_within(pid, kReapLimit);
    return std::unexpected(OsError{code});
  }
  return pid;
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  auto replaced = [&](std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    for (const auto& r : command.env_remove)
      if (r == name) return true;
    for (const auto& [k, v] : command.env_set)
      if (k == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  for (const auto& [k, v] : command.env_set) env.push_back(k + "=" + v);
  return env;
}

// How long a keeper may take to start its program and tell; far more than it ever needs.
constexpr auto kKeeperStartLimit = std::chrono::seconds(10);

struct KeptProgram {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Why a program under a keeper cannot start in a pid namespace whose /proc shows neither the
// keeper nor its program.
constexpr const char* kProcShowsOtherProcesses =
    "kova cannot check what it starts here: /proc is not this pid namespace's own and does not show its "
    "processes (give the namespace a /proc of its own, as unshare --mount-proc does)";

// A keeper's report is another process's word: the pid it names is taken only when it is the
// keeper's own child, leading a group of its own, and neither the first process nor one of ours;
// anything else (a bystander, pid 1, whose group's end would be kill(-1)) is refused. The pidfd
// is opened before the look and asked after it, so that the look was at the process it names.
// Where /proc names processes by another namespace's ids, both are looked up by their pidfds.
std::expected<KeptProgram, OsError> keepers_own_child(pid_t keeper, pid_t named) {
  if (named <= 1 || named == keeper || named == ::getpid() || named == ::getpgrp()) return std::unexpected(OsError{EPROTO});
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, named, 0)));
  pid_t seen_named = named;
  pid_t seen_keeper = keeper;
  if (!detail::proc_is_own_namespace()) {
    // The keeper is our child, not reaped: its id is its own.
    const UniqueFd keeper_fd(static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0)));
    const auto named_there = detail::proc_id_of(fd.get());
    const auto keeper_there = detail::proc_id_of(keeper_fd.get());
    if (!fd || !keeper_fd) return std::unexpected(OsError{EPROTO});
    if (!named_there || !keeper_there) return std::unexpected(OsError{EPROTO, kProcShowsOtherProcesses});
    seen_named = *named_there;
    seen_keeper = *keeper_there;
  }
  const auto stat = detail::read_stat(seen_named);
  if (!stat || stat->parent != seen_keeper || stat->group != seen_named) return std::unexpected(OsError{EPROTO});
  if (fd && ::syscall(SYS_pidfd_send_signal, fd.get(), 0, nullptr, 0) != 0 && errno == ESRCH) {
    return std::unexpected(OsError{EPROTO});
  }
  return KeptProgram{named, std::move(fd)};
}

// The program once the keeper `keeper` (our child) has started it; otherwise why the program did
// not start (EPROTO: the keeper named a process that is not its program), and the keeper is the
// caller's to end.
std::expected<KeptProgram, OsError> keeper_started(pid_t keeper, const UniqueFd& socket) {
  const auto deadline = std::chrono::steady_clock::now() + kKeeperStartLimit;
  detail::KeeperReport r;
  ssize_t got = -1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{socket.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got = ::recv(socket.get(), &r, sizeof r, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  int code = ETIMEDOUT;
  if (got == static_cast<ssize_t>(sizeof r) && r.kind == static_cast<std::int32_t>(detail::KeeperReport::Kind::Started)) {
    return keepers_own_child(keeper, static_cast<pid_t>(r.a));
  } else if (got >= 0) {
    code = got == static_cast<ssize_t>(sizeof r) && r.kind == static_cast<std::int32_t>(detail::KeeperReport::Kind::Failed) && r.a > 0 ? r.a : EIO;
  }
  return std::unexpected(OsError{code});
}

// The starts of this process: refused once it has closed them, and the keepers whose report is
// still waited for, which the close ends. Never destroyed: the application ends without unwinding.
struct Starts {
  std::mutex mu;
  std::condition_variable settled;
  std::set<pid_t> waited;  // keepers, ours and not reaped while they are here
  bool closed = false;
};

Starts& starts() {
  static Starts* const held = new Starts;
  return *held;
}

// A keeper whose report is waited for. Until it is settled the close may end it (its pid, and
// its group's, stay reserved: it is our child, not reaped); once settled it is the starter's, to
// reap, and it leaves the set once that is done.
class WaitedKeeper {
 public:
  // Under the lock of the starts.
  explicit WaitedKeeper(pid_t keeper) : keeper_(keeper) { starts().waited.insert(keeper); }
  WaitedKeeper(const WaitedKeeper&) = delete;
  WaitedKeeper& operator=(const WaitedKeeper&) = delete;
  ~WaitedKeeper() {
    Starts& s = starts();
    std::lock_guard lock(s.mu);
    if (s.waited.erase(keeper_) > 0) s.settled.notify_all();
  }

  // True when the starts have been closed: what the keeper started must not run. Left in the
  // set when closed, so that the close waits for the reap.
  bool settle() {
    Starts& s = starts();
    std::lock_guard lock(s.mu);
    if (s.closed) return true;
    s.waited.erase(keeper_);
    s.settled.notify_all();
    return false;
  }

 private:
  pid_t keeper_;
};

// Ends a keeper that keeps nothing and reaps it; what it named is not touched.
void end_keeper(pid_t keeper) {
  ::kill(keeper, SIGKILL);
  (void)reap_within(keeper, kReapLimit);
}

// The keeper children are given, or why those that need one are refused.
struct KeeperChoice {
  std::filesystem::path path;
  std::string refusal;
};

std::mutex keeper_mu;
KeeperChoice keeper_choice;

KeeperChoice current_keeper() {
  std::lock_guard lock(keeper_mu);
  return keeper_choice;
}

}  // namespace

bool close_starts(std::chrono::milliseconds limit) {
  Starts& s = starts();
  std::unique_lock lock(s.mu);
  s.closed = true;
  // Each is still ours and not reaped: its pid and its group's are its own. The group goes with
  // it: what it started on its way to the program (a wrapper's helper) would hold its socket.
  for (const pid_t keeper : s.waited) {
    kill_group(keeper, SIGKILL);
    ::kill(keeper, SIGKILL);
  }
  return s.settled.wait_for(lock, limit, [&] { return s.waited.empty(); });
}

void start_children_under_keeper(std::filesystem::path keeper) {
  std::lock_guard lock(keeper_mu);
  keeper_choice = KeeperChoice{std::move(keeper), {}};
}

void refuse_children_without_keeper(std::string why) {
  std::lock_guard lock(keeper_mu);
  keeper_choice = KeeperChoice{{}, std::move(why)};
}

std::expected<std::filesystem::path, std::string> shipped_keeper() { return shipped_path("kova-keeper"); }

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* value = std::getenv("PATH");
  if (value == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest(value);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<Child, OsError> spawn(const Command& command, GroupTracker* tracker) {
  SpawnParts parts;
  std::optional<Pipe> in, out, err;
  auto plan = [&](Stdio how, int target, std::optional<Pipe>& pipe, bool child_reads) -> std::expected<void, OsError> {
    switch (how) {
      case Stdio::Inherit: return {};
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&parts.files, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        return {};
      case Stdio::Pipe: {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        pipe = std::move(*p);
        posix_spawn_file_actions_adddup2(&parts.files, child_reads ? pipe->read.get() : pipe->write.get(), target);
        return {};
      }
    }
    return {};
  };
  if (auto r = plan(command.in, 0, in, true); !r) return std::unexpected(r.error());
  if (auto r = plan(command.out, 1, out, false); !r) return std::unexpected(r.error());
  if (auto r = plan(command.err, 2, err, false); !r) return std::unexpected(r.error());
  // A tree that leads a session or namespace of its own is contained as a whole: only the
  // others are given a keeper.
  const bool contained = command.own_session || command.own_pid_namespace;
  KeeperChoice choice = contained ? KeeperChoice{} : current_keeper();
  if (!choice.refusal.empty()) return std::unexpected(OsError{ENOENT, std::move(choice.refusal)});
  const std::filesystem::path keeper = std::move(choice.path);
  UniqueFd keeper_socket, keeper_end;
  if (!keeper.empty()) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(OsError{errno});
    keeper_socket = UniqueFd(pair[0]);
    keeper_end = UniqueFd(pair[1]);
    posix_spawn_file_actions_adddup2(&parts.files, keeper_end.get(), 3);
  }
  // Nothing of this process but the three streams (and the keeper's socket) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&parts.files, keeper.empty() ? 3 : 4);
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&parts.files, command.working_dir->c_str());

  // A session leader leads its process group too (and may not be moved to another).
  posix_spawnattr_setflags(&parts.attr, (command.own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                            POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&parts.attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : kSignalsResetInChild) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&parts.attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&parts.attr, &none);

  std::vector<std::string> argv_text;
  if (!keeper.empty()) {
    argv_text.push_back(keeper.string());
    argv_text.emplace_back(command.outlives_application ? "stays" : "ends");
  }
  argv_text.push_back(command.program.string());
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // No start once the starts are closed; a keeper is in the waited set before the close can look.
  std::unique_lock admitting(starts().mu);
  if (starts().closed) return std::unexpected(OsError{ECANCELED});
  // Until the child is registered, the reaper thread cannot take it for an orphan.
  auto registering = detail::lock_own_children();
  if (command.own_pid_namespace || command.own_session) {
    auto started = spawn_by_clone(command, in, out, err, argv.data(), envp.data(), registering);
    if (!started) return std::unexpected(started.error());
    pid = *started;
  } else {
    const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &parts.files, &parts.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(OsError{rc});
  }
  detail::own_child_started(pid);
  registering.unlock();
  std::optional<WaitedKeeper> waited;
  if (!keeper.empty()) waited.emplace(pid);
  admitting.unlock();

  std::optional<Child::State::Keeper> kept;
  UniqueFd pidfd;
  if (!keeper.empty()) {
    keeper_end.reset();
    auto program = keeper_started(pid, keeper_socket);
    if (waited->settle()) {
      // The starts closed meanwhile: a program started all the same goes at once, by its pidfd.
      if (program && program->pidfd) (void)::syscall(SYS_pidfd_send_signal, program->pidfd.get(), SIGKILL, nullptr, 0);
      program = std::unexpected(OsError{ECANCELED});
    }
    if (!program) {
      // A keeper that did not start its program has nothing to keep.
      end_keeper(pid);
      return std::unexpected(program.error());
    }
    waited.reset();
    kept = Child::State::Keeper{pid, std::move(keeper_socket), std::nullopt, false, 0};
    pid = program->pid;
    pidfd = std::move(program->pidfd);
  } else {
    pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

  auto state = std::make_shared<Child::State>();
  state->pid = pid;
  state->keeper = std::move(kept);
  state->tracker = tracker;
  state->end_signal = command.end_signal;
  state->end_grace = command.end_grace;
  state->group_ends_with_leader = command.group_ends_with_leader;
  if (tracker) tracker->adopt(pid);
  state->pidfd = std::move(pidfd);
  if (state->keeper) {
    // Should the keeper be killed, its program is ended as soon as the keeper has been reaped.
    std::lock_guard lock(state->mu);
    state->keeper->ticket = detail::hold_keeper(state->keeper->pid, [weak = std::weak_ptr<Child::State>(state)] {
      if (auto s = weak.lock()) s->keeper_lost();
    });
  }
  if (in) state->in = std::move(in->write);
  if (out) state->out = std::move(out->read);
  if (err) state->err = std::move(err->read);
  return Child(std::move(state));
}

bool own_pid_namespaces_work() {
  static const bool works = [] {
    const NamespaceMaps maps;
    const pid_t pid = clone_process(true);
    if (pid < 0) return false;
    if (pid == 0) {
      // The first process of the namespace, with its maps, and a process of its own inside.
      if (write_maps(maps) != 0 || ::syscall(SYS_getpid) != 1) ::_exit(1);
      const pid_t inner = clone_process(false);
      if (inner < 0) ::_exit(2);
      if (inner == 0) ::_exit(0);
      int raw = 0;
      while (::waitpid(inner, &raw, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(raw) && WEXITSTATUS(raw) == 0 ? 0 : 3);
    }
    // A probe that does not end in time is taken for a namespace that does not work.
    const auto ended = reap_within(pid, std::chrono::seconds(10));
    return ended && ended->success();
  }();
  return works;
}

namespace {
sigset_t pipe_signal() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

SigpipeHold::SigpipeHold() noexcept {
  const sigset_t pipe_set = pipe_signal();
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeHold::~SigpipeHold() {
  if (broke_ && !was_pending_) {
    const sigset_t pipe_set = pipe_signal();
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

std::expected<void, OsError> write_all(int fd, std::string_view data) {
  SigpipeHold hold;
  std::expected<void, OsError> out;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      out = std::unexpected(OsError{EIO});
      break;
    }
    const int code = errno;
    if (code == EPIPE) hold.write_broke();
    out = std::unexpected(OsError{code});
    break;
  }
  return out;
}

std::optional<std::uint64_t> resident_bytes(pid_t pid) {
  // Where /proc names processes by an outer namespace's ids, the process is found by a pidfd.
  pid_t seen = pid;
  if (!detail::proc_is_own_namespace()) {
    const UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto there = detail::proc_id_of(fd.get());
    if (!there) return std::nullopt;
    seen = *there;
  }
  const std::string text = detail::read_proc_file("/proc/" + std::to_string(seen) + "/statm");
  const auto space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  std::string_view resident(text);
  resident.remove_prefix(space + 1);
  resident = resident.substr(0, resident.find(' '));
  std::uint64_t pages = 0;
  auto [p, ec] = std::from_chars(resident.data(), resident.data() + resident.size(), pages);
  if (ec != std::errc() || p == resident.data()) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return pages * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> total_physical_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::expected<std::uint64_t, OsError> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(OsError{errno});
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(OsError{errno});
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool group_alive(pid_t pgid) {
  const pid_t one[] = {pgid};
  return !groups_alive(one).empty();
}

std::vector<pid_t> groups_alive(std::span<const pid_t> pgids) {
  // A group gone whole answers no signal; one that answers may hold only zombies, so the members'
  // states are looked at, for every such group in one walk.
  std::vector<pid_t> answering;
  for (const pid_t g : pgids) {
    if (g > 1 && ::kill(-g, 0) == 0) answering.push_back(g);
  }
  if (answering.empty()) return {};
  // A /proc of another namespace names the groups by its own ids: each is translated through its
  // leader, and one whose leader is gone (nothing left to translate it by) counts as alive.
  std::vector<pid_t> seen(answering.begin(), answering.end());
  std::vector<bool> alive(answering.size(), false);
  std::size_t found = 0;
  if (!detail::proc_is_own_namespace()) {
    for (std::size_t i = 0; i < answering.size(); ++i) {
      const auto there = detail::proc_id(answering[i]);
      if (there) {
        seen[i] = *there;
      } else {
        alive[i] = true;
        ++found;
      }
    }
  }
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return answering;
  while (found < answering.size()) {
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0) continue;
    const auto stat = detail::read_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    for (std::size_t i = 0; i < answering.size(); ++i) {
      if (!alive[i] && stat->group == seen[i]) {
        alive[i] = true;
        ++found;
      }
    }
  }
  ::closedir(dir);
  std::vector<pid_t> out;
  for (std::size_t i = 0; i < answering.size(); ++i) {
    if (alive[i]) out.push_back(answering[i]);
  }
  return out;
}

}  // namespace kova::process
