// End to end: a kernel's line longer than what its events may hold reaches its cell whole, once,
// after any earlier output, on every road a line takes (printed text, results, displays, errors,
// frames naming a long cell id), and the cell finishes; a cell after it runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kova/python/supervisor.hpp"
#include "python_fixtures.hpp"

namespace kova::app::kernel_long_lines_e2e {
namespace {

using namespace python_test;

constexpr std::size_t kPast = kova::python::supervisor::kEventBytesPerKernel + (64u << 10);

// The text of the messages of one kind, in order, under a field.
std::vector<std::string> texts_of(const std::vector<json::Value>& run, std::string_view kind, std::string_view field) {
  std::vector<std::string> out;
  for (const auto& m : run)
    if (kind_is(m, kind)) out.push_back(text_of(m, field));
  return out;
}

TEST(PythonKernelLongLinesE2E, ALineLongerThanAKernelsEventsHoldReachesItsCellOnEveryRoad) {
  KernelApp app;
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w");
  const std::string n = std::to_string(kPast);
  struct Road {
    std::string name;
    std::string code;
    std::function<void(const std::vector<json::Value>&)> check;
  };
  const std::vector<Road> roads = {
      {"print", "print('x' * " + n + ")",
       [&](const auto& run) { EXPECT_EQ(texts_of(run, "stream", "text"), std::vector{std::string(kPast, 'x') + "\n"}); }},
      {"result", "ev('execute_result', text='r' * " + n + ")",
       [&](const auto& run) { EXPECT_EQ(texts_of(run, "result", "text"), std::vector{std::string(kPast, 'r')}); }},
      {"html", "ev('display_html', name=None, html='h' * " + n + ")",
       [&](const auto& run) { EXPECT_EQ(texts_of(run, "html", "html"), std::vector{std::string(kPast, 'h')}); }},
      {"error", "ev('error', ename='E', evalue='e' * " + n + ", traceback=[])",
       [&](const auto& run) { EXPECT_EQ(texts_of(run, "error", "evalue"), std::vector{std::string(kPast, 'e')}); }},
      // Printed-text frames just under and over the bound, again and again.
      {"frames about the bound",
       "import json, os\n"
       "fd = kova.call.__globals__['_proto_out_fd']\n"
       "for d in (-64, 64, -64, 64):\n"
       "    line = {'type': 'stream', 'id': None, 'name': 'stdout', 'text': str(d) + 's' * ((1 << 20) + d)}\n"
       "    os.write(fd, (json.dumps(line) + '\\n').encode())\n",
       [&](const auto& run) {
         std::string expected;
         for (int d : {-64, 64, -64, 64}) expected += std::to_string(d) + std::string((1u << 20) + d, 's');
         EXPECT_EQ(printed_text(run), expected);
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // After earlier output of the same kernel, and twice in a row.
    EXPECT_EQ(printed_text(app.run("w", "before " + road.name, "print('earlier')")), "earlier\n");
    for (int time = 0; time < 2; ++time) {
      SCOPED_TRACE(time);
      auto run = app.run("w", road.name, "ev = kova.call.__globals__['_event']\n" + road.code);
      ASSERT_FALSE(run.empty());
      EXPECT_TRUE(kind_is(run.back(), "finished"));
      road.check(run);
    }
  }

  // A cell whose id is past the bound: every frame of its run names it.
  const std::string long_id(kPast, 'c');
  auto named = app.run("w", long_id, "print('a')\nprint('b')\nprint('c')");
  ASSERT_FALSE(named.empty());
  EXPECT_TRUE(kind_is(named.back(), "finished"));
  EXPECT_EQ(printed_text(named), "a\nb\nc\n");
  for (const auto& m : named)
    if (kind_is(m, "stream")) {
      EXPECT_EQ(text_of(m, "cellId"), long_id);
    }

  EXPECT_EQ(printed_text(app.run("w", "after", "print('after')")), "after\n");
}

}  // namespace
}  // namespace kova::app::kernel_long_lines_e2e
