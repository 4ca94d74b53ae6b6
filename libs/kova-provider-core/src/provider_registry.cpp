// The registry: an array indexed by the id's byte, under one reader-writer lock.
#include "kova/provider/provider_registry.hpp"

#include <algorithm>
#include <mutex>

namespace kova::provider {
namespace {

// Keeps at most one provider per id, with lookups under a shared lock and changes under an
// exclusive one. A provider whose id() throws during registration poisons the registry, and from
// then on lookups, removals and registrations of a non-null provider answer Internal.
ProviderError internal(ProviderId id) { return ProviderError{true, id, ProviderErrorKind::Internal}; }

}  // namespace

ProviderResult<std::shared_ptr<MarketDataProvider>> ProviderRegistry::get(ProviderId id) const {
  std::shared_lock lock(mutex_);
  if (is_poisoned()) return std::unexpected(internal(id));
  // An empty slot comes back as a null pointer inside a successful result, so the caller has to
  // test the pointer too.
  return entries_[static_cast<std::uint8_t>(id)];
}

ProviderResult<void> ProviderRegistry::register_provider(std::shared_ptr<MarketDataProvider> provider) {
  std::unique_lock lock(mutex_);
  // Tested before the poison mark, so null is InvalidRequest even on a poisoned registry.
  if (!provider) return std::unexpected(ProviderError{false, ProviderId::LondonStrategicEdge, ProviderErrorKind::InvalidRequest});
  ProviderId id{};
  try {
    id = provider->id();
  } catch (...) {
    // A provider that fails while the lock is held exclusively breaks the registry for good.
    mark_poisoned();
    // Unlocked first because dropping the last reference runs the provider's destructor, which
    // must not run while this mutex is held.
    lock.unlock();
    provider.reset();
    return std::unexpected(internal(ProviderId::LondonStrategicEdge));
  }
  if (is_poisoned()) {
    lock.unlock();
    provider.reset();
    return std::unexpected(internal(id));
  }
  auto& slot = entries_[static_cast<std::uint8_t>(id)];
  if (slot) {
    lock.unlock();
    provider.reset();  // released outside the lock
    return std::unexpected(ProviderError{false, id, ProviderErrorKind::DuplicateRegistration});
  }
  slot = std::move(provider);
  return {};
}

ProviderResult<void> ProviderRegistry::remove(ProviderId id) {
  // Declared outside the locked block so that the reference is released after the unlock. Removing
  // an id with no entry also succeeds.
  std::shared_ptr<MarketDataProvider> dropped;
  {
    std::unique_lock lock(mutex_);
    if (is_poisoned()) return std::unexpected(internal(id));
    dropped = std::move(entries_[static_cast<std::uint8_t>(id)]);
  }
  return {};
}

ProviderResult<std::shared_ptr<MarketDataProvider>> ProviderRegistry::first_with_capability(
    ProviderCapability capability, std::span<const ProviderId> order) const {
  std::shared_lock lock(mutex_);
  if (is_poisoned()) return std::unexpected(internal(ProviderId::LondonStrategicEdge));
  // The caller's order decides: the first registered provider with the capability wins.
  for (const ProviderId id : order) {
    const auto& entry = entries_[static_cast<std::uint8_t>(id)];
    if (!entry) continue;
    const auto caps = entry->capabilities();
    if (std::find(caps.begin(), caps.end(), capability) != caps.end()) return entry;
  }
  const ProviderId named = order.empty() ? ProviderId::LondonStrategicEdge : order.front();
  return std::unexpected(ProviderError{true, named, ProviderErrorKind::CapabilityUnavailable});
}

}  // namespace kova::provider
