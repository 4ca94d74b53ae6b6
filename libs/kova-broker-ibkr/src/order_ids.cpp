// Matching next-valid-id answers to their requests and keeping the ids a session hands out rising.
#include "kova/broker/ibkr/order_ids.hpp"

#include <algorithm>
#include <limits>

namespace kova::broker::ibkr {

std::uint64_t OrderIdBook::asked() {
  const std::uint64_t request = next_request_++;
  owed_.push_back(Owed{request, std::nullopt});
  return request;
}

std::optional<std::uint64_t> OrderIdBook::answered(std::int32_t id, async::Instant at) {
  announced_ = std::max(announced_, id);
  while (!owed_.empty() && owed_.front().gave_up_at && at - *owed_.front().gave_up_at > kLateAnswerHorizon)
    owed_.pop_front();
  // An answer nobody asked for (or one of a request long forgotten) only raises the announced id.
  if (owed_.empty()) return std::nullopt;
  const Owed front = owed_.front();
  owed_.pop_front();
  if (front.gave_up_at) return std::nullopt;
  return front.request;
}

void OrderIdBook::gave_up(std::uint64_t request, async::Instant at) {
  for (auto& owed : owed_) {
    if (owed.request == request) {
      owed.gave_up_at = at;
      return;
    }
  }
}

void OrderIdBook::withdrawn(std::uint64_t request) {
  std::erase_if(owed_, [request](const Owed& owed) { return owed.request == request; });
}

std::optional<std::int32_t> OrderIdBook::take(std::int32_t answer) {
  std::int32_t id = std::max(answer, announced_);
  if (highest_used_) {
    if (*highest_used_ == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    id = std::max(id, *highest_used_ + 1);
  }
  used(id);
  return id;
}

void OrderIdBook::used(std::int32_t id) {
  if (!highest_used_ || id > *highest_used_) highest_used_ = id;
}

}  // namespace kova::broker::ibkr
