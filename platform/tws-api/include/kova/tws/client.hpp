// The TWS socket client: connects and shakes hands with a Trader Workstation or IB Gateway,
// reads the host's messages on one task and routes each to the subscription it belongs to
// (by request id, by order id, or to one of the session's feeds), and sends requests one at a
// time. Its one time limit is on a frame that has begun (its rest must follow); callers bound every
// other wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kova/async/fwd.hpp"
#include "kova/tws/error.hpp"
#include "kova/tws/messages.hpp"
#include "kova/tws/wire.hpp"

namespace kova::tws {

// How long the rest of a frame may take once its first bytes arrived; then the connection ends
// with kStoppedMidMessage (kind ConnectionReset).
inline constexpr std::chrono::seconds kFrameRestWait{8};

struct ConnectOptions {
  std::string host;  // address or name, used unchanged
  std::uint16_t port = 0;
  std::int32_t client_id = 0;
  int min_version = kMinVersion;
  int max_version = kMaxVersion;
  std::string optional_capabilities;
};

// Notices were dropped because nobody read the notice feed in time.
struct Skipped {
  std::size_t count = 0;
  bool operator==(const Skipped&) const = default;
};

// What a subscription receives: the host's messages in arrival order; when the connection ends
// while the subscription is open, one error last.
using Delivery = std::variant<Inbound, Error, Skipped>;

// Messages without a request or order id of their own.
enum class Feed : std::uint8_t {
  OpenOrders,       // open orders, order statuses and the open-orders end
  CompletedOrders,  // completed orders and their end
  Positions,        // positions and their end
  ManagedAccounts,  // managed-account lists
  NextValidId,      // next valid order ids
};

class Subscription {
 public:
  Subscription();
  ~Subscription();
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next delivery; none once the subscription is closed or its connection's end was read.
  async::Task<std::optional<Delivery>> next();
  // Stops the routing to this subscription; what was not read is dropped.
  void close();

  struct State;
  explicit Subscription(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

class Client {
 public:
  // Connects, sends the handshake, checks the version the host answers, starts the API session
  // and waits for the host's first next-valid-id message. Errors: Io (with the errno of a failed
  // connect), ConnectionFailed, ConnectionReset (the host closed during the handshake),
  // ServerVersion (a host below min_version), Rejected (the host refused, e.g. a client id in
  // use), Protocol.
  static async::Task<std::expected<std::shared_ptr<Client>, Error>> connect(ConnectOptions options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  std::int32_t client_id() const;
  const std::string& connection_time() const;
  // The first next-valid-id the host sent.
  std::int32_t first_valid_order_id() const;
  bool is_open() const;
  // How many messages of the host were handled so far: a change says the host spoke.
  std::uint64_t messages_heard() const;
  // Why the connection ended; none while it is open.
  std::optional<Error> end_reason() const;

  // A fresh request id (far above the order ids a host hands out, so error routing by id
  // does not mix them).
  std::int32_t next_request_id();

  // One request frame, written whole before the next send starts. A failure says whether any
  // byte of it was written.
  async::Task<std::expected<void, Error>> send(std::string frame);

  // Subscribe before sending the request, so no answer is missed.
  Subscription subscribe_request(std::int32_t request_id, bool with_commission_reports = false);
  Subscription subscribe_order(std::int32_t order_id);
  Subscription subscribe(Feed feed);
  // A feed subscription for one request of the open or completed orders about to be sent. The
  // host answers these requests in order and their end messages carry no request id, so the
  // end of an earlier request (one whose reader stopped at the order it looked for) must not
  // end this one: the feed's end reaches it only once the earlier requests' ends have come.
  Subscription subscribe_answer(Feed feed);
  // Error messages for the session (id -1) or for no open subscription, buffered since the
  // connection began (at most 256; later ones are counted as skipped). Handed out once.
  std::optional<Subscription> take_notices();

  // Completes once the connection has ended, whoever ended it.
  async::Task<void> wait_closed();

  // Closes the connection and waits until the reader has stopped; every open subscription
  // receives a Shutdown error.
  async::Task<void> shutdown();

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kova::tws
