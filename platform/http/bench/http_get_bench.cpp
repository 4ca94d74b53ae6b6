// 1,000 GETs against the loopback fake with 32 in flight: this client beside the curl
// command-line tool doing the same with --parallel --parallel-max 32, in one run, and both in
// each iteration with our time as a share of curl's beside its goal (x_curl_time, goal_x_curl).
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
#include "kova/benchkit/beside.hpp"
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

// 1,000 GETs of this client, 32 in flight; false when one failed.
bool kova_gets(const kova::http::Client& client) {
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
  return ok == kRequests;
}

// The same 1,000 GETs by the curl command-line tool; false when it failed or is missing.
bool curl_gets(const std::string& url) {
  std::vector<std::string> args = {"curl", "-s", "--parallel", "--parallel-max", std::to_string(kConcurrency), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string curl_url() { return server().base_url() + "/q?i=[1-" + std::to_string(kRequests) + "]"; }

void BM_KovaHttpClient(benchmark::State& state) {
  auto& fake = server();
  auto client = kova::http::Client::builder().base_url(fake.base_url()).build().value();
  for (auto _ : state) {
    if (!kova_gets(client)) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  kova::benchkit::report_peak_memory(state);
}

// Both in each iteration, so that both see the same machine: our time as a share of curl's,
// beside its goal.
void BM_KovaHttpClient_BesideCurl(benchmark::State& state) {
  auto& fake = server();
  auto client = kova::http::Client::builder().base_url(fake.base_url()).build().value();
  const std::string url = curl_url();
  const double curl_over_ours =
      kova::benchkit::time_beside(state, [&] { return kova_gets(client); }, [&] { return curl_gets(url); });
  state.SetItemsProcessed(state.iterations() * kRequests);
  state.counters["x_curl_time"] = curl_over_ours > 0 ? 1 / curl_over_ours : 0;
  state.counters["goal_x_curl"] = 0.7;
}

void BM_CurlCommandLine(benchmark::State& state) {
  const std::string url = curl_url();
  for (auto _ : state) {
    if (!curl_gets(url)) {
      state.SkipWithError("curl failed or not found");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["curl_peak_rss_kib"] = benchmark::Counter(static_cast<double>(children.ru_maxrss));
  kova::benchkit::report_peak_memory(state);
}

BENCHMARK(BM_KovaHttpClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KovaHttpClient_BesideCurl)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
