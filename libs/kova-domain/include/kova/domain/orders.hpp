// The order side's records: the ticket as typed and its preview, the refusal shared by preview
// and submission, the submission's answer, the estimate, order alerts, the inputs of the order
// and paper-book commands, and the live marks the portfolio is valued with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/broker.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/enums/trading.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// The ticket as typed; the quantity is signed (a negative one sells).
struct OrderIntent {
  std::string symbol;
  Decimal quantity;
  OrderKind order_type = OrderKind::Market;
  OrderTif time_in_force = OrderTif::Day;
  std::optional<Decimal> limit_price;
  std::optional<Decimal> reference_price;
  std::optional<BrokerId> broker;
  bool operator==(const OrderIntent&) const = default;
};

struct OrderRefusal {
  RefusalField field = RefusalField::Symbol;
  std::string message;
  bool operator==(const OrderRefusal&) const = default;
};

struct OrderPreview {
  std::optional<std::string> token;
  std::optional<Instrument> instrument;
  std::optional<OptionReading> option;
  Decimal quantity;
  OrderKind order_type = OrderKind::Market;
  OrderTif time_in_force = OrderTif::Day;
  std::optional<Decimal> limit_price;
  std::optional<Decimal> reference_price;
  std::optional<Decimal> estimated_notional;
  Decimal contract_multiplier = Decimal::one();
  std::optional<std::string> confirmation;
  std::optional<OrderRefusal> refusal;
  BrokerId broker = BrokerId::Alpaca;
  bool operator==(const OrderPreview&) const = default;
};

// The inputs of submit_order, estimate_order and cancel_order (object or one-element array).
struct SubmitOrderInput {
  std::string token;
};
struct EstimateOrderInput {
  std::string token;
};
struct CancelOrderInput {
  std::string order_id;
};
// get_orders: the number of broker orders wanted (clamped to 200 by the command).
struct OrdersRequest {
  std::uint16_t limit = 0;
};

// What became of a submission: at most one of order, refusal and unknown.
struct SubmitOrderResult {
  std::optional<BrokerOrder> order;
  std::optional<OrderRefusal> refusal;
  bool replayed = false;
  std::string client_order_id;
  std::optional<std::string> unknown;
  bool operator==(const SubmitOrderResult&) const = default;
};

// The broker's own view of a ticket before it is placed.
struct OrderEstimate {
  BrokerId broker = BrokerId::Alpaca;
  std::optional<Decimal> commission;
  std::optional<std::string> commission_currency;
  std::optional<Decimal> initial_margin_after;
  std::optional<Decimal> maintenance_margin_after;
  std::optional<Decimal> equity_with_loan_after;
  std::optional<std::string> warning;
  std::optional<std::string> unavailable;
  bool operator==(const OrderEstimate&) const = default;
};

struct OrderAlert {
  std::string id;  // "cancel:{order}" or "fill:{order}:{cumulative quantity}"
  OrderAlertKind kind = OrderAlertKind::Filled;
  std::string symbol;
  Decimal quantity;
  std::optional<Decimal> price;
  std::string occurred_at;
  bool operator==(const OrderAlert&) const = default;
};

// --- The paper book's commands ---

struct SavePaperAccountInput {
  std::string base_currency;  // a checked currency code
  Decimal opening_cash;
};
struct RecordPaperFillInput {
  Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  Decimal quantity;
  Decimal price;
  Decimal fees;
  std::string filled_at;
  std::string note;
};
struct DeletePaperFillInput {
  std::int64_t id = 0;
};

// A price the UI already holds for an instrument.
struct LiveMark {
  std::string instrument_id;
  Decimal price;
  std::string currency;
  ProviderId provider = ProviderId::Alpaca;
  std::string observed_at;
  bool stale = false;
};
struct PortfolioRequest {
  std::vector<LiveMark> live_marks;
  bool refresh_marks = false;
};

const json::Record<OrderIntent>& json_record(std::type_identity<OrderIntent>);
const json::Record<OrderRefusal>& json_record(std::type_identity<OrderRefusal>);
const json::Record<OrderPreview>& json_record(std::type_identity<OrderPreview>);
const json::Record<SubmitOrderInput>& json_record(std::type_identity<SubmitOrderInput>);
const json::Record<EstimateOrderInput>& json_record(std::type_identity<EstimateOrderInput>);
const json::Record<CancelOrderInput>& json_record(std::type_identity<CancelOrderInput>);
const json::Record<OrdersRequest>& json_record(std::type_identity<OrdersRequest>);
const json::Record<BrokerOrder>& json_record(std::type_identity<BrokerOrder>);
const json::Record<SubmitOrderResult>& json_record(std::type_identity<SubmitOrderResult>);
const json::Record<OrderEstimate>& json_record(std::type_identity<OrderEstimate>);
const json::Record<OrderAlert>& json_record(std::type_identity<OrderAlert>);
const json::Record<SavePaperAccountInput>& json_record(std::type_identity<SavePaperAccountInput>);
const json::Record<RecordPaperFillInput>& json_record(std::type_identity<RecordPaperFillInput>);
const json::Record<DeletePaperFillInput>& json_record(std::type_identity<DeletePaperFillInput>);
const json::Record<LiveMark>& json_record(std::type_identity<LiveMark>);
const json::Record<PortfolioRequest>& json_record(std::type_identity<PortfolioRequest>);

}  // namespace kova::domain
