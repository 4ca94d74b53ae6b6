// Provider errors and the registry: lookups by capability in the caller's order, duplicate
// registration, removal and the poisoned lock.
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kova/async/task.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/provider/provider_registry.hpp"

namespace kova::provider {
namespace {

using Cap = ProviderCapability;

// A provider that only knows its id and its capabilities. The other calls abort, so a registry
// operation that ran one of them would end the test program instead of passing unnoticed.
class FakeProvider final : public MarketDataProvider {
 public:
  FakeProvider(ProviderId id, std::vector<Cap> caps) : id_(id), caps_(std::move(caps)) {}
  ProviderId id() const noexcept override { return id_; }
  // The span points into caps_, which is set in the constructor and not changed afterwards, so it
  // stays valid as long as the provider lives.
  std::span<const Cap> capabilities() const noexcept override { return caps_; }
  async::Task<ProviderResult<void>> test_connection(async::CancellationToken) override { std::abort(); }
  async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(domain::InstrumentSearchRequest,
                                                                               async::CancellationToken) override {
    std::abort();
  }
  async::Task<ProviderResult<domain::Quote>> quote(domain::QuoteRequest, async::CancellationToken) override {
    std::abort();
  }
  async::Task<ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest, async::CancellationToken) override {
    std::abort();
  }

 private:
  ProviderId id_;
  std::vector<Cap> caps_;
};

// Builds a new object per call. Two calls give two providers with the same id, which is what the
// duplicate test needs, and comparing pointers tells them apart.
auto yahoo() {
  return std::make_shared<FakeProvider>(ProviderId::YFinance,
                                        std::vector{Cap::Search, Cap::Quote, Cap::MarketMovers, Cap::PriceHistory});
}
// Has no MarketMovers, unlike yahoo(). The lookup test uses that difference to make the search
// pass over a registered provider.
auto lse() {
  return std::make_shared<FakeProvider>(ProviderId::LondonStrategicEdge,
                                        std::vector{Cap::Search, Cap::Quote, Cap::PriceHistory});
}

constexpr auto Y = ProviderId::YFinance;
constexpr auto L = ProviderId::LondonStrategicEdge;

// The first error is retryable and the second is not, yet neither text shows it. Code that needs
// the flag has to read it from the error itself.
TEST(ProviderError, DisplayTextNamesProviderAndKindButNotTheFlag) {
  EXPECT_EQ((ProviderError{true, Y, ProviderErrorKind::RateLimited}).text(),
            "provider operation failed: provider=YFinance kind=RateLimited");
  EXPECT_EQ((ProviderError{false, ProviderId::Alpaca, ProviderErrorKind::InvalidRequest}).text(),
            "provider operation failed: provider=Alpaca kind=InvalidRequest");
  const std::array<std::string_view, 10> names = {"LondonStrategicEdge", "YFinance", "Alpaca",  "SecEdgar",
                                                  "Fred",  "AzureSpeech", "Cftc", "DoltHub", "Finnhub",
                                                  "InteractiveBrokers"};
  // The index is cast straight to the enum, so the array order fixes the numeric values too. An
  // enumerator inserted in the middle shifts the later names and fails here.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(display_name(static_cast<ProviderId>(i)), names[i]);
  const std::array<std::string_view, 10> kinds = {"Cancelled",         "Unavailable",         "Unauthorized",
                                                  "RateLimited",       "InvalidRequest",      "InstrumentNotFound",
                                                  "MalformedResponse", "CapabilityUnavailable",
                                                  "DuplicateRegistration", "Internal"};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kind_name(static_cast<ProviderErrorKind>(i)), kinds[i]);
}

TEST(ProviderCapability, TextsInOrderAndBack) {
  const std::array<std::string_view, 14> caps = {"search",         "quote",        "priceHistory", "realtimeTrades",
                                                 "optionChain",    "optionQuotes", "fundamentals", "economicSeries",
                                                 "paperTrading",   "textToSpeech", "marketMovers",
                                                 "commitmentOfTraders", "earningsCalendar", "tickerNews"};
  for (std::size_t i = 0; i < caps.size(); ++i) {
    EXPECT_EQ(capability_text(static_cast<Cap>(i)), caps[i]);
    // Going there and back with the same index shows that no two of these texts lead to the same
    // capability.
    EXPECT_EQ(capability_from_text(caps[i]), static_cast<Cap>(i));
  }
  // Matching is by exact case: "search" is known and "Search" is not. Unknown text gives nullopt
  // rather than some default capability.
  EXPECT_EQ(capability_from_text("Search"), std::nullopt);
  const std::array<std::string_view, 7> roles = {"primaryMarketData", "keylessFallback", "paperBroker",
                                                 "officialFilings", "officialEconomicData", "speechService",
                                                 "newsArchive"};
  for (std::size_t i = 0; i < roles.size(); ++i) {
    EXPECT_EQ(role_text(static_cast<ProviderRole>(i)), roles[i]);
    EXPECT_EQ(role_from_text(roles[i]), static_cast<ProviderRole>(i));
  }
}

TEST(ProviderRegistry, FirstWithCapabilityFollowsTheCallersOrder) {
  ProviderRegistry registry;
  const std::array only_y{Y};
  auto empty = registry.first_with_capability(Cap::Search, only_y);
  ASSERT_FALSE(empty);
  // With nothing registered, the error names the first id the caller listed and is marked
  // retryable.
  EXPECT_EQ(empty.error(), (ProviderError{true, Y, ProviderErrorKind::CapabilityUnavailable}));
  // An empty order has no first id to name, so the error falls back to L. Callers that pass an
  // empty list should not read that id as a provider that was tried.
  auto no_order = registry.first_with_capability(Cap::Quote, {});
  ASSERT_FALSE(no_order);
  EXPECT_EQ(no_order.error(), (ProviderError{true, L, ProviderErrorKind::CapabilityUnavailable}));

  auto y = yahoo();
  auto l = lse();
  ASSERT_TRUE(registry.register_provider(y));
  ASSERT_TRUE(registry.register_provider(l));
  struct Case {
    Cap cap;
    std::vector<ProviderId> order;
    // A plain pointer used only for comparison; y and l own the providers for the whole test.
    MarketDataProvider* expected;  // null: CapabilityUnavailable naming order[0]
  };
  // The order decides, not the order of registration: Y was registered first, but {L, Y} gives L
  // for Search. For MarketMovers the same list gives Y, because L is found, lacks the capability
  // and is passed over.
  const Case cases[] = {
      {Cap::Search, {Y, L}, y.get()},
      {Cap::Search, {L, Y}, l.get()},
      {Cap::MarketMovers, {L, Y}, y.get()},
      {Cap::MarketMovers, {L}, nullptr},  // registered but lacking it: the error names L
      {Cap::OptionChain, {Y, L}, nullptr},
      {Cap::Quote, {ProviderId::Fred, L}, l.get()},  // ids without an entry are skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(capability_text(c.cap)));
    auto got = registry.first_with_capability(c.cap, c.order);
    if (c.expected) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->get(), c.expected);
    } else {
      ASSERT_FALSE(got);
      // front() is valid because each row lists at least one id.
      EXPECT_EQ(got.error(), (ProviderError{true, c.order.front(), ProviderErrorKind::CapabilityUnavailable}));
    }
  }
}

TEST(ProviderRegistry, DuplicateRegistrationKeepsTheFirstAndRemoveLeavesHoldersAlone) {
  ProviderRegistry registry;
  auto first = yahoo();
  ASSERT_TRUE(registry.register_provider(first));
  auto second = yahoo();
  // Watches the second provider without owning it. Since the shared pointer is moved into the
  // call, the weak one expires only if the registry let go of it as well.
  std::weak_ptr<FakeProvider> second_weak = second;
  auto dup = registry.register_provider(std::move(second));
  ASSERT_FALSE(dup);
  // Not retryable, unlike the lookup errors: registering the same id again would meet the same
  // entry.
  EXPECT_EQ(dup.error(), (ProviderError{false, Y, ProviderErrorKind::DuplicateRegistration}));
  EXPECT_TRUE(second_weak.expired());  // the new provider was released
  EXPECT_EQ(registry.get(Y)->get(), first.get());
  // get has two layers: the outer result fails only when the registry itself does, as with the
  // poisoned lock, while an id without an entry is a success holding a null pointer.
  EXPECT_EQ(*registry.get(L), nullptr);

  EXPECT_TRUE(registry.remove(ProviderId::Cftc));  // never registered
  auto held = *registry.get(Y);
  // Drops the test's own reference, so after remove() the pointer in held is the only owner left
  // and the last check really depends on it.
  first.reset();
  EXPECT_TRUE(registry.remove(Y));
  EXPECT_EQ(*registry.get(Y), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->id(), Y);  // an earlier reference still works
}

TEST(ProviderRegistry, PoisonedLockFailsEveryOperationWithInternal) {
  ProviderRegistry registry;
  ASSERT_TRUE(registry.register_provider(lse()));
  registry.mark_poisoned();
  // get and remove name the id they were asked for, although Alpaca was never registered. The
  // poisoned state is therefore reported before the entry is looked at.
  const ProviderError on_alpaca{true, ProviderId::Alpaca, ProviderErrorKind::Internal};
  EXPECT_EQ(registry.get(ProviderId::Alpaca).error(), on_alpaca);
  EXPECT_EQ(registry.remove(ProviderId::Alpaca).error(), on_alpaca);
  EXPECT_EQ(registry.register_provider(yahoo()).error(), (ProviderError{true, Y, ProviderErrorKind::Internal}));
  const std::array order{Y};
  // The order starts with Y, but this error names L. Only the missing-capability error takes its
  // id from the caller's order.
  EXPECT_EQ(registry.first_with_capability(Cap::Search, order).error(),
            (ProviderError{true, L, ProviderErrorKind::Internal}));
}

}  // namespace
}  // namespace kova::provider
