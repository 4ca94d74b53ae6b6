// Order submission claims (one per order reference, so an order is never sent twice) and the
// broker order blotter (an append-only event log kept to its newest 8,000 rows).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/trading.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::orders {

using kova::domain::BlotterEventKind;
using kova::domain::OrderKind;
using kova::domain::OrderTif;

// The claim to insert; every value is the caller's and is stored as given.
struct OrderSubmissionClaim {
  std::string client_ref;  // the idempotency key
  std::string broker_id;   // "alpaca" or "ibkr"
  std::string mode;        // "paper" or "live"
  std::string account_id;
  std::string symbol;
  std::string signed_quantity;  // decimal text
  std::string order_type;       // the broker's word, e.g. "MKT" or "LMT"
  std::string submitted_at;
  std::optional<std::string> limit_price;
};

// The broker's answer to a claim.
struct OrderSubmissionSettlement {
  std::string state;  // "placed", "refused" or "unknown"; never "claimed"
  std::optional<std::int64_t> perm_id;
  std::optional<std::int64_t> api_order_id;
  std::optional<std::int64_t> client_id;
  std::optional<std::int64_t> conid;
  std::optional<std::string> message;
  std::string settled_at;
};

struct OrderSubmissionRow {
  std::string client_ref;
  std::string broker_id;
  std::string mode;
  std::string account_id;
  std::string state;
  std::optional<std::int64_t> perm_id;
  std::optional<std::int64_t> api_order_id;
  std::optional<std::int64_t> client_id;
  std::optional<std::int64_t> conid;
  std::string symbol;
  std::string signed_quantity;
  std::string order_type;
  std::optional<std::string> limit_price;
  std::optional<std::string> message;
  std::string submitted_at;
  std::optional<std::string> settled_at;

  bool operator==(const OrderSubmissionRow&) const = default;
};

struct BlotterEventDraft {
  std::string client_order_id;                 // not blank, at most 200 bytes
  std::optional<std::string> broker_order_id;  // at most 200 bytes
  BlotterEventKind event = BlotterEventKind::Intent;
  std::string symbol;  // not blank, at most 200 bytes
  kova::Decimal quantity;
  OrderKind order_type = OrderKind::Market;
  OrderTif time_in_force = OrderTif::Day;
  std::optional<kova::Decimal> limit_price;
  std::optional<kova::Decimal> fill_quantity;
  std::optional<kova::Decimal> fill_price;
  std::string detail;       // at most 4,000 bytes
  std::string recorded_at;  // RFC 3339
};

struct BlotterEventRow {
  std::int64_t id = 0;
  std::string client_order_id;
  std::optional<std::string> broker_order_id;
  BlotterEventKind event = BlotterEventKind::Intent;
  std::string symbol;
  kova::Decimal quantity;
  OrderKind order_type = OrderKind::Market;
  OrderTif time_in_force = OrderTif::Day;
  std::optional<kova::Decimal> limit_price;
  std::optional<kova::Decimal> fill_quantity;
  std::optional<kova::Decimal> fill_price;
  std::string detail;
  std::string recorded_at;
};

inline constexpr std::int64_t blotter_row_limit = 8000;

// None when the claim was made now; the stored row, unchanged, when the reference was
// already claimed (the caller then answers from it instead of sending the order again).
std::expected<std::optional<OrderSubmissionRow>, StorageError> claim_submission(Store& store,
                                                                               const OrderSubmissionClaim& claim);
// Writes the outcome; identifiers stored by an earlier settlement are kept when absent here.
// Settling a reference without a claim changes nothing and succeeds.
std::expected<void, StorageError> settle_submission(Store& store, std::string_view client_ref,
                                                    const OrderSubmissionSettlement& settlement);
// Stores the order id a claim is about to be sent under, with the client id it goes out as,
// before anything is sent: a later session then starts above it even when the outcome is never
// settled. Fails (InvalidPaperOrder) when no claim has that reference.
std::expected<void, StorageError> record_api_order_id(Store& store, std::string_view client_ref,
                                                      std::int64_t api_order_id, std::int64_t client_id);
// Claims of the broker and account still "claimed" or "unknown", oldest submitted_at first.
std::expected<std::vector<OrderSubmissionRow>, StorageError> open_submissions(Store& store, std::string_view broker_id,
                                                                              std::string_view account_id);
// The highest API order id stored with a claim of the broker, account and client id, whatever
// the claim's state; none when no such claim carries one.
std::expected<std::optional<std::int64_t>, StorageError> highest_api_order_id(Store& store, std::string_view broker_id,
                                                                              std::string_view account_id,
                                                                              std::int64_t client_id);

// Checks and appends one event, then trims the blotter to its newest 8,000 rows.
std::expected<std::int64_t, StorageError> record_broker_order_event(Store& store, const BlotterEventDraft& draft);
// The newest rows by id, at most min(limit, 8000). A row that does not read back is left out
// with a warning naming it ("event=broker_order_unreadable row_id=<id>", kova.storage).
std::expected<std::vector<BlotterEventRow>, StorageError> recent_broker_orders(Store& store, std::uint64_t limit);

}  // namespace kova::storage::orders
