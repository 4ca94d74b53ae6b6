// 1,000 GETs against the loopback fake with 32 in flight: this client beside the curl
// command-line tool doing the same with --parallel --parallel-max 32, in one run.
#include <atomic>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
constexpr int kRequests = 1000;
constexpr int kConcurrency = 32;

kova::testkit::FakeServer& server() {
  static kova::testkit::FakeServer fake;
  static const bool routed = [] {
    fake.route("GET", "/q", kova::testkit::Reply::json(std::string(1024, 'x')));
    return true;
  }();
  (void)routed;
  return fake;
}

void BM_KovaHttpClient(benchmark::State& state) {
  auto& fake = server();
  auto client = kova::http::Client::builder().base_url(fake.base_url()).build().value();
  for (auto _ : state) {
    asio::io_context ioc;
    std::atomic<int> next{0};
    std::atomic<int> ok{0};
    for (int w = 0; w < kConcurrency; ++w) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            while (next.fetch_add(1) < kRequests) {
              auto r = co_await client.get("/q");
              if (r && r->status == 200) ++ok;
            }
          },
          asio::detached);
    }
    ioc.run();
    if (ok != kRequests) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  kova::benchkit::report_peak_memory(state);
}

void BM_CurlCommandLine(benchmark::State& state) {
  auto& fake = server();
  const std::string url = fake.base_url() + "/q?i=[1-" + std::to_string(kRequests) + "]";
  std::vector<std::string> args = {"curl", "-s", "--parallel", "--parallel-max", std::to_string(kConcurrency), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("curl not found");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["curl_peak_rss_kib"] = benchmark::Counter(static_cast<double>(children.ru_maxrss));
  kova::benchkit::report_peak_memory(state);
}

BENCHMARK(BM_KovaHttpClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
