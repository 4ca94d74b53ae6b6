// Host calls from Python: round trips of kova.call through the shipped kernel script, its
// stdout reader, the event pump and the data bridge, p50 and p99 at 1 and 16 calling threads,
// for a kind the bridge does not know; beside a plain Python pipe echo with the same threads,
// the same waiting per call and lines of the same sizes (of_echo_p50: the echo's p50 over ours).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/json/parse.hpp"
#include "kova/process/process.hpp"
#include "kova/python/supervisor.hpp"
#include "python/kernel_pump.hpp"

namespace kova::app {
namespace {

namespace sv = kova::python::supervisor;
// Measured calls on each thread. Both sides first make a tenth of it, 200 calls, as a warm-up
// whose figures are dropped. Below 10 that tenth would be 0, and timed() would index an empty
// list.
constexpr int kCallsPerThread = 2000;

// The kernel script is found relative to the built executable's directory, so the working
// directory does not matter.
std::filesystem::path kernel_script() {
  return std::filesystem::path(KOVA_EXECUTABLE).parent_path() / "resources" / "kernel" / "kova_kernel.py";
}

// Times n calls on each of `threads` threads; prints {"p50":..,"p99":..} in microseconds.
constexpr const char* kTimed = R"(
import json, threading, time
def timed(threads, n, ask):
    out, lock = [], threading.Lock()
    def worker():
        mine = []
        for _ in range(n):
            t0 = time.perf_counter()
            ask()
            mine.append((time.perf_counter() - t0) * 1e6)
        with lock:
            out.extend(mine)
    ts = [threading.Thread(target=worker) for _ in range(threads)]
    for t in ts: t.start()
    for t in ts: t.join()
    out.sort()
    return [out[len(out) // 2], out[int(0.99 * (len(out) - 1))]]
)";

// The kernel side: kova.call of an unknown kind (the answer is a HostError).
std::string kernel_cell(int threads) {
  // The thread and call counts are spliced between raw strings: for 16 threads the cell ends in
  // timed(16,200, ask) and then print(json.dumps(timed(16,2000, ask))). Only the second result may
  // be printed, since the benchmark parses the whole output as one JSON array. HostError is the
  // expected answer here, so it is swallowed and the call still counts.
  return std::string(kTimed) + R"(
def ask():
    try:
        kova.call('nonsense', symbol='AAPL')
    except kova.HostError:
        pass
timed()" + std::to_string(threads) + "," + std::to_string(kCallsPerThread / 10) + R"(, ask)
print(json.dumps(timed()" + std::to_string(threads) + "," + std::to_string(kCallsPerThread) + R"(, ask)))
)";
}

// The plain side: the same waiting per call, over a pipe to a child that echoes each line with a
// reply of the host reply's size.
std::string echo_driver(int threads) {
  // Each ask() files its waiter under a fresh id before it writes the line, because the reader
  // pops that id as soon as the echo arrives. With bufsize=0 a line goes out as one short write,
  // which a pipe keeps whole among 16 writers. The doubled backslash before the n is halved by the
  // outer Python string, so the child's own source still holds an escape and not a raw line break.
  // If the echo dies, os._exit ends the driver instead of leaving the callers waiting.
  return std::string(kTimed) + R"(
import os, subprocess, sys
child = subprocess.Popen([sys.executable, '-c', '''
import sys
for line in sys.stdin.buffer:
    rid = line.split(b'"id":"')[1].split(b'"')[0]
    sys.stdout.buffer.write(b'{"type":"host_reply","id":"' + rid + b'","ok":false,"error":"kova.nonsense is not something this build can answer"}\\n')
    sys.stdout.buffer.flush()
'''], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
calls, lock, counter = {}, threading.Lock(), [0]
def reader():
    for line in child.stdout:
        reply = json.loads(line)
        with lock:
            waiter = calls.pop(reply['id'])
        waiter['reply'] = reply
        waiter['event'].set()
    # The echo ended before the driver: no call can be answered any more.
    os._exit(3)
threading.Thread(target=reader, daemon=True).start()
def ask():
    with lock:
        counter[0] += 1
        rid = 'call-%d' % counter[0]
        waiter = {'event': threading.Event(), 'reply': None}
        calls[rid] = waiter
    line = json.dumps({'type': 'host_call', 'id': rid, 'command': 'nonsense', 'payload': {'symbol': 'AAPL'}},
                      separators=(',', ':'))
    child.stdin.write((line + '\n').encode())
    waiter['event'].wait()
timed()" + std::to_string(threads) + "," + std::to_string(kCallsPerThread / 10) + R"(, ask)
print(json.dumps(timed()" + std::to_string(threads) + "," + std::to_string(kCallsPerThread) + R"(, ask)))
)";
}

// Reads element i of an array of numbers from its text; i must lie within the array. Text that
// from_chars cannot read leaves the result 0.
double number_at(const json::Value& array, std::size_t i) {
  const std::string& text = array.as_array()[i].number_text();
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// The two sides run one after the other, so they do not compete for the processor. The counters
// are assigned and not summed, which suits the single iteration registered below.
void BM_HostCallRoundTrips(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  AppState app_state{AppConfig{}};
  for (auto _ : state) {
    auto started = sv::KernelSupervisor::start({"/usr/bin/python3", kernel_script(), nullptr});
    if (!started) {
      state.SkipWithError("the kernel did not start");
      return;
    }
    // mu guards printed and finished, which the sink changes while this thread waits. The sink
    // holds these locals by reference, so the pump has to be joined before they go out of scope.
    std::mutex mu;
    std::string printed;
    bool finished = false;
    std::condition_variable done;
    // Stream texts are appended, since the cell's output may arrive in several messages. Payloads
    // that do not parse are ignored.
    auto sink = std::make_shared<const shell::Channel::Sink>([&](std::uint64_t, std::string payload) {
      auto message = json::parse(payload);
      if (!message) return;
      const auto* kind = message->find("kind");
      std::lock_guard lock(mu);
      if (kind && kind->as_string() == "stream") printed += message->find("text")->as_string();
      if (kind && kind->as_string() == "finished") {
        finished = true;
        done.notify_all();
      }
    });
    // The pump hands its host replies to the entry's supervisor, so that is set before the pump
    // starts.
    auto entry = std::make_shared<python::KernelEntry>();
    entry->supervisor = started->supervisor;
    python::PumpInputs inputs{&app_state, "bench", std::move(started->events), shell::Channel(1, sink), entry};
    // The pump runs on the runtime before the cell is sent, because this thread blocks below and
    // the cell's calls need answers meanwhile.
    auto pump = runtime.spawn(python::pump_kernel_events(std::move(inputs)));
    (void)entry->supervisor->send(kova::python::request::Execute{"bench", kernel_cell(threads), {}});
    {
      std::unique_lock lock(mu);
      // The predicate also covers a cell that finished before the wait began. After five minutes
      // the wait gives up, and whatever was printed so far goes to the check below.
      done.wait_for(lock, std::chrono::minutes(5), [&] { return finished; });
    }
    // The kill comes first: it ends the kernel's output, and with it the events the pump waits
    // for. Once the join returns, printed can be read without the lock.
    entry->supervisor->kill();
    pump.join_blocking();

    process::Command c;
    c.program = "/usr/bin/python3";
    c.args = {"-c", echo_driver(threads)};
    c.err = process::Stdio::Null;
    auto driver = process::spawn(c);
    std::string out;
    {
      // The output is read to its end before wait(), since a driver blocked on a full pipe would
      // never exit.
      auto fd = driver->take_stdout();
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    driver->wait();

    auto ours = json::parse(printed);
    auto plain = json::parse(out);
    // A side that failed or was cut short gives no array, and the run is then reported as an error
    // along with both outputs.
    if (!ours || !plain || !ours->is_array() || !plain->is_array()) {
      state.SkipWithError(("a side did not report: " + printed + " | " + out).c_str());
      return;
    }
    // Element 0 is the p50 and element 1 the p99. For 2000 samples timed() takes sorted entries
    // 1000 and 1979.
    state.counters["p50_us"] = number_at(*ours, 0);
    state.counters["p99_us"] = number_at(*ours, 1);
    state.counters["echo_p50_us"] = number_at(*plain, 0);
    state.counters["echo_p99_us"] = number_at(*plain, 1);
    // Above 1 means the host call is faster: an echo of 50 us beside 100 us for ours gives 0.5.
    state.counters["of_echo_p50"] = number_at(*plain, 0) / number_at(*ours, 0);
  }
  state.counters["threads"] = threads;
  benchkit::report_peak_memory(state);
}
// One iteration is enough, as it already holds 2000 measured calls a thread, 32,000 at 16 threads.
// The time shown for it also covers process starts and warm-ups, so the counters are the figures
// to read.
BENCHMARK(BM_HostCallRoundTrips)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova::app
