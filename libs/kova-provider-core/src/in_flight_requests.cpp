// In-flight request table: the mutex is held only for the map update.
#include "kova/provider/in_flight_requests.hpp"

#include <optional>

namespace kova::provider {

ProviderResult<void> InFlightRequests::insert(std::string request_id, async::CancellationToken token) {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(internal());
  running_.insert_or_assign(std::move(request_id), std::move(token));
  return {};
}

ProviderResult<bool> InFlightRequests::remove(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(internal());
  return running_.erase(request_id) > 0;
}

ProviderResult<bool> InFlightRequests::cancel_request(const std::string& request_id) {
  std::optional<async::CancellationToken> token;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(internal());
    if (auto it = running_.find(request_id); it != running_.end()) {
      token = std::move(it->second);
      running_.erase(it);
    }
  }
  if (!token) return false;
  token->cancel();
  return true;
}

}  // namespace kova::provider
