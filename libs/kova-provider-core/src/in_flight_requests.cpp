// In-flight request table: the mutex is held only for the map update.
#include "kova/provider/in_flight_requests.hpp"

#include <optional>

namespace kova::provider {

ProviderResult<std::uint64_t> InFlightRequests::insert(std::string request_id, async::CancellationToken token) {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(internal());
  const std::uint64_t registration = ++next_registration_;
  running_.insert_or_assign(std::move(request_id), Entry{std::move(token), registration});
  return registration;
}

ProviderResult<bool> InFlightRequests::remove(const std::string& request_id, std::uint64_t registration) {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(internal());
  auto it = running_.find(request_id);
  if (it == running_.end() || it->second.registration != registration) return false;
  running_.erase(it);
  return true;
}

std::size_t InFlightRequests::size() {
  std::lock_guard lock(mutex_);
  return running_.size();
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
      token = std::move(it->second.token);
      running_.erase(it);
    }
  }
  if (!token) return false;
  token->cancel();
  return true;
}

}  // namespace kova::provider
