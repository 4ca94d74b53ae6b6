// posix_spawn with a process group of its own, pipes for the standard streams, a pidfd that
// tells when the leader ends, and the group killed before its leader is reaped.
#include "kova/process/process.hpp"

#include "proc_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kova::process {

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string OsError::text() const {
  char buffer[256];
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

struct Child::State {
  std::mutex mu;
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in, out, err;
  bool reaped = false;
  ExitStatus status;
  GroupTracker* tracker = nullptr;
  std::string mark;  // empty: descendants are not followed

  ~State() { kill(); }

  static ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
      s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      s.signal = WTERMSIG(raw);
    }
    return s;
  }

  // Under mu, with the leader ended or killed: reap it (waits at most for a SIGKILL to land).
  void reap_locked() {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    // ECHILD: someone else reaped it (a shutdown path); the status is unknown then.
    status = r == pid ? decode(raw) : ExitStatus{};
    reaped = true;
    if (tracker) tracker->forget(pid);
  }

  // Under mu: true while the leader is still ours to reap (running or a zombie), so that its
  // process id, and the group's, cannot have been given to anyone else.
  bool still_ours_locked(bool& ended) {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // Reaped elsewhere (a shutdown path): nothing of it is ours any more.
      reaped = true;
      if (tracker) tracker->forget(pid);
      return false;
    }
    ended = info.si_pid != 0;
    return true;
  }

  void kill() {
    std::lock_guard lock(mu);
    if (reaped || pid <= 0) return;
    bool ended = false;
    if (!still_ours_locked(ended)) return;
    // What left the group goes first, while the leader still holds what lies under it.
    std::vector<EndedProcess> left;
    if (!mark.empty()) left = end_descendants(pid, mark);
    ::kill(-pid, SIGKILL);
    reap_locked();
    // The ones it held are given to us as it ends.
    if (!left.empty()) reap_ended(left);
  }

  std::optional<ExitStatus> try_wait() {
    std::lock_guard lock(mu);
    if (reaped) return status;
    if (pid <= 0) return ExitStatus{};
    bool ended = false;
    if (!still_ours_locked(ended)) return status;
    if (!ended) return std::nullopt;
    // Ended: what it left in its group goes with it, and what it left elsewhere.
    std::vector<EndedProcess> left;
    if (!mark.empty()) left = end_descendants(pid, mark);
    ::kill(-pid, SIGKILL);
    reap_locked();
    if (!left.empty()) reap_ended(left);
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

std::optional<ExitStatus> Child::try_wait() {
  if (!state_) return ExitStatus{};
  return state_->try_wait();
}

ExitStatus Child::wait() {
  if (!state_) return ExitStatus{};
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->reaped) return state_->status;
    }
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (auto s = state_->try_wait()) return *s;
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

// 32 hexadecimal digits from the system's random source; empty when it fails.
std::string random_mark() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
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
    // A child's mark is its own, never one inherited from this process.
    return name == kDescendantMark;
  };
  for (char** e = environ; e && *e; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  for (const auto& [k, v] : command.env_set) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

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
  // Nothing of this process but the three streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&parts.files, 3);
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&parts.files, command.working_dir->c_str());

  posix_spawnattr_setflags(&parts.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&parts.attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&parts.attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&parts.attr, &none);

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.string());
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment(command);
  std::string mark;
  if (command.mark_descendants) {
    mark = random_mark();
    if (mark.empty()) return std::unexpected(OsError{errno == 0 ? EIO : errno});
    env_text.push_back(std::string(kDescendantMark) + "=" + mark);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &parts.files, &parts.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(OsError{rc});

  auto state = std::make_shared<Child::State>();
  state->pid = pid;
  state->tracker = tracker;
  state->mark = std::move(mark);
  if (tracker) tracker->adopt(pid);
  state->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (in) state->in = std::move(in->write);
  if (out) state->out = std::move(out->read);
  if (err) state->err = std::move(err->read);
  return Child(std::move(state));
}

std::expected<void, OsError> write_all(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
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
    if (code == EPIPE && !was_pending) {
      // The write raised SIGPIPE for this thread: take it before unblocking.
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    out = std::unexpected(OsError{code});
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return out;
}

std::optional<std::uint64_t> resident_bytes(pid_t pid) {
  const std::string text = detail::read_proc_file("/proc/" + std::to_string(pid) + "/statm");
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
  if (::kill(-pgid, 0) != 0) return false;
  // The group answers signals while it holds zombies; look at the members' states.
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool alive = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string text = detail::read_proc_file(std::string("/proc/") + e->d_name + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

}  // namespace kova::process
