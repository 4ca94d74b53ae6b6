// End to end: texts a cell chooses for what the application drops (an image's type, an input's
// kind) neither forge a record, nor reach the log, nor make a line longer than a record may be;
// lines a kernel writes that are not UTF-8 are told in their places and cost what printed ones do.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python_fixtures.hpp"

namespace kova::app::kernel_log_e2e {
namespace {

using namespace python_test;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "S3CR3T-4f9a";

namespace fs = std::filesystem;

// The bytes of a kernel's line of printed text that Python escaped as one undecodable byte.
std::uint64_t printed_line_bytes(std::string_view cell) {
  return std::string_view(R"({"type":"stream","id":"","name":"stdout","text":"?\n"})").size() + cell.size();
}

TEST(PythonKernelLogE2E, HostileTextsOfACellLeaveNoForgedLineNoSecretAndNoLongLine) {
  KernelApp app({}, {}, {{"KOVA_LOG_LEVEL", ""}});
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  const std::string secret(kSecret);
  auto image = app.run("w1", "c1",
                       "kova.image(b'x', mime='image/x-" + secret +
                           "\\n[2026-01-01T00:00:00.000000Z][error][kova.bank] FORGED LINE')\n"
                           "print('image sent')");
  EXPECT_EQ(printed_text(image), "image sent\n");
  auto input = app.run("w1", "c2", "kova.input('k', kind='" + secret + "' + 'k' * (2 << 20))\nprint('input sent')");
  EXPECT_EQ(printed_text(input), "input sent\n");
  for (const auto& m : image) EXPECT_FALSE(kind_is(m, "image")) << json::to_string(m);
  for (const auto& m : input) EXPECT_FALSE(kind_is(m, "input")) << json::to_string(m);
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);

  const std::string log = test_support::read_file(app.kova->data_root() / "logs" / "kova-desktop");
  ASSERT_NE(log.find("event=application_ready"), std::string::npos);
  // The drops are logged, by the texts' lengths.
  EXPECT_NE(log.find("event=unsupported_image_mime mime_bytes=" +
                     std::to_string(std::string_view("image/x-\n[2026-01-01T00:00:00.000000Z][error][kova.bank] FORGED LINE").size() +
                                    kSecret.size())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("event=unsupported_input_kind kind_bytes=" + std::to_string(kSecret.size() + (2u << 20))),
            std::string::npos)
      << log;
  for (const std::string& text : {log, app.kova->err()}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos);
    EXPECT_EQ(text.find("FORGED"), std::string::npos);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), log::max_record_bytes) << line.substr(0, 200);
      EXPECT_FALSE(line.starts_with("[2026-01-01")) << line.substr(0, 200);
    }
  }
}

// A library's warning in Latin-1 on the kernel's stderr: what the kernel writes there later still
// goes through, and at debug level the line is logged with U+FFFD for its odd byte.
TEST(PythonKernelLogE2E, AStderrLineThatIsNotUtf8LeavesTheKernelsStderrOpen) {
  KernelApp app({}, {}, {{"KOVA_LOG_LEVEL", "debug"}});
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  EXPECT_EQ(printed_text(app.run("w1", "c1", "import os\nos.write(2, b'caf\\xe9 au lait\\n')\nprint('written')")),
            "written\n");
  EXPECT_EQ(printed_text(app.run("w1", "c2",
                                 "import os, time\n"
                                 "for i in range(3):\n"
                                 "    os.write(2, b'later %d\\n' % i)\n"
                                 "    time.sleep(0.1)\n"
                                 "print('still open')")),
            "still open\n");
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
  const std::string log = test_support::read_file(app.kova->data_root() / "logs" / "kova-desktop");
  EXPECT_NE(log.find("kernel stderr: caf\uFFFD au lait"), std::string::npos) << log;
  EXPECT_NE(log.find("kernel stderr: later 2"), std::string::npos) << log;
}

// At the debug level every line a cell writes to its stderr is logged: 2,000,000 of them fill
// both log files many times over, and each file still begins with the records that say how kova
// started.
TEST(PythonKernelLogE2E, AtDebugLevelACellsStderrLeavesTheStartupRecordsInTheLog) {
  KernelApp app({}, {}, {{"KOVA_LOG_LEVEL", "debug"}});
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  EXPECT_EQ(printed_text(app.run("w1", "c1",
                                 "import os\n"
                                 "for i in range(20):\n"
                                 "    os.write(2, b'x\\n' * 100000)\n"
                                 "os.write(2, b'end of the flood\\n')\n"
                                 "print('written')")),
            "written\n");
  const fs::path log_file = app.kova->data_root() / "logs" / "kova-desktop";
  // Logged as the stderr reader gets to it: the flood's last line comes last.
  EXPECT_TRUE(testkit::wait_until(
      [&] { return test_support::read_file(log_file).find("kernel stderr: end of the flood") != std::string::npos; },
      std::chrono::seconds(300)));
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
  for (const fs::path& file : {log_file, fs::path(log_file.string() + ".1")}) {
    SCOPED_TRACE(file.filename().string());
    const std::string log = test_support::read_file(file);
    EXPECT_NE(log.find("kernel stderr: x"), std::string::npos);
    const auto ready = log.find("event=application_ready");
    EXPECT_NE(log.find("event=data_root_overridden"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(ready, std::string::npos) << log.substr(0, 2000);
    // At the head, before any of the flood.
    EXPECT_LT(ready, log.find("kernel stderr: x"));
  }
}

// The messages of a cell's run up to its "finished", however many, within the limit.
std::vector<json::Value> all_of_run(KernelApp& app, const std::string& cell, std::chrono::seconds limit) {
  std::vector<json::Value> seen;
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    auto got = app.kova->wait_channel(kEvents, 1, std::chrono::seconds(1));
    for (auto& m : got) seen.push_back(std::move(m));
    if (!seen.empty() && kind_is(seen.back(), "finished") && text_of(seen.back(), "cellId") == cell) break;
  }
  return seen;
}

// What a run's channel said of a cell that drops an undecodable line of `line_bytes` before each
// "ok" it prints: its printed text, and the lines its dropped events count. Each dropped event
// says its lines' count and bytes, and stands where the first of them stood: after as many "ok"
// lines as the events before it counted.
struct ToldRun {
  std::string text;
  std::uint64_t dropped = 0;
  std::size_t events = 0;
};
ToldRun told_of(const std::vector<json::Value>& run, const std::string& cell, std::uint64_t line_bytes) {
  ToldRun out;
  std::uint64_t oks = 0;
  for (const auto& m : run) {
    if (kind_is(m, "stream")) {
      const std::string text = text_of(m, "text");
      out.text += text;
      for (auto at = text.find("ok\n"); at != std::string::npos; at = text.find("ok\n", at + 3)) ++oks;
    }
    if (!kind_is(m, "dropped")) continue;
    EXPECT_EQ(text_of(m, "cellId"), cell);
    EXPECT_EQ(oks, out.dropped) << "a dropped event out of its place";
    const json::Value* lines_field = m.find("lines");
    const json::Value* bytes_field = m.find("bytes");
    EXPECT_TRUE(lines_field && bytes_field) << json::to_string(m);
    const std::uint64_t lines = lines_field ? std::stoull(lines_field->number_text()) : 1;
    const std::uint64_t bytes = bytes_field ? std::stoull(bytes_field->number_text()) : 0;
    EXPECT_EQ(bytes, lines * line_bytes);
    EXPECT_EQ(text_of(m, "message"),
              lines == 1 ? "A line of output of " + std::to_string(bytes) + " bytes was dropped: it is not valid UTF-8."
                         : std::to_string(lines) + " lines of output of " + std::to_string(bytes) +
                               " bytes in all were dropped: they are not valid UTF-8.");
    out.dropped += lines;
    ++out.events;
  }
  return out;
}

std::string times(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// Two long texts alike, or where they part: a failure shows a little of each there (the diff
// gtest makes of two texts of a million lines would take more memory than the machine has).
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size() << " were wanted, apart from byte "
                                       << at << ": \"" << got.substr(from, 80) << "\" where \"" << want.substr(from, 80)
                                       << "\" was wanted";
}

// A cell printing a file name Python escaped (not UTF-8 on the kernel's output) between ordinary
// lines, 10,000 times and then as often as it can for a while: every such line is said as dropped
// in its place on the cell's channel, in runs, while the log grows by a few warnings and keeps
// its start-up records.
TEST(PythonKernelLogE2E, UndecodableLinesWithoutEndLeaveTheLogAsItWas) {
  KernelApp app({}, {}, {{"KOVA_LOG_LEVEL", ""}});
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  const fs::path log_file = app.kova->data_root() / "logs" / "kova-desktop";
  const auto log_before = fs::file_size(log_file);
  const auto err_before = app.kova->err().size();

  app.execute("w1", "many",
              "import os\n"
              "name = os.fsdecode(b'\\xff')\n"
              "for i in range(10000):\n"
              "    print(name)\n"
              "    print('ok')\n"
              "print('done')");
  const auto many = all_of_run(app, "many", std::chrono::seconds(120));
  ASSERT_FALSE(many.empty());
  ASSERT_TRUE(kind_is(many.back(), "finished"));
  const auto many_told = told_of(many, "many", printed_line_bytes("many"));
  EXPECT_TRUE(same_text(many_told.text, times("ok\n", 10000) + "done\n"));
  EXPECT_EQ(many_told.dropped, 10000u);
  std::cout << "10000 undecodable lines were told in " << many_told.events << " dropped events\n";

  app.execute("w1", "timed",
              "import os, time\n"
              "name = os.fsdecode(b'\\xff')\n"
              "end = time.monotonic() + 2\n"
              "n = 0\n"
              "while time.monotonic() < end:\n"
              "    print(name)\n"
              "    print('ok')\n"
              "    n += 1\n"
              "print('lines', n)");
  const auto timed = all_of_run(app, "timed", std::chrono::seconds(180));
  ASSERT_FALSE(timed.empty());
  ASSERT_TRUE(kind_is(timed.back(), "finished"));
  const auto timed_told = told_of(timed, "timed", printed_line_bytes("timed"));
  const auto last = timed_told.text.rfind("lines ");
  ASSERT_NE(last, std::string::npos) << timed_told.text.substr(0, 200);
  const std::size_t lines = std::stoul(timed_told.text.substr(last + 6));
  EXPECT_TRUE(same_text(timed_told.text, times("ok\n", lines) + "lines " + std::to_string(lines) + "\n"));
  EXPECT_EQ(timed_told.dropped, lines);
  std::cout << "the timed cell printed " << lines << " undecodable lines in 2 s, told in " << timed_told.events
            << " dropped events\n";

  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
  const auto log_after = fs::file_size(log_file);
  std::cout << "the log grew by " << log_after - log_before << " bytes, standard error by "
            << app.kova->err().size() - err_before << " bytes\n";
  EXPECT_LT(log_after - log_before, 8u << 10);
  EXPECT_LT(app.kova->err().size() - err_before, 8u << 10);
  EXPECT_FALSE(fs::exists(log_file.string() + ".1"));
  const std::string log = test_support::read_file(log_file);
  EXPECT_NE(log.find("event=application_ready"), std::string::npos);
  EXPECT_NE(log.find("undecodable bytes on the kernel's stdout, line skipped (1 in a row): "), std::string::npos) << log;
}

// How long each cell of the flood below prints: 2 s, or KOVA_KERNEL_FLOOD_SECONDS.
int flood_seconds() {
  const char* v = std::getenv("KOVA_KERNEL_FLOOD_SECONDS");
  return std::clamp(v ? std::atoi(v) : 2, 1, 60);
}

// One channel message as a client that parses nothing sees it: its kind, and the text of a shown
// output's own field (a result's text, an HTML display's html, an error's evalue), found by their
// places in the line alone.
struct Scanned {
  std::string kind;
  std::string value;
};

std::string quoted_after(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return {};
  const auto from = at + key.size();
  return std::string(line.substr(from, line.find('"', from) - from));
}

Scanned scanned(std::string_view line) {
  Scanned out{quoted_after(line, "\"kind\":\""), {}};
  for (const std::string_view key : {"\"evalue\":\"", "\"html\":\"", "\"text\":\""}) {
    if (line.find(key) == std::string_view::npos) continue;
    out.value = quoted_after(line, key);
    break;
  }
  return out;
}

// A cell's shown output without pause: each round a result, an HTML display or an error of the
// round's number, each its own message, for a while; then one more of "end:" and their count.
struct ShownKind {
  std::string name;       // the message's kind on the channel
  std::string field;      // the field that holds the shown text
  std::string statement;  // one round's output, in Python, of the text `v`
};

// How the client reads kova's output: parsing each line as it comes, or only scanning it
// (Scanned); whether it first stops reading for a while, kova's resident size sampled meanwhile;
// and, for a flood of shown output, that kind, whose messages it checks as they come rather than
// keeping them (a long flood's would not fit in its memory).
struct FloodClient {
  bool parses = true;
  std::chrono::seconds pause{0};
  const ShownKind* shown = nullptr;
};

// What a client checking shown output as it comes saw of one run: n outputs of their numbers in
// order, then "end:n"; or where that failed.
struct ShownCheck {
  std::uint64_t next = 1;
  bool ended = false;
  std::string fault;

  void saw(const std::string& value) {
    if (!fault.empty()) return;
    if (ended) {
      fault = "after the end: " + value;
    } else if (value == std::to_string(next)) {
      ++next;
    } else if (value == "end:" + std::to_string(next - 1)) {
      ended = true;
    } else {
      fault = "at " + std::to_string(next) + ": " + value;
    }
  }
};

struct Flood {
  long long peak = 0;             // kova's VmHWM at the end of the runs
  long long paused_peak = 0;      // the largest VmRSS seen while the client did not read
  std::vector<long long> paused_samples;  // VmRSS each second of the pause
  std::vector<ToldRun> told;      // of each kernel's run
  std::vector<std::size_t> pairs;  // the pairs of lines each cell says it printed
  std::vector<std::vector<json::Value>> runs;  // each kernel's channel messages (a client that parses)
  std::vector<std::vector<Scanned>> scans;     // the same as scanned (a client that parses nothing)
  std::vector<ShownCheck> checks;              // of each run, for a client checking shown output
  std::uint64_t channel_bytes = 0;  // of the channel lines kova wrote for the runs
  double drained_after = 0;         // seconds from the cells' end to the last run's "finished"
  double ended_after = 0;           // seconds from the end of kova's input to its exit
};

// Ten kernels running the same cell, which floods for `seconds`, all at once, their channels
// read as they come; then kova's peak memory.
Flood flood_of_ten(const std::string& cell, int seconds, FloodClient client = {}) {
  constexpr std::size_t kKernels = 10;
  KernelApp app({}, {}, {{"KOVA_LOG_LEVEL", ""}});
  Flood out;
  EXPECT_TRUE(app.kova->wait_ready());
  for (std::size_t k = 0; k < kKernels; ++k) app.start("w" + std::to_string(k), k + 1);
  for (std::size_t k = 0; k < kKernels; ++k) app.execute("w" + std::to_string(k), "flood", cell);
  const auto flood_end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (auto s = 0s; s < client.pause; s += 1s) {
    std::this_thread::sleep_for(1s);
    out.paused_samples.push_back(status_bytes(app.kova->pid(), "VmRSS").value_or(0));
    out.paused_peak = std::max(out.paused_peak, out.paused_samples.back());
  }
  auto& runs = out.runs;
  runs.resize(kKernels);
  out.scans.resize(kKernels);
  out.checks.resize(kKernels);
  std::size_t finished = 0;
  for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 300);
       finished < kKernels && std::chrono::steady_clock::now() < limit;) {
    const std::string line = app.kova->next_line(std::chrono::seconds(1));
    if (!client.parses) {
      constexpr std::string_view head = "{\"channel\":";
      if (!line.starts_with(head)) continue;
      std::size_t k = 0;
      std::from_chars(line.data() + head.size(), line.data() + line.size(), k);
      if (k == 0 || k > kKernels) continue;
      out.channel_bytes += line.size() + 1;
      Scanned seen = scanned(line);
      if (seen.kind == "finished") ++finished;
      if (!client.shown) {
        out.scans[k - 1].push_back(std::move(seen));
      } else if (seen.kind == client.shown->name) {
        out.checks[k - 1].saw(seen.value);
      }
      continue;
    }
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object() || !parsed->find("channel") || !parsed->find("payload")) continue;
    const std::size_t k = std::stoul(parsed->find("channel")->number_text()) - 1;
    if (k >= kKernels) continue;
    out.channel_bytes += line.size() + 1;
    const json::Value& payload = *parsed->find("payload");
    if (kind_is(payload, "finished")) ++finished;
    if (!client.shown) {
      runs[k].push_back(payload);
    } else if (kind_is(payload, client.shown->name)) {
      out.checks[k].saw(text_of(payload, client.shown->field));
    }
  }
  EXPECT_EQ(finished, kKernels);
  out.drained_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_end).count();
  out.peak = status_bytes(app.kova->pid(), "VmHWM").value_or(0);
  const auto input_end = std::chrono::steady_clock::now();
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
  out.ended_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - input_end).count();
  return out;
}

// Ten kernels whose cells print a line, undecodable or not, and an "ok" by turns for `seconds`.
Flood flood_of_ten(bool undecodable, int seconds, FloodClient client = {}) {
  const std::string cell =
      "import os, time\n"
      "name = " + std::string(undecodable ? "os.fsdecode(b'\\xff')" : "'?'") + "\n"
      "end = time.monotonic() + " + std::to_string(seconds) + "\n"
      "n = 0\n"
      "while time.monotonic() < end:\n"
      "    print(name)\n"
      "    print('ok')\n"
      "    n += 1\n"
      "print('lines', n)";
  Flood out = flood_of_ten(cell, seconds, client);
  for (auto& run : out.runs) {
    auto told = told_of(run, "flood", printed_line_bytes("flood"));
    const auto last = told.text.rfind("lines ");
    out.pairs.push_back(last == std::string::npos ? 0 : std::stoul(told.text.substr(last + 6)));
    out.told.push_back(std::move(told));
  }
  return out;
}

// Ten kernels printing undecodable lines hold kova's memory to what the same cells printing text
// hold, within 64 MiB: the dropped lines are gathered as the printed ones are, each run told in
// its place.
TEST(PythonKernelLogE2E, TenKernelsDroppingLinesHoldWhatTheSameCellsPrintingHold) {
  const int seconds = flood_seconds();
  const Flood text = flood_of_ten(false, seconds);
  const Flood dropped = flood_of_ten(true, seconds);
  for (std::size_t k = 0; k < dropped.told.size(); ++k) {
    SCOPED_TRACE("kernel " + std::to_string(k));
    const auto& told = dropped.told[k];
    const std::size_t pairs = dropped.pairs[k];
    EXPECT_GT(pairs, 0u);
    EXPECT_TRUE(same_text(told.text, times("ok\n", pairs) + "lines " + std::to_string(pairs) + "\n"));
    EXPECT_EQ(told.dropped, pairs);
    EXPECT_EQ(text.told[k].dropped, 0u);
    EXPECT_TRUE(
        same_text(text.told[k].text, times("?\nok\n", text.pairs[k]) + "lines " + std::to_string(text.pairs[k]) + "\n"));
  }
  std::size_t text_pairs = 0, dropped_pairs = 0, events = 0;
  for (auto n : text.pairs) text_pairs += n;
  for (auto n : dropped.pairs) dropped_pairs += n;
  for (const auto& t : dropped.told) events += t.events;
  std::cout << "ten kernels for " << seconds << " s: printing text " << text_pairs << " pairs of lines, VmHWM "
            << (text.peak >> 20) << " MiB; dropping " << dropped_pairs << " undecodable lines (told in " << events
            << " dropped events) beside as many printed, VmHWM " << (dropped.peak >> 20) << " MiB\n";
  EXPECT_LT(dropped.peak, text.peak + (64ll << 20));
}

// A cell's lines of output the UI refuses, of several kinds by turns: what each round of the
// flood below writes, beside a print of "ok" or not.
struct RefusedMix {
  std::string name;
  std::vector<std::string> statements;  // one round, in Python
  std::size_t reasons = 0;              // the refused kinds a round holds
  bool printing = false;
  std::size_t per_round = 1;  // the lines of each refused kind a round holds
  bool another = false;       // each round prints "o" on the channel of another cell
};

std::vector<RefusedMix> refused_mixes() {
  const std::string undecodable = "print(name)", ok = "print('ok')";
  const std::string gif = "ev('display_image', name=None, mime='image/gif', base64='R0lG')";
  const std::string comm = "ev('comm_open', commId='m', targetName='foreign.target', data={}, metadata={}, buffers=[])";
  const std::string input = "ev('declare_input', name='n', kind='checkbox', label='', default='', options=[])";
  const std::string chart = "ev('display_chart', name=None, kind='pie', title='', series=[])";
  // Frames naming no cell, or a cell that is not running.
  const std::string gif_of_none = "ev('display_image', id=None, name=None, mime='image/gif', base64='R0lG')";
  const std::string comm_of_another =
      "ev('comm_open', id='another', commId='m', targetName='foreign.target', data={}, metadata={}, buffers=[])";
  // Printed text naming no cell, and an event of a type no one knows.
  const std::string ok_of_none = "ev('stream', id=None, name='stdout', text='ok\\n')";
  const std::string unknown = "ev('no_such_event', payload='x')";
  // Printed text naming another cell, statuses naming a cell of their own, and a reply to a
  // question nobody asked.
  const std::string o_of_another = "ev('stream', id='another', name='stdout', text='o\\n')";
  const std::string busy_a = "ev('status', state='busy', id='a')", busy_b = "ev('status', state='busy', id='b')";
  const std::string idle_a = "ev('status', state='idle', id='a')";
  const std::string reply_to_nobody = "ev('complete_reply', id='ask-nobody', matches=[], replaceStart=0, replaceEnd=0)";
  return {
      {"utf8-gif-print", {undecodable, gif, ok}, 2, true},
      {"utf8-gif", {undecodable, gif}, 2, false},
      {"utf8-comm", {undecodable, comm}, 2, false},
      {"all", {undecodable, gif, chart, input, comm}, 5, false},
      {"utf8", {undecodable, ok}, 1, true},
      {"gif", {gif, ok}, 1, true},
      {"comm", {comm, ok}, 1, true},
      {"input", {input, ok}, 1, true},
      {"chart", {chart, ok}, 1, true},
      {"gif-only", {gif}, 1, false},
      {"comm-only", {comm}, 1, false},
      {"input-only", {input}, 1, false},
      {"chart-only", {chart}, 1, false},
      {"utf8-gif-of-none", {undecodable, gif_of_none}, 2, false},
      {"utf8-comm-of-another", {undecodable, comm_of_another}, 2, false},
      {"strays-print", {gif_of_none, comm_of_another, ok}, 2, true},
      {"strays-only", {comm_of_another, gif_of_none}, 2, false},
      {"all-with-strays", {undecodable, gif_of_none, chart, comm_of_another, input}, 5, false},
      {"utf8-print-of-none", {undecodable, ok_of_none}, 1, true},
      {"unknown-only", {unknown}, 0, false},
      {"every-kind", {undecodable, gif_of_none, chart, comm_of_another, input, unknown, ok_of_none}, 5, true},
      {"utf8-print-of-another", {undecodable, o_of_another}, 1, false, 1, true},
      {"print-of-another", {ok, o_of_another}, 0, true, 1, true},
      {"busy-of-two-cells", {busy_a, undecodable, busy_b, undecodable}, 1, false, 2},
      {"idle-and-busy", {idle_a, undecodable, busy_b, undecodable}, 1, false, 2},
      {"reply-to-nobody", {reply_to_nobody}, 0, false},
  };
}

// The mixes of a test below: those KOVA_KERNEL_FLOOD_MIX names (by commas; "all": the whole
// table), else the test's own.
std::vector<RefusedMix> flood_mixes(const std::vector<std::string_view>& fallback) {
  const auto mixes = refused_mixes();
  const char* named = std::getenv("KOVA_KERNEL_FLOOD_MIX");
  if (named && std::string_view(named) == "all") return mixes;
  std::vector<std::string_view> wanted = fallback;
  if (named && *named) {
    wanted.clear();
    for (std::string_view rest = named; !rest.empty();) {
      const auto comma = rest.find(',');
      wanted.push_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  std::vector<RefusedMix> out;
  for (const auto name : wanted) {
    for (const auto& mix : mixes)
      if (mix.name == name) out.push_back(mix);
  }
  EXPECT_EQ(out.size(), wanted.size()) << "a mix named that is not in the table";
  return out;
}

std::string refused_flood_cell(const RefusedMix& mix, int seconds) {
  std::string cell =
      "import os, time\n"
      "name = os.fsdecode(b'\\xff')\n"
      "ev = kova.call.__globals__['_event']\n"
      "end = time.monotonic() + " + std::to_string(seconds) + "\n"
      "n = 0\n"
      "while time.monotonic() < end:\n";
  for (const auto& statement : mix.statements) cell += "    " + statement + "\n";
  cell += "    n += 1\n"
          "print('lines', n)\n"
          "n";
  return cell;
}

// What a run said of its refused lines, by the reason its messages give, whichever cell they
// name (the running one or "another", which the frames naming it reach).
struct RefusedTold {
  std::map<std::string, std::uint64_t> lines_by_reason;
  std::string text;          // what it printed
  std::string another_text;  // what it printed naming "another"
  std::string result;        // its result, which must follow everything printed
  std::size_t messages = 0;
};

RefusedTold refused_told(const std::vector<json::Value>& run) {
  RefusedTold out;
  for (const auto& m : run) {
    ++out.messages;
    EXPECT_TRUE(out.result.empty() || kind_is(m, "finished") || kind_is(m, "status")) << "after the result: " << json::to_string(m);
    if (kind_is(m, "stream")) {
      const std::string cell = text_of(m, "cellId");
      EXPECT_TRUE(cell == "flood" || cell == "another") << json::to_string(m);
      (cell == "another" ? out.another_text : out.text) += text_of(m, "text");
    }
    if (kind_is(m, "result")) out.result = text_of(m, "text");
    if (!kind_is(m, "dropped")) continue;
    const std::string cell = text_of(m, "cellId");
    EXPECT_TRUE(cell == "flood" || cell == "another") << json::to_string(m);
    const std::string message = text_of(m, "message");
    const auto colon = message.find(": ");
    const auto* lines = m.find("lines");
    EXPECT_TRUE(colon != std::string::npos && lines && m.find("bytes")) << json::to_string(m);
    if (colon == std::string::npos || !lines) continue;
    // One reason is said alike of one line and of many, bar the pronoun.
    std::string reason = message.substr(colon + 2);
    for (const auto& [many, one] : {std::pair<std::string, std::string>{"they are", "it is"}, {"their kinds are not ones", "its kind is not one"}})
      if (reason.starts_with(many)) reason = one + reason.substr(many.size());
    out.lines_by_reason[reason] += std::stoull(lines->number_text());
  }
  return out;
}

// Ten kernels refusing lines of several kinds by turns (and printing) hold what the same kernels
// printing hold: the refused lines are counted where they are read, every refused line of a cell's
// window is told in it, whatever its reason, each reason counted, so the channel carries no more
// than the printed text's, and the cells' prints and results keep their order. The printing
// flood runs once, each mix after it.
void expect_refusing_holds_what_printing_holds(const std::vector<RefusedMix>& mixes) {
  const int seconds = flood_seconds();
  const Flood text = flood_of_ten(false, seconds);
  // Round for round: each flood runs for a time, and how many rounds fit in it is the machine's
  // business, not kova's.
  std::uint64_t text_rounds = 0;
  for (const auto n : text.pairs) text_rounds += n;
  ASSERT_GT(text_rounds, 0u);
  std::cout << "ten kernels for " << seconds << " s: printing (" << text_rounds << " rounds), VmHWM " << (text.peak >> 10) << " kB, "
            << text.channel_bytes << " bytes of channel lines, drained " << text.drained_after << " s after, ended "
            << text.ended_after << " s after its input\n";
  for (const auto& mix : mixes) {
    SCOPED_TRACE(mix.name);
    const Flood refused = flood_of_ten(refused_flood_cell(mix, seconds), seconds);
    std::uint64_t rounds = 0;
    std::size_t messages = 0;
    for (std::size_t k = 0; k < refused.runs.size(); ++k) {
      SCOPED_TRACE("kernel " + std::to_string(k));
      const RefusedTold told = refused_told(refused.runs[k]);
      const auto last = told.text.rfind("lines ");
      ASSERT_NE(last, std::string::npos) << told.text.substr(0, 200);
      const std::uint64_t n = std::stoull(told.text.substr(last + 6));
      EXPECT_GT(n, 0u);
      EXPECT_TRUE(same_text(told.text, times(mix.printing ? "ok\n" : "", n) + "lines " + std::to_string(n) + "\n"));
      EXPECT_EQ(told.result, std::to_string(n));
      EXPECT_TRUE(same_text(told.another_text, times(mix.another ? "o\n" : "", n)));
      EXPECT_EQ(told.lines_by_reason.size(), mix.reasons);
      for (const auto& [reason, lines] : told.lines_by_reason) EXPECT_EQ(lines, mix.per_round * n) << reason;
      rounds += n;
      messages += told.messages;
    }
    std::cout << "  refusing lines (" << mix.name << ", " << rounds << " rounds, told in " << messages
              << " messages), VmHWM " << (refused.peak >> 10) << " kB, " << refused.channel_bytes
              << " bytes of channel lines, drained " << refused.drained_after << " s after, ended "
              << refused.ended_after << " s after its input\n";
    EXPECT_LE(refused.peak, text.peak * 3 / 2);
    ASSERT_GT(rounds, 0u);
    // Within twice the printing's bytes, in all or round for round: a slow machine fits few rounds
    // of a long mix into its windows, each window told once, so one of the two may pass the other;
    // refused lines held line by line exceed both.
    const bool within_in_all = refused.channel_bytes <= 2 * text.channel_bytes;
    const bool within_per_round = static_cast<double>(refused.channel_bytes) / static_cast<double>(rounds) <=
                                  2.0 * static_cast<double>(text.channel_bytes) / static_cast<double>(text_rounds);
    EXPECT_TRUE(within_in_all || within_per_round)
        << refused.channel_bytes << " bytes for " << rounds << " rounds refusing, " << text.channel_bytes << " for "
        << text_rounds << " printing";
  }
}

// The refused kinds alone, not UTF-8 between prints, two kinds by turns, and every kind in a loop.
TEST(PythonKernelLogE2E, TenKernelsRefusingLinesOfSeveralKindsHoldWhatPrintingHolds) {
  expect_refusing_holds_what_printing_holds(flood_mixes({"utf8-gif-print", "utf8", "gif-only", "input-only", "every-kind"}));
}

// Frames and printed text naming no cell or another cell among the running cell's refused lines
// are told in the running cell's windows too, at the same cost.
TEST(PythonKernelLogE2E, TenKernelsRefusingFramesOfNoCellOrAnotherHoldWhatPrintingHolds) {
  expect_refusing_holds_what_printing_holds(flood_mixes({"utf8-gif-of-none", "utf8-print-of-none"}));
}

// Text naming another cell among the running cell's refused lines reaches that cell, statuses
// naming cells of their own move nothing (nor do idle and busy by turns cost a message a status),
// and replies nobody asked for are dropped: at the same cost as printing.
TEST(PythonKernelLogE2E, TenKernelsWhoseFramesNameOtherCellsHoldWhatPrintingHolds) {
  expect_refusing_holds_what_printing_holds(
      flood_mixes({"utf8-print-of-another", "busy-of-two-cells", "idle-and-busy", "reply-to-nobody"}));
}

std::vector<ShownKind> shown_kinds() {
  return {
      {"result", "text", "ev('execute_result', text=v)"},
      {"html", "html", "ev('display_html', name=None, html=v)"},
      {"error", "evalue", "ev('error', ename='ValueError', evalue=v, traceback=['ValueError: ' + v])"},
  };
}

std::string shown_flood_cell(const ShownKind& kind, int seconds) {
  return "import time\n"
         "ev = kova.call.__globals__['_event']\n"
         "end = time.monotonic() + " + std::to_string(seconds) + "\n"
         "n = 0\n"
         "while time.monotonic() < end:\n"
         "    n += 1\n"
         "    v = str(n)\n"
         "    " + kind.statement + "\n"
         "v = 'end:' + str(n)\n" +
         kind.statement + "\n";
}

// How long the client below stops reading: 3 s, or KOVA_KERNEL_PAUSE_SECONDS.
int pause_seconds() {
  const char* v = std::getenv("KOVA_KERNEL_PAUSE_SECONDS");
  return std::clamp(v ? std::atoi(v) : 3, 1, 60);
}

// Every output of that kind that each run showed, in order, whichever client read it: 1, 2, ...,
// n, then "end:n".
void expect_all_shown_in_order(const Flood& flood, const ShownKind& kind) {
  std::uint64_t shown = 0;
  for (std::size_t k = 0; k < flood.checks.size(); ++k) {
    SCOPED_TRACE("kernel " + std::to_string(k));
    const ShownCheck& check = flood.checks[k];
    EXPECT_EQ(check.fault, "");
    EXPECT_TRUE(check.ended) << "no end after " << check.next - 1;
    EXPECT_GT(check.next, 1u);
    shown += check.next - 1;
  }
  std::cout << "    " << shown << " " << kind.name << " messages, all in order\n";
}

// Ten kernels showing output without pause (results, HTML displays, errors, each one message):
// kova holds less than twice what the same kernels printing hold, for it stops reading a kernel
// whose output waits (the kernel waits on its writes as on a full pipe), and every output reaches
// the channel, in order.
void expect_showing_holds_what_printing_holds(const FloodClient& client) {
  const int seconds = flood_seconds();
  const Flood text = flood_of_ten(false, seconds, client);
  std::cout << "ten kernels for " << seconds << " s, " << (client.parses ? "parsing every line" : "parsing nothing")
            << ": printing, VmHWM " << (text.peak >> 20) << " MiB, " << text.channel_bytes
            << " bytes of channel lines, drained " << text.drained_after << " s after, ended " << text.ended_after
            << " s after its input\n";
  for (const auto& kind : shown_kinds()) {
    SCOPED_TRACE(kind.name);
    FloodClient checking = client;
    checking.shown = &kind;
    const Flood shown = flood_of_ten(shown_flood_cell(kind, seconds), seconds, checking);
    std::cout << "  showing " << kind.name << ", VmHWM " << (shown.peak >> 20) << " MiB, " << shown.channel_bytes
              << " bytes of channel lines, drained " << shown.drained_after << " s after, ended " << shown.ended_after
              << " s after its input\n";
    expect_all_shown_in_order(shown, kind);
    EXPECT_LT(shown.peak, 2 * text.peak);
  }
}

// Read by a client that parses every line as it comes.
TEST(PythonKernelLogE2E, TenKernelsShowingOutputWithoutPauseHoldWhatPrintingHolds) {
  expect_showing_holds_what_printing_holds(FloodClient{true});
}

// Read by a client that parses nothing, and so reads as fast as kova writes.
TEST(PythonKernelLogE2E, TenKernelsShowingOutputToAClientParsingNothingHoldWhatPrintingHolds) {
  expect_showing_holds_what_printing_holds(FloodClient{false});
}

// A client that stops reading for a while (pause_seconds) as ten kernels show results: the
// kernels wait on their writes meanwhile and kova's memory stays within twice what the same
// kernels printing, read at once, hold; once the client reads again every result comes, in order.
TEST(PythonKernelLogE2E, AClientThatStopsReadingMakesTheKernelsWaitAndLosesNothing) {
  const int seconds = flood_seconds();
  const int pause = pause_seconds();
  const Flood text = flood_of_ten(false, seconds);
  const ShownKind kind = shown_kinds().front();
  const Flood paused = flood_of_ten(shown_flood_cell(kind, seconds + pause), seconds + pause,
                                    FloodClient{true, std::chrono::seconds(pause), &kind});
  std::cout << "printing read at once: VmHWM " << (text.peak >> 20) << " MiB; results unread for " << pause
            << " s: VmRSS each second";
  for (const auto rss : paused.paused_samples) std::cout << " " << (rss >> 20);
  std::cout << " MiB, VmHWM " << (paused.peak >> 20) << " MiB, drained " << paused.drained_after << " s after, ended "
            << paused.ended_after << " s after its input\n";
  expect_all_shown_in_order(paused, kind);
  EXPECT_LT(paused.paused_peak, 2 * text.peak);
  EXPECT_LT(paused.peak, 2 * text.peak);
}

}  // namespace
}  // namespace kova::app::kernel_log_e2e
