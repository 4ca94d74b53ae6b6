// The line in front of the page readers: 1,000 pages asked at once behind six that hold every
// reader for its whole clock, each fetched from a loopback host and read in the reader processes
// (or answered busy): the time to the last answer, the most descriptors this process held at once
// and its peak memory. The read through the process beside the read in this one, which the line
// must not make dearer, is BM_ReadArticlePageInReader's (page_bench.cpp), in this same program.
// Beside it, one host's stalled pages fill the line and a good host's pages are asked meanwhile;
// and one host's pages hold every page frame, waiting for readers its slow pages hold, while a
// good host's pages are asked.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "reader_pool.hpp"

namespace {

using namespace kova::provider::news;
namespace async = kova::async;
namespace testkit = kova::testkit;

constexpr int kPagesAtOnce = 1000;
constexpr int kSlowPages = 6;

std::string ordinary_page(const std::string& title) {
  std::string page = "<html><head><title>" + title + "</title></head><body><article><p>";
  for (int i = 0; i < 10; ++i) page += "The committee explained at length what it decided and why it did so. ";
  return page + "</p></article></body></html>";
}

// A paragraph of distinct attributes, which the parser compares pairwise: its reader is busy for
// its whole clock.
std::string slow_page() {
  std::string page = "<html><body><p";
  for (int i = 0; page.size() < 3'900'000; ++i) page += " a" + std::to_string(i);
  return page + ">x</p></body></html>";
}

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

async::Task<void> ask(std::string url, const NewsClient& client, std::atomic<int>& read, std::atomic<int>& busy,
                      std::atomic<int>& answered) {
  auto fetching = fetch_article(std::move(url), client, async::CancellationToken{});
  auto view = co_await std::move(fetching);
  if (view) {
    ++read;
  } else if (view.error() == "the page reader is busy; ask for that page again") {
    ++busy;
  }
  ++answered;
}

void BM_PageLine(benchmark::State& state) {
  static const bool program = (reader::use_program(KOVA_PAGE_READER), true);
  (void)program;
  testkit::FakeServer server;
  server.route("GET", "/slow", testkit::Reply::text(slow_page(), "text/html"));
  server.route("GET", "/story-*", [](const testkit::RecordedRequest& r) {
    return testkit::Reply::text(ordinary_page(r.path), "text/html");
  });
  auto catalog = std::make_shared<const CatalogIndex>(catalog::index_rows({}));
  NewsClient client(*kova::http::Client::builder().build(), catalog, {}, NewsClientOptions{.admit_loopback = true});
  async::Runtime runtime{async::RuntimeOptions{4, 2}};
  std::size_t most_descriptors = 0;
  int read = 0, busy = 0;
  for (auto _ : state) {
    std::atomic<int> read_now{0}, busy_now{0}, answered{0};
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread watch([&] {
      while (!done) {
        most = std::max(most.load(), open_descriptors());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    std::vector<async::JoinHandle<void>> asked;
    for (int i = 0; i < kSlowPages; ++i) {
      asked.push_back(runtime.spawn(ask(server.base_url() + "/slow", client, read_now, busy_now, answered)));
    }
    // Once the slow ones hold the readers.
    while (reader::page_pool().reading().size() < static_cast<std::size_t>(kSlowPages)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < kPagesAtOnce; ++i) {
      asked.push_back(runtime.spawn(
          ask(server.base_url() + "/story-" + std::to_string(i), client, read_now, busy_now, answered)));
    }
    for (auto& handle : asked) (void)handle.join_blocking();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    done = true;
    watch.join();
    most_descriptors = std::max(most_descriptors, most.load());
    read = read_now;
    busy = busy_now;
  }
  state.counters["pages_read"] = read;
  state.counters["pages_busy"] = busy;
  state.counters["most_descriptors"] = static_cast<double>(most_descriptors);
  kova::benchkit::report_peak_memory(state);
}

// A host of its own on 127.0.0.2 that takes connections and never answers.
class StalledHost {
 public:
  StalledHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000002u);
    socklen_t size = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      base_ = "http://127.0.0.2:" + std::to_string(ntohs(address.sin_port));
    }
  }
  ~StalledHost() { ::close(fd_); }
  StalledHost(const StalledHost&) = delete;
  StalledHost& operator=(const StalledHost&) = delete;
  const std::string& base() const { return base_; }

 private:
  int fd_ = -1;
  std::string base_;
};

constexpr int kStalledPages = 300;
constexpr int kGoodPages = 10;

// One host's 300 stalled pages fill the line, then the good host's pages are asked one after
// another: the time from a good page's asking to its answer (the mean of ten), and how many were
// read.
void BM_PageLineBesideAStalledHost(benchmark::State& state) {
  static const bool program = (reader::use_program(KOVA_PAGE_READER), true);
  (void)program;
  testkit::FakeServer server;
  server.route("GET", "/story-*", [](const testkit::RecordedRequest& r) {
    return testkit::Reply::text(ordinary_page(r.path), "text/html");
  });
  StalledHost stalled;
  if (stalled.base().empty()) {
    state.SkipWithError("127.0.0.2 could not be bound");
    return;
  }
  auto catalog = std::make_shared<const CatalogIndex>(catalog::index_rows({}));
  NewsClient client(*kova::http::Client::builder().build(), catalog, {}, NewsClientOptions{.admit_loopback = true});
  async::Runtime runtime{async::RuntimeOptions{4, 2}};
  int good_read = 0;
  double worst = 0;
  for (auto _ : state) {
    std::atomic<int> read_now{0}, busy_now{0}, answered{0};
    async::CancellationToken stalling;
    std::vector<async::JoinHandle<void>> asked;
    for (int i = 0; i < kStalledPages; ++i) {
      auto fetching = [](std::string url, const NewsClient& client, async::CancellationToken token,
                         std::atomic<int>& busy, std::atomic<int>& answered) -> async::Task<void> {
        auto view = co_await fetch_article(std::move(url), client, std::move(token));
        if (!view && view.error() == "the page reader is busy; ask for that page again") ++busy;
        ++answered;
      };
      asked.push_back(runtime.spawn(
          fetching(stalled.base() + "/stalled-" + std::to_string(i), client, stalling, busy_now, answered)));
    }
    // Once the line is full: the pages past it are answered at once.
    while (busy_now.load() < kStalledPages - 256) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double total = 0;
    good_read = 0;
    for (int i = 0; i < kGoodPages; ++i) {
      std::atomic<int> read{0}, busy{0}, done{0};
      const auto asked_at = std::chrono::steady_clock::now();
      (void)runtime
          .spawn(ask(server.base_url() + "/story-" + std::to_string(i), client, read, busy, done))
          .join_blocking();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked_at).count();
      total += seconds;
      worst = std::max(worst, seconds);
      good_read += read.load();
    }
    state.SetIterationTime(total / kGoodPages);
    stalling.cancel();
    for (auto& handle : asked) (void)handle.join_blocking();
  }
  state.counters["good_pages_read"] = good_read;
  state.counters["good_worst_ms"] = worst * 1000;
  kova::benchkit::report_peak_memory(state);
}

constexpr int kWaitingPages = 250;

// One host's six slow pages hold every reader and its 250 ordinary pages wait for them, so that
// its pages hold every page frame; then a good host's pages (on 127.0.0.2) are asked one after
// another: the time from a good page's asking to its answer (the mean of ten), and how many were
// read.
void BM_PageFramesBesideAHostHoldingThem(benchmark::State& state) {
  static const bool program = (reader::use_program(KOVA_PAGE_READER), true);
  (void)program;
  testkit::FakeServer holding;
  holding.route("GET", "/slow", testkit::Reply::text(slow_page(), "text/html"));
  holding.route("GET", "/story-*", [](const testkit::RecordedRequest& r) {
    return testkit::Reply::text(ordinary_page(r.path), "text/html");
  });
  testkit::FakeServer good({.address = "127.0.0.2"});
  good.route("GET", "/story-*", [](const testkit::RecordedRequest& r) {
    return testkit::Reply::text(ordinary_page(r.path), "text/html");
  });
  auto catalog = std::make_shared<const CatalogIndex>(catalog::index_rows({}));
  NewsClient client(*kova::http::Client::builder().build(), catalog, {}, NewsClientOptions{.admit_loopback = true});
  async::Runtime runtime{async::RuntimeOptions{4, 2}};
  int good_read = 0;
  double worst = 0;
  for (auto _ : state) {
    std::atomic<int> read_now{0}, busy_now{0}, answered{0};
    std::vector<async::JoinHandle<void>> asked;
    for (int i = 0; i < kSlowPages; ++i) {
      asked.push_back(runtime.spawn(ask(holding.base_url() + "/slow", client, read_now, busy_now, answered)));
    }
    while (reader::page_pool().reading().size() < static_cast<std::size_t>(kSlowPages)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < kWaitingPages; ++i) {
      asked.push_back(runtime.spawn(
          ask(holding.base_url() + "/story-" + std::to_string(i), client, read_now, busy_now, answered)));
    }
    // Once its pages hold every frame.
    while (!reader::frames_full()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double total = 0;
    good_read = 0;
    for (int i = 0; i < kGoodPages; ++i) {
      std::atomic<int> read{0}, busy{0}, done{0};
      const auto asked_at = std::chrono::steady_clock::now();
      (void)runtime.spawn(ask(good.base_url() + "/story-" + std::to_string(i), client, read, busy, done))
          .join_blocking();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked_at).count();
      total += seconds;
      worst = std::max(worst, seconds);
      good_read += read.load();
    }
    state.SetIterationTime(total / kGoodPages);
    for (auto& handle : asked) (void)handle.join_blocking();
  }
  state.counters["good_pages_read"] = good_read;
  state.counters["good_worst_ms"] = worst * 1000;
  kova::benchkit::report_peak_memory(state);
}

}  // namespace

BENCHMARK(BM_PageLine)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLineBesideAStalledHost)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageFramesBesideAHostHoldingThem)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
