// The Yahoo provider getter: built once on the endpoint table's hosts, registered, found again.
#include "providers/yahoo_clients.hpp"

#include <gtest/gtest.h>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/provider/yfinance/provider.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// Points an app state's Yahoo endpoints at a loopback server and follows the provider getter
// through the life of its registry entry. The first call builds and registers a provider, the
// second finds the same object, a removed entry leads to a new one, and a poisoned registry turns
// the call into an error. All steps share one AppState, so each builds on what the step before
// left there.
AppConfig config_for(const testkit::FakeServer& server) {
  AppConfig config;
  config.endpoints = *Endpoints::with_overrides(R"({"yahoo":")" + server.base_url() + R"("})");
  return config;
}

TEST(YahooClients, TheProviderIsBuiltOnceOnTheTableHostsAndServedFromTheRegistry) {
  testkit::FakeServer server;
  server.route("GET", "/v8/finance/chart/AAPL",
               Reply::json(R"({"chart":{"result":[{"meta":{"regularMarketPrice":189.5,"regularMarketTime":1709672400},)"
                           R"("timestamp":[1709649000],"indicators":{"quote":[{"open":[1],"high":[1],"low":[1],"close":[1]}]}}]}})"));
  AppState state(config_for(server));
  const auto endpoints = yahoo_endpoints(state.config());
  EXPECT_EQ(endpoints.query1, server.base_url());
  EXPECT_EQ(endpoints.cookie_page, server.base_url());

  auto first = yfinance_session(state);
  ASSERT_TRUE(first.has_value());
  auto again = yfinance_session(state);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(state.provider_registry().get(provider::ProviderId::YFinance)->get(), first->get());

  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  domain::QuoteRequest request{domain::Instrument{"equity:US:AAPL", "AAPL", "Apple", domain::AssetClass::Equity, "USD",
                                                  std::nullopt, kova::Decimal::one()},
                               "AAPL", std::nullopt};
  auto quote = runtime.block_on((*first)->quote(request, async::CancellationToken()));
  ASSERT_TRUE(quote.has_value());
  ASSERT_TRUE(quote->has_value());
  // The price is the meta block's 189.5; the one candle holds only 1s, so a price read from the
  // bar would fail here.
  EXPECT_EQ((*quote)->last.value.to_plain_string(), "189.5");
  // Counted since the server started: building the provider and finding it again sent nothing, and
  // the quote needed the chart route alone.
  EXPECT_EQ(server.request_count(), 1u);

  // A removed entry (a credential change) makes the next call build a new provider.
  ASSERT_TRUE(state.provider_registry().remove(provider::ProviderId::YFinance));
  auto rebuilt = yfinance_session(state);
  ASSERT_TRUE(rebuilt.has_value());
  // `first` still holds the old provider, so the new one cannot have been given its address.
  EXPECT_NE(rebuilt->get(), first->get());

  state.provider_registry().mark_poisoned();
  EXPECT_EQ(yfinance_session(state).error().kind(), AppErrorKind::ProviderOperationFailed);
}

}  // namespace
}  // namespace kova::app
