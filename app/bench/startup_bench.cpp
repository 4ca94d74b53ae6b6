// Start-up of the headless executable beside a bare exec of /bin/true: from the exec to the
// first answer (get_health written at once), on a fresh data root and on one an earlier run
// has filled; and what an idle headless process holds: resident memory, its threads, the shared
// objects it maps and whether any of those only some commands use (the desktop's GTK and WebKit,
// the HTTP stack, ICU, the parsers) are among them. KOVA_BENCH_EXECUTABLE times another build of
// kova (an earlier one, say) in place of this build's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kova/benchkit/peak_memory.hpp"

extern char** environ;

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path scratch_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("kova-startup-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string executable() {
  const char* other = std::getenv("KOVA_BENCH_EXECUTABLE");
  return other != nullptr && *other != '\0' ? std::string(other) : std::string(KOVA_EXECUTABLE);
}

// The headless executable on a data root, started by posix_spawn with its standard input and
// output on pipes.
class Headless {
 public:
  explicit Headless(const fs::path& dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"KOVA_APP_ENV=test", "KOVA_DATA_DIR=" + (dir / "root").string(),
                                    "KOVA_SHELL=headless", "HOME=" + dir.string(),
                                    "XDG_DATA_HOME=" + (dir / "xdg").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = executable();
    char* argv[] = {program.data(), nullptr};
    started_ = Clock::now();
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Headless() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // Writes the call and reads up to its answer (empty when the process ended first).
  std::string call(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) < 0) return {};
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string r = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (r.find("\"id\":") != std::string::npos) return r;
        continue;
      }
      char b[8192];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return {};
      buffer_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  Clock::time_point started_;
};

constexpr const char* kFirstCall = R"({"id":1,"cmd":"get_health"})";

// From the exec to the first answer, once per iteration; the data root is new for each run
// or, with `warm`, one that a run before the timing filled.
void run_first_answers(benchmark::State& state, bool warm) {
  const fs::path base = scratch_dir(warm ? "warm" : "fresh");
  if (warm) {
    Headless first(base);
    if (first.call(kFirstCall).empty()) state.SkipWithError("no answer");
  }
  std::size_t run = 0;
  for (auto _ : state) {
    const fs::path dir = warm ? base : base / std::to_string(run++);
    if (!warm) fs::create_directories(dir);
    Headless kova(dir);
    const std::string answer = kova.call(kFirstCall);
    const auto took = Clock::now() - kova.started();
    if (answer.empty()) {
      state.SkipWithError("no answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  // The goal beside the figure: the first answer within 20 ms on a fresh data root, 10 ms on a
  // warm one.
  state.counters["goal_ms"] = warm ? 10 : 20;
  fs::remove_all(base);
}

void BM_Headless_FirstAnswer_FreshDataRoot(benchmark::State& state) { run_first_answers(state, false); }
BENCHMARK(BM_Headless_FirstAnswer_FreshDataRoot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Headless_FirstAnswer_WarmDataRoot(benchmark::State& state) { run_first_answers(state, true); }
BENCHMARK(BM_Headless_FirstAnswer_WarmDataRoot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The floor any start-up pays: the exec of a program that does nothing.
void BM_Exec_BinTrue(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start /bin/true");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_Exec_BinTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A field of /proc/<pid>/status in kB.
double status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream fields(line.substr(field.size() + 1));
      long long kb = 0;
      fields >> kb;
      return static_cast<double>(kb);
    }
  }
  return -1;
}

// The libraries only some commands use, opened when one first needs them: the desktop's, the
// HTTP stack (libcurl and what it brings), ICU and the page and feed parsers.
constexpr std::string_view kOnDemand[] = {
    "libgtk",  "libwebkit", "libjavascriptcore", "libcurl", "libgnutls", "libnettle", "libgssapi", "libkrb5",
    "libldap", "libssh2",   "libnghttp2",        "librtmp", "libidn2",   "libunistring", "libpsl",    "libicuuc", "libicudata",
    "libgumbo", "libpugixml"};

bool on_demand(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  for (std::string_view library : kOnDemand) {
    if (name.rfind(library, 0) == 0) return true;
  }
  return false;
}

std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// What an idle headless process holds, three seconds after its first answer: past the two
// seconds that an idle thread of the blocking pool waits before it ends.
void BM_Headless_IdleMemory(benchmark::State& state) {
  const fs::path dir = scratch_dir("idle");
  for (auto _ : state) {
    Headless kova(dir);
    if (kova.call(kFirstCall).empty()) {
      state.SkipWithError("no answer");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::set<std::string> objects;
    bool desktop = false;
    std::set<std::string> loaded_early;
    std::ifstream maps("/proc/" + std::to_string(kova.pid()) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      const auto slash = line.find('/');
      if (slash == std::string::npos) continue;
      const std::string path = line.substr(slash);
      if (path.find(".so") == std::string::npos) continue;
      objects.insert(path);
      desktop |= path.find("libgtk") != std::string::npos || path.find("libwebkit") != std::string::npos ||
                 path.find("libjavascriptcore") != std::string::npos;
      if (on_demand(path)) loaded_early.insert(fs::path(path).filename().string());
    }
    std::string names;
    for (const auto& object : objects) names += (names.empty() ? "" : " ") + fs::path(object).filename().string();
    std::fprintf(stderr, "an idle process maps %zu shared objects: %s\n", objects.size(), names.c_str());
    std::string early;
    for (const auto& name : loaded_early) early += (early.empty() ? "" : " ") + name;
    if (!early.empty()) std::fprintf(stderr, "mapped before a command needs them: %s\n", early.c_str());
    state.counters["rss_kb"] = status_kb(kova.pid(), "VmRSS");
    // The goals beside the figures: an idle process under 20 MB resident, with at most 8 threads
    // and none of the libraries only some commands use.
    state.counters["rss_goal_kb"] = 20 * 1024;
    state.counters["threads"] = static_cast<double>(thread_count(kova.pid()));
    state.counters["threads_goal"] = 8;
    state.counters["on_demand_mapped"] = static_cast<double>(loaded_early.size());
    state.counters["rss_anon_kb"] = status_kb(kova.pid(), "RssAnon");
    state.counters["rss_file_kb"] = status_kb(kova.pid(), "RssFile");
    state.counters["shared_objects"] = static_cast<double>(objects.size());
    state.counters["desktop_mapped"] = desktop ? 1 : 0;
  }
  fs::remove_all(dir);
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_Headless_IdleMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kova::app
