// Round trip of get_health: through the in-process dispatcher, through the shell's bridge thread,
// and through the real executable's headless front end; and the delay of the at-once path while a
// task-heavy load runs beside it. Each reports calls per second and the 99th percentile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "startup/context.hpp"
#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/shell/shell.hpp"

namespace kova::app {
namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's vector in place. With 200 times, p50 is element 100 and p99 element 198,
// counting from 0; with none, as after a failed first call, the percentiles are left out.
void report(benchmark::State& state, std::vector<double>& micros) {
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  benchkit::report_peak_memory(state);
}

void BM_GetHealth_Dispatcher(benchmark::State& state) {
  AppState app(AppConfig{});
  // No shell and no runtime: get_health has to be answered before dispatch_command returns, since
  // nothing here waits for the reply.
  CommandEnv env{&app, nullptr, {}};
  std::vector<double> micros;
  // Room for 1,048,576 times up front, so that growing the vector does not slow the loop and lower
  // calls_per_s until that many calls have been made.
  micros.reserve(1 << 20);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    shell::Invocation call;
    call.window = "main";
    call.command = "get_health";
    call.reply = shell::Reply([&](bool, std::string json) { bytes += json.size(); });
    dispatch_command(env, call);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(bytes);
  report(state, micros);
}
BENCHMARK(BM_GetHealth_Dispatcher);

// A reply the caller waits for.
struct Waiter {
  // Serves one waiter and one set per round. A set that comes before the wait is remembered in
  // `done`, and wait clears it again under the lock, ready for the next round.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard l(m);
    done = true;
    cv.notify_one();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
    done = false;
  }
};

// Takes the function by value, so it is moved into the coroutine's frame and lives until the task
// has run; a reference would dangle once the spawning call returned.
async::Task<void> run_now(std::function<void()> fn) {
  fn();
  co_return;
}

// Task commands run on the asynchronous runtime, as in the application.
std::unique_ptr<shell::Shell> make_shell(AppState& app, async::Runtime& rt, std::atomic<bool>* stop_load) {
  shell::ShellConfig config;
  config.access = build_access_rule();
  // The command exists only in this benchmark, so the application's access rule needs this extra
  // grant for it.
  config.access.grant("busy_task", "main");
  auto sh = std::make_unique<shell::Shell>(std::move(config));
  // The dispatcher is stored in the shell itself, so it holds a plain pointer; returning the
  // unique_ptr moves ownership but not the object. The state, the runtime and the stop flag are
  // held by reference or pointer and must outlive the shell, hence their place before it in the
  // callers.
  shell::Shell* raw = sh.get();
  auto spawn = [&rt](std::function<void()> fn) { rt.spawn(run_now(std::move(fn))); };
  sh->set_dispatcher([&app, raw, stop_load, spawn, &rt](shell::Invocation& call) {
    if (call.command == "busy_task") {
      // A task command that keeps a worker busy for about a millisecond.
      auto reply = call.reply;
      spawn([reply, stop_load] {
        // Volatile, so that the compiler cannot drop a loop whose result nobody uses.
        volatile std::uint64_t x = 0;
        // Checks the flag on each pass, so tasks still queued when the load stops end at once.
        // They reply all the same, which the count of calls in flight depends on.
        for (int i = 0; i < 400000 && !stop_load->load(); ++i) x = x + static_cast<std::uint64_t>(i) * 7;
        reply.ok("null");
      });
      return true;
    }
    return dispatch_command(CommandEnv{&app, raw, &rt}, call);
  });
  return sh;
}

// Has one get_health call outstanding at a time. The time runs from building the call to this
// thread waking up, so it includes the hand-over between threads. Waiting in each round also keeps
// the Waiter alive for the callback that refers to it.
void run_bridge_round_trips(benchmark::State& state, shell::Shell& sh) {
  Waiter w;
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = Clock::now();
    shell::Invocation call;
    call.window = "main";
    call.webview = "main";
    call.command = "get_health";
    call.args = json::Value(json::Object{});
    call.reply = sh.make_reply([&](bool, std::string) { w.set(); });
    sh.invoke(std::move(call));
    w.wait();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, micros);
}

void BM_GetHealth_ShellBridge(benchmark::State& state) {
  AppState app(AppConfig{});
  async::Runtime rt;
  std::atomic<bool> stop{false};
  auto sh = make_shell(app, rt, &stop);
  run_bridge_round_trips(state, *sh);
}
BENCHMARK(BM_GetHealth_ShellBridge)->UseRealTime();

// The at-once path while task commands keep every core busy beside it.
void BM_GetHealth_ShellBridge_UnderTaskLoad(benchmark::State& state) {
  AppState app(AppConfig{});
  async::Runtime rt;
  std::atomic<bool> stop{false};
  auto sh = make_shell(app, rt, &stop);
  // Two feeders keep the runtime's queue full of task commands (a few per worker in flight).
  const unsigned loaders = 2;
  // With 8 hardware threads this is 32; when the number is unknown it is reported as 0 and the
  // limit becomes 8. It is a soft limit: both feeders can pass the check at 32 and bring the count
  // to 34.
  const std::size_t max_in_flight = 4 * std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> feeders;
  std::atomic<std::size_t> in_flight{0};
  for (unsigned i = 0; i < loaders; ++i) {
    feeders.emplace_back([&] {
      while (!stop.load()) {
        if (in_flight.load() > max_in_flight) {
          std::this_thread::yield();
          continue;
        }
        // Counted before the call is made, because the reply may come before invoke returns and
        // would then take the unsigned count below zero.
        ++in_flight;
        shell::Invocation call;
        call.window = "main";
        call.webview = "main";
        call.command = "busy_task";
        call.args = json::Value(json::Object{});
        call.reply = sh->make_reply([&](bool, std::string) { --in_flight; });
        sh->invoke(std::move(call));
      }
    });
  }
  run_bridge_round_trips(state, *sh);
  // The order matters: the flag ends the feeders and shortens the busy tasks, the join ensures no
  // new calls are made, and only then can the shell run idle. The outstanding replies refer to
  // in_flight, which is destroyed before the shell.
  stop = true;
  for (auto& f : feeders) f.join();
  sh->wait_idle(std::chrono::seconds(10));
}
BENCHMARK(BM_GetHealth_ShellBridge_UnderTaskLoad)->UseRealTime();

// The real executable, headless: one line out, one line back.
class HeadlessKova {
 public:
  HeadlessKova() {
    dir_ = std::filesystem::temp_directory_path() / ("kova-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
    // as its descriptors 0 and 1. If it inherited the write end of its own input, it would never
    // see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The child's whole environment; nothing is inherited from the benchmark's, so the user's
    // settings and data directory stay out of the run.
    std::vector<std::string> env = {"KOVA_APP_ENV=test", "KOVA_DATA_DIR=" + (dir_ / "root").string(),
                                    "KOVA_SHELL=headless", "KOVA_LOG_LEVEL=warn", "HOME=" + dir_.string()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KOVA_EXECUTABLE;
    char* argv[] = {program.data(), nullptr};
    ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Closing the child's input first is what tells it to finish; waiting before that would block
  // for good. The directory goes last, once the process using it has ended.
  ~HeadlessKova() {
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    std::filesystem::remove_all(dir_);
  }
  // Returns the next line of output without looking at its id, so calls must be made one at a
  // time. Bytes past the newline stay in the buffer for the next call: after reading "a\nb" it
  // returns "a" and keeps "b". An empty string means that the write failed or the output ended.
  std::string round_trip(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) < 0) return {};
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string r = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return r;
      }
      char b[8192];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return {};
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

void BM_GetHealth_HeadlessExecutable(benchmark::State& state) {
  HeadlessKova kova;
  kova.round_trip(R"({"id":0,"cmd":"bootstrap"})");  // waits for the set-up to have run
  std::vector<double> micros;
  // Starts at 1 because the bootstrap call above used id 0.
  std::uint64_t id = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto line = kova.round_trip("{\"id\":" + std::to_string(id++) + ",\"cmd\":\"get_health\"}");
    if (line.empty()) {
      state.SkipWithError("no answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, micros);
}
BENCHMARK(BM_GetHealth_HeadlessExecutable)->UseRealTime();

}  // namespace
}  // namespace kova::app
