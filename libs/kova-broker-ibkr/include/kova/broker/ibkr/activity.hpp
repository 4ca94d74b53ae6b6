// The order activity of an Interactive Brokers account: the book that merges open orders,
// order statuses and executions per order, its rendering into the shared order rows, and the
// reads of a session that fill it (the selected account's open and completed orders and
// executions) or look one open order up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/tws_session.hpp"
#include "kova/domain/broker.hpp"

namespace kova::broker::ibkr {

struct IbkrSession;

// One order as the open-order message describes it, merged with later statuses and fills.
struct OrderEntry {
  std::string symbol;
  std::string local_symbol;
  std::string security_type;
  std::string action;
  std::string order_type;
  std::string time_in_force;
  std::string status;
  std::string order_ref;
  std::string currency;
  double total_quantity = 0;
  double filled_quantity = 0;
  std::optional<double> limit_price;
  std::optional<double> aux_price;
  std::optional<double> average_fill_price;
  std::int64_t perm_id = 0;
  std::int32_t order_id = 0;
  bool operator==(const OrderEntry&) const = default;
};

// "perm-{permId}", or "api-{orderId}" when the perm id is 0.
std::string order_key(std::int64_t perm_id, std::int32_t order_id);

struct OrderActivityBook {
  std::vector<std::string> keys;  // first arrival order
  std::map<std::string, OrderEntry> entries;
};

void book_open_order(OrderActivityBook& book, OrderEntry entry);
void book_order_status(OrderActivityBook& book, std::int64_t perm_id, std::int32_t order_id, std::string_view status,
                       double filled_quantity, std::optional<double> average_fill_price);
void book_execution(OrderActivityBook& book, std::int64_t perm_id, double price, double quantity);

// The total quantity as a decimal, negative for SELL/SSHORT/SLONG; none when zero or not finite.
std::optional<Decimal> signed_quantity(double quantity, std::string_view action);

struct BookRows {
  std::vector<domain::BrokerOrder> orders;
  std::uint32_t total = 0;
};
// At most min(limit, 200) rows in first-arrival order; entries with an empty symbol left out.
BookRows book_rows(OrderActivityBook book, std::chrono::year_month_day today, std::size_t limit);

// An open-order or completed-order message as a book entry.
OrderEntry entry_of(const tws::Contract& contract, const tws::Order& order, const tws::OrderState& state);

// --- Reads of a session ---

enum class OrderScope : std::uint8_t { Open, Completed };
std::string_view scope_name(OrderScope scope);  // "Open", "Completed"

inline constexpr std::chrono::seconds kOrderStreamWait{25};
inline constexpr std::chrono::seconds kLookupWait{20};

struct OrderActivity {
  std::vector<domain::BrokerOrder> orders;
  std::uint32_t reported = 0;
  // Both order streams ended within their time; false when one ran out of it, so an order
  // missing from `orders` may still be at the host.
  bool complete = true;
};

// Merges one order stream into the book: order messages of the account (or of no account),
// notices and stream errors logged and kept as the stream's last text. Runs until the stream
// ends; the caller bounds it. Answers the client error that ended the stream, if one did.
async::Task<std::optional<TwsApiError>> collect_order_stream(TwsStream<OrderItem>& stream, std::string account,
                                                             OrderActivityBook& book,
                                                             std::optional<std::string>& last_text);
// Merges executions of the account (or of no account) into the book until the stream ends.
async::Task<void> collect_executions(TwsStream<ExecutionItem>& stream, std::string account, OrderActivityBook& book);

// The selected account's open and completed orders and executions (25 s per stream), rendered
// for `today`. An order stream that runs out of time leaves the read incomplete (it goes on);
// one cut by a lost connection fails it with that loss. No order at all with the read-only
// notice 321 latest is ReadOnlyHistory. The caller holds the link's lock and decides what a
// failure does to the session.
async::Task<std::expected<OrderActivity, IbkrLinkError>> read_order_activity(std::shared_ptr<IbkrSession> session,
                                                                             std::string selected_account,
                                                                             std::size_t limit,
                                                                             std::chrono::year_month_day today);

struct OpenOrderMatch {
  std::string local_symbol;
  std::int32_t order_id = 0;
  bool same_client = false;
  bool operator==(const OpenOrderMatch&) const = default;
};

// Reads open-order messages until one matches the key (the perm id in decimal, or "api-" and
// the order id when the perm id is 0) among those of the account (or of no account); leaves
// `found` empty when the stream ends first. Notices and stream errors go to `last_text`; answers
// the client error that ended the stream, if one did.
async::Task<std::optional<TwsApiError>> collect_open_order(TwsStream<OrderItem>& stream, std::string key,
                                                           std::string account, std::int32_t client_id,
                                                           std::optional<OpenOrderMatch>& found,
                                                           std::optional<std::string>& last_text);

// What one lookup saw: the order, or none and whether that is because the open orders ended
// without it (timed_out false) or the 20 s ran out first (timed_out true: nothing is known).
struct OpenOrderLookup {
  std::optional<OpenOrderMatch> found;
  bool timed_out = false;
};

// Looks one open order up within 20 s. A lost connection while reading fails it with that loss.
async::Task<std::expected<OpenOrderLookup, IbkrLinkError>> open_order_lookup(std::shared_ptr<IbkrSession> session,
                                                                              std::string key, std::string account,
                                                                              std::optional<std::string>& last_text);

}  // namespace kova::broker::ibkr
