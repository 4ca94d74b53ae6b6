// A 400-contract option snapshot over the socket session from a gateway that answers every
// request at once (delayed ticks, a model and the end), 50 requests in flight at a time as the
// option chain asks them: what the client side costs per contract, and peak memory.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/broker/ibkr/options.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"

namespace {

using namespace kova;
using namespace kova::broker::ibkr;
using namespace kova::broker::ibkr::testing_tws;

constexpr std::size_t kContracts = 400;
constexpr std::size_t kInFlight = 50;

using Snapshot = std::expected<options::IbkrOptionSnapshot, TwsApiError>;

// Takes both parameters by value: the coroutine frame then owns them for as long as the spawned
// task runs, whatever the caller does meanwhile.
async::Task<Snapshot> one(std::shared_ptr<TwsSession> client, options::OccContract contract) {
  co_return co_await client->option_snapshot(std::move(contract));
}

// Works in batches, not a sliding window: the next 50 start only when every handle of the last
// batch is joined, so 400 contracts take 8 rounds. The vector is passed by pointer and must
// outlive the task, which block_on ensures.
async::Task<std::size_t> chain(std::shared_ptr<TwsSession> client, const std::vector<options::OccContract>* contracts) {
  std::size_t rows = 0;
  for (std::size_t start = 0; start < contracts->size(); start += kInFlight) {
    std::vector<async::JoinHandle<Snapshot>> batch;
    for (std::size_t i = start; i < std::min(contracts->size(), start + kInFlight); ++i)
      batch.push_back(async::spawn(one(client, (*contracts)[i])));
    for (auto& handle : batch) {
      auto joined = co_await handle.join();
      // Three checks in turn: the task finished, the snapshot succeeded, and it has a bid. Other
      // rows are dropped silently, and the caller notices by the count.
      if (joined && *joined && (*joined)->bid) ++rows;
    }
  }
  co_return rows;
}

async::Task<std::expected<std::shared_ptr<IbkrSession>, IbkrLinkError>> connect(SessionRequest request) {
  co_return co_await connect_session(std::move(request));
}

void OptionChainSnapshot400Contracts(benchmark::State& state) {
  FakeGateway gateway;
  gateway.on(request::kMarketData, [](FakeGateway::Reply& reply, const GatewayRequest& r) {
    // The reply must carry the id of its request, since 50 are open at once. The end message goes
    // last, after the data it closes.
    const std::int32_t id = std::stoi(r.fields.at(1));
    reply.send(host::tick_price(id, 66, "2.45", "10") + host::tick_price(id, 67, "2.55", "12") +
               host::tick_size(id, 74, "1234") + host::tick_option_computation(id, 83, "0.25", "0.5", "601.5") +
               host::snapshot_end(id));
  });
  std::vector<options::OccContract> contracts;
  for (std::size_t i = 0; i < kContracts; ++i) {
    // Calls and puts alternate over 200 strikes, written in thousandths: i = 0 gives
    // SPY261218C00400000, i = 1 the put at the same 400.00, and i = 399 gives SPY261218P00599000.
    auto symbol = fmt::format("SPY261218{}{:08d}", i % 2 ? 'P' : 'C', 400'000 + (i / 2) * 1'000);
    contracts.push_back(options::parse_occ_symbol(symbol).value());
  }
  async::Runtime rt;
  auto connected = rt.block_on(connect(SessionRequest{
      domain::BrokerEndpoint{domain::IbkrHost::TraderWorkstation, "127.0.0.1", gateway.port(), 3170},
      domain::BrokerMode::Paper}));
  if (!connected || !*connected) {
    state.SkipWithError("the fake gateway did not connect");
    return;
  }
  auto session = **connected;
  auto client = session->client;
  for (auto _ : state) {
    auto rows = rt.block_on(chain(client, &contracts));
    if (!rows || *rows != kContracts) state.SkipWithError("a snapshot came back without its bid");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kContracts));
  benchmark::ClobberMemory();
  // Closing needs the runtime, so it happens before rt goes away, and outside the timed loop like
  // the connect.
  rt.block_on(close_session(session));
  kova::benchkit::report_peak_memory(state);
}
// Wall time is what counts here, because the CPU time of the measuring thread leaves out its waits
// in block_on.
BENCHMARK(OptionChainSnapshot400Contracts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
