// End to end: ordinary pages that are dense or deep, and pages whose parse costs far more than
// their size, through the real executable. Dense and deep pages up to the body cap are read;
// misnested formatting and duplicate attributes are answered within the read limit, a page and
// a feed alike; an ordinary article asked while two slow reads run is read once a turn is free;
// the end of input ends the process promptly while they run. The application's own peak memory
// stays where it was at start.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "kova/testkit/processor_wait_taker.hpp"
#include "news/news_corpus.hpp"
#include "news/news_read_e2e_support.hpp"

namespace kova::app::news_dense_e2e {
namespace {

using namespace news_read_e2e;
using testkit::Reply;

// A page the body cap still admits, with room for its frame.
constexpr std::size_t kDenseBytes = 4 * 1024 * 1024 - 4 * 1024;
// A read's limit, and what a loaded machine adds to it (the fetch, the answer's way out).
constexpr double kReadLimit = 5.0;
constexpr double kReadBound = kReadLimit + 3.0;
// A read that runs out its time has used 5 s of the processor, which takes up to three times
// as long on the clock where readers share a busy processor.
constexpr double kSlowReadBound = 3 * kReadLimit + 3.0;

std::string story() { return repeated(kStoryText + " ", 10); }

// The story's paragraph, then `body` up to about `bytes` of `unit`, inside an article.
std::string dense_page(std::string_view open, std::string_view unit, std::string_view close, std::size_t bytes) {
  std::string page = "<html><head><title>Dense</title></head><body><article><p>" + story() + "</p>" + std::string(open);
  const std::size_t frame = page.size() + close.size() + 32;
  page += repeated(unit, (bytes - frame) / unit.size());
  return page + std::string(close) + "</article></body></html>";
}

std::string link_list(std::size_t bytes) {
  std::string page = "<html><head><title>Links</title></head><body><article><p>" + story() + "</p><ul>";
  for (int i = 0; page.size() + 64 < bytes; ++i) {
    page += "<li><a href=\"/markets/story-" + std::to_string(i) + "\">Story " + std::to_string(i) + "</a></li>";
  }
  return page + "</ul></article></body></html>";
}

// `open` n times, then the bottom text, then `close` n times, after the story.
std::string nested_page(std::string_view open, std::size_t n, std::string_view close = {}) {
  return "<html><head><title>Deep</title></head><body><article><p>" + story() + "</p>" + repeated(open, n) +
         "the bottom" + repeated(close, n) + "</article></body></html>";
}

// One paragraph holding the story and then 600,000 nested abbreviations.
std::string abbr_paragraph() {
  return "<html><body><article><p>" + story() + repeated("<abbr>", 600'000) + "the bottom</p></article></body></html>";
}

// A paragraph with 1,000,000 copies of one attribute (2 MB), after `before`.
std::string duplicate_attributes(std::string_view before = {}) {
  return "<html><body>" + std::string(before) + "<article><p" + repeated(" a", 1'000'000) + ">" + story() +
         "</p></article></body></html>";
}

// The same bytes with the attributes' text in a paragraph of its own: the work of an ordinary page
// of that size.
std::string attributes_as_text() {
  return "<html><body><article><p>" + story() + "</p><p>" + repeated(" a", 1'000'000) + "</p></article></body></html>";
}

// Formatting elements opened n times and closed in the wrong order n times.
std::string misnested_run(std::size_t n) { return repeated("<b><i>", n) + repeated("</b></i>", n); }

struct DenseHost : ReadingHost {
  DenseHost() {
    server.route("GET", "/ordinary", Reply::text("<html><body><article><p>" + story() + "</p></article></body></html>",
                                                 "text/html"));
    for (const std::size_t n : {25'000u, 50'000u, 100'000u}) {
      server.route("GET", "/misnested-run-" + std::to_string(n), Reply::text(misnested_run(n), "text/html"));
    }
    std::string distinct = "<html><body><p";
    for (int i = 0; distinct.size() < 3'900'000; ++i) distinct += " a" + std::to_string(i);
    server.route("GET", "/distinct-attributes", Reply::text(distinct + ">x</p></body></html>", "text/html"));
  }
  // Waits until the host has been asked for `path` `times` times.
  bool asked(std::string_view path, std::size_t times) {
    return testkit::wait_until(
        [&] {
          std::size_t seen = 0;
          for (const auto& r : server.requests()) seen += r.path == path;
          return seen >= times;
        },
        std::chrono::seconds(30));
  }
};

class NewsDensePages : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  void expect_peak_kept(const DenseHost& host) {
    const long long growth = host.peak_growth();
    EXPECT_LE(growth, 32 * kMiB) << "peak " << growth / kMiB << " MiB above the idle figure";
    std::printf("[ figures  ] peak resident: idle %lld MiB, %lld MiB above it after the reads\n", host.idle_peak / kMiB,
                growth / kMiB);
  }
};

TEST_F(NewsDensePages, DenseAndDeepPagesWithinTheBodyCapAreRead) {
  DenseHost host;
  struct Page {
    std::string path;
    std::string body;
    std::string_view own_text;  // what the page holds besides the story
  };
  const std::vector<Page> pages = {
      {"/data-table", dense_page("<table>", "<tr><td>1.25</td><td>3.50</td><td>AB</td></tr>", "</table>", kDenseBytes),
       "3.50"},
      {"/word-spans", dense_page("<p>", "<span class=\"w\">word</span>", "</p>", kDenseBytes), "word"},
      {"/link-list", link_list(kDenseBytes), "Story 1"},
      {"/table-levels", nested_page("<table><tr><td>A cell at depth. ", 100'000), "the bottom"},
      {"/misnested-pairs", nested_page("<b><i>x</b>y</i>", 100'000), "the bottom"},
      {"/abbr-paragraph", abbr_paragraph(), "the bottom"},
  };
  for (const auto& p : pages) {
    ASSERT_LE(p.body.size(), 4u * 1024 * 1024) << p.path;
    host.server.route("GET", p.path, Reply::text(p.body, "text/html"));
  }
  ASSERT_TRUE(host.start()) << host.kova.err();
  for (const auto& p : pages) {
    SCOPED_TRACE(p.path);
    const auto read = host.article(p.path);
    ASSERT_TRUE(read.answer.answered) << host.kova.err().substr(0, 4000);
    std::printf("[ figures  ] %s (%zu bytes): %.2f s, %s\n", p.path.c_str(), p.body.size(), read.seconds,
                read.answer.ok ? "read" : read.answer.line.c_str());
    EXPECT_LT(read.seconds, kReadBound);
    if (!read.answer.ok) {
      ADD_FAILURE() << read.answer.line << "\n" << log_warnings(host.kova);
      continue;
    }
    EXPECT_FALSE(read.answer.result.find("blocked")->as_bool());
    const std::string html = read.answer.result.find("html")->as_string();
    EXPECT_TRUE(html.find(kStoryText) != std::string::npos || html.find(p.own_text) != std::string::npos)
        << html.substr(0, 400);
  }
  EXPECT_TRUE(host.kova.call("get_health").ok);
  expect_peak_kept(host);
}

TEST_F(NewsDensePages, MisnestedFormattingIsAnsweredWithinTheReadLimit) {
  DenseHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  for (const std::size_t n : {25'000u, 50'000u, 100'000u}) {
    SCOPED_TRACE(n);
    const auto read = host.article("/misnested-run-" + std::to_string(n));
    ASSERT_TRUE(read.answer.answered) << host.kova.err().substr(0, 4000);
    std::printf("[ figures  ] <b><i> x %zu then </b></i> x %zu: %.2f s, %s\n", n, n, read.seconds,
                read.answer.ok ? "read" : read.answer.line.c_str());
    // Read or refused, never past the limit and never an internal error.
    EXPECT_LT(read.seconds, kReadBound);
    if (!read.answer.ok) {
      EXPECT_EQ(error_code(read.answer), "news_article_unavailable") << read.answer.line;
    }
  }
  EXPECT_TRUE(host.kova.call("get_health").ok);
  expect_peak_kept(host);
}

// The feed cycle a subscriber starts, from its subscription to the merge: its seconds and the
// merge. The subscriber then leaves, so that the next one starts a cycle of its own.
struct Cycle {
  double seconds = 0;
  std::optional<json::Value> merge;
};
Cycle feed_cycle(DenseHost& host, std::uint64_t number) {
  const std::string id = "dense-" + std::to_string(number);
  const std::uint64_t channel = 200 + number;
  const auto started = Clock::now();
  auto acked = host.kova.call("subscribe_news", R"({"input":{"subscriptionId":")" + id +
                                                     R"(","active":true},"onEvent":{"$channel":)" +
                                                     std::to_string(channel) + "}}");
  EXPECT_TRUE(acked.ok) << acked.line;
  auto events = host.kova.wait_channel(channel, 2, std::chrono::seconds(60));
  Cycle cycle{seconds_since(started), std::nullopt};
  if (events.size() == 2) cycle.merge = std::move(events[1]);
  EXPECT_TRUE(host.kova.call("unsubscribe_news", R"({"input":{"subscriptionId":")" + id + R"("}})").ok);
  return cycle;
}

bool has_headline(const json::Value& merge, std::string_view headline) {
  for (const auto& item : merge.find("items")->as_array())
    if (item.find("headline")->as_string() == headline) return true;
  return false;
}

std::string feed_of(std::string_view headline, std::string_view description_html) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Markets</title>)") +
         "<item><title>" + std::string(headline) + "</title><link>https://www.bloomberg.com/news/" +
         std::to_string(std::hash<std::string_view>{}(headline)) + "</link><description>" +
         news_corpus::xml_escaped(description_html) +
         "</description><pubDate>Fri, 02 Jan 2026 14:00:00 GMT</pubDate></item></channel></rss>";
}

TEST_F(NewsDensePages, DuplicateAttributesCostLittleInAPageAndInAFeed) {
  DenseHost host;
  // Every feed but one answers 404; that one is set for each cycle. Later routes win, so this one
  // comes first.
  host.server.route("GET", "/*", Reply::status_only(404));
  host.server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  host.server.route("GET", "/duplicate-attributes", Reply::text(duplicate_attributes(), "text/html"));
  host.server.route("GET", "/deep-duplicate-attributes",
                    Reply::text(duplicate_attributes(repeated("<div>", 600)), "text/html"));
  host.server.route("GET", "/attributes-as-text", Reply::text(attributes_as_text(), "text/html"));
  ASSERT_TRUE(host.start()) << host.kova.err();

  // On two busy cores one read can wait for a processor several times as long as it reads: what
  // the thread that waited most (kova's or a reader's) waited is left out of the page's time. The
  // yardstick is left whole, which only gives the page more room.
  const auto waits_before = testkit::tree_processor_waits(host.kova.pid());
  const auto page = host.article("/duplicate-attributes");
  const double page_waited = static_cast<double>(testkit::most_waited_ms(
                                 waits_before, testkit::tree_processor_waits(host.kova.pid()))) / 1000;
  std::printf("[ figures  ] <p> with 1,000,000 duplicate attributes: %.2f s (%.2f s of it waiting for a processor), %s\n",
              page.seconds, page_waited, page.answer.ok ? "read" : page.answer.line.c_str());
  EXPECT_TRUE(page.answer.ok) << page.answer.line << "\n" << log_warnings(host.kova);
  if (page.answer.ok) {
    EXPECT_NE(page.answer.result.find("html")->as_string().find(kStoryText), std::string::npos);
  }
  // About the time of an ordinary page of its size, read on the same cores in the same run.
  const auto as_text = host.article("/attributes-as-text");
  ASSERT_TRUE(as_text.answer.ok) << as_text.answer.line;
  std::printf("[ figures  ] the same bytes as a paragraph's text: %.2f s\n", as_text.seconds);
  EXPECT_LT(page.seconds - page_waited, 3 * as_text.seconds);
  const auto deep = host.article("/deep-duplicate-attributes");
  std::printf("[ figures  ] 600 <div> then the same <p>: %.2f s, %s\n", deep.seconds,
              deep.answer.ok ? "read" : deep.answer.line.c_str());
  ASSERT_TRUE(deep.answer.answered);
  if (!deep.answer.ok) {
    EXPECT_EQ(error_code(deep.answer), "news_article_unavailable") << deep.answer.line;
  }
  EXPECT_LT(deep.seconds, kReadBound);

  // The same paragraph in a feed's description settles its cycle about as fast as an ordinary
  // description of its size: the ordinary cycles warm up, the same bytes as text are the yardstick.
  const std::string path = "/feeds.bloomberg.com/markets/news.rss";
  double ordinary_seconds = 0;
  for (std::uint64_t warm = 0; warm < 2; ++warm) {
    const std::string headline = "Ordinary story " + std::to_string(warm);
    host.server.route("GET", path, Reply::text(feed_of(headline, "<p>" + story() + "</p>"), "application/rss+xml"));
    const Cycle c = feed_cycle(host, warm);
    ASSERT_TRUE(c.merge.has_value()) << host.kova.err().substr(0, 4000);
    EXPECT_TRUE(has_headline(*c.merge, headline));
    ordinary_seconds = c.seconds;
  }
  // The yardstick of its size: the same bytes as a description's text.
  host.server.route("GET", path, Reply::text(feed_of("Story with a long description", attributes_as_text()),
                                             "application/rss+xml"));
  const Cycle long_text = feed_cycle(host, 2);
  ASSERT_TRUE(long_text.merge.has_value()) << host.kova.err().substr(0, 4000);
  EXPECT_TRUE(has_headline(*long_text.merge, "Story with a long description"));
  const std::string feed = feed_of("Story with a dense description", duplicate_attributes());
  host.server.route("GET", path, Reply::text(feed, "application/rss+xml"));
  const Cycle dense = feed_cycle(host, 3);
  ASSERT_TRUE(dense.merge.has_value()) << host.kova.err().substr(0, 4000);
  std::printf("[ figures  ] a %zu-byte feed holding it: cycle %.2f s against %.2f s for an ordinary feed and %.2f s "
              "for the same bytes as text\n",
              feed.size(), dense.seconds, ordinary_seconds, long_text.seconds);
  EXPECT_TRUE(has_headline(*dense.merge, "Story with a dense description"));
  EXPECT_LT(dense.seconds, 3 * long_text.seconds);
  EXPECT_TRUE(host.kova.call("get_health").ok);
  expect_peak_kept(host);
}

// Pages whose reads are slow: formatting elements misnested 100,000 times (once 12 s of
// parse), and a paragraph with 500,000 distinct attributes, which the parser compares pairwise
// (it runs out the read's clock).
const std::vector<std::string> kSlowPaths = {"/misnested-run-100000", "/distinct-attributes"};

TEST_F(NewsDensePages, AnOrdinaryArticleAskedDuringTwoSlowReadsIsRead) {
  DenseHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  std::uint64_t next_id = 9300;
  for (const auto& slow : kSlowPaths) {
    SCOPED_TRACE(slow);
    const std::uint64_t first = next_id;
    std::map<std::uint64_t, Clock::time_point> sent;
    // A read's limit is its reader's processor time, which a reader given a share of a busy core
    // spends over several times as long on the clock: what the thread that waited most (kova's
    // or a reader's, taken while it lives) waited during a read is left out of its time.
    testkit::ProcessorWaitTaker waits(host.kova.pid());
    for (int i = 0; i < 2; ++i) {
      sent[next_id] = Clock::now();
      host.send_article(next_id++, slow);
    }
    ASSERT_TRUE(host.asked(slow, 2));
    // Half a second into the two reads.
    const auto half = Clock::now() + std::chrono::milliseconds(500);
    ASSERT_TRUE(testkit::wait_until([&] { return Clock::now() >= half; }, std::chrono::seconds(2)));
    const std::uint64_t ordinary_id = next_id++;
    sent[ordinary_id] = Clock::now();
    host.send_article(ordinary_id, "/ordinary");
    const auto answers = host.answers_of(sent);
    waits.stop();
    ASSERT_EQ(answers.size(), 3u) << host.kova.err().substr(0, 4000);
    for (const std::uint64_t id : {first, first + 1}) {
      const auto& a = answers.at(id);
      const auto asked = sent.at(id);
      const auto answered = asked + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds));
      const double waited = static_cast<double>(waits.most_waited_ms(asked, answered)) / 1000;
      const double ran = static_cast<double>(waits.most_ran_ms(asked, answered)) / 1000;
      std::printf("[ figures  ] %s, slow read %llu: %.2f s (%.2f s of it waiting for a processor; the thread that ran "
                  "most ran %.2f s), %s\n",
                  slow.c_str(), static_cast<unsigned long long>(id), a.seconds, waited, ran,
                  a.answer.ok ? "read" : a.answer.line.c_str());
      EXPECT_LT(a.seconds - waited, kSlowReadBound);
      // However the clock ran, no thread of the read worked past the read's limit.
      EXPECT_LT(ran, kReadBound);
      if (!a.answer.ok) {
        EXPECT_EQ(error_code(a.answer), "news_article_unavailable") << a.answer.line;
      }
    }
    const auto& ordinary = answers.at(ordinary_id);
    std::printf("[ figures  ] %s, ordinary article asked 0.5 s after them: %.2f s, %s\n", slow.c_str(),
                ordinary.seconds, ordinary.answer.ok ? "read" : ordinary.answer.line.c_str());
    ASSERT_TRUE(ordinary.answer.ok) << ordinary.answer.line;
    EXPECT_NE(ordinary.answer.result.find("html")->as_string().find(kStoryText), std::string::npos);
  }
  expect_peak_kept(host);
}

TEST_F(NewsDensePages, EndOfInputDuringTwoSlowReadsEndsTheProcessPromptly) {
  for (const auto& slow : kSlowPaths) {
    SCOPED_TRACE(slow);
    const auto launched = Clock::now();
    DenseHost host;
    ASSERT_TRUE(host.start()) << host.kova.err();
    // The application's start, from its launch to its first answers, is work of the same kind as
    // its end, on the same cores.
    const double start = seconds_since(launched);
    std::map<std::uint64_t, Clock::time_point> sent;
    for (const std::uint64_t id : {9400u, 9401u}) {
      sent[id] = Clock::now();
      host.send_article(id, slow);
    }
    ASSERT_TRUE(host.asked(slow, 2));
    // The pages are on their way to the reader: give the reads a moment to start.
    const auto reading = Clock::now() + std::chrono::milliseconds(200);
    ASSERT_TRUE(testkit::wait_until([&] { return Clock::now() >= reading; }, std::chrono::seconds(2)));
    expect_peak_kept(host);
    const auto closed = Clock::now();
    host.kova.close_input();
    // Every call read before the end of input is answered first.
    const auto answers = host.answers_of(sent);
    const auto last_answer = Clock::now();
    EXPECT_EQ(answers.size(), 2u) << host.kova.err().substr(0, 4000);
    const int code = host.kova.wait_exit(std::chrono::seconds(60));
    const double seconds = seconds_since(closed);
    const double reads = std::chrono::duration<double>(last_answer - sent.begin()->second).count();
    const double after = seconds_since(last_answer);
    std::printf("[ figures  ] %s: reads %.2f s, exit %.2f s after the end of input, %.2f s after the last answer; "
                "the start took %.2f s\n",
                slow.c_str(), reads, seconds, after, start);
    EXPECT_EQ(code, 0) << host.kova.err().substr(0, 4000);
    // The exit follows the last read: what it adds is its own work, not a wait for a bound or for
    // an idle reader. The reads and the start, on the same cores in the same run, are the scale it
    // is held to.
    EXPECT_LT(after, std::max(reads, start)) << "the two reads took " << reads << " s, the start " << start << " s";
    // A read that runs out its clock holds the exit up to its 5 s, and no longer.
    if (slow == "/distinct-attributes") {
      EXPECT_LT(seconds, 8.0);
    }
  }
}

}  // namespace
}  // namespace kova::app::news_dense_e2e
