// End to end: what fetches in flight cost, and where pages may be. Large pages of many hosts
// arriving at once go into their frames' files as they arrive, so that kova's memory does not grow
// with their number or size; a page on IPv6 loopback is fetched in the test environment as one on
// 127.0.0.1 is.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/tcp_fake.hpp"
#include "news/news_read_e2e_support.hpp"

namespace kova::app::news_bodies_e2e {
namespace {

using namespace news_read_e2e;
using testkit::Reply;

std::string ordinary_page() {
  return "<html><head><title>Six</title></head><body><article><p>" + repeated(kStoryText + " ", 10) +
         "</p></article></body></html>";
}

class NewsFetchBodies : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// 48 hosts (127.0.0.2 to 127.0.0.49), each serving a 4 MiB page in pieces over about two seconds,
// all asked at once: every fetch is in flight with the others, and kova's peak stays within 64 MiB
// of its idle figure. Every page is read or answered busy.
TEST_F(NewsFetchBodies, LargePagesOfManyHostsInFlightAtOnceStayOutOfMemory) {
  constexpr int kHosts = 48;
  const auto page = std::make_shared<const std::string>(large_page());
  std::vector<std::unique_ptr<testkit::FakeServer>> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.push_back(std::make_unique<testkit::FakeServer>(
        testkit::ServerOptions{.address = "127.0.0." + std::to_string(2 + i)}));
    hosts.back()->route("GET", "/large", [page](const testkit::RecordedRequest&) {
      Reply r = Reply::text(*page, "text/html");
      r.chunked = true;
      r.chunk_bytes = 256 * 1024;
      r.chunk_delay = std::chrono::milliseconds(120);
      return r;
    });
  }
  ReadingHost host(/*tls=*/false);
  ASSERT_TRUE(host.start()) << host.kova.err();
  std::map<std::uint64_t, Clock::time_point> sent;
  const auto started = Clock::now();
  for (int i = 0; i < kHosts; ++i) {
    const std::uint64_t id = 1000 + static_cast<std::uint64_t>(i);
    sent[id] = Clock::now();
    host.kova.send(R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":"get_news_article","args":)" +
                   R"({"request":{"url":")" + hosts[static_cast<std::size_t>(i)]->base_url() + R"(/large"}}})");
  }
  const auto answers = host.answers_of(sent);
  const double all = seconds_since(started);
  ASSERT_EQ(answers.size(), sent.size()) << host.kova.err().substr(0, 4000);
  std::size_t read = 0, busy = 0;
  for (const auto& [id, a] : answers) {
    if (is_read(a)) {
      ++read;
      continue;
    }
    EXPECT_EQ(message_of(a), "the page reader is busy; ask for that page again") << a.answer.line.substr(0, 300);
    ++busy;
  }
  EXPECT_GT(read, 0u);
  // Every host was asked, its page in flight beside the others'.
  for (const auto& h : hosts) EXPECT_EQ(h->request_count(), 1u);
  EXPECT_LE(host.peak_growth(), 64 * kMiB);
  std::printf("[ figures  ] %d hosts each serving a 4 MiB page at once: %zu read, %zu busy, all answered in %.2f s; "
              "peak %lld MiB above idle (%lld MiB)\n",
              kHosts, read, busy, all, host.peak_growth() / kMiB, host.idle_peak / kMiB);
}

// A page on http://[::1]:port/ is read in the test environment, as the same page on 127.0.0.1.
TEST_F(NewsFetchBodies, PagesOnIpv6LoopbackAreRead) {
  if (!testkit::can_listen("::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
  testkit::FakeServer six({.address = "::1"});
  six.route("GET", "/story", Reply::text(ordinary_page(), "text/html"));
  ReadingHost host(/*tls=*/false);
  host.server.route("GET", "/story", Reply::text(ordinary_page(), "text/html"));
  ASSERT_TRUE(host.start()) << host.kova.err();
  for (const std::string& url : {six.base_url() + "/story", host.page_url("/story")}) {
    SCOPED_TRACE(url);
    const auto started = Clock::now();
    auto answer = host.kova.call("get_news_article", R"({"request":{"url":")" + url + R"("}})", "main",
                                 std::chrono::seconds(60));
    const TimedAnswer a{std::move(answer), seconds_since(started)};
    EXPECT_TRUE(is_read(a)) << a.answer.line.substr(0, 300);
  }
  EXPECT_EQ(six.request_count(), 1u);
}

}  // namespace
}  // namespace kova::app::news_bodies_e2e
