// The widget data bridge's entry: kinds this build does not know are answered with their text,
// whatever the arguments, and the kind is compared exactly; a history load under way when the
// application shuts down ends as "cancelled".
#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "core/state.hpp"
#include "kova/async/notify.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/market_data_provider.hpp"
#include "python/host.hpp"

namespace kova::app::python_host {
namespace {

using provider::ProviderCapability;
using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderId;
using provider::ProviderResult;

// Lists every symbol it is asked for; its history says it was asked, then never answers.
class HangingHistory final : public provider::MarketDataProvider {
 public:
  ProviderId id() const noexcept override { return ProviderId::LondonStrategicEdge; }
  std::span<const ProviderCapability> capabilities() const noexcept override { return kCapabilities; }
  async::Task<ProviderResult<void>> test_connection(async::CancellationToken) override {
    co_return ProviderResult<void>{};
  }
  async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(domain::InstrumentSearchRequest request,
                                                                               async::CancellationToken) override {
    domain::InstrumentSearchHit hit;
    hit.instrument.id = "equity:XNAS:" + request.query;
    hit.instrument.symbol = request.query;
    hit.instrument.display_name = request.query;
    hit.instrument.asset_class = domain::AssetClass::Equity;
    hit.instrument.currency = "USD";
    hit.provider = id();
    hit.provider_symbol = request.query;
    hit.score = 900;
    co_return std::vector<domain::InstrumentSearchHit>{hit};
  }
  async::Task<ProviderResult<domain::Quote>> quote(domain::QuoteRequest, async::CancellationToken) override {
    co_return std::unexpected(ProviderError{false, id(), ProviderErrorKind::CapabilityUnavailable});
  }
  async::Task<ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest, async::CancellationToken) override {
    ++histories;
    asked.notify_one();
    co_await never.notified();
    co_return std::unexpected(ProviderError{false, id(), ProviderErrorKind::Internal});
  }

  std::atomic<int> histories{0};
  async::Notify asked;
  async::Notify never;

 private:
  static constexpr std::array<ProviderCapability, 3> kCapabilities{
      ProviderCapability::Search, ProviderCapability::Quote, ProviderCapability::PriceHistory};
};

TEST(PythonHost, AHistoryLoadUnderWayAtShutdownIsCancelled) {
  AppState state{AppConfig{}};
  auto lse = std::make_shared<HangingHistory>();
  ASSERT_TRUE(state.provider_registry().register_provider(lse).has_value());
  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  auto scenario = [&]() -> async::Task<std::expected<json::Value, std::string>> {
    auto request = async::spawn(handle_widget_request(state, "history", json::Value(json::Object{{"symbol", "AAPL"}})));
    co_await lse->asked.notified();
    state.cancel_shutdown_token();
    auto joined = co_await request.join();
    co_return std::move(joined.value());
  };
  auto answer = runtime.block_on(scenario());
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), "cancelled");
  EXPECT_EQ(lse->histories.load(), 1);
}

TEST(PythonHost, UnknownKindsAreAnsweredWithTheirText) {
  AppState state{AppConfig{}};
  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  struct Case {
    std::string kind;
    json::Value args;
    std::string expected;
  };
  const Case cases[] = {
      {"History", json::Value(json::Object{{"symbol", "AAPL"}}), "kova.History is not something this build can answer"},
      {"quote ", json::Value(), "kova.quote  is not something this build can answer"},
      {"fundamentals_history", json::Value(json::Array{}), "kova.fundamentals_history is not something this build can answer"},
      {"", json::Value(5), "kova. is not something this build can answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto answer = runtime.block_on(handle_widget_request(state, c.kind, c.args));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), c.expected);
  }
}

}  // namespace
}  // namespace kova::app::python_host
