// Process groups of the application's children and their ending at shutdown.
#include "core/child_processes.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/process/process.hpp"

namespace kova::app {

std::expected<pid_t, std::string> ChildProcesses::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no program"));
  const auto program =
      argv[0].find('/') == std::string::npos ? process::find_on_path(argv[0]) : std::optional(std::filesystem::path(argv[0]));
  if (!program) return std::unexpected(std::string(std::strerror(ENOENT)));
  // Standard input and output are not the child's: in headless mode they carry the protocol.
  auto child = process::spawn(process::Command{.program = *program,
                                               .args = {argv.begin() + 1, argv.end()},
                                               .in = process::Stdio::Null,
                                               .out = process::Stdio::Null,
                                               .err = process::Stdio::Inherit},
                              this);
  if (!child) return std::unexpected(child.error().text());
  const pid_t pid = child->pid();
  std::lock_guard lock(mutex_);
  started_.push_back(std::move(*child));
  return pid;
}

void ChildProcesses::adopt(pid_t pid) {
  // A group ended by its id at shutdown: never every process (-1) nor our own group.
  if (pid <= 1 || pid == ::getpgrp()) return;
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
    // One walk of the process table a round for all the groups, not one each: a walk costs the
    // machine's count of processes.
    left = process::groups_alive(left);
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t g : left) {
    log::warn("kova.lifecycle", "child_process_killed", {{"pgid", static_cast<long>(g)}});
    ::kill(-g, SIGKILL);
  }
  // A leader a tracer holds is not waited for past the bound: the reaper thread takes it.
  for (pid_t g : left) (void)process::reap_within(g, process::kReapLimit);
  // The children started here end with their handles (killed, when still running, and reaped).
  std::vector<process::Child> started;
  {
    std::lock_guard lock(mutex_);
    started.swap(started_);
  }
  started.clear();
  // What the killed trees left came to this process (the subreaper of last resort where it is
  // one): it ends here, before the exit would hand it to the system.
  if (!process::end_orphans(grace)) log::warn("kova.lifecycle", "orphans_left");
}

}  // namespace kova::app
