// End to end: the reader process through the real executable. It is started on the first page,
// not before; a page that stops the parser, or a reader ended from outside, costs that page only;
// the end of input ends the application while two slow reads run in it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "kova/process/process.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "news/news_read_e2e_support.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using news_read_e2e::readers_of;
using testkit::Reply;

std::string story() {
  std::string html = "<html><head><title>Rates</title></head><body><article>";
  for (int i = 0; i < 12; ++i) {
    html += "<p>Paragraph " + std::to_string(i) +
            ": the committee kept its target range and said inflation had eased while growth held up.</p>";
  }
  return html + "</article></body></html>";
}

// Formatting elements the parser reopens in each paragraph: its work grows with their square, far
// past the read's limit.
std::string slow_page() {
  std::string page = "<html><body>";
  for (int i = 0; page.size() < 3'500'000; ++i) page += "<p><b id=b" + std::to_string(i) + "></p>x";
  return page + "</body></html>";
}

// Pages the parser stops the process at (its assertions).
constexpr std::pair<std::string_view, std::string_view> kStopping[] = {
    {"/stop-select", "<table><td><math><select><mtext><table><table><math><template><table>"},
    {"/stop-cdata", "<table><math><annotation-xml encoding=\"text/html\"><![CDATA[x]]>FOO&#x008B;ZOOhow"},
    {"/stop-foreign",
     "<math><tfoot><annotation-xml encoding=\"text/html\"><table></table><td><svg><html><foreignObject><table>"
     "</table></body>"},
};

struct ReaderFake {
  testkit::FakeServer server{{.tls = true}};
  test_support::HeadlessApp kova{{.endpoints = {{"news", server.base_url()}, {"sec", server.base_url()}},
                                  .extra_ca_pem = server.ca_pem()}};

  ReaderFake() {
    server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
    server.route("GET", "/story", Reply::text(story(), "text/html"));
    server.route("GET", "/slow", Reply::text(slow_page(), "text/html"));
    for (const auto& [path, page] : kStopping) {
      server.route("GET", std::string(path), Reply::text(std::string(page), "text/html"));
    }
  }
  std::string page_url(std::string_view path) const {
    const auto base = server.base_url();
    return "https://" + base.substr(base.find("://") + 3) + std::string(path);
  }
  test_support::CallAnswer article(std::string_view path) {
    return kova.call("get_news_article", R"({"request":{"url":")" + page_url(path) + R"("}})", "main",
                     std::chrono::seconds(60));
  }
  void send_article(std::uint64_t id, std::string_view path) {
    kova.send(R"({"id":)" + std::to_string(id) +
              R"(,"window":"main","cmd":"get_news_article","args":{"request":{"url":")" + page_url(path) + R"("}}})");
  }
};

TEST(NewsReaderProcess, StartedOnTheFirstPageAndStartedAgainAfterItEnds) {
  ReaderFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  EXPECT_TRUE(f.kova.call("get_broker_links").ok);
  EXPECT_TRUE(readers_of(f.kova.pid()).empty());

  auto read = f.article("/story");
  ASSERT_TRUE(read.ok) << read.line;
  EXPECT_NE(read.result.find("html")->as_string().find("Paragraph 11"), std::string::npos);
  const auto readers = readers_of(f.kova.pid());
  ASSERT_EQ(readers.size(), 1u);

  // Ended from outside while idle: the next page is read by a fresh one, the ended one reaped.
  ASSERT_EQ(::kill(readers.front(), SIGKILL), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return !testkit::process_running(readers.front()); }));
  read = f.article("/story");
  ASSERT_TRUE(read.ok) << read.line;
  const auto fresh = readers_of(f.kova.pid());
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh.front(), readers.front());
  EXPECT_TRUE(f.kova.call("get_broker_links").ok);
}

// Whatever such a page does to the parser costs its own answer: the application answers it and the
// next page is read.
TEST(NewsReaderProcess, APageThatStopsTheParserCostsOnlyItsAnswer) {
  ReaderFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  for (const auto& [path, page] : kStopping) {
    SCOPED_TRACE(path);
    const auto answer = f.article(path);
    ASSERT_TRUE(answer.answered) << f.kova.err();
    if (!answer.ok) {
      EXPECT_EQ(answer.result.find("code")->as_string(), "news_article_unavailable");
      EXPECT_EQ(answer.result.find("message")->as_string(), "that page could not be read");
    }
    const auto next = f.article("/story");
    ASSERT_TRUE(next.ok) << next.line;
    EXPECT_NE(next.result.find("html")->as_string().find("Paragraph 11"), std::string::npos);
  }
}

TEST(NewsReaderProcess, EndOfInputEndsTheApplicationWhileTwoReadsRun) {
  using Clock = std::chrono::steady_clock;
  ReaderFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  const auto sent = Clock::now();
  f.send_article(9300, "/slow");
  f.send_article(9301, "/slow");
  // Both pages are in their readers.
  ASSERT_TRUE(testkit::wait_until([&] { return readers_of(f.kova.pid()).size() == 2; }, std::chrono::seconds(30)));
  const auto readers = readers_of(f.kova.pid());
  f.kova.close_input();
  const auto closed = Clock::now();
  // The two calls are answered before the end, as every call still running is.
  std::set<std::string> answered;
  auto last_answer = closed;
  while (answered.size() < 2) {
    const auto line = f.kova.next_line(std::chrono::seconds(60));
    if (line.empty()) break;
    for (const char* id : {"{\"id\":9300,", "{\"id\":9301,"}) {
      if (line.starts_with(id)) answered.insert(id), last_answer = Clock::now();
    }
  }
  EXPECT_EQ(answered.size(), 2u) << f.kova.rest() << f.kova.err();
  EXPECT_EQ(f.kova.wait_exit(std::chrono::seconds(60)), 0) << f.kova.err();
  const auto ended = Clock::now();
  // The end follows the last read: what it adds is its own work, not a wait for a bound or for an
  // idle reader. The reads, on the same cores in the same run, are the scale it is held to.
  const double reads = std::chrono::duration<double>(last_answer - sent).count();
  const double after = std::chrono::duration<double>(ended - last_answer).count();
  EXPECT_LT(after, reads) << "the two reads took " << reads << " s";
  std::printf("end of input with two reads running: reads %.3f s, exit %.3f s after the end of input, %.3f s after the last answer\n",
              reads, std::chrono::duration<double>(ended - closed).count(), after);
  for (pid_t reader : readers) EXPECT_TRUE(testkit::wait_until([&] { return !testkit::process_running(reader); }));
}

}  // namespace
}  // namespace kova::app
