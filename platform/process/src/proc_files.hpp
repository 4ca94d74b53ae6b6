// Reading the kernel's process files. A process may end while its file is read, and a file
// stream then throws from inside its read; these reads answer empty instead.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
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
bool proc_is_own_namespace();
// The id by which the /proc mounted names the process `pidfd` stands for (its fdinfo tells), or
// nullopt where that /proc does not show it (a /proc of a namespace it is not in, none at all),
// or it has been reaped.
std::optional<pid_t> proc_id_of(int pidfd);

// The mark of a tree started in a session of its own: a hard limit of file locks (a limit the
// system no longer applies) below this process's own. No unprivileged process can raise its
// hard limit, so every process of such a tree carries the mark, whatever session, group or
// parent it took since; what the programs started for the user leave does not. None where this
// process's own limit is already 0.
std::optional<rlimit> contained_tree_limit();
// True when the process carries the mark (also when no mark can be set, or its limits cannot
// be read: then everything that leaves our session is taken for a contained tree's).
bool carries_contained_mark(pid_t pid);

}  // namespace kova::process::detail
