// Pipes on the runtime: lines split across reads and joined across them, line endings, a last
// line without a line feed, lines too long to keep, and whole writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/process/lines.hpp"

namespace kova::process {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  UniqueFd read_end, write_end;
};

async::Task<std::vector<std::string>> read_lines(LineReader reader, std::size_t* skipped) {
  std::vector<std::string> out;
  while (auto line = co_await reader.next()) out.push_back(std::move(*line));
  *skipped = reader.skipped();
  co_return out;
}

TEST(PipeLines, SplitsJoinsAndSkips) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t max_line;
    std::vector<std::string> lines;
    std::size_t skipped;
  };
  const std::string wide(20'000, 'w');
  const std::vector<Case> cases = {
      {"endings", "a\r\nb\n\r\n\nc\r\r\nlast", 100, {"a", "b", "", "", "c\r", "last"}, 0},
      {"across reads", wide + "\nz\n", 30'000, {wide, "z"}, 0},
      {"too long", "ok\n" + wide + "\nafter\n" + wide, 10'000, {"ok", "after"}, 2},
      {"empty", "", 10, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    std::thread writer([fd = pipe.write_end.release(), bytes = c.bytes] {
      (void)write_all(fd, bytes);
      ::close(fd);
    });
    std::size_t skipped = 0;
    auto lines = runtime.block_on(read_lines(LineReader(std::move(pipe.read_end), c.max_line), &skipped));
    writer.join();
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, c.lines);
    EXPECT_EQ(skipped, c.skipped);
  }
}

async::Task<std::expected<void, std::string>> write_text(PipeWriter writer, std::string text) {
  auto done = co_await writer.write_all(std::move(text));
  writer.close();
  co_return done;
}

TEST(PipeLines, WritesWholeTextsAndReportsAGoneReader) {
  ::signal(SIGPIPE, SIG_IGN);
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  Pipe pipe;
  std::string got;
  std::thread reader([fd = pipe.read_end.release(), &got] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  });
  const std::string text(1 << 20, 'x');
  auto written = runtime.block_on(write_text(PipeWriter(std::move(pipe.write_end)), text));
  reader.join();
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  EXPECT_EQ(got, text);

  Pipe closed;
  closed.read_end.reset();
  auto refused = runtime.block_on(write_text(PipeWriter(std::move(closed.write_end)), "x"));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_NE(refused->error().find("os error 32"), std::string::npos) << refused->error();
}

// One bound of 1,000 bytes with a floor of 100: a line may hold the floor whatever the others
// hold, and beyond it half of what the others leave; what is given back is room again.
TEST(LineBudget, ALineTakesTheFloorOrHalfOfWhatTheOthersLeave) {
  LineBudget budget(1000, 100);
  struct Step {
    const char* what;
    std::size_t held, need, want;  // a take; or, with need 0, a give_back of `held`
    std::size_t granted, total;
  };
  const std::vector<Step> steps = {
      {"alone: up to half of the whole", 0, 10, 200, 200, 200},
      {"600 is past half of the whole", 200, 400, 400, 0, 200},
      {"up to 500, at least what it needs", 200, 200, 400, 300, 500},
      {"a second line: half of the 500 left", 0, 200, 300, 250, 750},
      {"a third: half of the 250 left is too little", 0, 130, 130, 0, 750},
      {"and is what it may have", 0, 120, 200, 125, 875},
      {"a fourth: the floor, whatever the others hold", 0, 100, 100, 100, 975},
      {"and no more", 100, 1, 1, 0, 975},
      {"the first line is done", 500, 0, 0, 0, 475},
      {"half of the 525 left", 0, 200, 400, 262, 737},
      {"all given back, and never below none", 10'000, 0, 0, 0, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.need == 0) {
      budget.give_back(step.held);
    } else {
      EXPECT_EQ(budget.take(step.held, step.need, step.want), step.granted);
    }
    EXPECT_EQ(budget.held(), step.total);
  }
}

}  // namespace
}  // namespace kova::process
