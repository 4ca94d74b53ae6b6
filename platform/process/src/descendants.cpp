// What a process's tree leaves behind: the children lists and the process table read from /proc,
// and ending every child of a subreaper until none is left.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kova/process/process.hpp"
#include "proc_files.hpp"

namespace kova::process {

std::optional<detail::ProcStat> detail::read_stat(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The name may hold blanks and parentheses: the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(close + 2);
  ProcStat e;
  e.pid = pid;
  e.state = rest.front();
  // Fields from the state on: state(3) ppid(4) pgrp(5) session(6) ... starttime(22).
  int field = 3;
  std::size_t at = 0;
  while (field < 22 && at < rest.size()) {
    const std::size_t next = rest.find(' ', at);
    const std::string_view word = rest.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    pid_t* target = field == 4 ? &e.parent : field == 5 ? &e.group : field == 6 ? &e.session : nullptr;
    if (target) std::from_chars(word.data(), word.data() + word.size(), *target);
    if (next == std::string_view::npos) return std::nullopt;
    at = next + 1;
    ++field;
  }
  const std::string_view word = rest.substr(at, rest.find(' ', at) - at);
  if (std::from_chars(word.data(), word.data() + word.size(), e.start).ec != std::errc()) return std::nullopt;
  return e;
}

std::optional<pid_t> detail::proc_id_of(int pidfd) {
  if (pidfd < 0) return std::nullopt;
  // "Pid:" is the id in the namespace of the /proc read: 0 where it does not show the process,
  // -1 once it has been reaped.
  const std::string text = read_proc_file("/proc/self/fdinfo/" + std::to_string(pidfd));
  constexpr std::string_view key = "\nPid:";
  const auto at = ("\n" + text).find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + key.size() - 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  pid_t id = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), id).ec != std::errc() || id <= 0) return std::nullopt;
  return id;
}

std::optional<pid_t> detail::proc_id(pid_t pid) {
  if (proc_is_own_namespace()) return pid;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  const auto seen = proc_id_of(fd);
  ::close(fd);
  return seen;
}

namespace {

// The ids of the "NSpid:" line of /proc/<pid>/status: from /proc's namespace down to the
// process's own.
std::vector<pid_t> namespace_ids(const std::string& pid) {
  std::vector<pid_t> ids;
  const std::string text = "\n" + detail::read_proc_file("/proc/" + pid + "/status");
  const auto at = text.find("\nNSpid:");
  if (at == std::string::npos) return ids;
  std::string_view rest = std::string_view(text).substr(at + 7);
  rest = rest.substr(0, rest.find('\n'));
  for (;;) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    pid_t id = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc()) break;
    ids.push_back(id);
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return ids;
}

}  // namespace

std::optional<pid_t> detail::id_from_proc(pid_t seen) {
  if (proc_is_own_namespace()) return seen;
  // This namespace is as many levels below /proc's as our own line has ids after the first.
  const auto ours = namespace_ids("self");
  const auto theirs = namespace_ids(std::to_string(seen));
  if (ours.empty() || theirs.size() < ours.size() || theirs.front() != seen) return std::nullopt;
  return theirs[ours.size() - 1];
}

namespace {

// Far below the usual "unlimited", and far above any number of locks a program would ask for.
constexpr rlim_t kMarkedLocks = 0x6b6f7661;

rlim_t own_hard_locks() {
  static const rlim_t hard = [] {
    rlimit l{};
    return ::getrlimit(RLIMIT_LOCKS, &l) == 0 ? l.rlim_max : rlim_t{0};
  }();
  return hard;
}

// The hard limit of file locks in /proc/<pid>/limits (readable for every process).
std::optional<rlim_t> hard_locks_of(pid_t pid) {
  const std::string text = detail::read_proc_file("/proc/" + std::to_string(pid) + "/limits");
  constexpr std::string_view name = "Max file locks";
  const auto at = text.find(name);
  if (at == std::string::npos) return std::nullopt;
  const auto line_end = text.find('\n', at);
  std::string_view rest = std::string_view(text).substr(at + name.size(), line_end == std::string::npos ? std::string::npos : line_end - at - name.size());
  std::string_view fields[2];
  for (auto& field : fields) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    field = rest.substr(0, rest.find(' '));
    rest.remove_prefix(field.size());
  }
  if (fields[1] == "unlimited") return RLIM_INFINITY;
  rlim_t value = 0;
  const auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), value);
  if (ec != std::errc() || end != fields[1].data() + fields[1].size()) return std::nullopt;
  return value;
}

std::vector<detail::ProcStat> process_table() {
  std::vector<detail::ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* d = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name(d->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0) continue;
    if (auto e = detail::read_stat(pid)) out.push_back(*e);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::optional<rlimit> detail::contained_tree_limit() {
  const rlim_t ours = own_hard_locks();
  if (ours == 0) return std::nullopt;
  rlimit l{};
  if (::getrlimit(RLIMIT_LOCKS, &l) != 0) return std::nullopt;
  l.rlim_max = ours == RLIM_INFINITY ? kMarkedLocks : std::min(kMarkedLocks, ours - 1);
  l.rlim_cur = std::min(l.rlim_cur, l.rlim_max);
  return l;
}

bool detail::carries_contained_mark(pid_t pid) {
  if (!contained_tree_limit()) return true;
  const auto hard = hard_locks_of(pid);
  return !hard || *hard < own_hard_locks();
}

bool become_child_subreaper() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  // Where /proc names processes by an outer namespace's ids, the ids are translated both ways.
  const bool own = detail::proc_is_own_namespace();
  const auto seen = detail::proc_id(pid);
  if (!seen) return out;
  const auto add = [&](pid_t child) {
    if (own) {
      out.push_back(child);
    } else if (const auto here = detail::id_from_proc(child)) {
      out.push_back(*here);
    }
  };
  const std::string task = "/proc/" + std::to_string(*seen) + "/task";
  DIR* dir = ::opendir(task.c_str());
  if (dir == nullptr) return out;
  bool listed = false;
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    const int fd = ::open((task + "/" + d->d_name + "/children").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    listed = true;
    const std::string text = detail::read_proc_file(task + "/" + d->d_name + "/children");
    std::size_t at = 0;
    while (at < text.size()) {
      pid_t child = 0;
      auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), child);
      if (ec != std::errc()) break;
      add(child);
      at = static_cast<std::size_t>(end - text.data()) + 1;
    }
  }
  ::closedir(dir);
  if (!listed) {
    // A system without the children lists: the whole table, by parent.
    for (const auto& e : process_table())
      if (e.parent == *seen) add(e.pid);
  }
  return out;
}

std::optional<unsigned long long> start_time_of(pid_t pid) {
  const auto seen = detail::proc_id(pid);
  if (!seen) return std::nullopt;
  auto e = detail::read_stat(*seen);
  if (!e) return std::nullopt;
  return e->start;
}

bool end_all_children(std::chrono::milliseconds limit) {
  const pid_t self = ::getpid();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Our own children cannot be handed to anyone else before we reap them: a signal by pid
    // reaches exactly them. A killed child's children come to us before it can be reaped.
    for (pid_t child : children_of(self)) ::kill(child, SIGKILL);
    bool reaped = false;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r > 0) {
        reaped = true;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECHILD) return true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A list may miss a child that came while it was read: the next round has it.
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kova::process
