// Handing out the order ids of a session: rising, above every id used, from answers that serve
// whichever request waits.
#include "kova/broker/ibkr/order_ids.hpp"

#include <algorithm>
#include <limits>

namespace kova::broker::ibkr {

namespace {
constexpr std::int32_t kLastId = std::numeric_limits<std::int32_t>::max();
}  // namespace

OrderIdBook::OrderIdBook(std::int32_t announced) {
  if (announced > 0) announced_ = announced;
}

std::uint64_t OrderIdBook::asked() {
  const std::uint64_t request = next_request_++;
  waiting_.insert(request);
  return request;
}

std::vector<std::uint64_t> OrderIdBook::answered(std::int32_t id) {
  if (id > 0) announced_ = std::max(announced_.value_or(id), id);
  // Any answer that comes after a request was sent may be that request's: the ids handed out do
  // not depend on which it was, since each lies above every id used.
  std::vector<std::uint64_t> served(waiting_.begin(), waiting_.end());
  waiting_.clear();
  return served;
}

void OrderIdBook::dropped(std::uint64_t request) { waiting_.erase(request); }

std::optional<std::int32_t> OrderIdBook::take() {
  std::int32_t id = std::max(announced_.value_or(1), 1);
  if (highest_used_) {
    if (*highest_used_ == kLastId) return std::nullopt;
    id = std::max(id, *highest_used_ + 1);
  }
  used(id);
  return id;
}

void OrderIdBook::used(std::int64_t id) {
  if (id <= 0) return;
  const auto on_wire = static_cast<std::int32_t>(std::min<std::int64_t>(id, kLastId));
  if (!highest_used_ || on_wire > *highest_used_) highest_used_ = on_wire;
}

}  // namespace kova::broker::ibkr
