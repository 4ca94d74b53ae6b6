// The last broker account read that the orders and portfolio views showed: one entry (the
// snapshot or none, and its view) stamped with the monotonic time it was stored, reused while
// young enough.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kova/async/fwd.hpp"
#include "kova/domain/broker.hpp"

namespace kova::app {

class AppState;

struct CachedBrokerAccount {
  std::optional<domain::BrokerAccountSnapshot> snapshot;
  domain::BrokerAccountView view;
};

class BrokerAccountCache {
 public:
  // The entry when its view names `broker` and it was stored at most `max_age` before `now`.
  std::optional<CachedBrokerAccount> get(domain::BrokerId broker, async::Duration max_age, async::Instant now) const;
  void put(CachedBrokerAccount entry, async::Instant now);

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<CachedBrokerAccount, async::Instant>> entry_;
};

// The application's cache (set once on first use).
std::shared_ptr<BrokerAccountCache> broker_account_cache(AppState& state);

// The cache on the current clock.
std::optional<CachedBrokerAccount> cached_broker_account(AppState& state, domain::BrokerId broker,
                                                         async::Duration max_age);
void store_broker_account(AppState& state, std::optional<domain::BrokerAccountSnapshot> snapshot,
                          domain::BrokerAccountView view);

}  // namespace kova::app
