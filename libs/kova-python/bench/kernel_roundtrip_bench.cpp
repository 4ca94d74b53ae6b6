// Round trips to the shipped kernel script under Debian's python3: a one-line run (request to
// its "execute_reply") and a completion, p50 and p99, beside a plain Python driver of the same
// script doing the same round trips over the same pipes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "kova/benchkit/peak_memory.hpp"
#include "kova/json/parse.hpp"
#include "kova/process/process.hpp"
#include "kova/python/supervisor.hpp"

namespace {

namespace sv = kova::python::supervisor;
namespace ev = kova::python::event;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 400;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <class Reply>
std::vector<double> rounds(sv::KernelSupervisor& k, sv::KernelEventReceiver& events, bool complete) {
  std::vector<double> us;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = "r" + std::to_string(i);
    const auto t0 = Clock::now();
    if (complete) {
      (void)k.send(kova::python::request::Complete{id, "impo", 4});
    } else {
      (void)k.send(kova::python::request::Execute{id, "1", {}});
    }
    for (;;) {
      auto e = events.recv_blocking();
      if (!e) return us;
      const auto* r = e->get<Reply>();
      if (!r) continue;
      if (r->id != id) continue;
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

const char* kDriver = R"(
import json, subprocess, sys, time
k = subprocess.Popen([sys.executable, '-I', '-u', sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
def read_until(kind, rid):
    while True:
        e = json.loads(k.stdout.readline())
        if e.get('type') == kind and e.get('id') == rid:
            return
def rounds(complete):
    out = []
    for i in range(int(sys.argv[2])):
        rid = 'r%d' % i
        t0 = time.perf_counter()
        if complete:
            k.stdin.write((json.dumps({'type':'complete_request','id':rid,'code':'impo','cursor':4}) + '\n').encode())
            read_until('complete_reply', rid)
        else:
            k.stdin.write((json.dumps({'type':'execute_request','id':rid,'code':'1'}) + '\n').encode())
            read_until('execute_reply', rid)
        out.append((time.perf_counter() - t0) * 1e6)
    out.sort()
    return [out[len(out) // 2], out[int(0.99 * (len(out) - 1))]]
k.stdout.readline()
rounds(False)
print(json.dumps({'execute': rounds(False), 'complete': rounds(True)}))
k.stdin.close(); k.wait()
)";

// The shipped kernel after its first status; none (and the benchmark skipped) when it cannot start.
std::optional<sv::KernelSupervisor::Started> start_kernel(benchmark::State& state) {
  auto started = sv::KernelSupervisor::start({"/usr/bin/python3", KOVA_KERNEL_SCRIPT, nullptr});
  if (!started) {
    state.SkipWithError("the kernel did not start");
    return std::nullopt;
  }
  (void)started->events.recv_blocking();
  return std::move(*started);
}

void BM_KernelRoundTrips(benchmark::State& state) {
  for (auto _ : state) {
    auto started = start_kernel(state);
    if (!started) return;
    auto& k = *started->supervisor;
    rounds<ev::ExecuteReply>(k, started->events, false);  // warm up
    auto execute = rounds<ev::ExecuteReply>(k, started->events, false);
    auto complete = rounds<ev::CompleteReply>(k, started->events, true);
    k.kill();

    kova::process::Command c;
    c.program = "/usr/bin/python3";
    c.args = {"-c", kDriver, KOVA_KERNEL_SCRIPT, std::to_string(kRounds)};
    c.err = kova::process::Stdio::Null;
    auto driver = kova::process::spawn(c);
    std::string out;
    {
      auto fd = driver->take_stdout();
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    driver->wait();
    auto plain = kova::json::parse(out);
    if (!plain || execute.size() != kRounds || complete.size() != kRounds) {
      state.SkipWithError("a round trip failed");
      return;
    }
    auto number = [&](const char* key, int i) {
      const std::string& text = plain->find(key)->as_array()[static_cast<std::size_t>(i)].number_text();
      double v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v);
      return v;
    };
    state.counters["execute_p50_us"] = percentile(execute, 0.5);
    state.counters["execute_p99_us"] = percentile(execute, 0.99);
    state.counters["python_execute_p50_us"] = number("execute", 0);
    state.counters["python_execute_p99_us"] = number("execute", 1);
    state.counters["complete_p50_us"] = percentile(complete, 0.5);
    state.counters["complete_p99_us"] = percentile(complete, 0.99);
    state.counters["python_complete_p50_us"] = number("complete", 0);
    state.counters["python_complete_p99_us"] = number("complete", 1);
  }
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_KernelRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond);

// An 8 MiB cell from its request to the kernel's "busy": the kernel reads its input in blocks,
// so the cell arrives in a few tens of milliseconds (read a byte at a time it took seconds).
void BM_LargeCellArrives(benchmark::State& state) {
  auto started = start_kernel(state);
  if (!started) return;
  auto& k = *started->supervisor;
  const std::string code = "x = '" + std::string(8u << 20, 'a') + "'";
  int run = 0;
  for (auto _ : state) {
    const std::string id = "big" + std::to_string(run++);
    const auto t0 = Clock::now();
    (void)k.send(kova::python::request::Execute{id, code, {}});
    double arrived = 0;
    for (;;) {
      auto e = started->events.recv_blocking();
      if (!e) {
        state.SkipWithError("the kernel stopped");
        return;
      }
      if (const auto* s = e->get<ev::Status>(); s && s->state == kova::python::KernelState::Busy && arrived == 0) {
        arrived = std::chrono::duration<double>(Clock::now() - t0).count();
      }
      if (const auto* r = e->get<ev::ExecuteReply>(); r && r->id == id) break;
    }
    state.SetIterationTime(arrived);
  }
  k.kill();
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_LargeCellArrives)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
