// The data bridge's hot paths: a "history" reply of 1,000,000 bars written as the reply line (MB/s
// of the line, the memory writing it took at its peak beside the line's size), beside the same
// reply made as a tree of values first; and an unknown kind answered by the dispatcher.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/price.hpp"
#include "kova/process/process.hpp"
#include "kova/python/protocol.hpp"
#include "kova/python/supervisor.hpp"
#include "kova/json/writer.hpp"
#include "python/host.hpp"
#include "python/host/row_builders.hpp"

namespace kova::app {
namespace {

std::vector<domain::PriceBar> bars(std::size_t count) {
  std::vector<domain::PriceBar> out;
  out.reserve(count);
  auto at = timetext::Instant(std::chrono::seconds(1700000000));
  for (std::size_t i = 0; i < count; ++i) {
    domain::PriceBar bar;
    bar.observed_at = at + std::chrono::minutes(i);
    const auto cents = static_cast<std::uint64_t>(18750 + i % 1000);
    bar.open = domain::Price{*Decimal::from_parts(cents, 2, false), "USD"};
    bar.high = bar.open;
    bar.low = bar.open;
    bar.close = bar.open;
    bar.volume = Decimal::from_u64(1000 + i);
    out.push_back(bar);
  }
  return out;
}

// Resident memory now, and the peak since the last reset_peak(), in bytes (Linux: VmRSS, VmHWM).
std::size_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(field.size()))) * 1024;
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

domain::PriceHistory history_of(std::vector<domain::PriceBar> loaded) {
  domain::PriceHistory history;
  history.instrument.display_name = "Apple Inc.";
  history.instrument.currency = "USD";
  history.provider = domain::ProviderId::YFinance;
  history.bars = std::move(loaded);
  return history;
}

// The reply as the kernel pump now writes it: straight into the host reply line. peak_of_line
// is what writing it added to the process's resident memory at its peak (the bars were loaded
// before), over the line's size.
void BM_HistoryReplyOfAMillionBars(benchmark::State& state) {
  const auto history = history_of(bars(1000000));
  std::size_t line_bytes = 0;
  double worst = 0;
  for (auto _ : state) {
    reset_peak();
    const std::size_t before = status_bytes("VmRSS:");
    std::string line;
    kova::python::begin_host_reply_data("call-1", line);
    python_host::write_history_reply("AAPL", history, line);
    kova::python::end_host_reply_data(line);
    line.push_back('\n');
    line_bytes = line.size();
    benchmark::DoNotOptimize(line.data());
    const std::size_t peak = status_bytes("VmHWM:");
    worst = std::max(worst, static_cast<double>(peak - std::min(peak, before)) / static_cast<double>(line_bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line_bytes));
  state.counters["line_mb"] = static_cast<double>(line_bytes) / 1e6;
  state.counters["peak_of_line"] = worst;
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_HistoryReplyOfAMillionBars)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same reply as it was made before: a tree of values, then its text, then the line.
void BM_HistoryReplyOfAMillionBarsAsValues(benchmark::State& state) {
  const auto history = history_of(bars(1000000));
  std::size_t line_bytes = 0;
  double worst = 0;
  for (auto _ : state) {
    reset_peak();
    const std::size_t before = status_bytes("VmRSS:");
    json::Object reply{{"symbol", "AAPL"},
                       {"columns", python_host::column_names(python_host::kHistoryColumns)},
                       {"rows", python_host::history_rows(history.bars)}};
    kova::python::request::HostReply host_reply;
    host_reply.id = "call-1";
    host_reply.ok = true;
    host_reply.data = json::Value(std::move(reply));
    std::string line;
    kova::python::encode_kernel_request(host_reply, line);
    line.push_back('\n');
    line_bytes = line.size();
    benchmark::DoNotOptimize(line.data());
    const std::size_t peak = status_bytes("VmHWM:");
    worst = std::max(worst, static_cast<double>(peak - std::min(peak, before)) / static_cast<double>(line_bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line_bytes));
  state.counters["line_mb"] = static_cast<double>(line_bytes) / 1e6;
  state.counters["peak_of_line"] = worst;
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_HistoryReplyOfAMillionBarsAsValues)->Unit(benchmark::kMillisecond)->Iterations(3);

// A kernel stand-in that answers each line it reads with its length, as a stream event.
std::filesystem::path counting_kernel() {
  const auto path = std::filesystem::temp_directory_path() / ("kova-count-" + std::to_string(::getpid()) + ".py");
  std::ofstream(path) << "import sys\n"
                         "for line in sys.stdin.buffer:\n"
                         "    sys.stdout.write('{\"type\":\"stream\",\"name\":\"n\",\"text\":\"%d\"}\\n' % len(line))\n"
                         "    sys.stdout.flush()\n";
  return path;
}

// The history line of a million bars on its way to a kernel: queued to the kernel's writer
// (which writes it to the kernel's input) until the kernel has read it whole, beside the same
// bytes written straight into a pipe to the same script in another process (of_pipe: the
// pipe's time over ours).
void BM_HistoryLineToTheKernel(benchmark::State& state) {
  const auto history = history_of(bars(1000000));
  std::string line;
  kova::python::begin_host_reply_data("call-1", line);
  python_host::write_history_reply("AAPL", history, line);
  kova::python::end_host_reply_data(line);
  const std::string expected = std::to_string(line.size() + 1);
  const auto script = counting_kernel();
  auto kernel = kova::python::supervisor::KernelSupervisor::start({"/usr/bin/python3", script});
  if (!kernel) {
    state.SkipWithError("the kernel did not start");
    return;
  }
  process::Command plain;
  plain.program = "/usr/bin/python3";
  plain.args = {"-u", script.string()};
  plain.in = process::Stdio::Pipe;
  auto other = process::spawn(plain);
  if (!other) {
    state.SkipWithError("the plain reader did not start");
    return;
  }
  auto plain_in = other->take_stdin();
  auto plain_out = other->take_stdout();
  std::string with_newline = line + "\n";
  const double ratio = benchkit::time_beside(
      state,
      [&] {
        // The pump moves its line in; here a copy of it goes (one memcpy, small beside the transfer).
        if (!kernel->supervisor->send_line(line)) return false;
        auto answered = kernel->events.recv_blocking();
        const auto* stream = answered ? answered->get<kova::python::event::Stream>() : nullptr;
        return stream != nullptr && stream->text == expected;
      },
      [&] {
        if (!process::write_all(plain_in.get(), with_newline)) return false;
        std::string reply;
        char buffer[256];
        while (reply.find('\n') == std::string::npos) {
          const auto n = ::read(plain_out.get(), buffer, sizeof buffer);
          if (n <= 0) return false;
          reply.append(buffer, static_cast<std::size_t>(n));
        }
        return reply.find("\"" + expected + "\"") != std::string::npos;
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["line_mb"] = static_cast<double>(line.size()) / 1e6;
  state.counters["of_pipe"] = ratio;
  benchkit::report_peak_memory(state);
  kernel->supervisor->kill();
  plain_in = process::UniqueFd();
  other->wait();
  std::filesystem::remove(script);
}
BENCHMARK(BM_HistoryLineToTheKernel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnknownKind(benchmark::State& state) {
  async::Runtime runtime(async::RuntimeOptions{1, 1, nullptr});
  AppState app_state{AppConfig{}};
  for (auto _ : state) {
    auto answer = runtime.block_on(python_host::handle_widget_request(app_state, "nonsense", json::Value()));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_UnknownKind)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kova::app
