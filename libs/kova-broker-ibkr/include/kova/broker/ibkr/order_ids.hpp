// The order ids of one session. The host's next-valid-id answers carry no request id, so they are
// matched to the requests in the order these were sent: an answer that comes after its request
// gave up only raises the announced id and serves no later request. Whatever the host answers,
// every id handed out lies above every id the session used before: an order sent with the id of
// a working order would replace that order at the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "kova/async/fwd.hpp"

namespace kova::broker::ibkr {

// How long after its request gave up an answer is still taken as that request's. An answer the
// host never sent is forgotten then, so that it does not shift every later answer for good.
inline constexpr std::chrono::seconds kLateAnswerHorizon{60};

// Not thread-safe: its owner guards it.
class OrderIdBook {
 public:
  // `announced`: the id the host named at the handshake.
  explicit OrderIdBook(std::int32_t announced) : announced_(announced) {}

  // A request about to be sent: its number, in sending order.
  std::uint64_t asked();
  // One next-valid-id of the host, in arrival order (the handshake's excluded). Raises the
  // announced id; answers the request it belongs to when that request still waits.
  std::optional<std::uint64_t> answered(std::int32_t id, async::Instant at);
  // The request stopped waiting before its answer came: the answer will serve nobody.
  void gave_up(std::uint64_t request, async::Instant at);
  // The request never left: no answer is owed for it.
  void withdrawn(std::uint64_t request);

  // The id for an answered request: the larger of the host's answer (raised to the highest id
  // it announced) and one above the highest id used, itself recorded as used. None when the
  // ids of the wire have run out.
  std::optional<std::int32_t> take(std::int32_t answer);
  // An id an order was sent with.
  void used(std::int32_t id);

  std::int32_t announced() const { return announced_; }
  std::optional<std::int32_t> highest_used() const { return highest_used_; }
  // Requests whose answer has not come (waiting or given up).
  std::size_t owed() const { return owed_.size(); }

 private:
  struct Owed {
    std::uint64_t request = 0;
    std::optional<async::Instant> gave_up_at;  // none while the request waits
  };
  std::deque<Owed> owed_;
  std::uint64_t next_request_ = 1;
  std::int32_t announced_ = 0;
  std::optional<std::int32_t> highest_used_;
};

}  // namespace kova::broker::ibkr
