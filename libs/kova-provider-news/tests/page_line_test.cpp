// The line of pages asked and not answered yet: a host alone may fill it, and while it is full a
// page of a host holding less than its share takes the place of the newest page of the host that
// holds most, which is answered busy. Stalled hosts are loopback addresses of their own that take
// connections and never answer; the good host is the fake server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "reader_pool.hpp"

namespace kova::provider::news {
namespace {

const bool kReaderProgram = (reader::use_program(KOVA_PAGE_READER), true);

constexpr std::string_view kBusy = "the page reader is busy; ask for that page again";
// A stalled fetch that runs out its own clock (12 s, on a slow machine) leaves the line so.
constexpr std::string_view kUnreachable = "that publisher could not be reached";
constexpr std::size_t kLine = 256;

// Listens on 127.0.0.<n> and never accepts: connections complete, requests are never answered.
class StalledHost {
 public:
  explicit StalledHost(int n) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000000u + static_cast<std::uint32_t>(n));
    socklen_t size = sizeof address;
    const bool bound = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                       ::listen(fd_, 64) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    EXPECT_TRUE(bound) << "127.0.0." << n;
    base_ = "http://127.0.0." + std::to_string(n) + ":" + std::to_string(ntohs(address.sin_port));
  }
  ~StalledHost() { ::close(fd_); }
  StalledHost(const StalledHost&) = delete;
  StalledHost& operator=(const StalledHost&) = delete;
  std::string url(std::size_t page) const { return base_ + "/stalled-" + std::to_string(page); }

 private:
  int fd_ = -1;
  std::string base_;
};

std::string story(const std::string& path) {
  std::string page = "<html><head><title>" + path + "</title></head><body><article><p>";
  for (int i = 0; i < 10; ++i) page += "The committee explained at length what it decided and why it did so. ";
  return page + "</p></article></body></html>";
}

// The answers of pages asked in the background, by their text ("read" for a view).
class Answers {
 public:
  void add(const std::expected<domain::NewsArticleView, std::string>& answer) {
    std::lock_guard lock(mu_);
    ++by_text_[answer ? std::string("read") : answer.error()];
    ++total_;
  }
  std::size_t of(std::string_view text) const {
    std::lock_guard lock(mu_);
    const auto it = by_text_.find(std::string(text));
    return it == by_text_.end() ? 0 : it->second;
  }
  std::size_t total() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  std::string tally() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [text, n] : by_text_) out += std::to_string(n) + " \"" + text + "\"; ";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> by_text_;
  std::size_t total_ = 0;
};

async::Task<void> ask(std::string url, const NewsClient& client, async::CancellationToken token, Answers& answers) {
  auto fetching = fetch_article(std::move(url), client, std::move(token));
  answers.add(co_await std::move(fetching));
}

class PageLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("GET", "/story-*", [](const testkit::RecordedRequest& r) {
      return testkit::Reply::text(story(r.path), "text/html");
    });
  }
  void TearDown() override {
    stalled_token.cancel();
    for (auto& handle : asked) (void)handle.join_blocking_for(testkit::kTaskLimit);
  }

  // `count` pages of `host` asked in the background; once they are in the line or answered.
  void flood(const StalledHost& host, std::size_t count, std::size_t busy_at_once) {
    const std::size_t before = stalled.of(kBusy);
    for (std::size_t i = 0; i < count; ++i) {
      asked.push_back(runtime.spawn(ask(host.url(i), client, stalled_token, stalled)));
    }
    ASSERT_TRUE(testkit::wait_until([&] { return stalled.of(kBusy) >= before + busy_at_once; }, testkit::kTaskLimit))
        << stalled.tally();
  }
  std::expected<domain::NewsArticleView, std::string> good_page(int n) {
    return *testkit::block_on(runtime, fetch_article(server.base_url() + "/story-" + std::to_string(n), client, {}));
  }
  // Ends the stalled pages and waits for their answers.
  void end_stalled(std::size_t count) {
    stalled_token.cancel();
    ASSERT_TRUE(testkit::wait_until([&] { return stalled.total() == count; }, testkit::kTaskLimit)) << stalled.tally();
  }

  testkit::FakeServer server;
  NewsClient client{*http::Client::builder().build(), std::make_shared<const CatalogIndex>(catalog::index_rows({})),
                    {}, NewsClientOptions{.admit_loopback = true}};
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  async::CancellationToken stalled_token;
  Answers stalled;
  std::vector<async::JoinHandle<void>> asked;
};

// A host alone has the whole line: past it its pages are answered busy at once, and the pages in
// it go on until they are ended.
TEST_F(PageLineTest, AHostAloneUsesTheWholeLine) {
  StalledHost host(2);
  flood(host, kLine + 44, 44);
  end_stalled(kLine + 44);
  EXPECT_EQ(stalled.of(kBusy), 44u) << stalled.tally();
  EXPECT_EQ(stalled.of("cancelled") + stalled.of(kUnreachable), kLine) << stalled.tally();
}

// One host's pages fill the line: a page of another host takes the place of that host's newest
// and is read, and the pages of that host asked after it have that place; the stalled host keeps
// the rest of its places.
TEST_F(PageLineTest, AnotherHostsPagesAreReadBesideAFullLine) {
  StalledHost host(2);
  flood(host, kLine + 44, 44);
  for (int i = 0; i < 10; ++i) {
    const auto page = good_page(i);
    ASSERT_TRUE(page.has_value()) << i << ": " << page.error();
    EXPECT_EQ(page->title, "/story-" + std::to_string(i));
  }
  // One of its places went to the good host (none where a stalled fetch left one free).
  ASSERT_TRUE(testkit::wait_until([&] { return stalled.of(kBusy) + stalled.of(kUnreachable) >= 45; },
                                  testkit::kTaskLimit))
      << stalled.tally();
  end_stalled(kLine + 44);
  EXPECT_EQ(stalled.of(kBusy), 45u) << stalled.tally();
  EXPECT_EQ(stalled.of("cancelled") + stalled.of(kUnreachable), kLine - 1) << stalled.tally();
}

// Ten hosts share the full line, each taking places from the others as it comes; a page of an
// eleventh is read.
TEST_F(PageLineTest, TheLineIsSharedAmongTheHostsInIt) {
  std::vector<std::unique_ptr<StalledHost>> hosts;
  for (int n = 2; n < 12; ++n) hosts.push_back(std::make_unique<StalledHost>(n));
  // The first fills the line alone, then each other host takes places until it holds its share.
  flood(*hosts[0], 300, 44);
  for (std::size_t h = 1; h < hosts.size(); ++h) {
    const std::size_t answered = stalled.total();
    for (std::size_t i = 0; i < 300; ++i) {
      asked.push_back(runtime.spawn(ask(hosts[h]->url(i), client, stalled_token, stalled)));
    }
    // Every page past the line is answered busy: its own once its host has its share, or another
    // host's it displaced.
    ASSERT_TRUE(testkit::wait_until([&] { return stalled.total() >= answered + 300; }, testkit::kTaskLimit))
        << h << ": " << stalled.tally();
  }
  for (int i = 0; i < 3; ++i) {
    const auto page = good_page(i);
    ASSERT_TRUE(page.has_value()) << i << ": " << page.error();
  }
  const std::size_t in_line = 10 * 300 - stalled.total();
  end_stalled(10 * 300);
  // The line stayed full, less the place the good pages took and gave back.
  EXPECT_LE(in_line, kLine - 1) << stalled.tally();
  EXPECT_EQ(stalled.of("cancelled"), in_line) << stalled.tally();
}

}  // namespace
}  // namespace kova::provider::news
