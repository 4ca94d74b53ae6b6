// End to end: pages built to hurt the reader, through the real executable. Twenty pages of
// 100,000 nested elements at once are read (the process lives and another command answers
// meanwhile), a page the parser cannot finish in time is answered unavailable, and the end of
// input still ends the process while such reads run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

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
  auto answer = f.kova.call("get_news_article", R"({"request":{"url":")" + f.page_url("/slow") + R"("}})", "main",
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
  for (std::uint64_t i = 0; i < 4; ++i) f.send_article(9100 + i, "/slow");
  // The reads run once the pages have been asked for.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        const auto seen = f.server.requests();
        return std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/slow"; }) == 4;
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

}  // namespace
}  // namespace kova::app
