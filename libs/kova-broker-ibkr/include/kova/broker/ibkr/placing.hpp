// Placing orders on Interactive Brokers: which decimals may travel as the wire's doubles, the
// order and contract a ticket becomes, the contract query, the what-if estimate, and the reads
// of a placement's, a cancel's and a what-if's answer stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/tws_session.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/domain/broker.hpp"
#include "kova/tws/records.hpp"

namespace kova::broker::ibkr {

struct IbkrSession;

namespace placing {

// The contract the contract cache resolved for a ticket.
struct ResolvedContract {
  std::int32_t contract_id = 0;
  std::string symbol;
  std::string security_type;  // "STK" or "OPT"
  std::string exchange;
  std::string currency;
  std::string multiplier;  // as Interactive Brokers gives it
  bool operator==(const ResolvedContract&) const = default;
};

struct PlacingRequest {
  std::string account;
  std::string order_reference;  // the ticket's client order id
  Decimal signed_quantity;      // positive buys, negative sells
  bool limit = false;
  std::optional<Decimal> limit_price;
  domain::OrderTif time_in_force = domain::OrderTif::Day;
  ResolvedContract contract;
};

struct WireOrder {
  tws::Order order;
  tws::Contract contract;
};

// The double nearest the decimal, when its shortest text reads back as the same decimal.
std::optional<double> wire_double(const Decimal& value);

inline constexpr std::string_view kNotExpressible =
    "That order cannot be expressed exactly on Interactive Brokers' wire, so Kova did not send it.";

// BUY/SELL from the sign, the absolute quantity, "MKT" or "LMT" (limit price only for "LMT"),
// DAY or GTC, the trimmed account, the reference; the what-if flag as asked. A quantity or limit
// price the wire cannot carry exactly is refused with kNotExpressible (kind Message).
std::expected<WireOrder, IbkrLinkError> build_order(const PlacingRequest& request, bool what_if);

// A stock (symbol, STK, SMART, currency) or an option (root, OPT, SMART, currency, expiry digits,
// strike, right) to look the contract up with.
std::expected<tws::Contract, IbkrLinkError> contract_query(std::string_view symbol,
                                                           const std::optional<domain::OptionReading>& option,
                                                           std::string_view currency);

// By local symbol: the local symbol normalised as an option symbol equals the text byte for
// byte; otherwise the contract's symbol equals it ignoring ASCII case.
bool contract_matches_symbol(const tws::ContractDetails& details, std::string_view symbol, bool by_local_symbol);

// "DAY" or "GTC".
std::string_view time_in_force_text(domain::OrderTif tif);

// The figures of a what-if answer (absent where the host left them unset).
struct WhatIfEstimate {
  std::optional<Decimal> commission;
  std::optional<std::string> commission_currency;
  std::optional<Decimal> initial_margin_after;
  std::optional<Decimal> maintenance_margin_after;
  std::optional<Decimal> equity_with_loan_after;
  std::optional<std::string> warning;
  bool operator==(const WhatIfEstimate&) const = default;
};
WhatIfEstimate estimate_from_order_state(const tws::OrderState& state);

// --- Reading an order's answer stream; no time limit of their own ---

struct PlacementSummary {
  std::optional<std::int64_t> perm_id;
  std::optional<std::string> status;
  bool operator==(const PlacementSummary&) const = default;
};
// Open orders update the summary; the first order status ends the read; notices and errors only
// set the last text.
async::Task<PlacementSummary> await_placement(TwsStream<OrderItem>& stream, std::optional<std::string>& last_text);
// The acknowledgement wait of a placement: the same read.
async::Task<PlacementSummary> await_acknowledgement(TwsStream<OrderItem>& stream,
                                                    std::optional<std::string>& last_text);

struct CancelRecord {
  std::vector<std::string> messages;
  std::vector<std::string> statuses;
};
// Every notice and status kept; the read ends at the first status that is not a working one.
async::Task<void> await_cancel(TwsStream<OrderItem>& stream, CancelRecord& record);
async::Task<void> await_cancel_acknowledgement(TwsStream<OrderItem>& stream, CancelRecord& record);

// The first open order's estimate ends the read.
async::Task<std::optional<WhatIfEstimate>> await_what_if(TwsStream<OrderItem>& stream,
                                                         std::optional<std::string>& last_text);

inline constexpr std::chrono::seconds kOrderIdWait{12};
inline constexpr std::string_view kOrderIdTimedOut =
    "Interactive Brokers did not answer the order id request within 12s.";

// A fresh API order id from the host, waited for at most kOrderIdWait (then RequestFailed with
// kOrderIdTimedOut). Every call sends its own request, whatever became of earlier ones.
async::Task<std::expected<std::int32_t, IbkrLinkError>> next_order_id(std::shared_ptr<IbkrSession> session);

}  // namespace placing

// The estimate of an open order's state, under the name the order readers use.
inline placing::WhatIfEstimate what_if_estimate(const tws::OrderState& state) {
  return placing::estimate_from_order_state(state);
}

}  // namespace kova::broker::ibkr
