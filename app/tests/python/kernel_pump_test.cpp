// The kernel event pump on a manual clock: printed text gathered per cell for 50 ms, the
// translations and their warnings, replies to askers, host calls answered to the kernel, and
// the end of a kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/state.hpp"
#include "held_history.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python/kernel_pump.hpp"
#include "social/x_feed.hpp"
#include "test_support.hpp"

namespace kova::app::python {
namespace {

namespace ev = kova::python::event;
using kova::python::Event;
using namespace std::chrono_literals;

// The manual clock, counting the timers asked of it.
class CountingClock final : public async::Clock {
 public:
  explicit CountingClock(std::shared_ptr<async::ManualClock> inner) : inner_(std::move(inner)) {}
  async::Instant now() const noexcept override { return inner_->now(); }
  async::WallTime wall_now() const noexcept override { return inner_->wall_now(); }
  async::Task<void> sleep_until(async::Instant deadline) override {
    ++timers;
    return inner_->sleep_until(deadline);
  }
  std::atomic<int> timers{0};

 private:
  std::shared_ptr<async::ManualClock> inner_;
};

struct PumpRig {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<CountingClock> counting = std::make_shared<CountingClock>(clock);
  async::Runtime runtime{async::RuntimeOptions{2, 2, counting}};
  AppState state{AppConfig{}};
  test_support::TempDir dir{"kova-pump"};
  std::mutex mu;
  std::vector<std::string> sent;
  std::shared_ptr<KernelEntry> entry = std::make_shared<KernelEntry>();
  kova::python::supervisor::KernelEventReceiver kernel_side{nullptr};
  std::optional<kova::python::supervisor::KernelEventSender> events;
  async::JoinHandle<void> pump;

  // A gated kernel reads nothing until the gate file exists.
  explicit PumpRig(bool gated = false) {
    // A kernel that hands every request it reads back as a stream event on its own output.
    const auto script = dir.path() / "echo.py";
    std::ofstream(script) << "import sys, json, os, time\n"
                             "while " << (gated ? "not os.path.exists(" + std::string("'") + gate().string() + "')" : "False")
                          << ": time.sleep(0.01)\n"
                             "for line in sys.stdin:\n"
                             "    sys.stdout.write(json.dumps({'type':'stream','name':'in','text':line}) + '\\n')\n"
                             "    sys.stdout.flush()\n";
    auto started = kova::python::supervisor::KernelSupervisor::start({"/usr/bin/python3", script, nullptr});
    EXPECT_TRUE(started.has_value());
    entry->supervisor = std::move(started->supervisor);
    kernel_side = std::move(started->events);
    kernel_registry(state).insert("w", entry);
  }
  std::filesystem::path gate() const { return dir.path() / "gate"; }
  ~PumpRig() {
    events.reset();
    if (pump.valid()) pump.join_blocking();
    entry->supervisor->kill();
  }

  // Starts the pump; events given first are all waiting for it (the channel's bounds leave them
  // the room of the longest line).
  // `backlog`: the front end's output behind the channel, when it counts what it holds.
  void start(std::vector<std::string> lines = {}, std::shared_ptr<shell::OutputBacklog> backlog = nullptr) {
    using kova::python::supervisor::kQueueCapBytes;
    auto [sender, receiver] = kova::python::supervisor::make_event_channel(
        std::make_shared<kova::python::supervisor::EventBudget>(kQueueCapBytes, kQueueCapBytes));
    // Each event costs what the stdout reader counts for it.
    for (const auto& line : lines) ASSERT_TRUE(sender.send(*Event::parse_line(line), line.size() + sizeof(Event)));
    events.emplace(std::move(sender));
    auto sink = std::make_shared<const shell::Channel::Sink>([this](std::uint64_t, std::string payload) {
      std::lock_guard lock(mu);
      sent.push_back(std::move(payload));
    });
    PumpInputs inputs{&state, "w", std::move(receiver), shell::Channel(1, sink, nullptr, std::move(backlog)), entry};
    pump = runtime.spawn(pump_kernel_events(std::move(inputs)));
  }
  void send(const std::string& line) { ASSERT_TRUE(events->send(*Event::parse_line(line), line.size() + sizeof(Event))); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    return sent;
  }
  bool wait_messages(std::size_t n) {
    return testkit::wait_until([&] { return messages().size() >= n; }, 10s);
  }
  // The pump has taken everything and waits with its 50 ms window open.
  void settle() { ASSERT_TRUE(clock->wait_for_sleepers(1)); }
};

// A front end's output that has room or not, as the test says.
struct HeldBacklog final : shell::OutputBacklog {
  std::mutex mu;
  bool room = false;
  std::vector<std::function<void()>> waiting;

  bool has_room() override {
    std::lock_guard lock(mu);
    return room;
  }
  bool room_or_call(std::function<void()> call) override {
    std::lock_guard lock(mu);
    if (room) return true;
    waiting.push_back(std::move(call));
    return false;
  }
  std::size_t waiters() {
    std::lock_guard lock(mu);
    return waiting.size();
  }
  void set_room(bool now) {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mu);
      room = now;
      if (now) calls.swap(waiting);
    }
    for (auto& call : calls) call();
  }
};

// While the front end's output behind the channel has no room, the pump takes no more events: the
// kernel's wait in their channel (and its reader, on the kernel's pipe), and go on, in order, once
// the output has room again.
TEST(KernelPump, AnOutputWithoutRoomHoldsThePumpBeforeItTakesMoreEvents) {
  PumpRig rig;
  auto backlog = std::make_shared<HeldBacklog>();
  rig.start({R"({"type":"execute_result","id":"A","text":"1"})"}, backlog);
  ASSERT_TRUE(testkit::wait_until([&] { return backlog->waiters() == 1; }, 10s));
  EXPECT_TRUE(rig.messages().empty());
  backlog->set_room(true);
  ASSERT_TRUE(rig.wait_messages(1));
  EXPECT_EQ(rig.messages()[0], R"({"kind":"result","cellId":"A","text":"1"})");
  // Full again: what comes next waits for the room.
  backlog->set_room(false);
  rig.send(R"({"type":"execute_result","id":"A","text":"2"})");
  ASSERT_TRUE(testkit::wait_until([&] { return backlog->waiters() == 1; }, 10s));
  EXPECT_EQ(rig.messages().size(), 1u);
  rig.send(R"({"type":"execute_result","id":"A","text":"3"})");
  backlog->set_room(true);
  ASSERT_TRUE(rig.wait_messages(3));
  EXPECT_EQ(rig.messages()[1], R"({"kind":"result","cellId":"A","text":"2"})");
  EXPECT_EQ(rig.messages()[2], R"({"kind":"result","cellId":"A","text":"3"})");
}

TEST(KernelPump, PrintedTextOfOneCellIsGatheredForFiftyMilliseconds) {
  PumpRig rig;
  rig.start({R"({"type":"stream","id":"A","name":"stdout","text":"one\n"})",
             R"({"type":"stream","id":"A","name":"stderr","text":"two\n"})",
             R"({"type":"stream","id":"A","name":"stdout","text":"three"})"});
  rig.settle();
  EXPECT_TRUE(rig.messages().empty());
  rig.clock->advance(50ms);
  ASSERT_TRUE(rig.wait_messages(1));
  EXPECT_EQ(rig.messages()[0], R"({"kind":"stream","cellId":"A","text":"one\ntwo\nthree"})");
}

TEST(KernelPump, AFloodOfPrintedLinesIsGatheredUnderOneTimerPerWindow) {
  PumpRig rig;
  std::vector<std::string> lines;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    lines.push_back(R"({"type":"stream","id":"A","name":"stdout","text":"line )" + std::to_string(i) + R"(\n"})");
    expected += "line " + std::to_string(i) + "\\n";
  }
  rig.start(lines);
  rig.settle();
  // Every line was taken while the window was open: one timer for the window, none per line.
  EXPECT_EQ(rig.counting->timers.load(), 1);
  EXPECT_TRUE(rig.messages().empty());
  rig.clock->advance(50ms);
  ASSERT_TRUE(rig.wait_messages(1));
  EXPECT_EQ(rig.messages()[0], R"({"kind":"stream","cellId":"A","text":")" + expected + R"("})");

  // Lines arriving one by one, the pump catching up between them, share the next window's
  // timer at most.
  for (int i = 0; i < 20; ++i) rig.send(R"({"type":"stream","id":"B","name":"stdout","text":"b"})");
  rig.send(R"({"type":"execute_reply","id":"B"})");
  ASSERT_TRUE(rig.wait_messages(3));
  EXPECT_EQ(rig.messages()[1], R"({"kind":"stream","cellId":"B","text":")" + std::string(20, 'b') + R"("})");
  EXPECT_EQ(rig.messages()[2], R"({"kind":"finished","cellId":"B"})");
  EXPECT_LE(rig.counting->timers.load(), 2);
}

// Everything waiting is taken at once and handled in order: the text of each cell keeps its
// bytes and order, and every change of cell or other event sends the gathered text first.
TEST(KernelPump, EventsTakenTogetherKeepTheirOrderAndBytes) {
  PumpRig rig;
  std::vector<std::string> lines;
  std::string a_text;
  for (int i = 0; i < 300; ++i) {
    const std::string t = "a" + std::to_string(i) + (i % 7 == 0 ? "\\t\\\"q\\\"\\n" : " ");
    lines.push_back(R"({"type":"stream","id":"A","name":"stdout","text":")" + t + R"("})");
    a_text += t;
  }
  lines.push_back(R"({"type":"stream","id":"B","name":"stdout","text":"b"})");
  lines.push_back(R"({"type":"stream","id":"B","name":"stderr","text":"c"})");
  lines.push_back(R"({"type":"error","id":"A","ename":"E","evalue":"v"})");
  lines.push_back(R"({"type":"stream","name":"stdout","text":"x"})");
  lines.push_back(R"({"type":"stream","id":null,"name":"stdout","text":"y"})");
  lines.push_back(R"({"type":"execute_reply","id":"A"})");
  rig.start(lines);
  ASSERT_TRUE(rig.wait_messages(5));
  const auto m = rig.messages();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], R"({"kind":"stream","cellId":"A","text":")" + a_text + R"("})");
  EXPECT_EQ(m[1], R"({"kind":"stream","cellId":"B","text":"bc"})");
  EXPECT_EQ(m[2], R"({"kind":"error","cellId":"A","ename":"E","evalue":"v","traceback":[]})");
  EXPECT_EQ(m[3], R"({"kind":"stream","cellId":null,"text":"xy"})");
  EXPECT_EQ(m[4], R"({"kind":"finished","cellId":"A"})");
}

// Each cell's text is gathered in its own place of the window, told cell after cell in the order
// each first came: text of another cell, or naming none, closes nothing, nor does a status that
// says the state again; any other event sends what was gathered first.
TEST(KernelPump, EachCellsTextIsGatheredInItsOwnPlaceAndAnotherKindSendsItFirst) {
  PumpRig rig;
  rig.start({R"({"type":"stream","id":"A","name":"stdout","text":"a"})",
             R"({"type":"stream","id":"B","name":"stdout","text":"b"})",
             R"({"type":"stream","name":"stdout","text":"none1"})",
             R"({"type":"stream","id":"A","name":"stdout","text":"a2"})",
             R"({"type":"stream","id":null,"name":"stdout","text":"none2"})",
             R"({"type":"error","id":null,"ename":"E","evalue":"v"})",
             R"({"type":"stream","name":"stdout","text":"none3"})",
             R"({"type":"status","state":"busy","id":"C"})",
             R"({"type":"stream","name":"stdout","text":"none4"})",
             R"({"type":"status","state":"busy","id":"D"})",
             R"({"type":"stream","id":"C","name":"stdout","text":"c"})",
             R"({"type":"stream","name":"stdout","text":"none5"})",
             R"({"type":"execute_reply","id":"C"})"});
  ASSERT_TRUE(rig.wait_messages(9));
  const auto m = rig.messages();
  ASSERT_EQ(m.size(), 9u);
  EXPECT_EQ(m[0], R"({"kind":"stream","cellId":"A","text":"aa2"})");
  EXPECT_EQ(m[1], R"({"kind":"stream","cellId":"B","text":"b"})");
  EXPECT_EQ(m[2], R"({"kind":"stream","cellId":null,"text":"none1none2"})");
  EXPECT_EQ(m[3], R"({"kind":"error","cellId":null,"ename":"E","evalue":"v","traceback":[]})");
  EXPECT_EQ(m[4], R"({"kind":"stream","cellId":null,"text":"none3"})");
  EXPECT_EQ(m[5], R"({"kind":"status","state":"busy","pythonVersion":null})");
  EXPECT_EQ(m[6], R"({"kind":"stream","cellId":null,"text":"none4none5"})");
  EXPECT_EQ(m[7], R"({"kind":"stream","cellId":"C","text":"c"})");
  EXPECT_EQ(m[8], R"({"kind":"finished","cellId":"C"})");
}

// Cells by turns, however many: a window closes on its clock only, one timer for it, and tells
// each of its first kWindowCells cells once; what the cells past them print is counted as
// refused in the first cell's place, with its lines and bytes.
TEST(KernelPump, AWindowGathersEightCellsByTurnsAndCountsThoseBeyond) {
  PumpRig rig;
  constexpr int kRounds = 100, kCells = 10;
  std::vector<std::string> lines;
  for (int i = 0; i < kRounds; ++i) {
    for (int c = 0; c < kCells; ++c) {
      lines.push_back(R"({"type":"stream","id":"c)" + std::to_string(c) + R"(","name":"stdout","text":")" +
                      std::to_string(c) + R"("})");
    }
  }
  rig.start(lines);
  rig.settle();
  EXPECT_TRUE(rig.messages().empty());
  EXPECT_EQ(rig.counting->timers.load(), 1);
  rig.clock->advance(50ms);
  ASSERT_TRUE(rig.wait_messages(kWindowCells + 2));
  const std::uint64_t past = (kCells - kWindowCells) * kRounds;
  std::vector<std::string> want = {
      R"({"kind":"stream","cellId":"c0","text":"0"})",
      R"({"kind":"dropped","cellId":"c0","lines":)" + std::to_string(past) + R"(,"bytes":)" + std::to_string(past) +
          R"(,"message":")" + refused_output_message(OutputRefusal::CellsPastWindow, past, past) + R"("})",
      R"({"kind":"stream","cellId":"c0","text":")" + std::string(kRounds - 1, '0') + R"("})"};
  for (std::size_t c = 1; c < kWindowCells; ++c) {
    want.push_back(R"({"kind":"stream","cellId":"c)" + std::to_string(c) + R"(","text":")" +
                   std::string(kRounds, static_cast<char>('0' + c)) + R"("})");
  }
  EXPECT_EQ(rig.messages(), want);
  EXPECT_EQ(refused_output_message(OutputRefusal::CellsPastWindow, 200, 200),
            "200 lines of output of other cells of 200 bytes in all were dropped: the kernel wrote for more than 8 "
            "cells at once.");
}

// A kernel saying busy and idle by turns, naming cells of its own, among a cell's prints and
// refused frames: the record takes each status at once, the channel tells a change said within
// 50 ms of the last one told at the window's end only (none when the state is back where it
// was), so the flood costs a few messages a window; a change after 50 ms is told at once.
TEST(KernelPump, StatusesByTurnsAreToldOnceAWindow) {
  PumpRig rig;
  constexpr int kRounds = 1000;
  const std::string gif = R"({"type":"display_image","id":"A","mime":"image/gif","base64":"R0lG"})";
  std::vector<std::string> lines = {R"({"type":"status","state":"busy","id":"A"})",
                                    R"({"type":"stream","id":"A","name":"stdout","text":"start\n"})"};
  for (int i = 0; i < kRounds; ++i) {
    lines.push_back(R"({"type":"status","state":"idle","id":"X"})");
    lines.push_back(R"({"type":"stream","id":"A","name":"stdout","text":"ok\n"})");
    lines.push_back(R"({"type":"status","state":"busy","id":"Y"})");
    lines.push_back(gif);
  }
  lines.push_back(R"({"type":"status","state":"idle","id":"X"})");
  rig.start(lines);
  rig.settle();
  EXPECT_EQ(rig.entry->record.state(), domain::KernelState::Idle);
  EXPECT_EQ(rig.messages(), std::vector<std::string>{R"({"kind":"status","state":"busy","pythonVersion":null})"});
  rig.clock->advance(50ms);
  ASSERT_TRUE(rig.wait_messages(5));
  std::string oks;
  for (int i = 1; i < kRounds; ++i) oks += "ok\\n";
  const std::uint64_t bytes = kRounds * gif.size();
  EXPECT_EQ(rig.messages(),
            (std::vector<std::string>{
                R"({"kind":"status","state":"busy","pythonVersion":null})",
                R"({"kind":"stream","cellId":"A","text":"start\nok\n"})",
                R"({"kind":"dropped","cellId":"A","lines":1000,"bytes":)" + std::to_string(bytes) + R"(,"message":")" +
                    refused_output_message(OutputRefusal::ImageType, kRounds, bytes) + R"("})",
                R"({"kind":"stream","cellId":"A","text":")" + oks + R"("})",
                R"({"kind":"status","state":"idle","pythonVersion":null})"}));
  EXPECT_EQ(rig.counting->timers.load(), 1);
  // 50 ms on, a change is told at once.
  rig.clock->advance(50ms);
  rig.send(R"({"type":"status","state":"busy","id":"B"})");
  ASSERT_TRUE(rig.wait_messages(6));
  EXPECT_EQ(rig.messages().back(), R"({"kind":"status","state":"busy","pythonVersion":null})");
}

// A dropped line is said in its place, after the text gathered before it, as the cell the reader
// says ran (none once none runs), with its length and why; one dropped for another reason in the
// same window is told beside it.
TEST(KernelPump, ADroppedLineIsSaidOnTheRunningCellInItsPlace) {
  PumpRig rig;
  rig.start({R"({"type":"status","state":"busy","id":"A"})", R"({"type":"stream","id":"A","name":"stdout","text":"x"})"});
  ASSERT_TRUE(rig.events->send(Event{ev::LineDropped{5242941, ev::DropReason::NoRoom, std::nullopt, "A"}}));
  rig.send(R"({"type":"stream","id":"A","name":"stdout","text":"y"})");
  ASSERT_TRUE(rig.events->send(Event{ev::LineDropped{70000000, ev::DropReason::TooLong, std::nullopt, "A"}}));
  rig.send(R"({"type":"execute_reply","id":"A"})");
  rig.send(R"({"type":"status","state":"idle","id":"A"})");
  ASSERT_TRUE(rig.events->send(Event{ev::LineDropped{614400, ev::DropReason::NoRoom}}));
  // The last is gathered in a window of its own, as printed text is; the idle said within 50 ms of
  // the busy waits for that window's end, after its output.
  ASSERT_TRUE(rig.wait_messages(6));
  rig.settle();
  rig.clock->advance(50ms);
  ASSERT_TRUE(rig.wait_messages(8));
  const auto m = rig.messages();
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0], R"({"kind":"status","state":"busy","pythonVersion":null})");
  EXPECT_EQ(m[1], R"({"kind":"stream","cellId":"A","text":"x"})");
  EXPECT_EQ(m[2], R"({"kind":"dropped","cellId":"A","lines":1,"bytes":5242941,"message":"A line of output of 5242941 )"
                  R"(bytes was dropped: the kernels' output already holds its share of memory (128 MiB across all kernels)."})");
  EXPECT_EQ(m[3], R"({"kind":"dropped","cellId":"A","lines":1,"bytes":70000000,"message":"A line of output of 70000000 )"
                  R"(bytes was dropped: a line may hold at most 64 MiB."})");
  EXPECT_EQ(m[4], R"({"kind":"stream","cellId":"A","text":"y"})");
  EXPECT_EQ(m[5], R"({"kind":"finished","cellId":"A"})");
  EXPECT_TRUE(m[6].starts_with(
      R"({"kind":"dropped","cellId":null,"lines":1,"bytes":614400,"message":"A line of output of 614400 )"))
      << m[6];
  EXPECT_EQ(m[7], R"({"kind":"status","state":"idle","pythonVersion":null})");
}

// Dropped lines are gathered as printed text is: the lines of one reason are one event with
// their count and bytes, standing where the window's first dropped line stood (what the cell
// printed in the window before it comes first, what it printed after comes after), each reason
// beside the others; another cell's text is told in its own place in the same window, and any
// other event ends the window. A cell dropping a line and printing one by turns makes three
// messages a window, under one timer.
TEST(KernelPump, DroppedLinesAreGatheredIntoRunsInTheirPlaces) {
  PumpRig rig;
  const auto undecodable = [](std::uint64_t bytes, std::string cell = "A") {
    return Event{ev::LineDropped{bytes, ev::DropReason::Undecodable, std::nullopt, std::move(cell)}};
  };
  rig.start({R"({"type":"status","state":"busy","id":"A"})", R"({"type":"stream","id":"A","name":"stdout","text":"x"})"});
  ASSERT_TRUE(rig.events->send(undecodable(10)));
  ASSERT_TRUE(rig.events->send(undecodable(20)));
  rig.send(R"({"type":"stream","id":"A","name":"stdout","text":"y"})");
  ASSERT_TRUE(rig.events->send(undecodable(30)));
  rig.send(R"({"type":"stream","id":"A","name":"stdout","text":"z"})");
  ASSERT_TRUE(rig.events->send(Event{ev::LineDropped{700, ev::DropReason::NoRoom, std::nullopt, "A"}}));
  ASSERT_TRUE(rig.events->send(Event{ev::LineDropped{800, ev::DropReason::NoRoom, std::nullopt, "A"}}));
  rig.send(R"({"type":"stream","id":"B","name":"stdout","text":"b"})");
  ASSERT_TRUE(rig.events->send(undecodable(5)));
  rig.send(R"({"type":"execute_reply","id":"A"})");
  ASSERT_TRUE(rig.wait_messages(7));
  auto m = rig.messages();
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[1], R"({"kind":"stream","cellId":"A","text":"x"})");
  // Another cell's text between them leaves A's dropped lines in one run.
  EXPECT_EQ(m[2], R"({"kind":"dropped","cellId":"A","lines":4,"bytes":65,"message":"4 lines of output of 65 bytes in )"
                  R"(all were dropped: they are not valid UTF-8."})");
  EXPECT_EQ(m[3], R"({"kind":"dropped","cellId":"A","lines":2,"bytes":1500,"message":"2 lines of output of 1500 bytes )"
                  R"(in all were dropped: the kernels' output already holds its share of memory (128 MiB across all kernels)."})");
  EXPECT_EQ(m[4], R"({"kind":"stream","cellId":"A","text":"yz"})");
  EXPECT_EQ(m[5], R"({"kind":"stream","cellId":"B","text":"b"})");
  EXPECT_EQ(m[6], R"({"kind":"finished","cellId":"A"})");

  const int timers = rig.counting->timers.load();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(rig.events->send(undecodable(40, "C")));
    rig.send(R"({"type":"stream","id":"C","name":"stdout","text":"ok\n"})");
  }
  rig.settle();
  rig.clock->advance(50ms);
  ASSERT_TRUE(rig.wait_messages(8));
  rig.send(R"({"type":"execute_reply","id":"C"})");
  ASSERT_TRUE(testkit::wait_until([&] { return rig.messages().back() == R"({"kind":"finished","cellId":"C"})"; }, 10s));
  m = rig.messages();
  // Where a window is cut, a run is: each dropped event stands after the text printed before its
  // first line (one "ok" a dropped line), and all lines and text are told.
  std::uint64_t told = 0;
  std::string text;
  for (std::size_t i = 7; i + 1 < m.size(); ++i) {
    auto v = json::parse(m[i]);
    ASSERT_TRUE(v) << m[i];
    if (v->find("kind")->as_string() == "dropped") {
      EXPECT_EQ(text, std::string(2 * told, 'x')) << "out of its place";
      told += std::stoull(v->find("lines")->number_text());
      EXPECT_EQ(v->find("bytes")->number_text(), std::to_string(40 * std::stoull(v->find("lines")->number_text())));
    } else {
      for (std::size_t n = v->find("text")->as_string().size() / 3; n > 0; --n) text += "xx";
    }
  }
  EXPECT_EQ(told, 1000u);
  EXPECT_EQ(text, std::string(2000, 'x'));
  EXPECT_LE(m.size(), 7u + 2 * 3 + 1);
  EXPECT_LE(rig.counting->timers.load() - timers, 3);
}

// A cell refusing lines of several kinds by turns, printing between them or not: whatever the
// mix, a window tells each reason once, with its count and bytes, in the window's place, and the
// cell's prints and results keep their order. A reply nobody here waits for and an event of no
// known type close no window.
TEST(KernelPump, RefusedLinesOfAnyMixAreGatheredInTheirWindows) {
  using R = OutputRefusal;
  struct Refused {
    std::optional<Event> dropped;  // a line the reader dropped
    std::string line;              // or a display output the UI cannot show
    std::uint64_t bytes = 0;       // as told
  };
  const auto refused = [](R why) -> Refused {
    const auto by_reader = [](ev::DropReason reason, std::uint64_t bytes) {
      return Refused{Event{ev::LineDropped{bytes, reason, std::nullopt, "A"}}, {}, bytes};
    };
    const auto frame = [](std::string line) { return Refused{std::nullopt, line, line.size()}; };
    switch (why) {
      case R::NoRoom: return by_reader(ev::DropReason::NoRoom, 700000);
      case R::TooLong: return by_reader(ev::DropReason::TooLong, 70000000);
      case R::Undecodable: return by_reader(ev::DropReason::Undecodable, 33);
      case R::ImageType: return frame(R"({"type":"display_image","id":"A","mime":"image/gif","base64":"R0lG"})");
      case R::ChartKind: return frame(R"({"type":"display_chart","id":"A","kind":"pie","title":"","series":[]})");
      case R::InputKind: return frame(R"({"type":"declare_input","id":"A","name":"n","kind":"checkbox"})");
      case R::CommTarget:
        return frame(R"({"type":"comm_open","id":"A","commId":"m","targetName":"foreign.target","data":{}})");
      case R::CellsPastWindow: break;  // no line of its own: see the window's own test
    }
    return {};
  };
  const std::vector<R> all = {R::NoRoom, R::TooLong, R::Undecodable, R::ImageType, R::ChartKind, R::InputKind, R::CommTarget};
  struct Case {
    std::string name;
    std::vector<R> kinds;
    bool printing;  // an "ok" printed after each round of refused lines
    bool strays;    // a reply nobody asked for and an event of no known type in each round
  };
  std::vector<Case> cases = {
      {"not UTF-8 and image/gif by turns", {R::Undecodable, R::ImageType}, false, false},
      {"not UTF-8 and a foreign comm target by turns", {R::Undecodable, R::CommTarget}, false, false},
      {"every kind at once, with prints", all, true, true},
      {"every kind at once, without prints", {R::CommTarget, R::Undecodable, R::ChartKind, R::NoRoom}, false, true},
  };
  for (R why : all) cases.push_back({"alone: " + refused_output_message(why, 1, 0), {why}, true, false});

  constexpr int kRounds = 200;
  // Each round's refused lines one by one, or as the reader counts them where it reads them.
  for (const auto& [c, counted] : [&] {
         std::vector<std::pair<Case, bool>> both;
         for (const auto& c : cases) both.insert(both.end(), {{c, false}, {c, true}});
         return both;
       }()) {
    SCOPED_TRACE(c.name + (counted ? ", counted by the reader" : ""));
    PumpRig rig;
    rig.start({R"({"type":"status","state":"busy","id":"A"})", R"({"type":"stream","id":"A","name":"stdout","text":"start\n"})"});
    for (int half = 0; half < 2; ++half) {
      for (int i = 0; i < kRounds; ++i) {
        ev::RefusedLines lines{std::string("A"), {}, 0};
        for (R why : c.kinds) {
          auto r = refused(why);
          if (counted) {
            lines.add(static_cast<std::uint8_t>(why), r.bytes, 4);
          } else if (r.dropped) {
            ASSERT_TRUE(rig.events->send(std::move(*r.dropped)));
          } else {
            rig.send(r.line);
          }
        }
        if (counted) {
          ASSERT_TRUE(rig.events->send(Event{std::move(lines)}));
        }
        if (c.strays) {
          rig.send(R"({"type":"complete_reply","id":"ask-9999","matches":[],"replaceStart":0,"replaceEnd":0})");
          rig.send(R"({"type":"from_a_newer_kernel","id":"A"})");
        }
        if (c.printing) rig.send(R"({"type":"stream","id":"A","name":"stdout","text":"ok\n"})");
      }
      if (half == 0) rig.send(R"({"type":"execute_result","id":"A","text":"half"})");
    }
    rig.send(R"({"type":"execute_reply","id":"A"})");
    ASSERT_TRUE(testkit::wait_until(
        [&] { return !rig.messages().empty() && rig.messages().back() == R"({"kind":"finished","cellId":"A"})"; }, 10s));

    std::vector<std::string> want = {R"({"kind":"status","state":"busy","pythonVersion":null})"};
    const auto window = [&](std::optional<std::string> before) {
      if (before) want.push_back(R"({"kind":"stream","cellId":"A","text":")" + *before + R"("})");
      for (R why : c.kinds) {
        const std::uint64_t bytes = kRounds * refused(why).bytes;
        want.push_back(R"({"kind":"dropped","cellId":"A","lines":)" + std::to_string(kRounds) + R"(,"bytes":)" +
                       std::to_string(bytes) + R"(,"message":")" + refused_output_message(why, kRounds, bytes) + R"("})");
      }
      std::string oks;
      for (int i = 0; c.printing && i < kRounds; ++i) oks += "ok\\n";
      if (c.printing) want.push_back(R"({"kind":"stream","cellId":"A","text":")" + oks + R"("})");
    };
    window("start\\n");
    want.push_back(R"({"kind":"result","cellId":"A","text":"half"})");
    window(std::nullopt);
    want.push_back(R"({"kind":"finished","cellId":"A"})");
    EXPECT_EQ(rig.messages(), want);
  }
}

// Refused frames naming no cell or another cell, among the output of the running cell (or of
// none): each is counted in its own cell's place of the open window, as the reader counts them
// (naming none, the running cell's), and closes none, so that whatever the mix and order of
// cells, a window tells each reason of each cell once.
TEST(KernelPump, RefusedFramesOfEachCellAreCountedInItsOwnPlace) {
  using R = OutputRefusal;
  struct Item {
    std::optional<Event> dropped;  // a line the reader dropped, on the running cell
    std::string line;              // or a display output the UI cannot show
    R why;
    std::uint64_t bytes;
    std::optional<std::string> cell = std::nullopt;  // the cell it names
  };
  const auto dropped = [](ev::DropReason reason, R why, std::uint64_t bytes) {
    return Item{Event{ev::LineDropped{bytes, reason, std::nullopt, "A"}}, {}, why, bytes, std::string("A")};
  };
  const auto frame = [](std::string line, R why) {
    auto cell = Event::parse_line(line);
    std::optional<std::string> named;
    std::visit([&](const auto& e) {
      if constexpr (requires { e.id; }) named = e.id;
    }, cell->value);
    return Item{std::nullopt, line, why, line.size(), named};
  };
  const Item own_undecodable = dropped(ev::DropReason::Undecodable, R::Undecodable, 33);
  const Item own_chart = frame(R"({"type":"display_chart","id":"A","kind":"pie","title":"","series":[]})", R::ChartKind);
  const Item no_cell_image = frame(R"({"type":"display_image","mime":"image/gif","base64":"R0lG"})", R::ImageType);
  const Item null_cell_input = frame(R"({"type":"declare_input","id":null,"name":"n","kind":"checkbox"})", R::InputKind);
  const Item other_comm =
      frame(R"({"type":"comm_open","id":"B","commId":"m","targetName":"foreign.target","data":{}})", R::CommTarget);
  const Item other_image = frame(R"({"type":"display_image","id":"C","mime":"image/gif","base64":"R0lG"})", R::ImageType);
  struct Case {
    std::string name;
    bool busy;  // cell A is running
    std::vector<Item> round;
    bool printing;  // A prints "ok" after each round
  };
  const std::vector<Case> cases = {
      {"no cell between the running cell's lines", true, {own_undecodable, no_cell_image}, false},
      {"another cell between the running cell's frames", true, {own_chart, other_comm}, false},
      {"every stray with the running cell's lines and prints", true,
       {no_cell_image, own_undecodable, other_comm, null_cell_input, own_chart, other_image}, true},
      {"strays alone while a cell runs", true, {other_comm, no_cell_image, null_cell_input}, false},
      {"strays alone while a cell runs and prints", true, {other_comm, no_cell_image}, true},
      {"no cell running: no cell and other cells by turns", false, {no_cell_image, other_comm, other_image}, false},
      {"no cell running: other cells by turns", false, {other_image, other_comm, no_cell_image}, false},
  };
  constexpr int kRounds = 500;
  // Each round's lines one by one (a frame naming none stays none's), or as the reader counts
  // them where it reads them: a run a cell, naming none the running cell's.
  for (const auto& [c, counted] : [&] {
         std::vector<std::pair<Case, bool>> both;
         for (const auto& c : cases) both.insert(both.end(), {{c, false}, {c, true}});
         return both;
       }()) {
    SCOPED_TRACE(c.name + (counted ? ", counted by the reader" : ""));
    PumpRig rig;
    std::vector<std::string> first;
    if (c.busy) first = {R"({"type":"status","state":"busy","id":"A"})", R"({"type":"stream","id":"A","name":"stdout","text":"start\n"})"};
    rig.start(first);
    const std::optional<std::string> running = c.busy ? std::optional<std::string>("A") : std::nullopt;
    const auto place_of = [&](const Item& item) { return item.cell || !counted ? item.cell : running; };
    for (int i = 0; i < kRounds; ++i) {
      std::vector<ev::RefusedLines> runs;
      for (const auto& item : c.round) {
        if (counted) {
          auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.cell == place_of(item); });
          if (run == runs.end()) run = runs.insert(runs.end(), ev::RefusedLines{place_of(item), {}, 0});
          run->add(static_cast<std::uint8_t>(item.why), item.bytes, 4);
        } else if (item.dropped) {
          ASSERT_TRUE(rig.events->send(Event{*item.dropped}));
        } else {
          rig.send(item.line);
        }
      }
      for (auto& run : runs) ASSERT_TRUE(rig.events->send(Event{std::move(run)}));
      if (c.printing) rig.send(R"({"type":"stream","id":"A","name":"stdout","text":"ok\n"})");
    }
    rig.send(c.busy ? R"({"type":"execute_reply","id":"A"})" : R"({"type":"execute_reply","id":"Z"})");
    const std::string finished = c.busy ? R"({"kind":"finished","cellId":"A"})" : R"({"kind":"finished","cellId":"Z"})";
    ASSERT_TRUE(testkit::wait_until([&] { return !rig.messages().empty() && rig.messages().back() == finished; }, 10s));

    std::vector<std::string> want;
    if (c.busy) want.push_back(R"({"kind":"status","state":"busy","pythonVersion":null})");
    // The places in the order each first came, A first when it ran from the start.
    std::vector<std::optional<std::string>> places;
    if (c.busy) places.push_back("A");
    for (const auto& item : c.round) {
      if (std::find(places.begin(), places.end(), place_of(item)) == places.end()) places.push_back(place_of(item));
    }
    std::string oks;
    for (int i = 0; c.printing && i < kRounds; ++i) oks += "ok\\n";
    for (const auto& place : places) {
      const std::string cell = place ? "\"" + *place + "\"" : "null";
      std::vector<R> reasons;
      for (const auto& item : c.round) {
        if (place_of(item) == place && std::find(reasons.begin(), reasons.end(), item.why) == reasons.end()) {
          reasons.push_back(item.why);
        }
      }
      // A's text before its first refused line, and after it.
      const bool prints = c.busy && place == running;
      if (prints) {
        want.push_back(R"({"kind":"stream","cellId":"A","text":"start\n)" + (reasons.empty() ? oks : "") + R"("})");
      }
      for (R why : reasons) {
        std::uint64_t lines = 0, bytes = 0;
        for (const auto& item : c.round) {
          if (item.why != why || place_of(item) != place) continue;
          lines += kRounds;
          bytes += kRounds * item.bytes;
        }
        want.push_back(R"({"kind":"dropped","cellId":)" + cell + R"(,"lines":)" + std::to_string(lines) + R"(,"bytes":)" +
                       std::to_string(bytes) + R"(,"message":")" + refused_output_message(why, lines, bytes) + R"("})");
      }
      if (prints && c.printing && !reasons.empty()) want.push_back(R"({"kind":"stream","cellId":"A","text":")" + oks + R"("})");
    }
    want.push_back(finished);
    EXPECT_EQ(rig.messages(), want);
  }
}

// A data request dropped unread is answered to the kernel at once with the reason, beside the
// notice on the channel, and the line that was not UTF-8 says so.
TEST(KernelPump, ADroppedDataRequestIsRefusedToTheKernel) {
  PumpRig rig;
  rig.start({R"({"type":"status","state":"busy","id":"A"})"});
  ASSERT_TRUE(rig.events->send(Event{ev::LineDropped{700000, ev::DropReason::NoRoom, "call-9", "A"}}));
  ASSERT_TRUE(rig.events->send(Event{ev::LineDropped{12, ev::DropReason::Undecodable, std::nullopt, "A"}}));
  auto echoed = rig.kernel_side.recv_blocking();
  ASSERT_TRUE(echoed);
  ASSERT_NE(echoed->get<ev::Stream>(), nullptr);
  EXPECT_EQ(echoed->get<ev::Stream>()->text,
            R"({"type":"host_reply","id":"call-9","ok":false,"error":"the application could not read this data )"
            R"x(request: the kernels' output already holds its share of memory (128 MiB across all kernels)"})x"
            "\n");
  // Both are told in their window, when it closes.
  ASSERT_TRUE(rig.wait_messages(1));
  rig.settle();
  rig.clock->advance(50ms);
  ASSERT_TRUE(rig.wait_messages(3));
  const auto m = rig.messages();
  EXPECT_TRUE(m[1].starts_with(R"({"kind":"dropped","cellId":"A","lines":1,"bytes":700000,)")) << m[1];
  EXPECT_EQ(m[2], R"({"kind":"dropped","cellId":"A","lines":1,"bytes":12,"message":"A line of output of 12 bytes was )"
                  R"(dropped: it is not valid UTF-8."})");
}

TEST(KernelPump, AHostCallNeitherSendsTheTextNorWaitsAndIsAnsweredToTheKernel) {
  PumpRig rig;
  rig.start({R"({"type":"stream","id":"A","name":"stdout","text":"x"})",
             R"({"type":"host_call","id":"call-1","command":"History","payload":{"symbol":"AAPL"}})"});
  // The kernel gets the bridge's failure text.
  auto echoed = rig.kernel_side.recv_blocking();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->get<ev::Stream>()->text,
            R"({"type":"host_reply","id":"call-1","ok":false,"error":"kova.History is not something this build can answer"})"
            "\n");
  rig.settle();
  EXPECT_TRUE(rig.messages().empty());
  rig.clock->advance(50ms);
  ASSERT_TRUE(rig.wait_messages(1));
  EXPECT_EQ(rig.messages()[0], R"({"kind":"stream","cellId":"A","text":"x"})");
}

// A reply the kernel's full input refuses still ends the call: the kernel gets a short refusal
// in the room urgent lines keep, after what was waiting before it.
TEST(KernelPump, AReplyThatCannotBeWrittenEndsTheCallWithAnError) {
  PumpRig rig(true);
  ASSERT_TRUE(rig.entry->supervisor->send(kova::python::request::Execute{"big", std::string(kova::python::supervisor::kQueueCapBytes, 'x'), {}}));
  rig.start({R"({"type":"host_call","id":"call-1","command":"History","payload":{"symbol":"AAPL"}})",
             R"({"type":"execute_reply","id":"c"})"});
  // The pump has taken the call once it has passed the event after it, and the call's task has
  // ended once its share of the bound is back.
  ASSERT_TRUE(rig.wait_messages(1));
  ASSERT_TRUE(testkit::wait_until([&] { return kernel_registry(rig.state).host_call_budget()->outstanding() == 0; }, 10s));
  std::ofstream{rig.gate()};
  std::optional<std::string> reply;
  while (auto echoed = rig.kernel_side.recv_blocking()) {
    const auto* stream = echoed->get<ev::Stream>();
    if (stream && stream->text.find("host_reply") != std::string::npos) {
      reply = stream->text;
      break;
    }
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"type":"host_reply","id":"call-1","ok":false,"error":")" + std::string(kReplyUnwritten) + "\"}\n");
}

// One bound for all kernels: with the application's whole room taken, a call that its own
// kernel's bound would take is refused, and taken again once the room is back.
TEST(KernelPump, TheApplicationsBoundHoldsForAllKernels) {
  PumpRig rig;
  auto budget = kernel_registry(rig.state).host_call_budget();
  ASSERT_TRUE(budget->take(kHostCallBytesInAll));
  rig.start({R"({"type":"host_call","id":"call-1","command":"History","payload":{"symbol":"AAPL"}})"});
  auto refused = rig.kernel_side.recv_blocking();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get<ev::Stream>()->text,
            R"({"type":"host_reply","id":"call-1","ok":false,"error":")" + std::string(kHostCallsRefusedInAll) + "\"}\n");
  budget->give_back(kHostCallBytesInAll);
  rig.send(R"({"type":"host_call","id":"call-2","command":"History","payload":{"symbol":"AAPL"}})");
  auto answered = rig.kernel_side.recv_blocking();
  ASSERT_TRUE(answered);
  EXPECT_NE(answered->get<ev::Stream>()->text.find("is not something this build can answer"), std::string::npos);
  EXPECT_TRUE(testkit::wait_until([&] { return budget->outstanding() == 0; }, 10s));
}

TEST(HostCallBudget, TakesUpToItsBoundAndAlwaysOneAlone) {
  HostCallBudget budget(100);
  EXPECT_TRUE(budget.take(500));  // alone, however large
  EXPECT_FALSE(budget.take(1));
  budget.give_back(500);
  EXPECT_TRUE(budget.take(60));
  EXPECT_TRUE(budget.take(40));
  EXPECT_FALSE(budget.take(1));
  budget.give_back(40);
  EXPECT_TRUE(budget.take(40));
  EXPECT_EQ(budget.outstanding(), 100u);
}

TEST(KernelPump, AnAnsweredHostCallGoesBackWithItsData) {
  PumpRig rig;
  testkit::FakeServer nitter;
  auto built = x_feed::build_service(test_support::open_test_store(rig.dir.path()), rig.dir.path(),
                                     x_feed::ServiceOptions{nitter.base_url(), "https://media.example/"});
  ASSERT_TRUE(built);
  rig.state.x_feed_slot().offer(std::move(*built));
  rig.start({R"({"type":"host_call","id":"call-7","command":"xFeed","payload":{"limit":1}})"});
  auto echoed = rig.kernel_side.recv_blocking();
  ASSERT_TRUE(echoed);
  const std::string& line = echoed->get<ev::Stream>()->text;
  EXPECT_TRUE(line.starts_with(R"({"type":"host_reply","id":"call-7","ok":true,"data":{"accounts":[)")) << line;
  EXPECT_TRUE(line.ends_with("}}\n")) << line;
}

// Host calls beyond sixteen wait for one under way to end; the end of the kernel's output
// drops the calls still running, so none outlives its kernel.
TEST(KernelPump, AtMostSixteenHostCallsRunAtOnceAndNoneOutlivesThePump) {
  PumpRig rig;
  auto lse = std::make_shared<python_test::HeldHistory>();
  ASSERT_TRUE(rig.state.provider_registry().register_provider(lse).has_value());
  std::vector<std::string> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(R"({"type":"host_call","id":"call-)" + std::to_string(i) +
                    R"(","command":"history","payload":{"symbol":"AAPL"}})");
  }
  rig.start(calls);
  ASSERT_TRUE(testkit::wait_until([&] { return lse->came.load() == 16; }, 10s));
  lse->release.add_permits(4);
  for (int i = 0; i < 4; ++i) {
    auto echoed = rig.kernel_side.recv_blocking();
    ASSERT_TRUE(echoed);
    const std::string& line = echoed->get<ev::Stream>()->text;
    EXPECT_TRUE(line.find(R"("ok":true,"data":{"columns":)") != std::string::npos) << line;
  }
  ASSERT_TRUE(testkit::wait_until([&] { return lse->came.load() == 20; }, 10s));
  EXPECT_EQ(lse->most_at_once.load(), 16);
  rig.events.reset();
  rig.pump.join_blocking();
  EXPECT_TRUE(testkit::wait_until([&] { return lse->ended.load() == 20; }, 10s));
  EXPECT_EQ(lse->under_way.load(), 0);
}

// A kernel that asks without pause: past 256 outstanding calls each call is answered at once with
// a refusal, and the calls taken are all answered in the end.
TEST(KernelPump, OutstandingHostCallsAreBoundedInCount) {
  PumpRig rig;
  auto lse = std::make_shared<python_test::HeldHistory>();
  ASSERT_TRUE(rig.state.provider_registry().register_provider(lse).has_value());
  const auto call = [](int i, std::size_t pad) {
    return R"({"type":"host_call","id":"call-)" + std::to_string(i) +
           R"(","command":"history","payload":{"symbol":"AAPL","pad":")" + std::string(pad, 'x') + R"("}})";
  };
  std::vector<std::string> calls;
  for (int i = 0; i < 300; ++i) calls.push_back(call(i, 10));
  rig.start(calls);
  const std::string refused_tail = R"(","ok":false,"error":")" + std::string(kHostCallsRefused) + "\"}\n";
  for (int i = 256; i < 300; ++i) {
    auto echoed = rig.kernel_side.recv_blocking();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->get<ev::Stream>()->text, R"({"type":"host_reply","id":"call-)" + std::to_string(i) + refused_tail);
  }
  ASSERT_TRUE(testkit::wait_until([&] { return lse->came.load() == 16; }, 10s));
  lse->release.add_permits(300);
  for (int i = 0; i < 256; ++i) {
    auto echoed = rig.kernel_side.recv_blocking();
    ASSERT_TRUE(echoed);
    EXPECT_NE(echoed->get<ev::Stream>()->text.find(R"("ok":true)"), std::string::npos);
  }
}

// Bytes: one that would pass 32 MiB is refused while the first waits, and a small one still fits;
// a call alone is taken however large.
TEST(KernelPump, OutstandingHostCallBytesAreBounded) {
  PumpRig rig;
  auto lse = std::make_shared<python_test::HeldHistory>();
  ASSERT_TRUE(rig.state.provider_registry().register_provider(lse).has_value());
  const auto call = [](int i, std::size_t pad) {
    return R"({"type":"host_call","id":"call-)" + std::to_string(i) +
           R"(","command":"history","payload":{"symbol":"AAPL","pad":")" + std::string(pad, 'x') + R"("}})";
  };
  rig.start({call(1, 20u << 20), call(2, 20u << 20), call(3, 10)});
  auto refused = rig.kernel_side.recv_blocking();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get<ev::Stream>()->text,
            R"({"type":"host_reply","id":"call-2","ok":false,"error":")" + std::string(kHostCallsRefused) + "\"}\n");
  ASSERT_TRUE(testkit::wait_until([&] { return lse->came.load() == 2; }, 10s));
  lse->release.add_permits(2);
  for (int i = 0; i < 2; ++i) {
    auto echoed = rig.kernel_side.recv_blocking();
    ASSERT_TRUE(echoed);
    EXPECT_NE(echoed->get<ev::Stream>()->text.find(R"("ok":true)"), std::string::npos);
  }
  // The room is back once they are answered.
  ASSERT_TRUE(testkit::wait_until([&] { return lse->ended.load() == 2; }, 10s));
  rig.send(call(4, 40u << 20));
  ASSERT_TRUE(testkit::wait_until([&] { return lse->came.load() == 3; }, 10s));
  lse->release.add_permits(1);
  auto alone = rig.kernel_side.recv_blocking();
  ASSERT_TRUE(alone);
  EXPECT_NE(alone->get<ev::Stream>()->text.find(R"("id":"call-4","ok":true)"), std::string::npos);
}

TEST(KernelPump, TranslationsAndWhatIsDropped) {
  log::Capture capture;
  PumpRig rig;
  rig.entry->record.set_python_version("3.11.2");
  const std::string refused[] = {
      R"({"type":"display_image","id":"c","mime":"image/jpeg","base64":"x"})",
      R"({"type":"display_image","id":"c","mime":"IMAGE/PNG","base64":"x"})",
      R"({"type":"display_chart","id":"c","kind":"bar","series":[]})",
      R"({"type":"declare_input","id":"c","name":"n","kind":"checkbox"})",
      R"({"type":"comm_open","id":"c","commId":"m","targetName":"jupyter.widget.control","data":{}})",
  };
  rig.start({
      refused[0], refused[1], refused[2], refused[3], refused[4],
      R"({"type":"comm_msg","id":"c","commId":"m","data":{"z":1,"a":[1.50,{"d":2,"c":3}]}})",
      R"({"type":"comm_open","commId":"n","targetName":"jupyter.widget","data":{"b":1,"a":{"d":2,"c":3}},"metadata":{"version":"2.1.0"}})",
      R"({"type":"display_table","id":"c","columns":["a"],"rows":[],"totalRows":5000000000,"omittedRows":5000000000})",
      R"({"type":"status","state":"idle"})",
      R"({"type":"execute_reply"})",
      R"({"type":"complete_reply","id":"ask-55","matches":["x"],"replaceStart":0,"replaceEnd":0})",
      R"({"type":"display_widget","id":"c","modelId":"n"})",
      R"({"type":"comm_close","id":"c","commId":"n"})",
      R"({"type":"display_chart","id":"c","kind":"area","title":"t","series":[{"name":"s","points":[{"time":"1","close":"2"}]}]})",
      R"({"type":"whatever","x":1})",
  });
  ASSERT_TRUE(rig.wait_messages(12));
  auto m = rig.messages();
  ASSERT_EQ(m.size(), 12u);
  // What the UI cannot show is told in its place, one event a reason, each with its lines' bytes.
  const auto bytes = [&](std::size_t i) { return std::to_string(refused[i].size()); };
  EXPECT_EQ(m[0], R"({"kind":"dropped","cellId":"c","lines":2,"bytes":)" +
                      std::to_string(refused[0].size() + refused[1].size()) + R"(,"message":"2 images of )" +
                      std::to_string(refused[0].size() + refused[1].size()) +
                      R"( bytes in all were dropped: only PNG images are shown."})");
  EXPECT_EQ(m[1], R"({"kind":"dropped","cellId":"c","lines":1,"bytes":)" + bytes(2) + R"(,"message":"A chart of )" +
                      bytes(2) + R"( bytes was dropped: its kind is not one the application draws."})");
  EXPECT_EQ(m[2], R"({"kind":"dropped","cellId":"c","lines":1,"bytes":)" + bytes(3) + R"(,"message":"An input of )" +
                      bytes(3) + R"( bytes was dropped: its kind is not one the application offers."})");
  EXPECT_EQ(m[3], R"({"kind":"dropped","cellId":"c","lines":1,"bytes":)" + bytes(4) + R"(,"message":"A comm of )" +
                      bytes(4) + R"( bytes was dropped: only comms of the target jupyter.widget are opened."})");
  m.erase(m.begin(), m.begin() + 4);
  EXPECT_EQ(m[0], R"({"kind":"commMsg","cellId":"c","commId":"m","data":"{\"a\":[1.50,{\"c\":3,\"d\":2}],\"z\":1}","buffers":[]})");
  EXPECT_EQ(m[1], R"({"kind":"commOpen","cellId":null,"commId":"n","targetName":"jupyter.widget","data":"{\"a\":{\"c\":3,\"d\":2},\"b\":1}","metadata":"{\"version\":\"2.1.0\"}","buffers":[]})");
  EXPECT_EQ(m[2], R"({"kind":"table","cellId":"c","columns":["a"],"rows":[],"totalRows":4294967295,"omittedRows":4294967295})");
  EXPECT_EQ(m[3], R"({"kind":"status","state":"idle","pythonVersion":null})");
  EXPECT_EQ(m[4], R"({"kind":"finished","cellId":null})");
  EXPECT_EQ(m[5], R"({"kind":"widget","cellId":"c","modelId":"n"})");
  EXPECT_EQ(m[6], R"({"kind":"commClose","cellId":"c","commId":"n"})");
  EXPECT_EQ(m[7], R"({"kind":"chart","cellId":"c","chart":{"kind":"area","title":"t","series":[{"name":"s","points":[{"time":"1","value":null,"open":null,"high":null,"low":null,"close":"2"}]}]}})");
  EXPECT_EQ(rig.entry->record.python_version(), "3.11.2");
  EXPECT_EQ(rig.entry->record.state(), domain::KernelState::Idle);
  // The cell chose these texts: the warnings name them by their length only. Of each kind the
  // first is said at once; the second image within the bound is counted, and told once the
  // kernel's events end.
  EXPECT_EQ(capture.lines("kova.python"), (std::vector<std::string>{"event=unsupported_image_mime mime_bytes=10",
                                                                     "event=unsupported_input_kind kind_bytes=8",
                                                                     "event=unsupported_comm_target target_bytes=22"}));
  rig.events.reset();
  const auto told = [&] { return capture.lines("kova.python").size() == 4; };
  ASSERT_TRUE(testkit::wait_until(told, 10s));
  EXPECT_EQ(capture.lines("kova.python").back(), "event=unsupported_image_mime dropped_since_last=1");
}

// However many events a cell has dropped, the log holds one warning of each kind in each
// interval, the next one counting those dropped since; the last count is told at the end.
TEST(KernelOutputWarnings, AFloodOfDroppedEventsIsWarnedOfWithinTheBound) {
  log::Capture capture;
  {
    KernelOutputWarnings warnings;
    for (int i = 0; i < 10000; ++i) {
      warnings.dropped(KernelOutputWarnings::Kind::ImageMime, "mime_bytes=7");
      warnings.dropped(KernelOutputWarnings::Kind::CommTarget, "target_bytes=3");
    }
    EXPECT_EQ(capture.lines("kova.python"),
              (std::vector<std::string>{"event=unsupported_image_mime mime_bytes=7", "event=unsupported_comm_target target_bytes=3"}));
  }
  EXPECT_EQ(capture.lines("kova.python"),
            (std::vector<std::string>{"event=unsupported_image_mime mime_bytes=7", "event=unsupported_comm_target target_bytes=3",
                                      "event=unsupported_image_mime dropped_since_last=9999",
                                      "event=unsupported_comm_target dropped_since_last=9999"}));
}

TEST(KernelPump, RepliesGoToTheirAskers) {
  PumpRig rig;
  auto [id, slot] = kernel_registry(rig.state).register_waiter(*rig.entry);
  rig.start({R"({"type":"stream","id":"A","name":"stdout","text":"x"})",
             R"({"type":"complete_reply","id":")" + id + R"(","matches":["abs","all"],"replaceStart":3,"replaceEnd":5})"});
  // The reply sends the gathered text first.
  ASSERT_TRUE(rig.wait_messages(1));
  auto reply = rig.runtime.block_on(slot->wait(std::chrono::seconds(60)));
  ASSERT_TRUE(reply && *reply);
  const auto& completion = std::get<CompletionReply>(**reply);
  EXPECT_EQ(completion.matches, (std::vector<std::string>{"abs", "all"}));
  EXPECT_EQ(completion.replace_start, 3u);
  EXPECT_EQ(completion.replace_end, 5u);
}

TEST(KernelPump, AKernelThatEndsByItselfIsReportedOnceAndLeavesTheRegistry) {
  {
    PumpRig rig;
    rig.start({R"({"type":"stream","id":"A","name":"stdout","text":"last words"})"});
    rig.events.reset();  // the kernel's output ends
    rig.pump.join_blocking();
    auto m = rig.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], R"({"kind":"stream","cellId":"A","text":"last words"})");
    EXPECT_EQ(m[1], R"({"kind":"died","reason":"the kernel process stopped"})");
    EXPECT_EQ(kernel_registry(rig.state).get("w"), nullptr);
    EXPECT_EQ(rig.entry->record.state(), domain::KernelState::Shutdown);
  }
  {
    // Taken out first (a shutdown, a newer kernel): no word.
    PumpRig rig;
    auto newer = std::make_shared<KernelEntry>();
    kernel_registry(rig.state).insert("w", newer);
    rig.start();
    rig.events.reset();
    rig.pump.join_blocking();
    EXPECT_TRUE(rig.messages().empty());
    EXPECT_EQ(kernel_registry(rig.state).get("w"), newer);
  }
}

}  // namespace
}  // namespace kova::app::python
