// The registered market-data providers, at most one per ProviderId, behind one blocking
// reader-writer lock that is marked poisoned for good when an exclusive update fails.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <span>

#include "kova/provider/market_data_provider.hpp"

namespace kova::provider {

class ProviderRegistry {
 public:
  ProviderRegistry() = default;
  ProviderRegistry(const ProviderRegistry&) = delete;
  ProviderRegistry& operator=(const ProviderRegistry&) = delete;

  // The provider registered under the id, or null when there is none.
  ProviderResult<std::shared_ptr<MarketDataProvider>> get(ProviderId id) const;
  // Stores the provider under its own id; a taken id keeps the first provider.
  ProviderResult<void> register_provider(std::shared_ptr<MarketDataProvider> provider);
  // Drops the entry; holders of the provider keep theirs. An absent id is fine.
  ProviderResult<void> remove(ProviderId id);
  // The first provider of the order, registered and offering the capability.
  ProviderResult<std::shared_ptr<MarketDataProvider>> first_with_capability(
      ProviderCapability capability, std::span<const ProviderId> order) const;

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Marks the lock poisoned, as a failed exclusive update does (for tests of that state).
  void mark_poisoned() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  static constexpr std::size_t kSlots = 256;  // keyed by the id's byte
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::array<std::shared_ptr<MarketDataProvider>, kSlots> entries_{};
};

}  // namespace kova::provider
