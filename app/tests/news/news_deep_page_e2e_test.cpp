// End to end: pages built to hurt the reader, through the real executable. Twenty pages of
// 100,000 nested elements at once are read (the process lives and another command answers
// meanwhile), a page the parser cannot finish in time is answered unavailable, and the end of
// input still ends the process while such reads run. Pages whose parse would take memory without
// bound cost no more than the parse's budget and give it back; markup the nesting pass once read
// otherwise than the parser reads as fast as its plain nesting; the bottom paragraph of a deep
// page is shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

std::string deep_repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string deep_story() {
  return deep_repeat("The committee explained at length what it decided and why it did so. ", 10);
}

// 100,000 levels of `tag` inside the story's paragraph.
std::string deep_page(std::string_view tag, bool closed) {
  constexpr std::size_t kLevels = 100'000;
  std::string page = "<html><head><title>Deep</title></head><body><article><p>" + deep_story();
  page += deep_repeat("<" + std::string(tag) + ">", kLevels) + "the bottom";
  if (closed) page += deep_repeat("</" + std::string(tag) + ">", kLevels);
  return page + "</p></article></body></html>";
}

// Formatting elements the parser opens again after each paragraph, each one level deeper: the
// parser's work grows with the square of their number.
std::string slow_deep_page() {
  std::string page = "<html><body>";
  for (int i = 0; page.size() < 3'500'000; ++i) page += "<p><b id=b" + std::to_string(i) + "></p>x";
  return page + "</body></html>";
}

// One paragraph of 3.9 MB of distinct attributes, which the parser compares pairwise: its read
// runs out the clock.
std::string past_clock_page() {
  std::string page = "<html><body><p";
  for (int i = 0; page.size() < 3'900'000; ++i) page += " a" + std::to_string(i);
  return page + ">x</p></body></html>";
}

// "<b id=f0><p>x<b id=f1><p>x...": unclosed formatting elements with distinct attributes, a
// paragraph each, so that the parser reopens every one of them in each paragraph.
std::string reopened_page(int paragraphs) {
  std::string page;
  for (int i = 0; i < paragraphs; ++i) page += "<b id=f" + std::to_string(i) + "><p>x";
  return page;
}

// Markup the nesting pass once read as raw text where the parser does not, before 100,000 divs.
constexpr std::pair<std::string_view, std::string_view> kMisread[] = {
    {"/svg-mi-style", "<svg><mi><style>"},
    {"/math-annotation-style", "<math><annotation-xml><style>"},
    {"/svg-font-style", "<svg><font><style>"},
    {"/math-title-style", "<math><title><style>"},
    {"/script-escape", "<script><!--><script></script>"},
};

// The five kinds of deep page whose last element is a paragraph of its own.
constexpr std::pair<std::string_view, std::string_view> kBottom[] = {
    {"/bottom-div", "<div>"}, {"/bottom-span", "<span>"}, {"/bottom-b", "<b>"},
    {"/bottom-table", "<table>"}, {"/bottom-svg", "<svg>"},
};

std::string story_page(std::string_view before_story, std::string_view deep, std::string_view after) {
  return "<html><head><title>Deep</title></head><body>" + std::string(before_story) + "<article><p>" + deep_story() +
         "</p>" + deep_repeat(deep, 100'000) + std::string(after) + "</article></body></html>";
}

// The process's resident set and its peak, in bytes, from /proc.
struct Memory {
  long long rss = 0;
  long long peak = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string field; std::getline(status, field);) {
    if (field.starts_with("VmRSS:")) m.rss = std::stoll(field.substr(6)) * 1024;  // kB
    if (field.starts_with("VmHWM:")) m.peak = std::stoll(field.substr(6)) * 1024;
  }
  return m;
}

// Sets the process's peak back to its resident set, so that the next peak is the next read's; false
// where the kernel does not allow it.
bool reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

constexpr long long kMiB = 1024 * 1024;

struct DeepFake {
  testkit::FakeServer server{{.tls = true}};
  test_support::HeadlessApp kova{{.endpoints = {{"news", server.base_url()}, {"sec", server.base_url()}},
                                  .extra_ca_pem = server.ca_pem()}};

  DeepFake() {
    server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
    server.route("GET", "/spans", Reply::text(deep_page("span", false), "text/html"));
    server.route("GET", "/divs", Reply::text(deep_page("div", true), "text/html"));
    // Nothing but 600 KB of start tags.
    server.route("GET", "/bare", Reply::text(deep_repeat("<span>", 100'000), "text/html"));
    server.route("GET", "/slow", Reply::text(slow_deep_page(), "text/html"));
    server.route("GET", "/past-clock", Reply::text(past_clock_page(), "text/html"));
    server.route("GET", "/reopened", Reply::text(reopened_page(3'000), "text/html"));
    server.route("GET", "/reopened-smaller", Reply::text(reopened_page(2'000), "text/html"));
    server.route("GET", "/ordinary", Reply::text(story_page("", "", ""), "text/html"));
    for (const auto& [path, markup] : kMisread) {
      server.route("GET", std::string(path), Reply::text(story_page(markup, "<div>", ""), "text/html"));
    }
    server.route("GET", "/plain-divs", Reply::text(story_page("", "<div>", ""), "text/html"));
    for (const auto& [path, level] : kBottom) {
      server.route("GET", std::string(path), Reply::text(story_page("", level, "<p>Bottom paragraph</p>"), "text/html"));
    }
  }
  test_support::CallAnswer article(std::string_view path) {
    return kova.call("get_news_article", R"({"request":{"url":")" + page_url(path) + R"("}})", "main",
                     std::chrono::seconds(60));
  }
  std::string page_url(std::string_view path) const {
    const auto base = server.base_url();
    return "https://" + base.substr(base.find("://") + 3) + std::string(path);
  }
  // Sends the call with an id of the test's own, without waiting for its answer.
  void send_article(std::uint64_t id, std::string_view path) {
    kova.send(R"({"id":)" + std::to_string(id) +
              R"(,"window":"main","cmd":"get_news_article","args":{"request":{"url":")" + page_url(path) + R"("}}})");
  }
};

TEST(NewsDeepPages, DeepPagesAreReadWhileOtherCommandsAnswer) {
  DeepFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  constexpr std::uint64_t kFirst = 9000;
  constexpr std::uint64_t kPages = 20;
  constexpr std::string_view kPaths[] = {"/spans", "/divs", "/bare"};
  for (std::uint64_t i = 0; i < kPages; ++i) f.send_article(kFirst + i, kPaths[i % 3]);
  auto links = f.kova.call("get_broker_links");
  ASSERT_TRUE(links.ok) << links.line;

  std::set<std::uint64_t> answered;
  while (answered.size() < kPages) {
    const std::string line = f.kova.next_line(std::chrono::seconds(60));
    ASSERT_FALSE(line.empty()) << "answered " << answered.size() << " of " << kPages << "\n" << f.kova.err();
    auto value = json::parse(line);
    ASSERT_TRUE(value.has_value()) << line;
    const json::Value* id = value->find("id");
    if (!id || !id->is_number()) continue;
    SCOPED_TRACE(line.substr(0, 300));
    const json::Value* ok = value->find("ok");
    ASSERT_NE(ok, nullptr);
    const std::uint64_t n = std::stoull(id->number_text());
    const std::string html = ok->find("html")->as_string();
    if (kPaths[(n - kFirst) % 3] == "/bare") {
      // Read to its end: no text in it.
      EXPECT_TRUE(ok->find("blocked")->as_bool());
    } else {
      EXPECT_FALSE(ok->find("blocked")->as_bool());
      EXPECT_NE(html.find("The committee explained"), std::string::npos);
    }
    // The spans stay inside the paragraph; a div closes it, and the text at the bottom of the
    // divs is in no paragraph of its own.
    if (kPaths[(n - kFirst) % 3] == "/spans") {
      EXPECT_NE(html.find("the bottom</p>"), std::string::npos);
    }
    answered.insert(n);
  }
  EXPECT_EQ(*answered.begin(), kFirst);
  EXPECT_EQ(*answered.rbegin(), kFirst + kPages - 1);
  // Still the same process, still answering.
  EXPECT_TRUE(f.kova.call("get_broker_links").ok);
  f.kova.close_input();
  EXPECT_EQ(f.kova.wait_exit(), 0);
}

TEST(NewsDeepPages, APageReadPastItsTimeIsAnsweredUnavailable) {
  DeepFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  auto answer = f.kova.call("get_news_article", R"({"request":{"url":")" + f.page_url("/past-clock") + R"("}})", "main",
                            std::chrono::seconds(60));
  ASSERT_TRUE(answer.answered) << f.kova.err();
  ASSERT_FALSE(answer.ok) << answer.line;
  EXPECT_EQ(answer.result.find("code")->as_string(), "news_article_unavailable");
  EXPECT_EQ(answer.result.find("message")->as_string(), "that page could not be read");
  EXPECT_TRUE(f.kova.call("get_broker_links").ok);
}

TEST(NewsDeepPages, EndOfInputEndsTheProcessWhileReadsRun) {
  DeepFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  for (std::uint64_t i = 0; i < 4; ++i) f.send_article(9100 + i, "/past-clock");
  // The reads run once the pages have been asked for.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        const auto seen = f.server.requests();
        return std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/past-clock"; }) == 4;
      },
      std::chrono::seconds(30)));
  f.kova.close_input();
  EXPECT_EQ(f.kova.wait_exit(std::chrono::seconds(60)), 0) << f.kova.err();
  // Every call read before the end was answered first.
  const std::string rest = f.kova.rest();
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_NE(rest.find(R"("id":)" + std::to_string(9100 + i)), std::string::npos) << rest;
  }
}

TEST(NewsDeepPages, APageCostsNoMoreMemoryThanItsBudgetAndGivesItBack) {
  DeepFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  ASSERT_TRUE(f.article("/ordinary").ok);  // the reader's own first-use memory is not the page's
  // The control: a page that runs out the read limit, which counts the reader's own work, takes
  // on this machine as loaded now what a read held to the limit would.
  const auto control_started = std::chrono::steady_clock::now();
  auto control = f.article("/past-clock");
  const double whole_limit =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - control_started).count();
  ASSERT_TRUE(control.answered) << f.kova.err();
  ASSERT_FALSE(control.ok) << control.line.substr(0, 300);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory idle = memory_of(f.kova.pid());
  const bool peak_reset = reset_peak(f.kova.pid());
  const long long baseline = peak_reset ? idle.rss : idle.peak;

  // Each is read (its reopened elements bounded), the third's 3.5 MB of them too, in the reader
  // process: this process does not grow with any of them.
  for (std::string_view path : {"/reopened", "/reopened-smaller", "/slow"}) {
    SCOPED_TRACE(path);
    const auto started = std::chrono::steady_clock::now();
    auto answer = f.article(path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(answer.answered) << f.kova.err();
    std::printf("[ figures  ] %s: %s in %.2f s (the read limit %.2f s)\n", std::string(path).c_str(),
                answer.ok ? "read" : answer.line.substr(0, 200).c_str(), seconds, whole_limit);
    // Read (its reopened elements bounded), not run out to the read limit: a read past its limit
    // is answered unavailable.
    EXPECT_TRUE(answer.ok) << answer.line.substr(0, 300);
    // Well within the read limit. The control's time is the reader's processor clock, which a
    // loaded machine stretches by its load on the processors; the third's 1.3 s (the same on two
    // busy cores) is mostly not that clock but its 3.5 MB passed along, which a machine short of
    // memory and disk stretches otherwise: it is held to the whole of the control.
    EXPECT_LT(seconds, path == "/slow" ? whole_limit : whole_limit / 2) << "the read limit took " << whole_limit << " s";
    const Memory after = memory_of(f.kova.pid());
    EXPECT_LE(after.peak - baseline, 64 * kMiB) << "peak " << after.peak / kMiB << " MiB, idle " << idle.rss / kMiB;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(memory_of(f.kova.pid()).rss - idle.rss, 16 * kMiB);
    if (peak_reset) reset_peak(f.kova.pid());
  }

  // Two at once stay under twice the budget, and an ordinary article asked right after is read.
  f.send_article(9200, "/slow");
  f.send_article(9201, "/slow");
  f.send_article(9202, "/reopened");
  std::set<std::uint64_t> answered;
  while (answered.size() < 3) {
    const std::string line = f.kova.next_line(std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << f.kova.err();
    auto value = json::parse(line);
    ASSERT_TRUE(value.has_value()) << line;
    if (const json::Value* id = value->find("id"); id && id->is_number()) answered.insert(std::stoull(id->number_text()));
  }
  const Memory both = memory_of(f.kova.pid());
  EXPECT_LE(both.peak - baseline, 128 * kMiB) << "peak " << both.peak / kMiB << " MiB";
  auto ordinary = f.article("/ordinary");
  ASSERT_TRUE(ordinary.ok) << ordinary.line;
  EXPECT_NE(ordinary.result.find("html")->as_string().find("The committee explained"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(memory_of(f.kova.pid()).rss - idle.rss, 16 * kMiB);
}

TEST(NewsDeepPages, MarkupOnceMisreadReadsAsFastAsItsPlainNesting) {
  DeepFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  const auto timed = [&](std::string_view path) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = f.article(path);
    return std::pair{std::move(answer), std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
  };
  ASSERT_TRUE(f.article("/plain-divs").ok);
  for (const auto& [path, markup] : kMisread) {
    SCOPED_TRACE(markup);
    // The plain nesting read just before and just after, on the same cores: the yardstick.
    const auto before = timed("/plain-divs");
    const auto [answer, seconds] = timed(path);
    const auto after = timed("/plain-divs");
    ASSERT_TRUE(before.first.ok && after.first.ok) << before.first.line << after.first.line;
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_NE(answer.result.find("html")->as_string().find("The committee explained"), std::string::npos);
    const double plain = std::max(before.second, after.second);
    std::printf("[ figures  ] %s before 100,000 divs: %.2f s, the plain divs %.2f s\n", std::string(markup).c_str(),
                seconds, plain);
    // Its nesting read whole would take many times the plain read (once the whole read limit).
    EXPECT_LT(seconds, 3 * plain);
  }
}

TEST(NewsDeepPages, TheBottomParagraphOfADeepPageIsShown) {
  DeepFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  for (const auto& [path, level] : kBottom) {
    SCOPED_TRACE(level);
    auto answer = f.article(path);
    ASSERT_TRUE(answer.ok) << answer.line;
    const std::string html = answer.result.find("html")->as_string();
    EXPECT_NE(html.find("The committee explained"), std::string::npos);
    EXPECT_NE(html.find("<p>Bottom paragraph</p>"), std::string::npos) << html.substr(0, 400);
  }
}

}  // namespace
}  // namespace kova::app
