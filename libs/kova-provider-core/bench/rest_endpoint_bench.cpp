// What the outside-service layer costs per request: 1,000 GETs with 32 in flight against the
// loopback fake, through RestEndpoint::send beside the bare HTTP client's send on the same
// client, in one run (the ratio of their times is the layer's overhead).
#include <atomic>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "kova/async/cancellation.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/rest_endpoint.hpp"
#include "kova/testkit/fake_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace kova;
constexpr int kRequests = 1000;
constexpr int kConcurrency = 32;

testkit::FakeServer& server() {
  static testkit::FakeServer fake;
  static const bool routed = [] {
    fake.route("GET", "/q", testkit::Reply::json(std::string(1024, 'x')));
    return true;
  }();
  (void)routed;
  return fake;
}

http::Client client() {
  static const http::Client built = http::Client::builder().base_url(server().base_url()).build().value();
  return built;
}

// Runs the loop with `send` as the one request step; skips the run when a request failed.
template <class Send>
void loop(benchmark::State& state, Send send) {
  for (auto _ : state) {
    asio::io_context ioc;
    std::atomic<int> next{0};
    std::atomic<int> ok{0};
    for (int w = 0; w < kConcurrency; ++w) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            while (next.fetch_add(1) < kRequests) {
              if (co_await send()) ++ok;
            }
          },
          asio::detached);
    }
    ioc.run();
    if (ok != kRequests) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  benchkit::report_peak_memory(state);
}

// The same request with the key as a plain header: what the layer adds is all that differs.
void BM_BareClientSend(benchmark::State& state) {
  const auto http = client();
  const async::CancellationToken token;
  loop(state, [&]() -> asio::awaitable<bool> {
    auto r = co_await http.send(http::Request::get("/q").with_header("x-api-key", "bench-key"), token);
    co_return r && r->status == 200;
  });
}

void BM_RestEndpointSend(benchmark::State& state) {
  provider::RestEndpointOptions options;
  options.provider = provider::ProviderId::LondonStrategicEdge;
  options.body_cap = 64 * 1024;
  options.secret_headers.add("x-api-key", "bench-key");
  options.secret_origin = server().base_url();
  options.log = {"kova.bench", "request_failed", "url", provider::FailureLog::Address::Site};
  const provider::RestEndpoint endpoint(client(), std::move(options));
  const async::CancellationToken token;
  loop(state, [&]() -> asio::awaitable<bool> {
    auto r = co_await endpoint.send(http::Request::get("/q"), token);
    co_return r && r->status == 200;
  });
}

BENCHMARK(BM_BareClientSend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestEndpointSend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
