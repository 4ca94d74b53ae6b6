// The order side's requests to Alpaca's paper trading REST: one request step that races the
// token and words transport failures, the wording of a refused request, and the order list read
// page by page. Submission and cancel build their own requests on the same step.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/broker.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/alpaca/trading.hpp"
#include "kova/provider/rest_endpoint.hpp"

namespace kova::provider::alpaca::trading {

inline constexpr std::string_view kRequestCancelled = "The request was cancelled.";
inline constexpr std::string_view kOrderTimedOut =
    "Alpaca did not answer in time. The order may still have been accepted \u2014 retrying is safe, because it "
    "carries the same order id.";
inline constexpr std::string_view kOrderUnreachable = "Alpaca could not be reached.";
inline constexpr std::string_view kOrderUnreadable = "Alpaca's answer could not be read.";

// A page of the order list holds at most this many orders.
inline constexpr std::size_t kOrderPage = 500;

// Where a read waits in the host's bound: among the reads, or ahead of them with the orders and
// cancels, as a read that one of them needs on its way (the cancel's order list, a lookup of an
// order or a cancel whose answer never came, a cancel's answer).
enum class ReadLane : std::uint8_t { Reads, Orders };

// Sends the request through the order client raced against the token and answers whatever
// status came back; a redirect is such an answer, never followed. A transport failure is logged
// by the client (warn, kova.orders, "broker_request_failed path=<path> error=<text>") and worded:
// the timeout sentence for a time limit, else kOrderUnreachable; the token first:
// kRequestCancelled (a read only: an order or a cancel written before the token fired is an open
// outcome, see place_order and cancel_order).
async::Task<std::expected<http::Response, AlpacaOrderError>> send_order_request(const RestEndpoint& client,
                                                                                http::Request request,
                                                                                std::string path,
                                                                                async::CancellationToken token);

// A refused request (status outside 2xx): the answer's own "message", trimmed, with a full stop
// added unless it ends with one; without one, "Alpaca answered <status> to the order.".
AlpacaOrderError refusal_error(std::uint16_t status, std::string_view body);

// A request answered by a JSON array of orders: 401 and 403 are CredentialsRejected (the body
// unread), another refusal is worded by refusal_error, an unreadable 2xx body kOrderUnreadable.
async::Task<std::expected<std::vector<RawOrder>, AlpacaOrderError>> read_order_list(const RestEndpoint& client,
                                                                                    http::Request request,
                                                                                    std::string path,
                                                                                    async::CancellationToken token);

// The query of one page: status all or open, limit 500, ascending, not nested, then the cursor.
http::Request order_list_request(std::optional<std::string_view> cursor, bool all);

// Every order from the cursor on, oldest submission first: pages of 500 while they come back
// full, the next cursor being the raw page's last "submitted_at" (a page whose cursor does not
// move, or without one, ends the listing). Any failure drops what was gathered.
async::Task<std::expected<std::vector<domain::BrokerOrder>, AlpacaOrderError>> list_orders(
    const RestEndpoint& client, std::optional<std::string> cursor, bool all, async::CancellationToken token,
    std::chrono::year_month_day today);

// The most recent orders, newest first, in one request of `limit` rows: status all, descending,
// not nested, in `lane`. Failures as read_order_list's.
async::Task<std::expected<std::vector<domain::BrokerOrder>, AlpacaOrderError>> recent_orders(
    const RestEndpoint& client, std::uint16_t limit, async::CancellationToken token, std::chrono::year_month_day today,
    ReadLane lane = ReadLane::Reads);

// --- Placing, looking up and cancelling one order ---

// The body of an order request (Alpaca's own keys).
struct OrderSubmission {
  std::string client_order_id;
  std::string symbol;
  Decimal signed_quantity;  // the side comes from its sign
  bool limit = false;
  bool good_till_cancelled = false;
  std::optional<Decimal> limit_price;
};

// The answer when Alpaca may hold the order and a lookup by its client order id did not show it.
inline constexpr std::string_view kOrderFateOpen =
    "Kova cannot tell whether Alpaca placed this order. It may be live. Check Alpaca before placing it again "
    "\u2014 submitting this ticket again is safe, because it carries the same order id.";

// {"client_order_id","symbol","qty","side","type","time_in_force","limit_price"}: the quantity
// unsigned and normalised as a JSON string, "buy" unless negative, the limit price or null.
std::string order_submission_body(const OrderSubmission& order);

// What a placement came to: the order or the error, and whether the answer rests on an
// earlier attempt (Alpaca refused the client order id as a duplicate).
struct PlacementOutcome {
  std::expected<domain::BrokerOrder, AlpacaOrderError> order;
  bool replayed = false;
  // The order may or may not exist (Alpaca may hold it, and the lookup did not show it): the
  // error's sentence says so; it is neither placed nor refused.
  bool unknown = false;
};

// A refusal sentence that names "client_order_id" with "exist" or "unique" (ASCII case ignored):
// the order is at Alpaca already.
bool names_duplicate_order(std::string_view sentence);

// An order Alpaca answers is this ticket's only when its client order id, symbol (ASCII case
// and blanks around it ignored), side and quantity are the ticket's.
bool is_ticket_order(const RawOrder& raw, const OrderSubmission& order);

// "Alpaca answered <status> to the order, so Kova cannot tell whether it was placed.
// Submitting this ticket again is safe: it carries the same order id."
std::string server_failure_sentence(std::uint16_t status);

// POST /v2/orders, once: the transport never sends it again by itself (a connection of its
// own), so only the lookup below decides what a failure left behind. 401/403
// CredentialsRejected; a 2xx answer that is this ticket's order (is_ticket_order) and maps is
// the outcome. Alpaca may hold the order after a 2xx whose order does not read, map or match the
// ticket, after a request that went out and got no answer (a time limit, a broken connection),
// after an answer whose body was cut or could not be read after its status came in, after a
// redirect, after a 5xx, and after a refusal that names_duplicate_order (then the outcome is
// marked replayed): the order is looked up once by its client order id (ahead of the host's
// reads, see ReadLane) and answered when the lookup shows this ticket's order, else the outcome is unknown (server_failure_sentence after a
// 5xx, otherwise kOrderFateOpen). The token that fires once the order was written leaves it open
// the same way (the lookup runs under that token: a fired one leaves no time for it). A request
// that never left (no connection, no address, still queued when the token fired) fails with its
// transport sentence or kRequestCancelled; another status is refused by refusal_error.
// `on_written` is called on the transport's thread each time the order is about to be written
// (quick, non-throwing).
async::Task<PlacementOutcome> place_order(const RestEndpoint& client, OrderSubmission order,
                                          async::CancellationToken token, std::chrono::year_month_day today,
                                          std::function<void()> on_written = {});

// GET /v2/orders:by_client_order_id: the order, none for 404 (or an order the mapping leaves out);
// a redirect is refused as any other status is.
async::Task<std::expected<std::optional<domain::BrokerOrder>, AlpacaOrderError>> order_by_client_id(
    const RestEndpoint& client, std::string client_order_id, async::CancellationToken token,
    std::chrono::year_month_day today);

// The answer of a lookup that is not the ticket's own order (is_ticket_order), or does not map.
inline constexpr std::string_view kNotTheTicketsOrder = "Alpaca answered the lookup with an order that is not this one.";

// The ticket's order as a lookup by its client order id finds it, in `lane`: the order when the
// answer is this ticket's (is_ticket_order) and maps, none for 404; any other order fails with
// kNotTheTicketsOrder, whatever the server says, and other failures as order_by_client_id's.
async::Task<std::expected<std::optional<domain::BrokerOrder>, AlpacaOrderError>> ticket_order_by_client_id(
    const RestEndpoint& client, OrderSubmission ticket, async::CancellationToken token,
    std::chrono::year_month_day today, ReadLane lane = ReadLane::Reads);

// The answer when Alpaca had a cancel and its outcome could not be read, nor settled by a lookup.
inline constexpr std::string_view kCancelFateOpen =
    "Kova cannot tell whether Alpaca cancelled this order; it may still be working. Refresh the orders view to see "
    "its state before cancelling it again.";

struct CancelOutcome {
  // Accepted on 2xx; otherwise the refusal (refusal_error, CredentialsRejected for 401/403) or
  // the transport's failure.
  std::expected<void, AlpacaOrderError> answer;
  // The cancel went out whole (or Alpaca began an answer that could not be read) and no answer
  // says what came of it: Alpaca may have cancelled. `answer` then fails with kCancelFateOpen,
  // and `looked_up` is the order as one lookup showed it afterwards, none when that lookup failed.
  bool open = false;
  std::optional<domain::BrokerOrder> looked_up;
};

// DELETE /v2/orders/{id} (the id percent-encoded), sent once as the order is. When Alpaca had it
// and no answer can be read (a time limit, a connection broken after the request was written, a
// cut answer, the token once it was written), the outcome is open and GET /v2/orders/{id} is asked
// once under the same token, ahead of the host's reads; a lookup that fails, answers another status or another order, or
// does not map leaves `looked_up` empty. A cancel that never left fails with its transport
// sentence (kRequestCancelled for the token); a redirect is refused as any status is.
// `on_written` as place_order's.
async::Task<CancelOutcome> cancel_order(const RestEndpoint& client, std::string order_id, async::CancellationToken token,
                                       std::chrono::year_month_day today, std::function<void()> on_written = {});

}  // namespace kova::provider::alpaca::trading
