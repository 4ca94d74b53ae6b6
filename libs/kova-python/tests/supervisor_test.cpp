// The kernel supervisor against small fake kernels run by Debian's python3: arguments and
// environment, framing, bad lines, the busy flag, interrupt, shutdown, kill, containment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/process/lines.hpp"
#include "kova/python/supervisor.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::python::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FakeKernel {
  fs::path dir;
  fs::path script;
  explicit FakeKernel(std::string_view body) {
    dir = fs::temp_directory_path() / ("kova-fake-kernel-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(counter()++));
    fs::create_directories(dir);
    script = dir / "kernel.py";
    std::ofstream(script) << "import sys, json, os, time\n"
                             "def emit(o):\n"
                             "    sys.stdout.write(json.dumps(o) + '\\n'); sys.stdout.flush()\n"
                          << body;
  }
  ~FakeKernel() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  KernelSupervisor::Started start(KernelRoad road = kernel_road(false),
                                  std::shared_ptr<process::LineBudget> budget = nullptr,
                                  std::shared_ptr<const OutputRefusals> refusals = nullptr) const {
    StartOptions options{KOVA_PYTHON3, script, nullptr, KOVA_KERNEL_INIT, road == KernelRoad::Subreaper};
    options.line_budget = std::move(budget);
    options.refusals = std::move(refusals);
    auto started = KernelSupervisor::start(options);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
    return std::move(*started);
  }
};

std::vector<Event> drain(KernelEventReceiver& events) {
  std::vector<Event> out;
  while (auto ev = events.recv_blocking()) out.push_back(std::move(*ev));
  return out;
}

TEST(KernelSupervisor, AMissingInterpreterCannotStart) {
  auto started = KernelSupervisor::start({"/no/python3", "/no/kernel.py", nullptr, KOVA_KERNEL_INIT});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "the kernel could not be started: No such file or directory (os error 2)");
  auto uncontained = KernelSupervisor::start({KOVA_PYTHON3, "/no/kernel.py", nullptr, "/no/kova-kernel-init"});
  ASSERT_FALSE(uncontained.has_value());
  EXPECT_EQ(uncontained.error().text(),
            "the kernel process could not be contained: No such file or directory (os error 2)");
}

TEST(KernelSupervisor, TheKernelSeesItsArgumentsAndEnvironment) {
  FakeKernel k(
      "emit({'type':'stream','name':'out','text':json.dumps([sys.orig_argv[1:], sys.flags.isolated,"
      " os.environ.get('MPLBACKEND'), os.environ.get('MATPLOTLIBRC'), os.getpgid(0) == os.getppid()])})\n");
  auto s = k.start();
  auto events = drain(s.events);
  ASSERT_EQ(events.size(), 1u);
  auto seen = json::parse(events[0].get<event::Stream>()->text);
  ASSERT_TRUE(seen);
  const auto& a = seen->as_array();
  ASSERT_EQ(a[0].as_array().size(), 3u);
  EXPECT_EQ(a[0].as_array()[0].as_string(), "-I");
  EXPECT_EQ(a[0].as_array()[1].as_string(), "-u");
  EXPECT_EQ(a[0].as_array()[2].as_string(), k.script.string());
  EXPECT_EQ(a[1].number_text(), "1");
  EXPECT_EQ(a[2].as_string(), "Agg");
  EXPECT_EQ(a[3].as_string(), (k.dir / "matplotlibrc").string());
  EXPECT_TRUE(a[4].as_bool());
}

TEST(KernelSupervisor, RequestsArriveAsWholeLinesInOrder) {
  FakeKernel k(
      "for line in sys.stdin:\n"
      "    emit({'type':'stream','name':'raw','text':line})\n");
  auto s = k.start();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(s.supervisor->send(request::Execute{"c" + std::to_string(i), "a\nb\t" + std::string(5000, 'x'), {}}));
  }
  ASSERT_TRUE(s.supervisor->send(request::Shutdown{}));
  for (int i = 0; i < 50; ++i) {
    auto ev = s.events.recv_blocking();
    ASSERT_TRUE(ev);
    std::string expected;
    encode_kernel_request(request::Execute{"c" + std::to_string(i), "a\nb\t" + std::string(5000, 'x'), {}}, expected);
    EXPECT_EQ(ev->get<event::Stream>()->text, expected + "\n");
  }
  auto last = s.events.recv_blocking();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->get<event::Stream>()->text, "{\"type\":\"shutdown_request\"}\n");
}

// The log filter for one test.
struct LogLevelFor {
  explicit LogLevelFor(log::Level level) : before(log::level()) { log::set_level(level); }
  ~LogLevelFor() { log::set_level(before); }
  log::Level before;
};

TEST(KernelSupervisor, BadLinesAreSkippedUntilTheSeventeenthUndecodableInARow) {
  LogLevelFor filter(log::Level::Debug);
  log::Capture capture;
  FakeKernel k(
      "out = sys.stdout.buffer\n"
      "for i in range(16): out.write(b'\\xff\\xfe bad\\n')\n"
      "out.write(b'{\"type\":\"stream\",\"name\":\"o\",\"text\":\"after16\"}\\n')\n"
      "out.write(b'   \\n\\n')\n"
      "out.write(b'{\"type\":\"nonsense\\n')\n"
      "out.write(b'{\"type\":\"status\",\"state\":\"starting\"}\\r\\n')\n"
      "for i in range(17): out.write(b'\\xff\\n')\n"
      "out.write(b'{\"type\":\"stream\",\"name\":\"o\",\"text\":\"never\"}\\n')\n"
      "out.flush()\n"
      "time.sleep(60)\n");
  auto s = k.start();
  auto all = drain(s.events);
  // Each undecodable line skipped is said in its place, with its length.
  std::vector<Event> events;
  std::vector<std::uint64_t> dropped;
  for (auto& ev : all) {
    if (const auto* d = ev.get<event::LineDropped>()) {
      EXPECT_EQ(d->reason, event::DropReason::Undecodable);
      dropped.push_back(d->bytes);
      if (events.empty() && dropped.size() > 16) ADD_FAILURE() << "out of its place";
    } else {
      events.push_back(std::move(ev));
    }
  }
  std::vector<std::uint64_t> expected(16, 6);
  expected.resize(32, 1);
  EXPECT_EQ(dropped, expected);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get<event::Stream>()->text, "after16");
  EXPECT_NE(events[1].get<event::Status>(), nullptr);
  // The kernel is no longer read, so it does not run on.
  EXPECT_FALSE(s.supervisor->is_running());
  // The first skipped line is warned of; the other 31 (15 of 6 bytes, 16 of 1) are counted in
  // the stream's closing warning, within the bound of dropped lines' warnings.
  auto lines = capture.lines(kLogTarget);
  std::vector<std::string> skipped;
  int unparseable = 0, stopped = 0, counted = 0;
  for (const auto& l : lines) {
    if (l.starts_with("undecodable bytes on the kernel's stdout, line skipped (")) skipped.push_back(l);
    if (l.starts_with("unparseable kernel line: ")) ++unparseable;
    if (l.starts_with("the kernel's stdout could not be read, so the kernel will be reported as stopped: kind=")) ++stopped;
    if (l == "31 more lines (106 bytes) on the kernel's stdout were dropped since the last such warning") ++counted;
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "undecodable bytes on the kernel's stdout, line skipped (1 in a row): stream did not contain "
                         "valid UTF-8"}));
  EXPECT_EQ(unparseable, 1);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(counted, 1) << ::testing::PrintToString(lines);
}

// A reader told what its owner refuses counts such lines where they are read, in their places:
// the lines of each cell between two events that end the owner's gathering are one RefusedLines,
// counted by reason, whatever order the cells come in. What names no cell, and the lines the
// reader dropped itself, are the running cell's: the one kova asked to run, which a status naming
// another cell does not move, until its execute_reply. A dropped data request still comes as its
// LineDropped, to be answered, and an event of no known type does not come at all.
TEST(KernelSupervisor, RefusedLinesAreCountedWhereTheyAreRead) {
  auto refusals = std::make_shared<OutputRefusals>();
  refusals->of_event = [](const Event& e) -> std::optional<OutputRefusals::Refusal> {
    const auto* image = e.get<event::DisplayImage>();
    if (!image || image->mime == "image/png") return std::nullopt;
    return OutputRefusals::Refusal{7, image->mime.size()};
  };
  refusals->of_drop = [](event::DropReason r) { return static_cast<std::uint8_t>(r); };
  constexpr int kRounds = 3000, kIdleRounds = 1000;
  FakeKernel k(
      "sys.stdin.readline()\n"
      "def line(o): return json.dumps(o, separators=(',', ':')).encode()\n"
      "own = line({'type':'display_image','id':'A','mime':'image/gif','base64':'R0lG'})\n"
      "stray = line({'type':'display_image','mime':'image/x-none','base64':''})\n"
      "other = line({'type':'display_image','id':'B','mime':'image/gif','base64':''})\n"
      "lines = [line({'type':'status','state':'busy','id':'A'}), line({'type':'status','state':'busy','id':'B'})]\n"
      "lines += [line({'type':'stream','name':'stdout','text':'n'})]\n"
      "for i in range(" + std::to_string(kRounds) + "):\n"
      "    lines += [own, b'\\xff\\xfe', stray, other, line({'type':'no_such_event','id':'A'})]\n"
      "lines += [line({'type':'stream','id':'A','name':'stdout','text':'ok'}), line({'type':'execute_reply','id':'A'})]\n"
      "lines += [line({'type':'status','state':'idle'})]\n"
      "for i in range(" + std::to_string(kIdleRounds) + "): lines += [stray, own]\n"
      "lines += [b'{\"type\":\"host_call\",\"id\":\"call-1\",\"command\":\"x\",\"payload\":\"\\xff\"}']\n"
      "lines += [line({'type':'stream','id':'A','name':'stdout','text':'end'})]\n"
      "sys.stdout.buffer.write(b'\\n'.join(lines) + b'\\n')\n"
      "sys.stdout.flush()\n");
  const auto size_of = [](std::string_view line) { return static_cast<std::uint64_t>(line.size()); };
  const std::uint64_t own = size_of(R"({"type":"display_image","id":"A","mime":"image/gif","base64":"R0lG"})");
  const std::uint64_t stray = size_of(R"({"type":"display_image","mime":"image/x-none","base64":""})");
  const std::uint64_t other = size_of(R"({"type":"display_image","id":"B","mime":"image/gif","base64":""})");
  auto s = k.start(kernel_road(false), nullptr, refusals);
  ASSERT_TRUE(s.supervisor->send(request::Execute{"A", "", {}}));
  const auto all = drain(s.events);

  // Totals of the runs between two other events, by cell and reason, and how many runs told them.
  using Counts = std::map<std::pair<std::optional<std::string>, std::uint8_t>, std::pair<std::uint64_t, std::uint64_t>>;
  struct Told {
    Counts by_reason;  // lines, bytes
    std::size_t runs = 0;
  };
  std::vector<std::string> shape;  // the events in order, each stretch of runs as one
  std::vector<Told> told;
  for (const auto& ev : all) {
    if (const auto* r = ev.get<event::RefusedLines>()) {
      if (shape.empty() || shape.back() != "refused") {
        shape.push_back("refused");
        told.emplace_back();
      }
      auto& t = told.back();
      ++t.runs;
      for (std::size_t i = 0; i < r->reasons; ++i) {
        t.by_reason[{r->cell, r->of[i].reason}].first += r->of[i].lines;
        t.by_reason[{r->cell, r->of[i].reason}].second += r->of[i].bytes;
        if (r->of[i].reason == 7) {
          EXPECT_TRUE(r->of[i].first_field_bytes == 9 || r->of[i].first_field_bytes == 12) << r->of[i].first_field_bytes;
        }
      }
    } else if (const auto* d = ev.get<event::LineDropped>()) {
      shape.push_back("dropped " + d->host_call.value_or("-") + " of " + d->cell.value_or("none"));
    } else if (const auto* st = ev.get<event::Status>()) {
      shape.push_back(std::string("status ") + std::string(kernel_state_text(st->state)));
    } else if (const auto* text = ev.get<event::Stream>()) {
      shape.push_back("stream " + text->text + " of " + text->id.value_or("none"));
    } else {
      shape.push_back("other");
    }
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"status busy", "status busy", "stream n of A", "refused", "stream ok of A",
                                             "other", "status idle", "refused", "dropped call-1 of none",
                                             "stream end of A"}));
  ASSERT_EQ(told.size(), 2u);
  const auto undecodable = static_cast<std::uint8_t>(event::DropReason::Undecodable);
  const std::optional<std::string> a("A"), b("B"), none;
  EXPECT_EQ(told[0].by_reason, (Counts{{{a, 7}, {2 * kRounds, kRounds * (own + stray)}},
                                       {{a, undecodable}, {kRounds, 2 * kRounds}},
                                       {{b, 7}, {kRounds, kRounds * other}}}));
  // Once A's run has ended, no cell runs.
  EXPECT_EQ(told[1].by_reason,
            (Counts{{{none, 7}, {kIdleRounds, kIdleRounds * stray}}, {{a, 7}, {kIdleRounds, kIdleRounds * own}}}));
  // Counted as read: a run a cell for each read of the kernel's output, not an event a line.
  EXPECT_LT(told[0].runs, 200u) << told[0].runs << " runs for " << 4 * kRounds << " refused lines";
  EXPECT_LT(told[1].runs, 50u) << told[1].runs << " runs for " << 2 * kIdleRounds << " refused lines";
}

// What a cell writes past the protocol may hold anything (a password printed to fd 1): its text
// is logged at debug level only; above that, each run gets one warning that counts it.
TEST(KernelSupervisor, StrayOutputIsCountedAndItsTextKeptForDebug) {
  constexpr std::string_view body =
      "sys.stderr.write('first\\n\\npassword=hunter2\\n'); sys.stderr.flush()\n"
      "sys.stdout.write('secret=swordfish\\n'); sys.stdout.flush()\n"
      "time.sleep(1)\n"
      "emit({'type':'status','state':'idle'})\n"
      "time.sleep(1)\n"
      "sys.stderr.write('after\\n'); sys.stderr.flush()\n";
  const auto records_at = [&](log::Level level) {
    LogLevelFor filter(level);
    log::Capture capture;
    FakeKernel k(body);
    auto s = k.start();
    drain(s.events);
    // The stderr reader may end just after the stdout reader.
    for (int i = 0; i < 5000 && capture.lines(kLogTarget).size() < (level == log::Level::Debug ? 7u : 2u); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return capture.records();
  };

  std::vector<std::string> warnings;
  for (const auto& r : records_at(log::Level::Info)) {
    for (std::string_view secret : {"hunter2", "swordfish", "first"}) EXPECT_EQ(r.line.find(secret), r.line.npos) << r.line;
    if (r.target != kLogTarget) continue;
    EXPECT_EQ(r.level, log::Level::Warn);
    warnings.push_back(r.line);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "a cell run wrote 3 lines (21 bytes) to the kernel's stderr and 1 unparseable line (16 "
                          "bytes) to its stdout; their text is logged at debug level",
                          "a cell run wrote 1 line (5 bytes) to the kernel's stderr; their text is logged at debug "
                          "level"}));

  std::vector<std::string> texts;
  for (const auto& r : records_at(log::Level::Debug)) {
    if (!r.line.starts_with("kernel stderr: ") && !r.line.starts_with("unparseable kernel line: ")) continue;
    EXPECT_EQ(r.level, log::Level::Debug) << r.line;
    texts.push_back(r.line.starts_with("kernel") ? r.line : r.line.substr(r.line.rfind(": ")));
  }
  ASSERT_EQ(std::count(texts.begin(), texts.end(), ": secret=swordfish"), 1);
  // The two readers run side by side: the stdout line may come anywhere among the others.
  std::erase(texts, ": secret=swordfish");
  EXPECT_EQ(texts, (std::vector<std::string>{"kernel stderr: first", "kernel stderr: ", "kernel stderr: password=hunter2",
                                             "kernel stderr: after"}));
}

// A kernel that says its run ended after every stray line cannot have each warned of: one warning
// in each kDroppedLineWarningEvery, and the last at the output's end, which together count every
// line and every run.
TEST(KernelSupervisor, StrayOutputOfRunsWithoutEndIsWarnedOfWithinTheBound) {
  log::Capture capture;
  constexpr int kRuns = 2000;
  FakeKernel k("for i in range(" + std::to_string(kRuns) + "):\n"
               "    sys.stderr.write('x\\n'); sys.stderr.flush()\n"
               "    emit({'type':'status','state':'busy'})\n"
               "    emit({'type':'status','state':'idle'})\n");
  const auto began = std::chrono::steady_clock::now();
  auto s = k.start();
  drain(s.events);
  std::size_t lines = 0, runs = 0, warnings = 0;
  const auto counted = [&] {
    lines = runs = warnings = 0;
    for (const auto& line : capture.lines(kLogTarget)) {
      const auto wrote = line.find(" wrote ");
      if (wrote == std::string::npos || !line.ends_with(" to the kernel's stderr; their text is logged at debug level")) continue;
      ++warnings;
      runs += line.starts_with("a cell run wrote ") ? 1 : std::stoul(line);
      lines += std::stoul(line.substr(wrote + 7));
    }
    return lines == static_cast<std::size_t>(kRuns);
  };
  // The stderr reader may end just after the stdout reader.
  EXPECT_TRUE(testkit::wait_until(counted, 20s)) << lines;
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LE(runs, static_cast<std::size_t>(kRuns));
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, 3 + static_cast<std::size_t>(took / kDroppedLineWarningEvery));
}

// A library's warning in Latin-1 on the kernel's stderr is logged with U+FFFD for its odd bytes,
// and what the kernel writes there later is still read: the reader never closes its end early.
TEST(KernelSupervisor, AStderrLineThatIsNotUtf8IsMendedAndTheReadingGoesOn) {
  LogLevelFor filter(log::Level::Debug);
  log::Capture capture;
  FakeKernel k(
      "err = sys.stderr.buffer\n"
      "err.write(b'caf\\xe9 au lait\\n'); err.flush()\n"
      "sys.stdin.readline()\n"
      "try:\n"
      "    for i in range(3):\n"
      "        err.write(b'later %d\\n' % i); err.flush()\n"
      "    emit({'type':'stream','name':'o','text':'flowed'})\n"
      "except OSError as e:\n"
      "    emit({'type':'stream','name':'o','text':type(e).__name__})\n"
      "sys.stdin.readline()\n");
  auto s = k.start();
  const auto logged = [&](std::string_view line) {
    return testkit::wait_until([&] {
      auto lines = capture.lines(kLogTarget);
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    }, 20s);
  };
  ASSERT_TRUE(logged("kernel stderr: caf\uFFFD au lait"));
  ASSERT_TRUE(s.supervisor->send(request::CommSync{}));
  auto said = s.events.recv_blocking();
  ASSERT_TRUE(said);
  EXPECT_EQ(said->get<event::Stream>()->text, "flowed");
  for (std::string_view later : {"kernel stderr: later 0", "kernel stderr: later 1", "kernel stderr: later 2"}) {
    EXPECT_TRUE(logged(later)) << later;
  }
  s.supervisor->kill();
}

constexpr std::string_view kBusyKernel =
    "emit({'type':'status','state':'idle'})\n"
    "for line in sys.stdin:\n"
    "    r = json.loads(line)\n"
    "    if r['type'] == 'execute_request': emit({'type':'status','state':'busy'})\n"
    "    if r['type'] == 'interrupt_request' and MODE == 'obey': emit({'type':'status','state':'idle'})\n"
    "    if r['type'] == 'shutdown_request' and MODE == 'obey': sys.exit(0)\n";

TEST(KernelSupervisor, InterruptAnswersFromTheBusyFlag) {
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  {
    FakeKernel k("MODE = 'obey'\n" + std::string(kBusyKernel));
    auto s = k.start();
    ASSERT_EQ(s.events.recv_blocking()->get<event::Status>()->state, KernelState::Idle);
    // Idle: true at once. (The kernels that obey get a long wait: how soon a loaded machine
    // runs them is not what is tested.)
    EXPECT_TRUE(*runtime.block_on(s.supervisor->interrupt(60s)));
    ASSERT_EQ(s.events.recv_blocking()->get<event::Status>()->state, KernelState::Idle);  // its answer to that
    ASSERT_TRUE(s.supervisor->send(request::Execute{"c", "x", {}}));
    ASSERT_EQ(s.events.recv_blocking()->get<event::Status>()->state, KernelState::Busy);
    EXPECT_TRUE(s.supervisor->busy());
    EXPECT_TRUE(*runtime.block_on(s.supervisor->interrupt(60s)));
    EXPECT_TRUE(s.supervisor->is_running());
    runtime.block_on(s.supervisor->shutdown());
    EXPECT_FALSE(s.supervisor->is_running());
  }
  {
    FakeKernel k("MODE = 'ignore'\n" + std::string(kBusyKernel));
    auto s = k.start();
    ASSERT_EQ(s.events.recv_blocking()->get<event::Status>()->state, KernelState::Idle);
    ASSERT_TRUE(s.supervisor->send(request::Execute{"c", "x", {}}));
    ASSERT_EQ(s.events.recv_blocking()->get<event::Status>()->state, KernelState::Busy);
    EXPECT_FALSE(*runtime.block_on(s.supervisor->interrupt(500ms)));
    EXPECT_FALSE(s.supervisor->is_running());
    EXPECT_FALSE(s.supervisor->memory_usage().has_value());
    auto sent = s.supervisor->send(request::CommSync{});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "the kernel is not running");
    // A killed kernel: false at once.
    EXPECT_FALSE(*runtime.block_on(s.supervisor->interrupt(500ms)));
    EXPECT_TRUE(drain(s.events).empty());
  }
}

// A busy kernel that reads its input slowly (64 KiB every 0.1 s) and obeys an interrupt once it
// reads one; or one that reads nothing more once busy.
std::string slow_reader(bool reads) {
  return std::string("emit({'type':'status','state':'idle'})\n"
                     "buf = b''\n"
                     "busy = False\n"
                     "while True:\n"
                     "    if busy and not ") + (reads ? "True" : "False") + ":\n"
         "        time.sleep(60)\n"
         "    chunk = os.read(0, 65536)\n"
         "    if not chunk: break\n"
         "    buf += chunk\n"
         "    while b'\\n' in buf:\n"
         "        line, buf = buf.split(b'\\n', 1)\n"
         "        r = json.loads(line)\n"
         "        if r['type'] == 'execute_request':\n"
         "            busy = True\n"
         "            emit({'type':'status','state':'busy'})\n"
         "        if r['type'] == 'interrupt_request': emit({'type':'status','state':'idle'})\n"
         "    time.sleep(0.1)\n";
}

// An interrupt behind a 2 MiB line that a slow kernel takes longer than the grace to read (32
// reads 0.1 s apart against a grace of 2 s, well within a limit of 60 s): its grace starts once
// the kernel has read it, so the kernel is interrupted, not killed; a kernel that reads nothing
// for the grace is killed all the same. The grace is long beside the kernel's pauses between
// reads, so that a busy machine's pause of the kernel is not taken for reading nothing.
TEST(KernelSupervisor, AnInterruptBehindALongLineIsGivenItsGraceOnceRead) {
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  const std::string long_line = R"({"type":"host_reply","id":"nobody","ok":true,"data":")" + std::string(2u << 20, 'x') + "\"}";
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reads on" : "reads nothing");
    FakeKernel k(slow_reader(reads));
    auto s = k.start();
    ASSERT_EQ(s.events.recv_blocking()->get<event::Status>()->state, KernelState::Idle);
    ASSERT_TRUE(s.supervisor->send(request::Execute{"c", "x", {}}));
    ASSERT_EQ(s.events.recv_blocking()->get<event::Status>()->state, KernelState::Busy);
    ASSERT_TRUE(s.supervisor->send_line(long_line));
    EXPECT_EQ(*runtime.block_on(s.supervisor->interrupt(2s, 60s)), reads);
    EXPECT_EQ(s.supervisor->is_running(), reads);
    s.supervisor->kill();
  }
}

// A busy kernel that reads its input one byte every 0.3 s and would obey the interrupt once it
// has read all of it, some 9 s after its sending: it reads something every grace, but it is past
// the interrupt's limit long before, and it is killed then.
TEST(KernelSupervisor, AnInterruptIsAnsweredWithinItsLimitWhateverTheKernelReads) {
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  FakeKernel k("emit({'type':'status','state':'idle'})\n"
               "line = b''\n"
               "while not line.endswith(b'\\n'): line += os.read(0, 1)\n"
               "emit({'type':'status','state':'busy'})\n"
               "line = b''\n"
               "end = time.time() + 50\n"
               "while time.time() < end:\n"
               "    line += os.read(0, 1)\n"
               "    if line.endswith(b'\\n'): emit({'type':'status','state':'idle'})\n"
               "    time.sleep(0.3)\n");
  auto s = k.start();
  ASSERT_EQ(s.events.recv_blocking()->get<event::Status>()->state, KernelState::Idle);
  ASSERT_TRUE(s.supervisor->send(request::Execute{"c", "x", {}}));
  ASSERT_EQ(s.events.recv_blocking()->get<event::Status>()->state, KernelState::Busy);
  EXPECT_FALSE(*runtime.block_on(s.supervisor->interrupt(500ms)));
  EXPECT_FALSE(s.supervisor->is_running());
}

// Two kernels share one bound of 8 MiB over their unfinished lines. The first holds 3 MiB of a
// line on its stdout, then starts one on its stderr that would take it past its share: that line
// alone is dropped, with a warning, and its room given back. The second kernel's event of
// 1.5 MiB, written in pieces, still finds room and arrives whole; once both kernels are gone, so
// is everything their lines held.
TEST(KernelSupervisor, TheUnfinishedLinesOfAllKernelsShareOneBound) {
  log::Capture capture;
  auto budget = std::make_shared<process::LineBudget>(8u << 20);
  FakeKernel first("sys.stdout.write('x' * (3 << 20)); sys.stdout.flush()\n"
                   "sys.stdin.readline()\n"
                   "for i in range(6):\n"
                   "    sys.stderr.write('y' * (1 << 20)); sys.stderr.flush()\n"
                   "time.sleep(50)\n");
  auto a = first.start(kernel_road(false), budget);
  ASSERT_TRUE(testkit::wait_until([&] { return budget->held() >= (3u << 20); }, 20s)) << budget->held();
  ASSERT_TRUE(a.supervisor->send(request::CommSync{}));
  const auto dropped = [&] {
    for (const auto& line : capture.lines(kLogTarget)) {
      if (line.starts_with("a line on the kernel's stderr was dropped at ")) return true;
    }
    return false;
  };
  ASSERT_TRUE(testkit::wait_until(dropped, 20s));
  // What the stdout line holds (its room doubles as it grows) is all that is left.
  EXPECT_TRUE(testkit::wait_until([&] { return budget->held() <= (4u << 20); }, 20s)) << budget->held();

  FakeKernel second("text = 'z' * (3 << 19)\n"
                    "line = json.dumps({'type':'stream','name':'stdout','text':text}) + '\\n'\n"
                    "for at in range(0, len(line), 65536):\n"
                    "    sys.stdout.write(line[at:at + 65536]); sys.stdout.flush(); time.sleep(0.01)\n"
                    "time.sleep(50)\n");
  auto b = second.start(kernel_road(false), budget);
  auto said = b.events.recv_blocking();
  ASSERT_TRUE(said);
  ASSERT_NE(said->get<event::Stream>(), nullptr);
  EXPECT_EQ(said->get<event::Stream>()->text.size(), 3u << 19);

  a.supervisor->kill();
  b.supervisor->kill();
  drain(a.events);
  drain(b.events);
  EXPECT_TRUE(testkit::wait_until([&] { return budget->held() == 0; }, 20s)) << budget->held();
}

// A line of the kernel's output that is refused room, or is not UTF-8, reaches the events in its
// place, with its whole length, whether it ends at a line feed or at the end of the output, and
// with its call's id when it was a host call; the lines around it are untouched, and a refused
// line on stderr (never shown) is only warned of.
TEST(KernelSupervisor, ARefusedLineIsSaidInItsPlaceWithItsLength) {
  log::Capture capture;
  // One line may hold 32 KiB at most: a line of 70 KiB spans reads and is refused.
  auto budget = std::make_shared<process::LineBudget>(64u << 10, 4u << 10);
  FakeKernel k("out = sys.stdout\n"
               "emit({'type':'status','state':'busy','id':'c1'})\n"
               "emit({'type':'stream','id':'c1','name':'stdout','text':'before'})\n"
               "out.write('z' * (70 << 10) + '\\n'); out.flush()\n"
               "sys.stderr.write('e' * (90 << 10) + '\\n'); sys.stderr.flush()\n"
               "call = json.dumps({'type':'host_call','id':'call-3','command':'history','payload':'p' * (90 << 10)},"
               " separators=(',', ':'))\n"
               "out.write(call + '\\n'); out.flush()\n"
               "out.buffer.write(b'{\"type\":\"host_call\",\"id\":\"call-4\",\"payload\":\"\\xff\"}\\n'); out.flush()\n"
               "emit({'type':'stream','id':'c1','name':'stdout','text':'after'})\n"
               "out.write('w' * (80 << 10)); out.flush()\n");
  auto s = k.start(kernel_road(false), budget);
  auto events = drain(s.events);
  const std::uint64_t call_bytes =
      std::string_view(R"({"type":"host_call","id":"call-3","command":"history","payload":""})").size() + (90u << 10);
  struct Expected {
    std::uint64_t bytes;
    event::DropReason reason;
    std::optional<std::string> host_call;
  };
  const std::pair<std::size_t, Expected> dropped[] = {
      {2, {70u << 10, event::DropReason::NoRoom, std::nullopt}},
      {3, {call_bytes, event::DropReason::NoRoom, "call-3"}},
      {4, {std::string_view(R"({"type":"host_call","id":"call-4","payload":"?"})").size(), event::DropReason::Undecodable,
           "call-4"}},
      {6, {80u << 10, event::DropReason::NoRoom, std::nullopt}},
  };
  ASSERT_EQ(events.size(), 7u);
  EXPECT_NE(events[0].get<event::Status>(), nullptr);
  ASSERT_NE(events[1].get<event::Stream>(), nullptr);
  EXPECT_EQ(events[1].get<event::Stream>()->text, "before");
  ASSERT_NE(events[5].get<event::Stream>(), nullptr);
  EXPECT_EQ(events[5].get<event::Stream>()->text, "after");
  for (const auto& [at, want] : dropped) {
    SCOPED_TRACE(at);
    const auto* got = events[at].get<event::LineDropped>();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->bytes, want.bytes);
    EXPECT_EQ(got->reason, want.reason);
    EXPECT_EQ(got->host_call, want.host_call);
  }
  EXPECT_TRUE(testkit::wait_until([&] { return budget->held() == 0; }, 20s)) << budget->held();
  bool stderr_warned = false;
  for (const auto& line : capture.lines(kLogTarget)) {
    stderr_warned |= line.starts_with("a line on the kernel's stderr was dropped at ");
  }
  EXPECT_TRUE(stderr_warned);
}

// The lines one stream's warnings count: 1 for a warning of its own line, and the "N more lines"
// that it or a closing warning names.
std::size_t warned_lines(const log::Capture& capture, std::string_view stream, std::size_t& warnings) {
  const std::string own = "a line on the kernel's " + std::string(stream) + " was dropped at ";
  const std::string more = " on the kernel's " + std::string(stream) + " were dropped since the last such warning";
  std::size_t lines = 0;
  warnings = 0;
  for (const auto& line : capture.lines(kLogTarget)) {
    const bool is_own = line.starts_with(own);
    const auto more_at = line.find(more);
    if (!is_own && more_at == std::string::npos) continue;
    ++warnings;
    if (is_own) ++lines;
    if (more_at != std::string::npos) {
      const auto count_at = is_own ? line.find("; ") + 2 : 0;
      lines += std::stoul(line.substr(count_at));
      EXPECT_NE(line.find(" more line"), std::string::npos) << line;
    }
  }
  return lines;
}

// A kernel refused line after line, on both streams: every line reaches the events as dropped,
// while the log holds one warning per stream and kDroppedLineWarningEvery (and one closing
// warning), which together count every line.
TEST(KernelSupervisor, TheWarningsOfDroppedLinesAreBoundedAndCountEveryLine) {
  log::Capture capture;
  auto budget = std::make_shared<process::LineBudget>(64u << 10, 4u << 10);
  constexpr std::size_t kLines = 1000;
  FakeKernel k("line = 'z' * (70 << 10) + '\\n'\n"
               "for i in range(" + std::to_string(kLines) + "):\n"
               "    sys.stdout.write(line); sys.stdout.flush()\n"
               "    sys.stderr.write(line); sys.stderr.flush()\n");
  const auto began = std::chrono::steady_clock::now();
  auto s = k.start(kernel_road(false), budget);
  auto events = drain(s.events);
  s.supervisor->kill();
  std::size_t stderr_warnings = 0;
  // The stderr reader ends on its own thread: its closing warning comes once it has.
  ASSERT_TRUE(testkit::wait_until([&] { return warned_lines(capture, "stderr", stderr_warnings) == kLines; }, 20s))
      << warned_lines(capture, "stderr", stderr_warnings);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(events.size(), kLines);
  for (const auto& ev : events) {
    ASSERT_NE(ev.get<event::LineDropped>(), nullptr);
    EXPECT_EQ(ev.get<event::LineDropped>()->bytes, 70u << 10);
  }
  std::size_t stdout_warnings = 0;
  EXPECT_EQ(warned_lines(capture, "stdout", stdout_warnings), kLines);
  const std::size_t most = 2 + static_cast<std::size_t>(took / kDroppedLineWarningEvery);
  EXPECT_LE(stdout_warnings, most);
  EXPECT_LE(stderr_warnings, most);
  EXPECT_GE(stdout_warnings, 2u);  // the first, at once, and the count of the rest at the end
}

// A file name Python escaped, printed in a loop between ordinary lines: each undecodable line is
// dropped in its place among the events, while the log holds one warning of them per stream and
// kDroppedLineWarningEvery (and the closing count), which together count every line.
TEST(KernelSupervisor, UndecodableLinesInALoopAreWarnedOfWithinTheBound) {
  log::Capture capture;
  constexpr std::size_t kLines = 10000;
  FakeKernel k("out = sys.stdout.buffer\n"
               "for i in range(" + std::to_string(kLines) + "):\n"
               "    out.write(b'\\xff name\\n{\"type\":\"stream\",\"name\":\"o\",\"text\":\"ok\"}\\n')\n"
               "out.flush()\n");
  const auto began = std::chrono::steady_clock::now();
  auto s = k.start();
  auto events = drain(s.events);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(events.size(), 2 * kLines);
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      const auto* d = events[i].get<event::LineDropped>();
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->bytes, 6u);
      EXPECT_EQ(d->reason, event::DropReason::Undecodable);
    } else {
      ASSERT_NE(events[i].get<event::Stream>(), nullptr);
      EXPECT_EQ(events[i].get<event::Stream>()->text, "ok");
    }
  }
  std::size_t warnings = 0, counted = 0;
  for (const auto& line : capture.lines(kLogTarget)) {
    if (line.starts_with("undecodable bytes on the kernel's stdout, line skipped (1 in a row): ")) {
      ++warnings;
      ++counted;
    }
    const auto more = line.find(" more line");
    if (more != std::string::npos && line.ends_with(" on the kernel's stdout were dropped since the last such warning")) {
      if (!line.starts_with("undecodable")) ++warnings;
      const auto count_at = line.starts_with("undecodable") ? line.find("; ") + 2 : 0;
      counted += std::stoul(line.substr(count_at));
    }
  }
  EXPECT_EQ(counted, kLines);
  EXPECT_LE(warnings, 2 + static_cast<std::size_t>(took / kDroppedLineWarningEvery));
  EXPECT_GE(warnings, 2u);
}

TEST(KernelSupervisor, AShutdownThatIsIgnoredEndsInAKill) {
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  FakeKernel k("MODE = 'ignore'\n" + std::string(kBusyKernel));
  auto s = k.start();
  ASSERT_TRUE(s.events.recv_blocking());
  EXPECT_TRUE(s.supervisor->is_running());
  auto memory = s.supervisor->memory_usage();
  ASSERT_TRUE(memory.has_value());
  EXPECT_GT(memory->rss_bytes, 0u);
  EXPECT_GT(memory->total_physical_bytes, memory->rss_bytes);
  runtime.block_on(s.supervisor->shutdown());
  EXPECT_FALSE(s.supervisor->is_running());
  EXPECT_FALSE(process::group_alive(s.supervisor->pid()));
}

TEST(KernelSupervisor, AKernelThatStopsReadingCanStillBeKilled) {
  FakeKernel k("emit({'type':'status','state':'idle'})\ntime.sleep(600)\n");
  auto s = k.start();
  ASSERT_TRUE(s.events.recv_blocking());
  // Far more than a pipe holds: the writer blocks in the middle of a line, sends do not.
  const std::string big(1024 * 1024, 'x');
  std::optional<KernelError> refused;
  for (int i = 0; i < 80 && !refused; ++i) {
    auto sent = s.supervisor->send(request::Execute{"c", big, {}});
    if (!sent) refused = sent.error();
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text(), "the kernel could not be reached: its input is full");
  s.supervisor->kill();
  EXPECT_FALSE(s.supervisor->is_running());
  EXPECT_EQ(s.supervisor->send(request::CommSync{}).error().text(), "the kernel is not running");
  EXPECT_TRUE(drain(s.events).empty());
}

// A single reply longer than the cap is taken when nothing waits before it; what comes behind
// it while it waits is refused.
TEST(KernelSupervisor, ALineLongerThanTheCapIsTakenAloneOnly) {
  FakeKernel k("emit({'type':'status','state':'idle'})\ntime.sleep(600)\n");
  auto s = k.start();
  ASSERT_TRUE(s.events.recv_blocking());
  request::HostReply reply;
  reply.id = "call-1";
  reply.ok = true;
  reply.data = json::Value(std::string(kQueueCapBytes + 1024, 'x'));
  ASSERT_TRUE(s.supervisor->send(reply).has_value());
  auto behind = s.supervisor->send(request::Execute{"c", std::string(kQueueCapBytes, 'y'), {}});
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error().text(), "the kernel could not be reached: its input is full");
  s.supervisor->kill();
  EXPECT_FALSE(s.supervisor->is_running());
  EXPECT_EQ(s.supervisor->send(request::CommSync{}).error().text(), "the kernel is not running");
  EXPECT_TRUE(drain(s.events).empty());
}

// The answer that ends a data request still goes in behind a full input, short and within its
// own room; a long one, or one past that room, is refused.
TEST(KernelSupervisor, UrgentLinesHaveARoomOfTheirOwnBehindAFullInput) {
  FakeKernel k("emit({'type':'status','state':'idle'})\ntime.sleep(600)\n");
  auto s = k.start();
  ASSERT_TRUE(s.events.recv_blocking());
  ASSERT_TRUE(s.supervisor->send(request::Execute{"c", std::string(kQueueCapBytes, 'x'), {}}));
  ASSERT_FALSE(s.supervisor->send(request::Execute{"d", "y", {}}));
  request::HostReply refusal;
  refusal.id = "call-1";
  refusal.error = "the application could not answer this data request";
  std::string line;
  encode_kernel_request(refusal, line);
  const std::size_t fit = kUrgentBytes / (line.size() + 1);
  for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(s.supervisor->send_urgent(refusal)) << i;
  auto past = s.supervisor->send_urgent(refusal);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text(), "the kernel could not be reached: its input is full");
  request::HostReply long_reply;
  long_reply.id = "call-2";
  long_reply.error = std::string(kUrgentLineBytes, 'z');
  EXPECT_FALSE(s.supervisor->send_urgent(long_reply).has_value());
  s.supervisor->kill();
  EXPECT_EQ(s.supervisor->send_urgent(refusal).error().text(), "the kernel is not running");
}

// The shipped kernel: a data request gives up after the wait the application gave its kind, with
// an exception of its own, and one that is answered in time returns the answer.
TEST(KernelSupervisor, ADataRequestGivesUpAfterItsWait) {
  const fs::path script = KOVA_KERNEL_SCRIPT;
  auto started = KernelSupervisor::start({KOVA_PYTHON3, script, nullptr, KOVA_KERNEL_INIT, false,
                                          {{"KOVA_HOST_CALL_WAITS", R"({"quote": 0.3, "history": 30})"}}});
  ASSERT_TRUE(started.has_value()) << started.error().text();
  auto& s = *started->supervisor;
  auto& events = started->events;
  auto text_of_run = [&](const std::string& code, bool answer) {
    EXPECT_TRUE(s.send(request::Execute{"c", code, {}}));
    std::string printed;
    while (auto ev = events.recv_blocking()) {
      if (auto* call = ev->get<event::HostCall>(); call && answer) {
        request::HostReply reply;
        reply.id = call->id;
        reply.ok = true;
        reply.data = json::Value(std::string("answered"));
        EXPECT_TRUE(s.send(reply));
      }
      if (auto* stream = ev->get<event::Stream>()) printed += stream->text;
      if (ev->get<event::ExecuteReply>()) break;
    }
    return printed;
  };
  EXPECT_EQ(text_of_run("try:\n    kova.quote('X')\nexcept kova.HostTimeout as e:\n"
                        "    print(type(e).__name__, isinstance(e, (kova.HostError, TimeoutError)), e)",
                        false),
            "HostTimeout True the workstation did not answer the data request quote within 0.3 seconds\n");
  EXPECT_EQ(text_of_run("print(kova.call('history', symbol='X'))", true), "answered\n");
  s.kill();
}

TEST(KernelSupervisor, AKernelThatExitsTakesItsGrandchildrenAlong) {
  FakeKernel k(
      "import subprocess\n"
      "subprocess.Popen(['/bin/sleep', '600'])\n"
      "emit({'type':'status','state':'idle'})\n"
      "sys.exit(0)\n");
  auto s = k.start();
  auto events = drain(s.events);  // ends although the grandchild holds the output pipe
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(s.supervisor->is_running());
  // The killed grandchild dies when it is next scheduled: wait for that, bounded.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !process::group_alive(s.supervisor->pid());
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  auto sent = s.supervisor->send(request::CommSync{});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text().starts_with("the kernel could not be reached: ")) << sent.error().text();
}

TEST(KernelSupervisor, AFloodArrivesWholeAndInOrder) {
  FakeKernel k(
      "out = sys.stdout\n"
      "for i in range(200000): out.write('{\"type\":\"stream\",\"name\":\"o\",\"text\":\"%d\"}\\n' % i)\n"
      "out.write('{\"type\":\"stream\",\"name\":\"o\",\"text\":\"' + 'y' * (70 * 1024 * 1024) + '\"}\\n')\n"
      "out.write('{\"type\":\"stream\",\"name\":\"o\",\"text\":\"end\"}')\n"
      "out.flush()\n");
  log::Capture capture;
  auto s = k.start();
  std::size_t n = 0;
  std::string last;
  std::vector<event::LineDropped> dropped;
  while (auto ev = s.events.recv_blocking()) {
    if (const auto* d = ev->get<event::LineDropped>()) {
      EXPECT_EQ(n, 200000u) << "out of its place";
      dropped.push_back(*d);
      continue;
    }
    const auto* stream = ev->get<event::Stream>();
    ASSERT_NE(stream, nullptr);
    if (n < 200000) {
      ASSERT_EQ(stream->text, std::to_string(n));
    }
    last = stream->text;
    ++n;
  }
  // The line over 64 MiB is skipped, and said in its place, whole; the last line needs no line
  // feed.
  EXPECT_EQ(n, 200001u);
  EXPECT_EQ(last, "end");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].bytes, std::string_view(R"({"type":"stream","name":"o","text":""})").size() + (70u << 20));
  EXPECT_EQ(dropped[0].reason, event::DropReason::TooLong);
  bool warned = false;
  for (const auto& l : capture.lines(kLogTarget)) warned |= l.find("longer than the 64 MiB") != std::string::npos;
  EXPECT_TRUE(warned);
}

// Taking everything ready at once: the events come in order with their costs, whether the
// reader's hand-over found the channel empty or behind events already waiting (some of them
// taken one by one), and the channel's end follows the last of them.
TEST(KernelEventChannel, EverythingReadyIsTakenInOrderWithItsCosts) {
  auto [sender, receiver] = make_event_channel();
  auto stream = [](int i) {
    return *Event::parse_line(R"({"type":"stream","name":"o","text":")" + std::to_string(i) + R"("})");
  };
  std::vector<std::pair<Event, std::size_t>> ready;
  receiver.try_recv_all(ready);
  EXPECT_TRUE(ready.empty());

  std::vector<std::pair<Event, std::size_t>> batch;
  for (int i = 0; i < 3; ++i) batch.emplace_back(stream(i), 100 + i);
  ASSERT_TRUE(sender.send_all(batch));
  EXPECT_TRUE(batch.empty());
  ASSERT_TRUE(sender.send(stream(3), 103));
  for (int i = 4; i < 6; ++i) batch.emplace_back(stream(i), 100 + i);
  ASSERT_TRUE(sender.send_all(batch));
  EXPECT_EQ(receiver.queued(), 6u);

  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get<event::Stream>()->text, "0");
  ready.emplace_back(stream(99), 1);  // what the caller held before is dropped
  receiver.try_recv_all(ready);
  ASSERT_EQ(ready.size(), 5u);
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(ready[static_cast<std::size_t>(i - 1)].first.get<event::Stream>()->text, std::to_string(i));
    EXPECT_EQ(ready[static_cast<std::size_t>(i - 1)].second, static_cast<std::size_t>(100 + i));
  }
  EXPECT_EQ(receiver.queued(), 0u);

  // After a taking of the whole list, the next hand-over arrives whole as well.
  for (int i = 6; i < 9; ++i) batch.emplace_back(stream(i), 1);
  ASSERT_TRUE(sender.send_all(batch));
  receiver.try_recv_all(ready);
  ASSERT_EQ(ready.size(), 3u);
  EXPECT_EQ(ready[2].first.get<event::Stream>()->text, "8");
  // The hand-over gave back what the receiver was done with: the event it held before.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].first.get<event::Stream>()->text, "99");
  sender.close();
  receiver.try_recv_all(ready);
  EXPECT_TRUE(ready.empty());
  EXPECT_FALSE(receiver.recv_blocking());
}

// Each event the reader hands over costs what it holds: at least its line's bytes beside the
// event itself, and a dropped line the room of the host call id it keeps.
TEST(KernelSupervisor, EachEventCostsWhatItHolds) {
  const std::string id(200, 'k');
  FakeKernel k("out = sys.stdout.buffer\n"
               "out.write(b'{\"type\":\"host_call\",\"id\":\"" + id + "\",\"command\":\"x\",\"payload\":\"\\xff\"}\\n')\n"
               "out.write(b'{\"type\":\"stream\",\"name\":\"o\",\"text\":\"' + b'y' * 100000 + b'\"}\\n')\n"
               "out.write(b'{\"type\":\"host_call\",\"id\":\"c\",\"command\":\"x\",\"payload\":[' + b'1,' * 5000 + b'1]}\\n')\n"
               "out.flush()\n");
  auto s = k.start();
  async::Runtime runtime(async::RuntimeOptions{1, 1, nullptr});
  std::vector<std::pair<Event, std::size_t>> taken;
  auto take_all = [](KernelEventReceiver& events, std::vector<std::pair<Event, std::size_t>>& into) -> async::Task<void> {
    std::vector<std::pair<Event, std::size_t>> ready;
    while (co_await events.wait_ready(false)) {
      events.try_recv_all(ready);
      for (auto& entry : ready) into.emplace_back(std::move(entry.first), entry.second);
      ready.clear();
    }
  };
  runtime.block_on(take_all(s.events, taken));
  ASSERT_EQ(taken.size(), 3u);
  ASSERT_NE(taken[0].first.get<event::LineDropped>(), nullptr);
  EXPECT_EQ(taken[0].first.get<event::LineDropped>()->host_call, id);
  EXPECT_GE(taken[0].second, sizeof(Event) + id.size());
  EXPECT_EQ(taken[0].second, taken[0].first.held_bytes());
  ASSERT_NE(taken[1].first.get<event::Stream>(), nullptr);
  EXPECT_GE(taken[1].second, sizeof(Event) + 100000);
  EXPECT_GE(taken[1].second, taken[1].first.held_bytes());
  ASSERT_NE(taken[2].first.get<event::HostCall>(), nullptr);
  EXPECT_GE(taken[2].second, sizeof(Event) + 10000);
}

// An event of 33 MiB of text: past any kernel's bound, it goes in alone.
Event long_text(char c) { return Event{event::Stream{std::nullopt, "o", std::string(33u << 20, c)}}; }
Event small_event() { return Event{event::LineDropped{1, event::DropReason::Undecodable}}; }

// Sends the event on a thread of its own, which is still waiting 200 ms later; `sent` once it
// has gone in.
std::thread send_that_waits(KernelEventSender& sender, Event event, std::atomic<bool>& sent) {
  std::thread sending([&sender, &sent, e = std::move(event)]() mutable {
    EXPECT_TRUE(sender.send(std::move(e)));
    sent = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sent.load());
  return sending;
}

// A sender of an event of that cost on a thread of its own, which is seen waiting; `sent` says
// whether it went in (false: refused, its receiver gone).
std::thread costly_send_that_waits(KernelEventSender& sender, std::size_t cost, std::atomic<int>& sent) {
  std::thread sending([&sender, &sent, cost] { sent = sender.send(small_event(), cost) ? 1 : 0; });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sent.load(), -1);
  return sending;
}

// A kernel that is ending leaves the bound of all kernels at once: what its events hold is given
// back, so another's event that waited for the budget's room goes in, and what the ending kernel's
// events take after counts against their own bound alone. While an interrupt is under way a
// kernel's events take past their own bound and the budget's, within kInterruptEventBytes, and
// wait again once it has ended.
TEST(KernelEventChannel, AnEndingKernelLeavesTheBudgetAndAnInterruptedOneReadsOnPastIt) {
  constexpr std::size_t kKiB = 1024;
  auto budget = std::make_shared<EventBudget>(3000 * kKiB, 2000 * kKiB);
  auto [a_sender, a_receiver] = make_event_channel(budget);
  auto [b_sender, b_receiver] = make_event_channel(budget);
  ASSERT_TRUE(a_sender.send(small_event(), 1500 * kKiB));
  ASSERT_TRUE(a_sender.send(small_event(), 400 * kKiB));
  ASSERT_TRUE(b_sender.send(small_event(), 1500 * kKiB));  // alone, past the budget
  std::atomic<int> b_sent{-1};
  std::thread b = costly_send_that_waits(b_sender, 10 * kKiB, b_sent);  // no room in all
  a_sender.bound().leave_all_kernels();
  b.join();
  EXPECT_EQ(b_sent.load(), 1);
  EXPECT_EQ(budget->held(), 1510 * kKiB);
  // The ending kernel's events are taken and sent as before, within their own bound, and the
  // budget sees none of them.
  ASSERT_TRUE(a_receiver.try_recv());
  ASSERT_TRUE(a_sender.send(small_event(), 1500 * kKiB));
  EXPECT_EQ(budget->held(), 1510 * kKiB);
  std::atomic<int> a_sent{-1};
  std::thread a = costly_send_that_waits(a_sender, 200 * kKiB, a_sent);  // past its own bound
  ASSERT_TRUE(a_receiver.try_recv());
  a.join();
  EXPECT_EQ(a_sent.load(), 1);
  { auto gone = std::move(a_receiver); }
  EXPECT_EQ(budget->held(), 1510 * kKiB);

  // Another kernel fills the budget, and b, holding some, is interrupted: in at once, past the
  // budget and past its own bound, within the interrupt's room.
  auto [c_sender, c_receiver] = make_event_channel(budget);
  ASSERT_TRUE(c_sender.send(small_event(), 3000 * kKiB));
  const KernelEventBound bound = b_sender.bound();
  std::atomic<int> past{-1};
  std::thread interrupted = costly_send_that_waits(b_sender, 10 * kKiB, past);
  bound.interrupt_started();
  interrupted.join();
  EXPECT_EQ(past.load(), 1);
  ASSERT_TRUE(b_sender.send(small_event(), 1000 * kKiB));
  ASSERT_TRUE(b_sender.send(small_event(), kInterruptEventBytes - 1000 * kKiB));
  EXPECT_EQ(budget->held(), 3000 * kKiB + 1520 * kKiB + kInterruptEventBytes);
  std::atomic<int> beyond{-1};
  std::thread over = costly_send_that_waits(b_sender, 500 * kKiB, beyond);
  // Once it has ended, the kernel's own bound holds again.
  bound.interrupt_ended();
  ASSERT_TRUE(b_receiver.try_recv());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(beyond.load(), -1);
  { auto gone = std::move(b_receiver); }
  over.join();
  EXPECT_EQ(beyond.load(), 0);
  { auto gone = std::move(c_receiver); }
  EXPECT_EQ(budget->held(), 0u);
}

// The kernel's bound counts what each event holds: an event of 33 MiB of text goes in alone,
// and even a small one after it waits until it is taken; events of nothing but their own size
// fill it only by the thousands.
TEST(KernelEventChannel, ItsBoundCountsWhatEachEventHolds) {
  auto [sender, receiver] = make_event_channel();
  ASSERT_TRUE(sender.send(long_text('a')));
  std::atomic<bool> sent{false};
  std::thread second = send_that_waits(sender, small_event(), sent);
  EXPECT_EQ(receiver.queued(), 1u);
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get<event::Stream>()->text[0], 'a');
  second.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(receiver.queued(), 1u);
  auto [small_sender, small_receiver] = make_event_channel();
  const std::size_t fit = kEventBytesPerKernel / small_event().held_bytes();
  EXPECT_GT(fit, 1000u);
  for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(small_sender.send(small_event()));
  EXPECT_EQ(small_receiver.queued(), fit);
  std::atomic<bool> past{false};
  std::thread one_more = send_that_waits(small_sender, small_event(), past);
  ASSERT_TRUE(small_receiver.try_recv());
  one_more.join();
  EXPECT_TRUE(past.load());
}

// What the receiver has taken all at once still counts against the bound until it hands the lot
// back with its next taking, and so does what it says it keeps of it (text it gathers): the next
// event waits through both.
TEST(KernelEventChannel, ItsBoundCountsTheEventsTakenAndKeptUntilTheyAreHandedBack) {
  auto [sender, receiver] = make_event_channel();
  ASSERT_TRUE(sender.send(long_text('a')));
  std::vector<std::pair<Event, std::size_t>> ready;
  receiver.try_recv_all(ready);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(receiver.queued(), 0u);
  std::atomic<bool> sent{false};
  std::thread second = send_that_waits(sender, long_text('b'), sent);
  // Handed back but a part kept: no room yet.
  receiver.try_recv_all(ready, 1u << 20);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sent.load());
  // Nothing kept: the second goes in, and comes with the next taking.
  receiver.try_recv_all(ready, 0);
  second.join();
  EXPECT_TRUE(sent.load());
  receiver.try_recv_all(ready);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].first.get<event::Stream>()->text[0], 'b');
  // A receiver that goes away frees the sender, whatever it had taken.
  receiver.try_recv_all(ready);
  ASSERT_TRUE(sender.send(long_text('d')));
  std::thread fourth([&] { EXPECT_FALSE(sender.send(long_text('e'))); });
  { auto gone = std::move(receiver); }
  fourth.join();
}

// Kernels that share a budget: one whose events hold nothing goes in at once, whatever the others
// hold, so that kernels whose events are not taken keep no other from going on; one whose events
// hold some waits for the budget's room, in turn behind those waiting before it, and goes in as
// the others' events are taken. A receiver that goes away frees its sender from that wait, and
// gives back all its events held.
TEST(KernelEventChannel, KernelsSharingABudgetGoOnOneReadAtATimeAndWaitForItsRoomInTurn) {
  constexpr std::size_t kKiB = 1024;
  auto budget = std::make_shared<EventBudget>(3000 * kKiB, 2000 * kKiB);
  auto [a_sender, a_receiver] = make_event_channel(budget);
  auto [b_sender, b_receiver] = make_event_channel(budget);
  auto [c_sender, c_receiver] = make_event_channel(budget);
  ASSERT_TRUE(a_sender.send(small_event(), 1500 * kKiB));
  ASSERT_TRUE(a_sender.send(small_event(), 400 * kKiB));
  // Neither holds anything: in at once, past the budget.
  ASSERT_TRUE(b_sender.send(small_event(), 1500 * kKiB));
  ASSERT_TRUE(c_sender.send(small_event(), 100 * kKiB));
  EXPECT_EQ(budget->held(), 3500 * kKiB);
  // Both hold some: they wait, the second behind the first however small.
  std::atomic<bool> a_sent{false}, c_sent{false};
  std::thread a = send_that_waits(a_sender, small_event(), a_sent);
  std::thread c = send_that_waits(c_sender, small_event(), c_sent);
  ASSERT_TRUE(b_receiver.try_recv());
  a.join();
  c.join();
  EXPECT_TRUE(a_sent.load());
  EXPECT_TRUE(c_sent.load());
  // Full again, by a kernel holding nothing; one that holds some waits until its receiver goes.
  ASSERT_TRUE(b_sender.send(small_event(), 1500 * kKiB));
  std::atomic<bool> refused{false};
  std::thread waiting([&] { refused = !a_sender.send(small_event(), 10 * kKiB); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(refused.load());
  { auto gone = std::move(a_receiver); }
  waiting.join();
  EXPECT_TRUE(refused.load());
  { auto gone = std::move(b_receiver); }
  { auto gone = std::move(c_receiver); }
  EXPECT_EQ(budget->held(), 0u);
}

TEST(KernelSupervisor, DroppingTheReceiverEndsTheKernel) {
  FakeKernel k(
      "while True:\n"
      "    emit({'type':'stream','name':'o','text':'tick'})\n"
      "    time.sleep(0.01)\n");
  auto s = k.start();
  ASSERT_TRUE(s.events.recv_blocking());
  { auto gone = std::move(s.events); }
  for (int i = 0; i < 10000 && s.supervisor->is_running(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(s.supervisor->is_running());
}

}  // namespace
}  // namespace kova::python::supervisor
