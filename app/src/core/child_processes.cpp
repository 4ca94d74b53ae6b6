// Process groups of the application's children and their ending at shutdown.
#include "core/child_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/process/process.hpp"

extern char** environ;

namespace kova::app {

std::expected<pid_t, std::string> ChildProcesses::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no program"));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child gets default handling of SIGPIPE and SIGTERM whatever this process ignores.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &def);
  // Standard input and output are not the child's: in headless mode they carry the protocol.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &files, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  adopt(pid);
  return pid;
}

void ChildProcesses::adopt(pid_t pid) {
  std::lock_guard lock(mutex_);
  groups_.push_back(pid);
}

void ChildProcesses::forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  groups_.erase(std::remove(groups_.begin(), groups_.end(), pid), groups_.end());
}

std::size_t ChildProcesses::size() const {
  std::lock_guard lock(mutex_);
  return groups_.size();
}

void ChildProcesses::terminate_all(std::chrono::milliseconds grace) {
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(mutex_);
    groups.swap(groups_);
  }
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  auto reap = [](pid_t g) {
    int status = 0;
    // Only our own children can be reaped; an adopted grandchild is not ours to wait for.
    while (::waitpid(g, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  };
  auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<pid_t> left = groups;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    for (pid_t g : left) reap(g);
    std::erase_if(left, [&](pid_t g) { return !process::group_alive(g); });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t g : left) {
    log::warn("kova.lifecycle", "child_process_killed", {{"pgid", static_cast<long>(g)}});
    ::kill(-g, SIGKILL);
  }
  // A leader a tracer holds is not waited for past the bound: the reaper thread takes it.
  for (pid_t g : left) (void)process::reap_within(g, process::kReapLimit);
  // What the killed trees left came to this process (the subreaper of last resort where it is
  // one): it ends here, before the exit would hand it to the system.
  if (!process::end_orphans(grace)) log::warn("kova.lifecycle", "orphans_left");
}

}  // namespace kova::app
