// One million lines of a kernel's output through its stdout reader and its event pump (the lines
// come from `cat` of a file, the channel's page takes them), beside `cat` of the same file into
// /dev/null in the same iteration (of_cat: cat's time over ours; 0.5 is half its speed). The
// lines are printed text, or a printed line and one that is not UTF-8 by turns (the second
// dropped, as a cell printing a file name Python escaped makes them), or the same cell's lines
// all printed: the last two in that order, so that the peak memory of the refused lines shows
// against that of the printed ones. The last row refuses lines of every kind by turns (not
// UTF-8, an image that is not PNG, a chart and an input of unknown kinds, a comm of a foreign
// target) with a print after each round: it costs a few messages a window as the prints do. The
// row of cells by turns prints for the running cell and for another, line by line, with a forged
// status naming a third between: each cell is gathered in its own place, so it costs what one
// cell's prints do. The row of shown results makes one message a line, each its own: the
// kernel's events then wait within their bound, and the peak memory shows that the reader waits
// for the pump rather than holding what it read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/process/process.hpp"
#include "kova/python/supervisor.hpp"
#include "python/kernel_pump.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
namespace sv = kova::python::supervisor;

constexpr int kLines = 1000000;

enum class Lines { Printed, PrintedByTurns, RefusedByTurns, MixedRefusedByTurns, CellsByTurns, ShownResults };

// One round of the row of cells by turns.
constexpr std::string_view kCellsRound[] = {
    R"({"type":"stream","id":"c1","name":"stdout","text":"ok\n"})",
    R"({"type":"stream","id":"c2","name":"stdout","text":"o\n"})",
    R"({"type":"status","state":"busy","id":"c3"})",
    "{\"type\":\"stream\",\"id\":\"c1\",\"name\":\"stdout\",\"text\":\"\xff\\n\"}",
};

// One round of the mixed row: each refused kind, then a print.
constexpr std::string_view kMixedRound[] = {
    "{\"type\":\"stream\",\"id\":\"c1\",\"name\":\"stdout\",\"text\":\"\xff\\n\"}",
    R"({"type":"display_image","id":"c1","name":null,"mime":"image/gif","base64":"R0lGODlhAQABAAAAACw="})",
    R"({"type":"display_chart","id":"c1","name":null,"kind":"pie","title":"","series":[]})",
    R"({"type":"declare_input","id":"c1","name":"n","kind":"checkbox","label":"","default":"","options":[]})",
    R"({"type":"comm_open","id":"c1","commId":"m","targetName":"foreign.target","data":{},"metadata":{},"buffers":[]})",
    R"({"type":"stream","id":"c1","name":"stdout","text":"ok\n"})",
};

fs::path lines_file(Lines lines) {
  const fs::path p = fs::temp_directory_path() / ("kova-pump-bench-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream out(p, std::ios::binary);
  // The run's start.
  out << R"({"type":"status","state":"busy","id":"c1"})" << '\n';
  for (int i = 0; i < kLines; ++i) {
    if (lines == Lines::MixedRefusedByTurns) {
      out << kMixedRound[static_cast<std::size_t>(i) % std::size(kMixedRound)] << '\n';
    } else if (lines == Lines::CellsByTurns) {
      out << kCellsRound[static_cast<std::size_t>(i) % std::size(kCellsRound)] << '\n';
    } else if (lines == Lines::ShownResults) {
      out << R"({"type":"execute_result","id":"c1","text":")" << i << R"("})" << '\n';
    } else if (lines == Lines::Printed) {
      out << R"({"type":"stream","id":"c1","name":"stdout","text":"line )" << i << R"( of the run\n"})" << '\n';
    } else if (i % 2 == 1) {
      out << R"({"type":"stream","id":"c1","name":"stdout","text":"ok\n"})" << '\n';
    } else {
      // The byte Python's surrogate escape writes back for a name's undecodable byte.
      out << R"({"type":"stream","id":"c1","name":"stdout","text":")" << (lines == Lines::RefusedByTurns ? "\xff" : "?")
          << R"(\n"})" << '\n';
    }
  }
  return p;
}

process::Child cat(const fs::path& file, bool to_null) {
  process::Command c;
  c.program = "/bin/cat";
  c.args = {file.string()};
  c.out = to_null ? process::Stdio::Null : process::Stdio::Pipe;
  return *process::spawn(c);
}

void lines_through_reader_and_pump(benchmark::State& state, Lines lines) {
  const fs::path file = lines_file(lines);
  const auto bytes = fs::file_size(file);
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  AppState app_state{AppConfig{}};
  std::atomic<std::size_t> delivered{0};
  std::atomic<std::size_t> messages{0};
  auto sink = std::make_shared<const shell::Channel::Sink>([&](std::uint64_t, std::string payload) {
    delivered += payload.size();
    ++messages;
  });
  // A kernel for the entry: the pump only hands it host replies, of which there are none.
  auto idle = sv::KernelSupervisor::start({"/usr/bin/python3", "-c", nullptr});
  const double ratio = benchkit::time_beside(
      state,
      [&] {
        auto child = cat(file, false);
        auto [sender, receiver] = sv::make_event_channel();
        auto busy = std::make_shared<std::atomic<bool>>(false);
        // The cell asked to run, whose the dropped lines are.
        auto runs = std::make_shared<sv::AskedRuns>();
        runs->ask("c1");
        std::thread reader(sv::read_events, child.take_stdout(), child, busy, std::move(sender), sv::make_stray_output(),
                           nullptr, nullptr, runs);
        auto entry = std::make_shared<python::KernelEntry>();
        entry->supervisor = idle ? idle->supervisor : nullptr;
        python::PumpInputs inputs{&app_state, "w", std::move(receiver), shell::Channel(1, sink), entry};
        auto done = runtime.block_on(python::pump_kernel_events(std::move(inputs)));
        reader.join();
        return done.has_value();
      },
      [&] { return cat(file, true).wait().success(); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["lines"] = kLines;
  state.counters["of_cat"] = ratio;
  // The channel's messages of one pass.
  state.counters["messages"] = static_cast<double>(messages.load()) / static_cast<double>(state.iterations());
  benchkit::report_peak_memory(state);
  fs::remove(file);
}

void BM_PrintedLinesThroughReaderAndPump(benchmark::State& state) { lines_through_reader_and_pump(state, Lines::Printed); }
void BM_PrintedLinesByTurnsThroughReaderAndPump(benchmark::State& state) {
  lines_through_reader_and_pump(state, Lines::PrintedByTurns);
}
void BM_RefusedLinesByTurnsThroughReaderAndPump(benchmark::State& state) {
  lines_through_reader_and_pump(state, Lines::RefusedByTurns);
}
void BM_MixedRefusedLinesByTurnsThroughReaderAndPump(benchmark::State& state) {
  lines_through_reader_and_pump(state, Lines::MixedRefusedByTurns);
}
void BM_CellsByTurnsThroughReaderAndPump(benchmark::State& state) { lines_through_reader_and_pump(state, Lines::CellsByTurns); }
void BM_ShownResultsThroughReaderAndPump(benchmark::State& state) { lines_through_reader_and_pump(state, Lines::ShownResults); }
BENCHMARK(BM_PrintedLinesThroughReaderAndPump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PrintedLinesByTurnsThroughReaderAndPump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefusedLinesByTurnsThroughReaderAndPump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MixedRefusedLinesByTurnsThroughReaderAndPump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CellsByTurnsThroughReaderAndPump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ShownResultsThroughReaderAndPump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kova::app
