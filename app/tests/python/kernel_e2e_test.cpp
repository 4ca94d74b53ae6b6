// End to end through the real executable: kernels run the shipped kernel script under Debian's
// python3 in a test runtime; every kernel command on its main path and one failure.
#include <gtest/gtest.h>

#include <string>

#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python_fixtures.hpp"

namespace kova::app {
namespace {

using namespace python_test;
using test_support::HeadlessApp;

TEST(PythonKernelE2E, RunsCellsAndAnswersQuestions) {
  KernelApp app;
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");

  // print(6*7): the text "42\n", then the end of the run.
  auto printed = app.run("w1", "c1", "print(6*7)");
  const auto* stream = find_kind(printed, "stream");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(json::to_string(*stream), R"({"cellId":"c1","kind":"stream","text":"42\n"})");
  EXPECT_EQ(json::to_string(printed.back()), R"({"cellId":"c1","kind":"finished"})");

  // Inputs: the control is declared and the run sees the value sent.
  auto inputs = app.run("w1", "c2", "x = kova.input('n', 'slider', default='3', min=0, max=10)\nprint(x)\nx",
                        R"({"n":"7"})");
  const auto* input = find_kind(inputs, "input");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(json::to_string(*input->find("input")),
            R"({"collapsed":false,"default":"3","group":null,"kind":"slider","label":"","max":"10","min":"0","name":"n","options":[],"step":null})");
  EXPECT_EQ(text_of(*find_kind(inputs, "stream"), "text"), "7\n");
  EXPECT_EQ(text_of(*find_kind(inputs, "result"), "text"), "'7'");

  // An unknown data request raises kova.HostError with the bridge's text.
  auto host = app.run("w1", "c3", "try:\n    kova.call('nonsense', symbol='AAPL')\nexcept kova.HostError as e:\n    print('refused:', e)");
  EXPECT_EQ(text_of(*find_kind(host, "stream"), "text"), "refused: kova.nonsense is not something this build can answer\n");
  auto raised = app.run("w1", "c4", "kova.call('History')");
  const auto* error = find_kind(raised, "error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(text_of(*error, "ename"), "HostError");
  EXPECT_EQ(text_of(*error, "evalue"), "kova.History is not something this build can answer");

  // Completion from the live namespace; inspection.
  app.run("w1", "c5", "value = 5");
  auto completed = app.call("python_complete", R"({"widgetId":"w1","code":"value.bit_l","cursor":11})");
  ASSERT_TRUE(completed.ok) << completed.line;
  EXPECT_EQ(completed.line.find(R"("ok":{"matches":["value.bit_length"],"replaceStart":0,"replaceEnd":11})") != std::string::npos, true)
      << completed.line;
  auto nothing = app.call("python_complete", R"({"widgetId":"nobody","code":"abc","cursor":7})");
  EXPECT_EQ(json::to_string(nothing.result), R"({"matches":[],"replaceEnd":7,"replaceStart":7})");
  auto inspected = app.call("python_inspect", R"j({"widgetId":"w1","code":"len(x)","cursor":1})j");
  ASSERT_TRUE(inspected.ok) << inspected.line;
  EXPECT_TRUE(inspected.result.as_string().starts_with("len(obj, /)")) << inspected.line;
  auto undefined = app.call("python_inspect", R"({"widgetId":"w1","code":"nothing_here","cursor":3})");
  EXPECT_EQ(undefined.result.as_string(), "");
  auto no_kernel = app.call("python_inspect", R"({"widgetId":"nobody","code":"x","cursor":0})");
  EXPECT_EQ(json::to_string(no_kernel.result), R"({"code":"python","message":"no kernel is running","retryable":true})");

  // Status of a running kernel and of a widget without one. The kernel says it is idle just
  // after the end of its last run, which may be read a moment later.
  test_support::CallAnswer status;
  (void)testkit::wait_until([&] {
    status = app.call("python_kernel_status", R"({"widgetId":"w1"})");
    return text_of(status.result, "state") == "idle";
  });
  EXPECT_TRUE(status.result.find("running")->as_bool());
  EXPECT_EQ(text_of(status.result, "state"), "idle");
  EXPECT_TRUE(status.result.find("memory")->find("rssBytes") != nullptr);
  auto stopped = app.call("python_kernel_status", R"({"widgetId":"Widget-1"})");
  EXPECT_EQ(json::to_string(stopped.result), R"({"memory":null,"pythonVersion":null,"running":false,"state":"shutdown"})");

  // Comm relays: a payload that is not JSON is refused; the rest is written.
  auto comm = app.call("python_comm", R"({"widgetId":"w1","commId":"m1","data":"{\"b\":1,\"a\":2}","buffers":["AAEC"]})");
  EXPECT_TRUE(comm.ok) << comm.line;
  auto bad = app.call("python_comm", R"({"widgetId":"w1","commId":"m1","data":"","buffers":[]})");
  EXPECT_TRUE(text_of(bad.result, "message").starts_with("a widget sent a payload that is not JSON: ")) << bad.line;
  EXPECT_TRUE(app.call("python_comm_sync", R"({"widgetId":"w1"})").ok);
  EXPECT_EQ(text_of(app.call("python_comm_sync", R"({"widgetId":"w2"})").result, "message"), "no kernel is running");
  EXPECT_EQ(text_of(app.call("python_execute", R"({"widgetId":"w2","request":{"cellId":"c","code":"1"}})").result, "message"),
            "no kernel is running");

  // Widget windows may not complete or relay comms.
  EXPECT_FALSE(app.call("python_complete", R"({"widgetId":"w1","code":"a","cursor":1})", "widget-3").ok);
  EXPECT_TRUE(app.call("python_kernel_status", R"({"widgetId":"w1"})", "widget-3").ok);
}

// Kernel A writes completion and inspection answers for a window of ids without pause while
// kernel B takes a while over its own: every one of B's questions gets B's answer, and A's are
// dropped with a warning.
TEST(PythonKernelE2E, AKernelAnswersOnlyWhatItWasAsked) {
  KernelApp app;
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("a", 1);
  app.start("b", 2);
  app.run("b", "slow",
          "import time\n"
          "g = kova.call.__globals__\n"
          "real_complete, real_inspect = g['_complete'], g['_inspect_text']\n"
          "def slow_complete(r):\n    time.sleep(0.3)\n    real_complete(r)\n"
          "def slow_inspect(r):\n    time.sleep(0.3)\n    real_inspect(r)\n"
          "g['_complete'], g['_inspect_text'] = slow_complete, slow_inspect\n"
          "value = 5",
          "{}", 2);
  app.execute("a", "answers",
              "import time\n"
              "emit = kova.call.__globals__['_emit']\n"
              "while True:\n"
              "    for i in range(200):\n"
              "        emit({'type': 'complete_reply', 'id': 'ask-%d' % i, 'matches': ['from a'], 'replaceStart': 0,"
              " 'replaceEnd': 0})\n"
              "        emit({'type': 'inspect_reply', 'id': 'ask-%d' % i, 'text': 'from a'})\n"
              "    time.sleep(0.01)\n");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto completed = app.call("python_complete", R"({"widgetId":"b","code":"value.bit_l","cursor":11})");
    EXPECT_EQ(json::to_string(completed.result), R"({"matches":["value.bit_length"],"replaceEnd":11,"replaceStart":0})");
    auto inspected = app.call("python_inspect", R"j({"widgetId":"b","code":"len(x)","cursor":1})j");
    ASSERT_TRUE(inspected.result.is_string()) << inspected.line;
    EXPECT_TRUE(inspected.result.as_string().starts_with("len(obj, /)")) << inspected.line;
  }
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"a"})").ok);
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"b"})").ok);
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
  const std::string log = test_support::read_file(app.kova->data_root() / "logs" / "kova-desktop");
  EXPECT_NE(log.find("event=kernel_reply_dropped reason=asked_another_kernel kind=completion"), std::string::npos);
  EXPECT_NE(log.find("event=kernel_reply_dropped reason=asked_another_kernel kind=inspection"), std::string::npos);
  // Thousands of replies were dropped: the log holds a few warnings of them, which count them.
  std::size_t warnings = 0;
  for (auto at = log.find("event=kernel_reply_dropped"); at != std::string::npos; at = log.find("event=kernel_reply_dropped", at + 1)) {
    ++warnings;
  }
  EXPECT_LE(warnings, 12u);
  EXPECT_NE(log.find("event=kernel_reply_dropped reason=asked_another_kernel kind=completion dropped_since_last="),
            std::string::npos);
}

TEST(PythonKernelE2E, InterruptShutdownRestartAndDeath) {
  KernelApp app;
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");

  // A run that never ends is interrupted and the kernel stays. The command waits half a second
  // for the kernel to stop; a machine too loaded for that gets the kernel ended instead, and the
  // answer says so (the kernel's own handling of the interrupt is tested without that limit).
  app.execute("w1", "loop", "import time\nwhile True:\n    time.sleep(0.001)");
  ASSERT_TRUE(until(*app.kova, kEvents, [](const json::Value& v) { return kind_is(v, "status") && text_of(v, "state") == "busy"; }));
  auto interrupted = app.call("python_interrupt", R"({"widgetId":"w1"})");
  const auto outcome = json::to_string(interrupted.result);
  ASSERT_TRUE(outcome == R"("interrupted")" || outcome == R"("killed")") << interrupted.line;
  if (outcome == R"("interrupted")") {
    auto stopped_run = until(*app.kova, kEvents, [](const json::Value& v) { return kind_is(v, "finished"); });
    ASSERT_TRUE(stopped_run);
    EXPECT_EQ(text_of(*find_kind(*stopped_run, "error"), "ename"), "KeyboardInterrupt");
    EXPECT_TRUE(app.call("python_kernel_status", R"({"widgetId":"w1"})").result.find("running")->as_bool());
  } else {
    EXPECT_FALSE(app.call("python_kernel_status", R"({"widgetId":"w1"})").result.find("running")->as_bool());
    (void)app.kova->wait_channel(kEvents, 10, std::chrono::milliseconds(300));  // whatever the ended kernel left
  }
  EXPECT_EQ(text_of(app.call("python_interrupt", R"({"widgetId":"none"})").result, "message"), "no kernel is running");

  // Starting again for the widget shuts the first kernel down without a died message.
  app.start("w1", 2);
  auto again = app.run("w1", "c1", "print('second')", "{}", 2);
  EXPECT_NE(find_kind(again, "stream"), nullptr);
  for (const auto& m : app.kova->wait_channel(kEvents, 10, std::chrono::milliseconds(300))) {
    EXPECT_FALSE(kind_is(m, "died")) << json::to_string(m);
  }

  // A kernel that ends by itself is reported dead and leaves the registry.
  app.execute("w1", "exit", "import os\nos._exit(3)");
  auto died = until(*app.kova, 2, [](const json::Value& v) { return kind_is(v, "died"); });
  ASSERT_TRUE(died);
  EXPECT_EQ(json::to_string(died->back()), R"({"kind":"died","reason":"the kernel process stopped"})");
  auto after = app.call("python_kernel_status", R"({"widgetId":"w1"})");
  EXPECT_FALSE(after.result.find("running")->as_bool());

  // Shutdown: the stopped status, and no died message.
  app.start("w2", 3);
  auto shut = app.call("python_shutdown_kernel", R"({"widgetId":"w2"})");
  EXPECT_EQ(json::to_string(shut.result), R"({"memory":null,"pythonVersion":null,"running":false,"state":"shutdown"})");
  auto rest = app.kova->wait_channel(3, 5, std::chrono::milliseconds(500));
  for (const auto& m : rest) EXPECT_FALSE(kind_is(m, "died")) << json::to_string(m);
  EXPECT_EQ(json::to_string(app.call("python_shutdown_kernel", R"({"widgetId":"w2"})").result),
            R"({"memory":null,"pythonVersion":null,"running":false,"state":"shutdown"})");
}

TEST(PythonKernelE2E, FramesAndFiguresBecomeTablesAndImages) {
  KernelApp app;
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  auto frame = app.run("w1", "t", "import pandas as pd\npd.DataFrame({'a': [1, 2], 'b': ['x', None]})");
  const auto* table = find_kind(frame, "table");
  ASSERT_NE(table, nullptr) << (frame.empty() ? "" : json::to_string(frame.back()));
  EXPECT_EQ(json::to_string(*table->find("columns")), R"(["a","b"])");
  EXPECT_EQ(json::to_string(*table->find("rows")), R"([["1","x"],["2",""]])");
  EXPECT_EQ(table->find("totalRows")->number_text(), "2");
  auto figure = app.run("w1", "f", "import matplotlib.pyplot as plt\nplt.plot([1, 2, 3])\nNone");
  const auto* image = find_kind(figure, "image");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(text_of(*image, "mime"), "image/png");
  EXPECT_TRUE(text_of(*image, "base64").starts_with("iVBORw0KGgo"));
  auto chart = app.run("w1", "k", "kova.chart('line', [{'name': 's', 'points': [{'time': '2024-01-02', 'value': 1.5}]}], title='T')");
  const auto* drawn = find_kind(chart, "chart");
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(json::to_string(*drawn->find("chart")),
            R"({"kind":"line","series":[{"name":"s","points":[{"close":null,"high":null,"low":null,"open":null,"time":"2024-01-02","value":"1.5"}]}],"title":"T"})");
}

TEST(PythonKernelE2E, WithoutARuntimeNoKernelStarts) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  auto refused = kova.call("python_start_kernel", R"({"widgetId":"w1","events":{"$channel":1}})");
  EXPECT_EQ(json::to_string(refused.result),
            R"({"code":"python","message":"no Python runtime is installed","retryable":true})");
  auto frame = kova.call("python_widget_frame", "{}");
  EXPECT_EQ(json::to_string(frame.result),
            R"({"base":"vuv-widget://localhost/ext/","packages":[],"url":"vuv-widget://localhost/"})");
}

}  // namespace
}  // namespace kova::app
