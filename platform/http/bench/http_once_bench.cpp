// What sending a request once costs: 100 POSTs one after another against the loopback fake, as
// requests that may not be resent (as an order is: on the kept-alive connection, never written a
// second time) beside the same POSTs marked resendable. Both reuse one kept-alive connection, so
// the two should cost the same. Plain and TLS; over TLS, trusting
// the fake's authority alone (the client's own CA) or the system's CA bundle with the fake's
// authority as the extra anchor, as an installed application does (the bundle is parsed once for
// the process, not for each connection). The peak memory is the process's, the fakes' record of
// every request they read included.
#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"

namespace {

namespace asio = boost::asio;
constexpr int kPosts = 100;

kova::testkit::FakeServer& server(bool tls) {
  static kova::testkit::FakeServer plain;
  static kova::testkit::FakeServer secure({.tls = true});
  static const bool routed = [] {
    plain.route("POST", "/v2/orders", kova::testkit::Reply::json(R"({"id":"a-1"})"));
    secure.route("POST", "/v2/orders", kova::testkit::Reply::json(R"({"id":"a-1"})"));
    return true;
  }();
  (void)routed;
  return tls ? secure : plain;
}

// kPosts POSTs in turn; false when one failed.
bool posts(const kova::http::Client& client, bool resendable) {
  asio::io_context ioc;
  int ok = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kPosts; ++i) {
          auto request = kova::http::Request::post("/v2/orders", R"({"qty":"1"})", "application/json");
          if (resendable) request.resend_allowed = true;
          auto r = co_await client.send(std::move(request));
          if (r && r->status == 200) ++ok;
        }
      },
      asio::detached);
  ioc.run();
  return ok == kPosts;
}

// Arguments: TLS (0 or 1), resendable (0 or 1), system trust (0: the client's own CA; 1: the CA
// bundle and the extra anchor).
void BM_SequentialPosts(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const bool resendable = state.range(1) != 0;
  const bool system_trust = state.range(2) != 0;
  auto& fake = server(tls);
  auto builder = kova::http::Client::builder().base_url(fake.base_url());
  if (tls && !system_trust) builder.ca_pem(fake.ca_pem());
  kova::http::set_extra_trust_anchor(system_trust ? std::optional<std::string>(fake.ca_pem()) : std::nullopt);
  auto client = builder.build().value();
  for (auto _ : state) {
    if (!posts(client, resendable)) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kPosts);
  kova::benchkit::report_peak_memory(state);
}

BENCHMARK(BM_SequentialPosts)
    ->ArgNames({"tls", "resendable", "system_trust"})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
