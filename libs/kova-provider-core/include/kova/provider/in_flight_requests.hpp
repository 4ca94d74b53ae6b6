// Requests running under a caller's id, each with the token that stops it. The table's
// blocking mutex carries a broken mark for good once a holder failed while holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kova/async/cancellation.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider {

class InFlightRequests {
 public:
  explicit InFlightRequests(ProviderId provider) : provider_(provider) {}

  // Registers the request; a request already under the id is replaced (and not cancelled).
  // Answers the registration's number, for remove().
  ProviderResult<std::uint64_t> insert(std::string request_id, async::CancellationToken token);
  // Forgets the id; answers whether it was there.
  ProviderResult<bool> remove(const std::string& request_id);
  // Forgets the id when its request ends, only while it is still that registration: a newer
  // request under the same id stays cancellable.
  ProviderResult<bool> remove(const std::string& request_id, std::uint64_t registration);
  // Requests registered now.
  std::size_t size();
  // Removes the entry and cancels its token after releasing the mutex; true when a request
  // ran under that id (exact, case-sensitive). A broken mutex gives Internal, retryable.
  ProviderResult<bool> cancel_request(const std::string& request_id);

  void mark_broken() noexcept { broken_.store(true, std::memory_order_release); }

 private:
  ProviderError internal() const { return ProviderError{true, provider_, ProviderErrorKind::Internal}; }

  ProviderId provider_;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  struct Entry {
    async::CancellationToken token;
    std::uint64_t registration = 0;
  };
  std::uint64_t next_registration_ = 0;
  std::unordered_map<std::string, Entry> running_;
};

}  // namespace kova::provider
