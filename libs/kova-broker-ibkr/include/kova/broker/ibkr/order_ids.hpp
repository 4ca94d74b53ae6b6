// The order ids of one session. The host's next-valid-id answers carry no request id, so an
// answer is never matched to one request by guesswork: it serves every request waiting when it
// arrives, and a request it does not reach gives up on its own limit. Whatever the host answers,
// every id handed out lies above every id this session used and every id an earlier session of
// the same host and account is known to have used: an order sent with the id of a working order
// would replace that order at the host.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace kova::broker::ibkr {

// The refusal once the wire's ids have run out. Every later session of the same client id starts
// above the ids its claims were sent with, so only another client id places orders again.
inline constexpr std::string_view kOrderIdsUsedUp =
    "Every order id of this client id has been used, so Kova cannot place another order with it; choose another "
    "client id in the connection settings and connect again.";

// Not thread-safe: its owner guards it.
class OrderIdBook {
 public:
  // `announced`: the id the host named at the handshake; zero or below names none.
  explicit OrderIdBook(std::int32_t announced);

  // A request about to be sent: its number, waiting from now on.
  std::uint64_t asked();
  // One next-valid-id of the host, in arrival order (the handshake's excluded). Raises the
  // announced id; answers every request waiting now, in asking order.
  std::vector<std::uint64_t> answered(std::int32_t id);
  // The request stopped waiting (its limit ran out, or it never left): no answer is its own.
  void dropped(std::uint64_t request);

  // The id for an answered request: the highest id the host announced, raised to one above the
  // highest id used (and to 1), itself recorded as used. None when the ids of the wire have run
  // out.
  std::optional<std::int32_t> take();
  // An id an order was sent with, by this session or an earlier one; one beyond the wire's ids
  // uses them all, one of zero or below none.
  void used(std::int64_t id);

  // The highest id the host announced; none while it announced none above zero.
  std::optional<std::int32_t> announced() const { return announced_; }
  std::optional<std::int32_t> highest_used() const { return highest_used_; }
  // Requests waiting for an answer.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  std::set<std::uint64_t> waiting_;
  std::uint64_t next_request_ = 1;
  std::optional<std::int32_t> announced_;
  std::optional<std::int32_t> highest_used_;
};

}  // namespace kova::broker::ibkr
