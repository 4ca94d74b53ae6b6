// End to end: an interrupt answers within its limit however a cell reads the kernel's input, on
// both roads, the lines that all kernels leave unfinished share one bound, and a line refused its
// room is said on its cell's channel while the log's warnings of such lines stay few. Kernels in a
// backlog are interrupted, replaced and shut down as if the others were not there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kova/json/parse.hpp"
#include "kova/python/supervisor.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python_fixtures.hpp"

namespace kova::app {
namespace {

using namespace python_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A cell that holds off the kernel's own reading of its input (the reader thread is left stuck
// on the next line it takes, a host call's answer) and then reads that input itself, one byte
// every 0.3 s: the interrupt's line would take it some 9 s. The interrupt still answers within
// its limit of 3 s, then the kill; the shutdown of the next kernel and a run in it still work.
void interrupt_within_its_limit(bool subreaper) {
  SCOPED_TRACE(subreaper ? "subreaper" : "namespace");
  std::map<std::string, std::string> env;
  if (subreaper) env["KOVA_KERNEL_CONTAINMENT"] = "subreaper";
  KernelApp app({}, {}, env);
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  app.execute("w1", "slow reader",
              "import json, os, threading, time\n"
              "g = kova.call.__globals__\n"
              "fd = g['_proto_in'].fileno()\n"
              "stuck = threading.Event()\n"
              "def hang(*args, **kwargs):\n"
              "    stuck.set()\n"
              "    time.sleep(55)\n"
              "json.loads = hang\n"
              "def ask():\n"
              "    try:\n"
              "        kova.call('history', symbol='AAPL')\n"
              "    except Exception:\n"
              "        pass\n"
              "threading.Thread(target=ask, daemon=True).start()\n"
              "print('reading' if stuck.wait(30) else 'the reader was not held', flush=True)\n"
              "end = time.time() + 50\n"
              "while time.time() < end:\n"
              "    os.read(fd, 1)\n"
              "    time.sleep(0.3)\n");
  auto ready = until(*app.kova, kEvents, [](const json::Value& v) { return kind_is(v, "stream"); });
  ASSERT_TRUE(ready);
  ASSERT_EQ(text_of(ready->back(), "text"), "reading\n");
  const auto sent = std::chrono::steady_clock::now();
  auto interrupted = app.call("python_interrupt", R"({"widgetId":"w1"})");
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(interrupted.ok) << interrupted.line;
  EXPECT_EQ(interrupted.result.as_string(), "killed");
  // The limit and the kill (the subreaper's grace at the most), with room for a loaded machine.
  EXPECT_LT(took, 7s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::cout << "interrupt answered in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";

  app.start("w2");
  EXPECT_EQ(printed_text(app.run("w2", "after", "print('alive')")), "alive\n");
  const auto shutdown_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w2"})").ok);
  EXPECT_LT(std::chrono::steady_clock::now() - shutdown_sent, 10s);
}

TEST(PythonKernelLimitsE2E, AnInterruptAnswersWithinItsLimitWhateverTheCellReadsOnTheNamespaceRoad) {
  if (kova::python::supervisor::kernel_road(false) != kova::python::supervisor::KernelRoad::Namespace) {
    GTEST_SKIP() << "this system offers no unprivileged PID namespaces";
  }
  interrupt_within_its_limit(false);
}

TEST(PythonKernelLimitsE2E, AnInterruptAnswersWithinItsLimitWhateverTheCellReadsOnTheSubreaperRoad) {
  interrupt_within_its_limit(true);
}

// Eight kernels each write 60 MiB to the protocol's output and 60 MiB to their stderr without a
// line feed, and wait: within each line's own cap they would hold 960 MiB between them. The one
// bound over all kernels' unfinished lines keeps the application under 300 MB, each line past its
// share dropped with a warning, and a ninth kernel's cell runs. The same on both roads.
void unfinished_lines_share_one_bound(bool subreaper) {
  SCOPED_TRACE(subreaper ? "subreaper" : "default road");
  std::map<std::string, std::string> env;
  if (subreaper) env["KOVA_KERNEL_CONTAINMENT"] = "subreaper";
  KernelApp app({}, {}, env);
  ASSERT_TRUE(app.kova->wait_ready());
  constexpr int kKernels = 8;
  const fs::path marks = app.folder.path() / "written";
  fs::create_directories(marks);
  for (int k = 0; k < kKernels; ++k) app.start("w" + std::to_string(k), static_cast<std::uint64_t>(k + 1));
  for (int k = 0; k < kKernels; ++k) {
    app.execute("w" + std::to_string(k), "unfinished",
                "import os, time\n"
                "out = kova.call.__globals__['_proto_out_fd']\n"
                "block = b'x' * (60 << 20)\n"
                "os.write(out, block)\n"
                "os.write(2, block)\n"
                "open(os.path.join('" + marks.string() + "', '" + std::to_string(k) + "'), 'w').close()\n"
                "time.sleep(55)\n");
  }
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        std::error_code ec;
        return std::distance(fs::directory_iterator(marks, ec), fs::directory_iterator()) == kKernels;
      },
      120s));
  // What is still in the pipes (a pipe's worth each) is read within a moment; the size is taken
  // at its largest over a few readings.
  long long largest = 0;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(200ms);
    largest = std::max(largest, status_bytes(app.kova->pid(), "VmRSS").value_or(0));
  }
  EXPECT_LT(largest, 300ll << 20) << largest;
  std::cout << (subreaper ? "subreaper road: " : "default road: ") << "VmRSS " << (largest >> 20) << " MiB, VmHWM "
            << (status_bytes(app.kova->pid(), "VmHWM").value_or(0) >> 20) << " MiB\n";

  app.start("ninth", kKernels + 1);
  auto run = app.run("ninth", "c1", "print('ninth', 'x' * 100000)", "{}", kKernels + 1);
  EXPECT_EQ(printed_text(run), "ninth " + std::string(100000, 'x') + "\n");
  EXPECT_TRUE(app.kova->call("get_health").ok);

  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
  const std::string log = test_support::read_file(app.kova->data_root() / "logs" / "kova-desktop");
  EXPECT_NE(log.find("was dropped at"), std::string::npos);
}

TEST(PythonKernelLimitsE2E, TheUnfinishedLinesOfAllKernelsShareOneBound) {
  unfinished_lines_share_one_bound(false);
  unfinished_lines_share_one_bound(true);
}

// A cell that writes an unfinished line of `bytes` to the protocol's output, waits until the
// application has read all of it (the pipe is empty), leaves the mark and holds the line.
std::string held_line_cell(std::size_t bytes, const fs::path& mark) {
  return "import fcntl, os, struct, termios, time\n"
         "out = kova.call.__globals__['_proto_out_fd']\n"
         "os.write(out, b'x' * " + std::to_string(bytes) + ")\n"
         "while struct.unpack('i', fcntl.ioctl(out, termios.FIONREAD, b'\\0' * 4))[0] > 0:\n"
         "    time.sleep(0.01)\n"
         "open('" + mark.string() + "', 'w').close()\n"
         "time.sleep(110)\n";
}

// The kernel's line for text printed by the cell `cell`: its length.
std::uint64_t printed_line_bytes(std::string_view cell, std::size_t text_bytes) {
  return std::string_view(R"({"type":"stream","id":"","name":"stdout","text":""})").size() + cell.size() + text_bytes;
}

// The dropped lines of one kernel's stdout that the log's warnings count, and how many warnings
// count them.
struct WarnedDrops {
  std::size_t lines = 0;
  std::size_t warnings = 0;
  std::size_t bytes = 0;  // of the warnings' log lines
};
WarnedDrops warned_drops(const std::string& log) {
  WarnedDrops out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool own = line.find("a line on the kernel's stdout was dropped at ") != std::string::npos ||
                     line.find("undecodable bytes on the kernel's stdout, line skipped (") != std::string::npos;
    const auto more = line.find(" more line");
    const bool counted = line.find(" on the kernel's stdout were dropped since the last such warning") != std::string::npos;
    if (!own && !counted) continue;
    ++out.warnings;
    out.bytes += line.size() + 1;
    if (own) ++out.lines;
    if (counted && more != std::string::npos) {
      auto digits = line.find_last_of("; ]", more - 1);
      out.lines += std::stoul(line.substr(digits + 1, more - digits - 1));
    }
  }
  return out;
}

// Seven kernels hold unfinished lines just under their shares of the bound of all kernels' lines
// (64, 32, ..., 1 MiB less a byte). An eighth kernel's cell prints a 5 MiB and a 600 KiB line:
// both are refused their room, and its channel says so in their places, with their sizes and why,
// before the rest of its output and its end. The same cell then refused line after line leaves
// the log a handful of warnings, which count every line.
TEST(PythonKernelLimitsE2E, ALineRefusedItsRoomIsSaidOnItsCellsChannelAndWarnedOfSparingly) {
  KernelApp app;
  ASSERT_TRUE(app.kova->wait_ready());
  constexpr int kHolders = 7;
  const fs::path marks = app.folder.path() / "held";
  fs::create_directories(marks);
  for (int k = 0; k < kHolders; ++k) {
    const std::string widget = "holder" + std::to_string(k);
    const auto channel = static_cast<std::uint64_t>(k + 2);
    app.start(widget, channel);
    const fs::path mark = marks / std::to_string(k);
    app.execute(widget, "hold", held_line_cell((std::size_t{64} << 20 >> k) - 1, mark));
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(mark); }, 60s)) << "holder " << k;
  }

  app.start("w");
  const std::string cell = "big";
  auto run = app.run("w", cell, "print('x' * (5 << 20))\nprint('y' * (600 << 10))\nprint('after')");
  // A change of the kernel's state said soon after the last is told at its window's end, so a
  // status may stand between the notices and the text: the places are among the cell's output.
  std::erase_if(run, [](const json::Value& m) { return kind_is(m, "status"); });
  std::vector<const json::Value*> dropped;
  for (const auto& m : run) {
    if (kind_is(m, "dropped")) dropped.push_back(&m);
  }
  // One run of two lines, or two of one when the pump took them apart.
  ASSERT_TRUE(dropped.size() == 1 || dropped.size() == 2) << printed_text(run);
  const std::uint64_t sizes[] = {printed_line_bytes(cell, (5u << 20) + 2), printed_line_bytes(cell, (600u << 10) + 2)};
  const std::string why = "dropped: the kernels' output already holds its share of memory (128 MiB across all kernels).";
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    EXPECT_EQ(text_of(*dropped[i], "cellId"), cell);
    ASSERT_NE(dropped[i]->find("bytes"), nullptr);
    ASSERT_NE(dropped[i]->find("lines"), nullptr);
    const std::uint64_t bytes = dropped.size() == 1 ? sizes[0] + sizes[1] : sizes[i];
    EXPECT_EQ(dropped[i]->find("lines")->number_text(), dropped.size() == 1 ? "2" : "1");
    EXPECT_EQ(dropped[i]->find("bytes")->number_text(), std::to_string(bytes));
    EXPECT_EQ(text_of(*dropped[i], "message"),
              dropped.size() == 1 ? "2 lines of output of " + std::to_string(bytes) + " bytes in all were " + why
                                  : "A line of output of " + std::to_string(bytes) + " bytes was " + why);
  }
  // In their places: the notices, then what came after, then the end.
  ASSERT_GE(run.size(), 2 + dropped.size());
  std::string kinds_seen;
  for (const auto& m : run) kinds_seen += text_of(m, "kind") + " ";
  for (std::size_t i = 0; i < dropped.size(); ++i)
    EXPECT_EQ(&run[run.size() - 2 - dropped.size() + i], dropped[i]) << kinds_seen;
  EXPECT_EQ(printed_text(run), "after\n");
  EXPECT_TRUE(kind_is(run.back(), "finished"));
  std::cout << "dropped: " << json::to_string(*dropped[0]) << "\n";

  // A data request refused its room is answered at once, and a line that is not UTF-8 is said
  // as dropped too.
  const auto asked = std::chrono::steady_clock::now();
  auto call = app.run("w", "call",
                      "try:\n"
                      "    kova.call('history', symbol='x' * (600 << 10))\n"
                      "    print('answered')\n"
                      "except kova.HostError as e:\n"
                      "    print('refused:', e)\n"
                      "print('\\udcff')\n"
                      "print('decoded')");
  const auto answered_in = std::chrono::steady_clock::now() - asked;
  std::vector<std::string> kinds;
  for (const auto& m : call) {
    if (kind_is(m, "dropped") || kind_is(m, "stream")) {
      kinds.push_back(text_of(m, "kind") + ":" + text_of(m, "cellId") + ":" +
                      (kind_is(m, "dropped") ? text_of(m, "message") : text_of(m, "text")));
    }
  }
  const std::vector<std::string> expected_call = {
      "dropped:call:A line of output of " +
          std::to_string(std::string_view(R"({"type":"host_call","id":"call-1","command":"history","payload":{"symbol":""}})").size() +
                         (600u << 10)) +
          " bytes was dropped: the kernels' output already holds its share of memory (128 MiB across all kernels).",
      "stream:call:refused: the application could not read this data request: the kernels' output already holds its "
      "share of memory (128 MiB across all kernels)\n",
      "dropped:call:A line of output of " + std::to_string(printed_line_bytes("call", 1 + 2)) +
          " bytes was dropped: it is not valid UTF-8.",
      "stream:call:decoded\n",
  };
  // Or both dropped lines told in one window, when the second came within its 50 ms: the
  // notices, then what the cell printed after the first.
  const std::vector<std::string> expected_in_one_window = {expected_call[0], expected_call[2],
                                                           "stream:call:" + expected_call[1].substr(12) + "decoded\n"};
  if (kinds != expected_in_one_window) {
    EXPECT_EQ(kinds, expected_call);
  }
  // Well within the request's own wait of 90 s.
  EXPECT_LT(answered_in, 30s);
  std::cout << "a refused data request was answered within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered_in).count() << " ms of the cell's start\n";

  const fs::path log_file = app.kova->data_root() / "logs" / "kova-desktop";
  const auto log_before = fs::file_size(log_file);
  constexpr std::size_t kFlood = 400;
  const auto began = std::chrono::steady_clock::now();
  app.execute("w", "flood",
              "line = 'z' * (600 << 10)\n"
              "for i in range(" + std::to_string(kFlood) + "):\n"
              "    print(line)\n"
              "print('flooded')");
  // More messages than `until` waits for: taken up to the run's end, a minute at most.
  std::vector<json::Value> flood;
  for (const auto limit = began + 60s; std::chrono::steady_clock::now() < limit;) {
    auto got = app.kova->wait_channel(kEvents, 1, 1s);
    flood.insert(flood.end(), got.begin(), got.end());
    if (!flood.empty() && kind_is(flood.back(), "finished")) break;
  }
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(flood.empty());
  ASSERT_TRUE(kind_is(flood.back(), "finished"));
  // Every line is told, in runs of one or more.
  std::size_t notices = 0;
  std::uint64_t told = 0;
  for (const auto& m : flood) {
    if (!kind_is(m, "dropped") || text_of(m, "cellId") != "flood") continue;
    ++notices;
    told += std::stoull(m.find("lines")->number_text());
  }
  EXPECT_EQ(told, kFlood);
  EXPECT_LE(notices, kFlood);
  EXPECT_EQ(printed_text(flood), "flooded\n");
  const auto log_after = fs::file_size(log_file);

  // The last count is told when the kernel's output ends.
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w"})").ok);
  WarnedDrops warned;
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        warned = warned_drops(test_support::read_file(log_file));
        // and the two printed lines, the data request and the undecodable line before
        return warned.lines == kFlood + 4;
      },
      30s))
      << warned.lines;
  EXPECT_LE(warned.warnings, 2 + static_cast<std::size_t>(took / kova::python::supervisor::kDroppedLineWarningEvery));
  std::cout << kFlood << " refused lines in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms: the log grew by " << (log_after - log_before) << " bytes during them; " << warned.warnings
            << " warnings (" << warned.bytes << " bytes) count " << warned.lines << " dropped lines; " << notices
            << " dropped events told them on the channel\n";
  EXPECT_TRUE(app.kova->call("get_health").ok);
}

}  // namespace
}  // namespace kova::app

// Kernels printing without pause to a client that has stopped reading, so that kova
// has stopped reading them; then some are interrupted, one is replaced by a new kernel and one
// shut down. The interrupts answer "interrupted" as they would alone, those cells end with
// their error and finish once the client reads again, the kernels replaced or shut down say
// nothing more (no "died"), and a cell after it all runs in every kernel.
namespace kova::app::kernel_backlog_e2e {
namespace {

using namespace python_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Prints without pause; leaves the mark "full" once its output's pipe is full (kova no longer
// reads it), and the mark "interrupted" when its interrupt reaches it.
std::string flood_cell(const fs::path& marks, int kernel) {
  const std::string name = std::to_string(kernel);
  return "import fcntl, os, struct, termios\n"
         "out = kova.call.__globals__['_proto_out_fd']\n"
         "full = fcntl.fcntl(out, 1032) - 16384\n"
         "marked = False\n"
         "n = 0\n"
         "try:\n"
         "    while True:\n"
         "        n += 1\n"
         "        print('line', n)\n"
         "        if not marked and struct.unpack('i', fcntl.ioctl(out, termios.FIONREAD, b'\\0' * 4))[0] >= full:\n"
         "            open('" + (marks / "full" / name).string() + "', 'w').close()\n"
         "            marked = True\n"
         "except KeyboardInterrupt:\n"
         "    open('" + (marks / "interrupted" / name).string() + "', 'w').close()\n"
         "    raise\n";
}

// The marks in a folder.
std::size_t marks_in(const fs::path& folder) {
  std::error_code ec;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

TEST(PythonKernelBacklogE2E, InterruptsAndShutdownsInABacklogGoOnAsIfTheOthersWereNotThere) {
  KernelApp app;
  ASSERT_TRUE(app.kova->wait_ready());
  // w0 and w1 are interrupted; w2 is replaced by a kernel started for it, w3 shut down.
  constexpr int kKernels = 4;
  const fs::path marks = app.folder.path() / "marks";
  fs::create_directories(marks / "full");
  fs::create_directories(marks / "interrupted");
  for (int k = 0; k < kKernels; ++k) app.start("w" + std::to_string(k), static_cast<std::uint64_t>(k + 1));
  for (int k = 0; k < kKernels; ++k) app.execute("w" + std::to_string(k), "flood", flood_cell(marks, k));
  // Not reading from here: the client's output, then kova's bounds, then the kernels' pipes fill.
  ASSERT_TRUE(testkit::wait_until([&] { return marks_in(marks / "full") == kKernels; }, 120s));
  const std::map<int, std::string> calls = {
      {9001, R"("python_interrupt","args":{"widgetId":"w0"})"},
      {9002, R"("python_interrupt","args":{"widgetId":"w1"})"},
      {9003, R"("python_start_kernel","args":{"widgetId":"w2","events":{"$channel":12}})"},
      {9004, R"("python_shutdown_kernel","args":{"widgetId":"w3"})"},
  };
  for (const auto& [id, call] : calls) app.kova->send(R"({"id":)" + std::to_string(id) + R"(,"cmd":)" + call + "}");
  // Still unread, each interrupt reaches its kernel: kova reads its output on past the backlog.
  ASSERT_TRUE(testkit::wait_until([&] { return marks_in(marks / "interrupted") == 2; }, 30s));

  // Reading again: every answer comes, and the interrupted cells end.
  std::map<int, std::string> answers;
  std::map<std::uint64_t, std::vector<json::Value>> channels;
  const auto ended = [&](std::uint64_t channel) {
    for (const auto& m : channels[channel])
      if (kind_is(m, "finished") && text_of(m, "cellId") == "flood") return true;
    return false;
  };
  const auto limit = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < limit && !(answers.size() == calls.size() && ended(1) && ended(2))) {
    const std::string line = app.kova->next_line(1s);
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed) << line.substr(0, 200);
    if (const auto* ch = parsed->find("channel")) {
      channels[std::stoull(ch->number_text())].push_back(*parsed->find("payload"));
    } else if (const auto* id = parsed->find("id"); id && id->is_number()) {
      answers[std::stoi(id->number_text())] = line;
    }
  }
  ASSERT_EQ(answers.size(), calls.size());
  EXPECT_EQ(answers[9001], R"({"id":9001,"ok":"interrupted"})");
  EXPECT_EQ(answers[9002], R"({"id":9002,"ok":"interrupted"})");
  for (int id : {9003, 9004}) EXPECT_NE(answers[id].find(R"(,"ok":)"), std::string::npos) << answers[id];
  for (std::uint64_t channel : {1, 2}) {
    SCOPED_TRACE(channel);
    ASSERT_TRUE(ended(channel));
    std::vector<std::string> end;
    for (const auto& m : channels[channel])
      if (!kind_is(m, "stream") && !kind_is(m, "status")) end.push_back(text_of(m, "kind"));
    EXPECT_EQ(end, (std::vector<std::string>{"error", "finished"}));
  }

  // A cell after it all, in each kernel: the interrupted ones kept theirs, w2 has its new one and
  // w3 a new one too; the channels of the kernels shut down heard no "died".
  EXPECT_EQ(printed_text(app.run("w0", "after", "print('after', n > 0)")), "after True\n");
  EXPECT_EQ(printed_text(app.run("w1", "after", "print('after', n > 0)", "{}", 2)), "after True\n");
  auto restarted = until(*app.kova, 12, [](const json::Value& v) { return kind_is(v, "status") && text_of(v, "state") == "idle"; });
  ASSERT_TRUE(restarted);
  EXPECT_EQ(printed_text(app.run("w2", "after", "print('after')", "{}", 12)), "after\n");
  app.start("w3", 14);
  EXPECT_EQ(printed_text(app.run("w3", "after", "print('after')", "{}", 14)), "after\n");
  for (std::uint64_t channel : {3, 4}) {
    for (const auto& m : app.kova->wait_channel(channel, 1000000, 1s)) channels[channel].push_back(m);
    for (const auto& m : channels[channel]) EXPECT_FALSE(kind_is(m, "died")) << channel;
  }
}

}  // namespace
}  // namespace kova::app::kernel_backlog_e2e
