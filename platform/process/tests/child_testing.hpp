// What the process tests share: reading a child's pipe, and a tracker that counts the groups.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "kova/process/process.hpp"

namespace kova::process::testing {

// Everything until the end of the pipe.
inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The first line of the descriptor, read byte by byte (what is left keeps the pipe open).
inline std::string first_line(int fd) {
  std::string out;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

struct Tracker : GroupTracker {
  std::mutex mu;
  std::set<pid_t> live;
  void adopt(pid_t g) override {
    std::lock_guard lock(mu);
    live.insert(g);
  }
  void forget(pid_t g) override {
    std::lock_guard lock(mu);
    live.erase(g);
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return live.size();
  }
};

}  // namespace kova::process::testing
