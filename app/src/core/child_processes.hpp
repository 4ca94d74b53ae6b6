// Child processes of the application (kernels, AI tools): each in its own process group, so that
// one signal ends the child with everything it started, on every shutdown path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "kova/process/process.hpp"

namespace kova::app {

class ChildProcesses : public process::GroupTracker {
 public:
  ChildProcesses() = default;
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;

  // Starts argv[0] (looked up on PATH) with argv, no shell, in a new process group (under the
  // keeper, when there is one); remembers it, and holds its handle until terminate_all.
  std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv);
  // Remembers a child started elsewhere; it must lead its own process group.
  void adopt(pid_t pid) override;
  // Forgets a child that has ended and been reaped by its owner.
  void forget(pid_t pid) override;

  // Ends every remembered group: SIGTERM, then SIGKILL to the groups still alive after the
  // grace time, and reaps the leaders. Safe to call more than once and from any thread.
  void terminate_all(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<pid_t> groups_;
  std::vector<process::Child> started_;
};

}  // namespace kova::app
