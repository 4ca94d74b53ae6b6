// What the adapter asks of a connected TWS API session: the account and order requests, order
// placement, and option market data. The socket client (platform/tws-api) stands behind it;
// tests script it or run it against the fake gateway.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/market_data.hpp"
#include "kova/broker/ibkr/options.hpp"
#include "kova/tws/messages.hpp"
#include "kova/tws/wire.hpp"
#include "kova/tws/records.hpp"

namespace kova::broker::ibkr {

// The first server version that takes market data type requests.
inline constexpr int kMarketDataTypeVersion = 55;
// Delayed market data when no live subscription exists.
inline constexpr int kDelayedMarketData = 3;
// The first server version that takes the configuration request.
inline constexpr int kConfigVersion = 219;
// The first server version that answers completed-order requests.
inline constexpr int kCompletedOrdersVersion = tws::version::kCompletedOrders;

// One item of a request's answer stream: its data, a notice of the host, or a client error
// (after which the stream ends).
template <class T>
using StreamItem = std::variant<T, Notice, TwsApiError>;

// A request's answers; ends (none) when the request is done or the connection is gone.
template <class T>
class TwsStream {
 public:
  virtual ~TwsStream() = default;
  virtual async::Task<std::optional<StreamItem<T>>> next() = 0;
  // Stops the answers; a subscription is cancelled with the host. Nothing happens twice.
  virtual void cancel() = 0;
};

using AccountSummaryItem = std::variant<tws::AccountSummaryMsg, tws::AccountSummaryEndMsg>;
using PositionItem = std::variant<tws::PositionMsg, tws::PositionEndMsg>;
// Order requests (open, completed) and an order's own messages after placement or cancel.
using OrderItem = std::variant<tws::OpenOrderMsg, tws::OrderStatusMsg, tws::CompletedOrderMsg, tws::ExecutionDataMsg,
                               tws::CommissionReportMsg>;
using ExecutionItem = std::variant<tws::ExecutionDataMsg, tws::CommissionReportMsg>;

// Notices were dropped because the reader fell behind.
struct NoticesSkipped {
  std::size_t count = 0;
};
using NoticeItem = std::variant<Notice, NoticesSkipped>;
using NoticeStream = TwsStream<NoticeItem>;

// The host's API configuration, of which only the read-only setting is read.
struct HostConfig {
  std::optional<bool> read_only;
};

class TwsSession {
 public:
  virtual ~TwsSession() = default;
  virtual int server_version() const = 0;
  virtual std::int32_t client_id() const { return 0; }
  virtual async::Task<std::expected<void, TwsApiError>> request_market_data_type(int type) = 0;
  // One market-data snapshot of the contract; the row's symbol is the contract's.
  virtual async::Task<std::expected<options::IbkrOptionSnapshot, TwsApiError>> option_snapshot(
      options::OccContract contract) = 0;
  // Opens a market-data request for the contract: snapshot mode closes it after one set of
  // ticks (no generic ticks, no regulatory snapshot); streaming mode runs until cancelled.
  virtual async::Task<std::expected<std::unique_ptr<MarketDataStream>, TwsApiError>> request_market_data(
      OptionContractSpec contract, MarketDataMode mode) = 0;
  virtual async::Task<void> shutdown() = 0;
  // Completes once the connection has ended (a scripted session's never does by itself).
  virtual async::Task<void> wait_closed();
  // Why the connection ended; none while it is open (and for a session that cannot tell).
  virtual std::optional<TwsApiError> closed_reason() const { return std::nullopt; }
  // How many of the host's messages were handed on so far (0 for a session that cannot tell): a
  // test running limits out on a manual clock waits until what the host sent was taken in.
  virtual std::uint64_t messages_heard() const { return 0; }

  // --- Accounts and orders ---

  // The account ids the host manages, as sent.
  virtual async::Task<std::expected<std::vector<std::string>, TwsApiError>> managed_accounts();
  // The hosts this client speaks to do not take the configuration request: a version error.
  virtual async::Task<std::expected<HostConfig, TwsApiError>> host_config();
  // The session's notices (error messages for the session or for no open request), handed out
  // once; null when the client offers none.
  virtual std::unique_ptr<NoticeStream> take_notices() { return nullptr; }
  virtual async::Task<std::expected<std::unique_ptr<TwsStream<AccountSummaryItem>>, TwsApiError>> account_summary(
      std::string group, std::string tags);
  virtual async::Task<std::expected<std::unique_ptr<TwsStream<PositionItem>>, TwsApiError>> positions();
  // Every open order, whichever client placed it; ends at the host's end marker.
  virtual async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> open_orders();
  // Completed orders, not only the API's; needs server version 150.
  virtual async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> completed_orders();
  // Every execution (an empty filter); ends at the host's end marker.
  virtual async::Task<std::expected<std::unique_ptr<TwsStream<ExecutionItem>>, TwsApiError>> executions();
  virtual async::Task<std::expected<std::unique_ptr<TwsStream<tws::ContractDetails>>, TwsApiError>> contract_details(
      tws::Contract query);
  // Asks the host for its next valid id and answers an id above every id used: by this session
  // and through order_ids_used_before. Any next-valid-id that comes while the request waits
  // answers it; no time limit of its own.
  virtual async::Task<std::expected<std::int32_t, TwsApiError>> next_order_id();
  // Ids up to `highest` were used by an earlier session of this host and account: none of them
  // is handed out.
  virtual void order_ids_used_before(std::int64_t highest) { (void)highest; }
  // The stream of the order's messages opens before the request is sent; a failed send says
  // whether any byte of it was written.
  virtual async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> place_order(
      std::int32_t order_id, tws::Contract contract, tws::Order order);
  virtual async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> cancel_order(
      std::int32_t order_id);
};

// A pause of 250 ms, then the session's shutdown.
async::Task<void> close_session(std::shared_ptr<TwsSession> session);

// Connects the socket client to the host and port with the client id, handshake included. No
// time limit of its own.
async::Task<std::expected<std::shared_ptr<TwsSession>, TwsApiError>> connect_client(std::string host,
                                                                                     std::uint16_t port,
                                                                                     std::int32_t client_id);

// Codes the host uses for information rather than failure (data farm notices, delayed data).
bool is_informational_code(std::int32_t code);

}  // namespace kova::broker::ibkr
