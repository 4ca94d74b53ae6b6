// Reading the kernel's process files. A process may end while its file is read, and a file
// stream then throws from inside its read; these reads answer empty instead.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

namespace kova::process::detail {

// The whole file, or empty when it cannot be read whole (the process ended, no permission).
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    break;
  }
  ::close(fd);
  return text;
}

// What /proc/<pid>/stat tells of a process.
struct ProcStat {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  char state = '?';              // 'T' stopped, 't' stopped by its tracer, 'Z' a zombie
  unsigned long long start = 0;  // clock ticks after boot: with the pid, names one process
};
std::optional<ProcStat> read_stat(pid_t pid);

inline bool stopped_state(char state) { return state == 'T' || state == 't'; }

// Whether the /proc mounted names processes by the ids of this process's pid namespace. One
// entered without a /proc of its own (unshare -pf without --mount-proc) still sees the outer one,
// which names every process, ours too, by the outer namespace's ids.
inline bool proc_is_own_namespace() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link);
  pid_t seen = 0;
  if (n <= 0 || std::from_chars(link, link + n, seen).ptr != link + n) return false;
  return seen == static_cast<pid_t>(::syscall(SYS_getpid));
}
// The id by which the /proc mounted names the process `pidfd` stands for (its fdinfo tells), or
// nullopt where that /proc does not show it (a /proc of a namespace it is not in, none at all),
// or it has been reaped.
std::optional<pid_t> proc_id_of(int pidfd);
// The id by which that /proc names the process this namespace calls `pid` (the same id where /proc
// is this namespace's own), and the id here of the process it names `seen`; nullopt where /proc
// does not show the one, or the other is not in this namespace.
std::optional<pid_t> proc_id(pid_t pid);
std::optional<pid_t> id_from_proc(pid_t seen);

// The mark of a tree started in a session of its own: a hard limit of file locks (a limit the
// system no longer applies) below this process's own. No unprivileged process can raise its
// hard limit, so every process of such a tree carries the mark, whatever session, group or
// parent it took since; what the programs started for the user leave does not. None where this
// process's own limit is already 0.
std::optional<rlimit> contained_tree_limit();
// True when the process (by the id /proc names it) carries the mark (also when no mark can be set, or its limits cannot
// be read: then everything that leaves our session is taken for a contained tree's).
bool carries_contained_mark(pid_t pid);

}  // namespace kova::process::detail
