// The messages of the TWS socket protocol this client understands: what the host sends
// (decoded from one frame at the session's server version) and the requests it sends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/tws/records.hpp"

namespace kova::tws {

// Message ids of the host's messages.
namespace in {
// The kind is the first field of a payload, written as text: a frame starting "61" is a position,
// one starting "63" an account summary row.
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kOrderStatus = 3;
inline constexpr int kError = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kExecutionData = 11;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kTickOptionComputation = 21;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kExecutionDataEnd = 55;
inline constexpr int kTickSnapshotEnd = 57;
inline constexpr int kMarketDataType = 58;
inline constexpr int kCommissionReport = 59;
inline constexpr int kPosition = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kCompletedOrder = 101;
inline constexpr int kCompletedOrdersEnd = 102;
}  // namespace in

// Message ids of the requests.
namespace out {
// Requests are numbered apart from the host's messages, so the same number means different things
// by direction: 1 is a tick price coming in and a market data request going out. Keep the
// namespace in front when using one.
inline constexpr int kReqMarketData = 1;
inline constexpr int kCancelMarketData = 2;
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqExecutions = 7;
inline constexpr int kReqIds = 8;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccounts = 17;
inline constexpr int kReqMarketDataType = 59;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqCompletedOrders = 99;
}  // namespace out

struct TickPriceMsg {
  std::int32_t request_id = 0;
  std::int32_t field = 0;
  double price = 0;
  // An absent size stays apart from a size of 0.
  std::optional<Decimal> size;
  std::int32_t attributes = 0;
  bool operator==(const TickPriceMsg&) const = default;
};
struct TickSizeMsg {
  std::int32_t request_id = 0;
  std::int32_t field = 0;
  std::optional<Decimal> size;
  bool operator==(const TickSizeMsg&) const = default;
};
// Absent figures are those the host marks as not computed.
struct TickOptionComputationMsg {
  std::int32_t request_id = 0;
  std::int32_t field = 0;
  std::optional<double> implied_volatility;
  std::optional<double> delta;
  std::optional<double> option_price;
  std::optional<double> pv_dividend;
  std::optional<double> gamma;
  std::optional<double> vega;
  std::optional<double> theta;
  std::optional<double> underlying_price;
  bool operator==(const TickOptionComputationMsg&) const = default;
};
// Reaches the request's reader like a tick and leaves the subscription open, so the reader decides
// when to stop.
struct TickSnapshotEndMsg {
  std::int32_t request_id = 0;
  bool operator==(const TickSnapshotEndMsg&) const = default;
};
// Carries a request id although encode_req_market_data_type takes none: the request is for the
// session, the message tells one market data request which type it gets.
struct MarketDataTypeMsg {
  std::int32_t request_id = 0;
  std::int32_t type = 0;
  bool operator==(const MarketDataTypeMsg&) const = default;
};
// One message can reach two kinds of reader: the subscriptions on order_id and those on the
// open-orders feed each get a copy.
struct OrderStatusMsg {
  std::int32_t order_id = 0;
  std::string status;
  std::optional<Decimal> filled;
  std::optional<Decimal> remaining;
  std::optional<double> avg_fill_price;
  std::int64_t perm_id = 0;
  std::int32_t parent_id = 0;
  std::optional<double> last_fill_price;
  std::int32_t client_id = 0;
  std::string why_held;
  bool operator==(const OrderStatusMsg&) const = default;
};
// An error or notice: `id` is the request or order it belongs to, -1 for the session.
struct ErrorMsg {
  // Starts at -1, so a message whose id was never set counts as a session notice and not as an
  // answer to request 0.
  std::int32_t id = -1;
  std::int32_t code = 0;
  std::string text;
  bool operator==(const ErrorMsg&) const = default;
};
// Routed by order.order_id, as the message has no id field of its own.
struct OpenOrderMsg {
  Contract contract;
  Order order;
  OrderState state;
  bool operator==(const OpenOrderMsg&) const = default;
};
// The first of these completes Client::connect; later ones only reach readers of the next-valid-id
// feed.
struct NextValidIdMsg {
  std::int32_t order_id = 0;
  bool operator==(const NextValidIdMsg&) const = default;
};
struct ContractDataMsg {
  std::int32_t request_id = 0;
  ContractDetails details;
  bool operator==(const ContractDataMsg&) const = default;
};
struct ExecutionDataMsg {
  // -1 marks a live fill that no executions request asked for; the client then routes by
  // execution.order_id instead.
  std::int32_t request_id = 0;
  Contract contract;
  Execution execution;
  bool operator==(const ExecutionDataMsg&) const = default;
};
// The comma-separated account list as the host sent it.
struct ManagedAccountsMsg {
  std::string accounts;
  bool operator==(const ManagedAccountsMsg&) const = default;
};
struct ContractDataEndMsg {
  std::int32_t request_id = 0;
  bool operator==(const ContractDataEndMsg&) const = default;
};
// Carries nothing to tell which request it ends, so the client counts these messages and pairs
// them with the requests in order.
struct OpenOrderEndMsg {
  bool operator==(const OpenOrderEndMsg&) const = default;
};
struct ExecutionDataEndMsg {
  std::int32_t request_id = 0;
  bool operator==(const ExecutionDataEndMsg&) const = default;
};
// Has no request or order id. A reader pairs it with its execution through report.exec_id, and the
// client hands it to each request subscription that asked for commission reports.
struct CommissionReportMsg {
  CommissionReport report;
  bool operator==(const CommissionReportMsg&) const = default;
};
struct PositionMsg {
  std::string account;
  Contract contract;
  std::optional<Decimal> position;
  double avg_cost = 0;
  bool operator==(const PositionMsg&) const = default;
};
struct PositionEndMsg {
  bool operator==(const PositionEndMsg&) const = default;
};
struct AccountSummaryMsg {
  std::int32_t request_id = 0;
  std::string account;
  std::string tag;
  // Kept as text because what it holds depends on the tag, for instance "100000.5" for
  // NetLiquidation.
  std::string value;
  std::string currency;
  bool operator==(const AccountSummaryMsg&) const = default;
};
struct AccountSummaryEndMsg {
  std::int32_t request_id = 0;
  bool operator==(const AccountSummaryEndMsg&) const = default;
};
// Goes to the completed-orders feed only: a subscription on the order's id does not receive it.
struct CompletedOrderMsg {
  Contract contract;
  Order order;
  OrderState state;
  std::string completed_time;
  std::string completed_status;
  bool operator==(const CompletedOrderMsg&) const = default;
};
struct CompletedOrdersEndMsg {
  bool operator==(const CompletedOrdersEndMsg&) const = default;
};
// A message this client does not read (skipped).
struct UnknownMsg {
  // Decoding succeeds with this kind, so it does not end the session; dispatch drops the message,
  // yet it still counts in messages_heard().
  std::int32_t id = 0;
  bool operator==(const UnknownMsg&) const = default;
};

using Inbound =
    std::variant<TickPriceMsg, TickSizeMsg, TickOptionComputationMsg, TickSnapshotEndMsg, MarketDataTypeMsg,
                 OrderStatusMsg, ErrorMsg, OpenOrderMsg, NextValidIdMsg, ContractDataMsg, ExecutionDataMsg,
                 ManagedAccountsMsg, ContractDataEndMsg, OpenOrderEndMsg, ExecutionDataEndMsg, CommissionReportMsg,
                 PositionMsg, PositionEndMsg, AccountSummaryMsg, AccountSummaryEndMsg, CompletedOrderMsg,
                 CompletedOrdersEndMsg, UnknownMsg>;

// A message that does not follow its layout: the session cannot go on.
struct DecodeError {
  // Becomes the text of the Protocol error that ends the connection.
  std::string text;
  bool operator==(const DecodeError&) const = default;
};

// One frame's payload at the session's server version.
std::expected<Inbound, DecodeError> decode_message(std::string_view payload, int server_version);

// The handshake's answer: the server version and the connection time.
struct ServerHello {
  int server_version = 0;
  std::string connection_time;
};
// Used once per connection, on the first frame, before any numbered message; the caller then
// compares the version with the range it offered.
std::expected<ServerHello, DecodeError> decode_server_hello(std::string_view payload);

// --- Requests, each one whole frame ---

std::string encode_start_api(std::int32_t client_id, std::string_view optional_capabilities);
// The result already has its length prefix and goes to Client::send as it is.
std::string encode_req_managed_accounts();
std::string encode_req_ids();
std::string encode_req_account_summary(std::int32_t request_id, std::string_view group, std::string_view tags);
std::string encode_cancel_account_summary(std::int32_t request_id);
std::string encode_req_positions();
std::string encode_cancel_positions();
std::string encode_req_all_open_orders();
std::string encode_req_completed_orders(bool api_only);
std::string encode_req_executions(std::int32_t request_id, const ExecutionFilter& filter);
// The encoding depends on the version, so pass what Client::server_version() answers and not the
// highest version this client speaks.
std::string encode_req_contract_details(std::int32_t request_id, const Contract& contract, int server_version);
std::string encode_req_market_data(std::int32_t request_id, const Contract& contract, std::string_view generic_ticks,
                                   bool snapshot, bool regulatory_snapshot, int server_version);
std::string encode_cancel_market_data(std::int32_t request_id);
std::string encode_req_market_data_type(std::int32_t type);
// Answers to the order come back under its id, so subscribe_order must be given the same number
// before the frame is sent.
std::string encode_place_order(std::int32_t order_id, const Contract& contract, const Order& order,
                               int server_version);
std::string encode_cancel_order(std::int32_t order_id, int server_version);

// The account ids of a managed-accounts list, in order, as sent (not trimmed).
std::vector<std::string> split_accounts(std::string_view list);

}  // namespace kova::tws
