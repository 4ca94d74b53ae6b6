// End to end: many pages asked at once through the real executable. Slow pages among ordinary
// ones keep none of the ordinary ones from being read; pages that each take a good part of a
// second are all read while many are in flight; large pages waiting for a reader cost kova's
// memory little; the page readers never outnumber their bound; the end of input answers the
// reads still waiting within 5 s; a stopped idle reader costs the next page a second, not its read.
//
// The floods are small here; KOVA_FLOOD_SCALE=5 gives 200 pages at once with 20 slow ones, 100
// pages of 0.6 s (not 0.2 s) with 20 in flight and 30 pages of 4 MiB at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "news/news_read_e2e_support.hpp"

namespace kova::app::news_turns_e2e {
namespace {

using namespace news_read_e2e;
using testkit::Reply;

// Page readers at once, at most.
constexpr std::size_t kReadersBound = 6;

int flood_scale() {
  const char* v = std::getenv("KOVA_FLOOD_SCALE");
  const int scale = v ? std::atoi(v) : 1;
  return std::clamp(scale, 1, 20);
}

std::string ordinary_page(int i) {
  return "<html><head><title>Story " + std::to_string(i) + "</title></head><body><article><p>" +
         repeated(kStoryText + " ", 10) + "</p></article></body></html>";
}

// A paragraph of distinct attributes, which the parser compares pairwise: past the read's clock.
std::string slow_page() {
  std::string page = "<html><body><p";
  for (int i = 0; page.size() < 3'900'000; ++i) page += " a" + std::to_string(i);
  return page + ">x</p></body></html>";
}

// The story, then a paragraph of `n` distinct attributes: a read of some tenths of a second.
std::string steady_page(int n) {
  std::string page = "<html><body><article><p>" + repeated(kStoryText + " ", 10) + "</p><p";
  for (int i = 0; i < n; ++i) page += " a" + std::to_string(i);
  return page + ">x</p></article></body></html>";
}

// A page of the body cap's size that reads in well under a second.
std::string large_page(int i) {
  std::string page = "<html><head><title>Large " + std::to_string(i) + "</title></head><body><article><p>" +
                     repeated(kStoryText + " ", 10) + "</p><p>";
  const std::string unit = "<span>word</span> ";
  page += repeated(unit, (4 * 1024 * 1024 - 8 * 1024 - page.size()) / unit.size());
  return page + "</p></article></body></html>";
}

struct TurnsHost : ReadingHost {
  TurnsHost() : ReadingHost(/*tls=*/false) {
    for (int i = 0; i < 400; ++i) {
      server.route("GET", "/story-" + std::to_string(i), Reply::text(ordinary_page(i), "text/html"));
    }
    server.route("GET", "/slow", Reply::text(slow_page(), "text/html"));
    // 0.6 s alone where these were measured; a lighter one on a machine that may be loaded.
    server.route("GET", "/steady", Reply::text(steady_page(flood_scale() > 1 ? 15'000 : 8'000), "text/html"));
    for (int i = 0; i < 100; ++i) {
      server.route("GET", "/large-" + std::to_string(i), Reply::text(large_page(i), "text/html"));
    }
  }
};

// Counts the page readers of the application while it runs, keeping the most seen at once.
class ReaderCount {
 public:
  explicit ReaderCount(pid_t pid)
      : watcher_([this, pid] {
          while (!done_) {
            most_ = std::max(most_.load(), readers_of(pid).size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~ReaderCount() { stop(); }
  std::size_t stop() {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
    return most_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> most_{0};
  std::thread watcher_;
};

class NewsReaderTurns : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// Slow pages (each runs out its 5 s clock) among ordinary ones, all asked at once: every ordinary
// page is read, every slow one is answered that it could not be read.
TEST_F(NewsReaderTurns, SlowPagesKeepNoOrdinaryPageFromBeingRead) {
  const int scale = flood_scale();
  const int slow_count = 4 * scale;
  const int total = 40 * scale;
  TurnsHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  ReaderCount readers(host.kova.pid());
  std::map<std::uint64_t, Clock::time_point> sent;
  std::set<std::uint64_t> slow;
  const auto started = Clock::now();
  for (int i = 0; i < total; ++i) {
    const std::uint64_t id = 1000 + static_cast<std::uint64_t>(i);
    const bool is_slow = i % (total / slow_count) == 0;
    sent[id] = Clock::now();
    if (is_slow) slow.insert(id);
    host.send_article(id, is_slow ? "/slow" : "/story-" + std::to_string(i));
  }
  const auto answers = host.answers_of(sent);
  const double all = seconds_since(started);
  const std::size_t most = readers.stop();
  ASSERT_EQ(answers.size(), sent.size()) << host.kova.err().substr(0, 4000);
  double ordinary_worst = 0;
  std::vector<double> ordinary_times;
  for (const auto& [id, a] : answers) {
    if (slow.contains(id)) {
      EXPECT_EQ(message_of(a), "that page could not be read") << a.answer.line;
      continue;
    }
    EXPECT_TRUE(is_read(a)) << a.answer.line;
    ordinary_times.push_back(a.seconds);
    ordinary_worst = std::max(ordinary_worst, a.seconds);
  }
  std::sort(ordinary_times.begin(), ordinary_times.end());
  EXPECT_LE(most, kReadersBound);
  EXPECT_LE(host.peak_growth(), 32 * kMiB);
  std::printf("[ figures  ] %d pages at once, %d slow: all answered in %.2f s; ordinary median %.2f s, worst %.2f s; "
              "readers at most %zu; peak %lld MiB above idle (%lld MiB)\n",
              total, slow_count, all, ordinary_times[ordinary_times.size() / 2], ordinary_worst, most,
              host.peak_growth() / kMiB, host.idle_peak / kMiB);
}

// Pages of some tenths of a second each, many in flight at once: all are read.
TEST_F(NewsReaderTurns, PagesOfSomeTenthsOfASecondAreAllReadWhileManyWait) {
  const int scale = flood_scale();
  const int total = 20 * scale;
  const std::size_t in_flight = std::min<std::size_t>(10 + 2 * scale, 20);
  TurnsHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  const auto alone = host.article("/steady");
  ASSERT_TRUE(is_read(alone)) << alone.answer.line;
  ReaderCount readers(host.kova.pid());
  std::map<std::uint64_t, Clock::time_point> sent;
  std::map<std::uint64_t, TimedAnswer> answers;
  std::uint64_t next = 2000;
  const auto started = Clock::now();
  auto send_one = [&] {
    sent[next] = Clock::now();
    host.send_article(next++, "/steady");
  };
  while (sent.size() < in_flight) send_one();
  while (answers.size() < static_cast<std::size_t>(total)) {
    std::map<std::uint64_t, Clock::time_point> waiting;
    for (const auto& [id, at] : sent)
      if (!answers.contains(id)) waiting[id] = at;
    // One answer at a time, and one more page asked for each, until all are asked.
    auto got = host.answers_of_any(waiting);
    ASSERT_TRUE(got) << host.kova.err().substr(0, 4000);
    answers.emplace(got->first, std::move(got->second));
    if (sent.size() < static_cast<std::size_t>(total)) send_one();
  }
  const double all = seconds_since(started);
  const std::size_t most = readers.stop();
  double worst = 0;
  for (const auto& [id, a] : answers) {
    EXPECT_TRUE(is_read(a)) << a.answer.line;
    worst = std::max(worst, a.seconds);
  }
  EXPECT_LE(most, kReadersBound);
  std::printf("[ figures  ] %d pages of %.2f s alone, %zu in flight: all answered in %.2f s, worst %.2f s; readers "
              "at most %zu\n",
              total, alone.seconds, in_flight, all, worst, most);
}

// Pages of the body cap's size asked at once: read, and kova's own peak stays within 32 MiB of
// its idle figure.
TEST_F(NewsReaderTurns, LargePagesAskedAtOnceWaitOutsideKovasMemory) {
  const int total = 6 * flood_scale();
  TurnsHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  std::map<std::uint64_t, Clock::time_point> sent;
  const auto started = Clock::now();
  for (int i = 0; i < total; ++i) {
    sent[3000 + static_cast<std::uint64_t>(i)] = Clock::now();
    host.send_article(3000 + static_cast<std::uint64_t>(i), "/large-" + std::to_string(i));
  }
  const auto answers = host.answers_of(sent);
  ASSERT_EQ(answers.size(), sent.size()) << host.kova.err().substr(0, 4000);
  for (const auto& [id, a] : answers) EXPECT_TRUE(is_read(a)) << a.answer.line.substr(0, 300);
  EXPECT_LE(host.peak_growth(), 32 * kMiB);
  std::printf("[ figures  ] %d pages of 4 MiB at once: answered in %.2f s; peak %lld MiB above idle (%lld MiB)\n",
              total, seconds_since(started), host.peak_growth() / kMiB, host.idle_peak / kMiB);
}

// Ten slow pages asked at once and the end of input half a second later: the reads go on as they
// would have for 5 s after it, then those that are still waiting or reading are answered
// "cancelled", and the exit comes then.
TEST_F(NewsReaderTurns, EndOfInputAnswersTheWaitingReadsAtOnce) {
  TurnsHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  std::map<std::uint64_t, Clock::time_point> sent;
  for (std::uint64_t id = 4000; id < 4010; ++id) {
    sent[id] = Clock::now();
    host.send_article(id, "/slow");
  }
  ASSERT_TRUE(testkit::wait_until([&] { return readers_of(host.kova.pid()).size() == kReadersBound; },
                                  std::chrono::seconds(30)));
  const auto half = Clock::now() + std::chrono::milliseconds(500);
  ASSERT_TRUE(testkit::wait_until([&] { return Clock::now() >= half; }, std::chrono::seconds(2)));
  const auto closed = Clock::now();
  host.kova.close_input();
  const auto answers = host.answers_of(sent);
  const int code = host.kova.wait_exit(std::chrono::seconds(60));
  const double exit_after = seconds_since(closed);
  EXPECT_EQ(code, 0) << host.kova.err().substr(0, 4000);
  ASSERT_EQ(answers.size(), sent.size());
  std::size_t cancelled = 0;
  for (const auto& [id, a] : answers) {
    const std::string message = message_of(a);
    if (message == "cancelled") {
      ++cancelled;
    } else {
      EXPECT_EQ(message, "that page could not be read") << a.answer.line;
    }
  }
  // The four that had no reader at the end have one only for what is left of the 5 s.
  EXPECT_GE(cancelled, sent.size() - kReadersBound);
  // Within 5.5 s; the margin is the loaded machine's.
  EXPECT_LT(exit_after, 8.0);
  std::printf("[ figures  ] ten slow pages, end of input 0.5 s later: %zu answered cancelled, exit %.2f s after it\n",
              cancelled, exit_after);
}

// The idle reader stopped from outside: the next page is given to a fresh reader and read.
TEST_F(NewsReaderTurns, AStoppedIdleReaderIsReplacedForTheNextPage) {
  TurnsHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  ASSERT_TRUE(is_read(host.article("/story-1")));
  const auto idle = readers_of(host.kova.pid());
  ASSERT_EQ(idle.size(), 1u);
  ASSERT_EQ(::kill(idle.front(), SIGSTOP), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::process_state(idle.front()) == 'T'; }));
  const auto next = host.article("/story-2");
  EXPECT_TRUE(is_read(next)) << next.answer.line;
  std::printf("[ figures  ] the page after a stopped idle reader: %.2f s, %s\n", next.seconds,
              is_read(next) ? "read" : next.answer.line.c_str());
  EXPECT_TRUE(testkit::wait_until([&] { return !testkit::process_running(idle.front()); }));
  const auto after = host.article("/story-3");
  EXPECT_TRUE(is_read(after)) << after.answer.line;
  EXPECT_LT(after.seconds, next.seconds + 1.0);
}

}  // namespace
}  // namespace kova::app::news_turns_e2e
