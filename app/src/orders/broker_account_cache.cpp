// The broker account cache.
#include "orders/broker_account_cache.hpp"

#include "core/state.hpp"
#include "kova/async/clock.hpp"

namespace kova::app {

std::optional<CachedBrokerAccount> BrokerAccountCache::get(domain::BrokerId broker, async::Duration max_age,
                                                           async::Instant now) const {
  std::lock_guard lock(mu_);
  // There is a single entry for all brokers, so asking for another broker is a miss that leaves
  // the held entry in place.
  if (!entry_ || entry_->first.view.broker != broker) return std::nullopt;
  // The limit is inclusive: with a max_age of 5 s, an entry stored at 10 s is still served at 15 s
  // and refused just after.
  if (now - entry_->second > max_age) return std::nullopt;
  return entry_->first;
}

void BrokerAccountCache::put(CachedBrokerAccount entry, async::Instant now) {
  std::lock_guard lock(mu_);
  // Replaces whatever was held, even another broker's entry, and restarts its age.
  entry_.emplace(std::move(entry), now);
}

std::shared_ptr<BrokerAccountCache> broker_account_cache(AppState& state) {
  auto& slot = state.broker_account_cache_slot();
  if (const auto* held = slot.get()) return *held;
  // Two first callers can both get here, so the result of offer is returned rather than the object
  // just made.
  return slot.offer(std::make_shared<BrokerAccountCache>());
}

std::optional<CachedBrokerAccount> cached_broker_account(AppState& state, domain::BrokerId broker,
                                                         async::Duration max_age) {
  // Reads the same monotonic clock that store_broker_account stamps with; ages would mean nothing
  // across two clocks.
  return broker_account_cache(state)->get(broker, max_age, async::now());
}

void store_broker_account(AppState& state, std::optional<domain::BrokerAccountSnapshot> snapshot,
                          domain::BrokerAccountView view) {
  broker_account_cache(state)->put(CachedBrokerAccount{std::move(snapshot), std::move(view)}, async::now());
}

}  // namespace kova::app
