// A process's state letter, read from after the last ')' of its stat file (its name may hold any).
#include "kova/testkit/process_state.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kova/testkit/file_text.hpp"

namespace kova::testkit {

char process_state(pid_t pid) {
  const std::string text = file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool process_running(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z';
}

std::optional<long long> status_field_bytes(pid_t pid, std::string_view field) {
  const std::string text = "\n" + file_text("/proc/" + std::to_string(pid) + "/status");
  const std::string key = "\n" + std::string(field) + ":";
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::atoll(text.c_str() + at + key.size()) * 1024;  // kB
}

long long peak_resident_bytes(pid_t pid) { return status_field_bytes(pid, "VmHWM").value_or(0); }

double processor_seconds(pid_t pid) {
  const std::string text = file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: the state is the third field; user and system time the 14th and 15th.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long user = 0;
  long long system = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) user = std::atoll(field.c_str());
    if (n == 15) system = std::atoll(field.c_str());
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

// Adds each thread's wait of /proc/<pid>/task to `waits` and, with `runs`, its time on a
// processor; with `children`, what each started.
void add_processor_waits(pid_t pid, std::map<pid_t, long long>& waits, std::map<pid_t, long long>* runs,
                         std::vector<pid_t>* children) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    long long on_processor = 0, waited = 0;
    if (stat >> on_processor >> waited) {
      const pid_t tid = std::atoi(task.path().filename().c_str());
      waits[tid] = waited;
      if (runs) (*runs)[tid] = on_processor;
    }
    if (!children) continue;
    std::ifstream listed(task.path() / "children");
    for (pid_t child = 0; listed >> child;) children->push_back(child);
  }
}

}  // namespace

std::map<pid_t, long long> processor_waits(pid_t pid) {
  std::map<pid_t, long long> waits;
  add_processor_waits(pid, waits, nullptr, nullptr);
  return waits;
}

ProcessorTimes tree_processor_times(pid_t root) {
  ProcessorTimes times;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    add_processor_waits(pid, times.waits, &times.runs, &pending);
  }
  return times;
}

std::map<pid_t, long long> tree_processor_waits(pid_t root) { return tree_processor_times(root).waits; }

long long most_waited_ms(const std::map<pid_t, long long>& before, const std::map<pid_t, long long>& after) {
  long long most = 0;
  for (const auto& [tid, ns] : after) {
    const auto it = before.find(tid);
    most = std::max(most, ns - (it == before.end() ? 0 : it->second));
  }
  return most / 1'000'000;
}

pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return child;
}

}  // namespace kova::testkit
