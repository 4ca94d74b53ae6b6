// What a process's tree leaves behind: the children lists and the process table read from /proc,
// and ending every child of a subreaper until none is left.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kova/process/process.hpp"
#include "proc_files.hpp"

namespace kova::process {
namespace {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  unsigned long long start = 0;  // clock ticks after boot: with the pid, names one process
};

std::optional<ProcessEntry> read_entry(pid_t pid) {
  const std::string text = detail::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The name may hold blanks and parentheses: the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(close + 2);
  ProcessEntry e;
  e.pid = pid;
  e.state = rest.front();
  // Fields from the state on: state(3) ppid(4) ... starttime(22).
  int field = 3;
  std::size_t at = 0;
  while (field < 22 && at < rest.size()) {
    const std::size_t next = rest.find(' ', at);
    const std::string_view word = rest.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (field == 4) std::from_chars(word.data(), word.data() + word.size(), e.parent);
    if (next == std::string_view::npos) return std::nullopt;
    at = next + 1;
    ++field;
  }
  const std::string_view word = rest.substr(at, rest.find(' ', at) - at);
  if (std::from_chars(word.data(), word.data() + word.size(), e.start).ec != std::errc()) return std::nullopt;
  return e;
}

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* d = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name(d->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0) continue;
    if (auto e = read_entry(pid)) out.push_back(*e);
  }
  ::closedir(dir);
  return out;
}

// True when the process's environment holds the entry exactly, or (prefix) an entry starting so.
bool environment_has(pid_t pid, std::string_view entry, bool prefix) {
  const std::string text = detail::read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view item = std::string_view(text).substr(at, end - at);
    if (prefix ? item.starts_with(entry) : item == entry) return true;
    at = end + 1;
  }
  return false;
}

// Sends the signal to exactly the process that was found: a pidfd pins it, and its start time
// shows the pid was not handed to another since.
bool signal_found(const ProcessEntry& e, int sig) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, e.pid, 0));
  if (fd < 0) return false;
  bool sent = false;
  if (auto now = read_entry(e.pid); now && now->start == e.start) {
    sent = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  }
  ::close(fd);
  return sent;
}

}  // namespace

namespace {

// The processes below this one that the choice takes, the root itself excepted.
template <class Takes>
std::vector<ProcessEntry> choose(pid_t root, Takes takes, std::vector<EndedProcess>* dead_under_root = nullptr) {
  const pid_t self = ::getpid();
  const auto table = process_table();
  std::unordered_map<pid_t, std::vector<const ProcessEntry*>> children;
  for (const auto& e : table) children[e.parent].push_back(&e);
  // Our own tree, and which of it lies under the root.
  std::vector<ProcessEntry> out;
  std::vector<std::pair<pid_t, bool>> walk{{self, false}};
  std::set<pid_t> seen{self};
  while (!walk.empty()) {
    auto [pid, under_root] = walk.back();
    walk.pop_back();
    auto it = children.find(pid);
    if (it == children.end()) continue;
    for (const ProcessEntry* c : it->second) {
      if (!seen.insert(c->pid).second) continue;
      const bool below = under_root || c->pid == root;
      walk.emplace_back(c->pid, below);
      if (c->pid == root) continue;
      if (c->state == 'Z') {
        // Dead already: given to us when the root ends, and then ours to reap.
        if (under_root && root > 0 && dead_under_root) dead_under_root->push_back({c->pid, c->start});
        continue;
      }
      if ((under_root && root > 0) || takes(*c)) out.push_back(*c);
    }
  }
  return out;
}

template <class Takes>
std::vector<EndedProcess> end_chosen(pid_t root, Takes takes) {
  const pid_t self = ::getpid();
  std::vector<EndedProcess> ended;
  // A process may fork between a reading of the table and the signals: frozen ones cannot, so
  // each round stops what it finds, then kills it, until a round finds nothing more.
  for (int round = 0; round < 16; ++round) {
    auto found = choose(root, takes, round == 0 ? &ended : nullptr);
    if (found.empty()) break;
    for (const auto& e : found) signal_found(e, SIGSTOP);
    for (const auto& e : found) {
      if (signal_found(e, SIGKILL)) ended.push_back({e.pid, e.start});
    }
  }
  for (const auto& e : ended) {
    auto now = read_entry(e.pid);
    if (!now || now->start != e.start || now->parent != self) continue;
    int status = 0;
    while (::waitpid(e.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return ended;
}

}  // namespace

bool become_child_subreaper() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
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
      out.push_back(child);
      at = static_cast<std::size_t>(end - text.data()) + 1;
    }
  }
  ::closedir(dir);
  if (!listed) {
    // A system without the children lists: the whole table, by parent.
    for (const auto& e : process_table())
      if (e.parent == pid) out.push_back(e.pid);
  }
  return out;
}

std::optional<unsigned long long> start_time_of(pid_t pid) {
  auto e = read_entry(pid);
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

std::vector<EndedProcess> end_all_marked_descendants() {
  const std::string prefix = std::string(kDescendantMark) + "=";
  return end_chosen(-1, [&](const ProcessEntry& e) { return environment_has(e.pid, prefix, true); });
}

}  // namespace kova::process
