// The order activity book, its rendering and the order reads of a session.
#include "kova/broker/ibkr/activity.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/mapping.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/log/log.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::broker::ibkr {

namespace {

// Gathers a session's orders into a book of raw entries and renders the book as broker rows. A
// full read goes through open orders, completed orders and executions in that order over one book:
// a completed order replaces the open entry of the same key, and executions fill gaps in entries
// already there. The collectors write into the caller's book by reference, so what arrived before
// a timeout is kept. A separate lookup scans the open orders for a single id and stops at the
// first match.
constexpr std::string_view kTarget = "kova.broker.ibkr";

// A figure the host sent: absent when missing, zero or not finite.
std::optional<Decimal> figure(std::optional<double> v) {
  if (!v || !std::isfinite(*v) || *v == 0) return std::nullopt;
  return decimal_from_double(*v);
}

bool is_sell(std::string_view action) {
  // Case and outer blanks do not matter; text outside these three, empty included, counts as a
  // buy.
  const std::string a = text::to_ascii_upper(text::trim(action));
  return a == "SELL" || a == "SSHORT" || a == "SLONG";
}

bool belongs(std::string_view message_account, std::string_view account) {
  // A message without an account is accepted. Just the message side is trimmed, so callers must
  // pass an account that is trimmed already.
  const auto a = text::trim(message_account);
  return a.empty() || a == account;
}

// Rust-like debug text of an optional text, as the timeout record shows it.
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace

// The permanent id wins when there is one: ids 812 and 5 give "perm-812", ids 0 and 5 give
// "api-5". The prefixes keep equal numbers of the two kinds apart.
std::string order_key(std::int64_t perm_id, std::int32_t order_id) {
  if (perm_id != 0) return "perm-" + std::to_string(perm_id);
  return "api-" + std::to_string(order_id);
}

void book_open_order(OrderActivityBook& book, OrderEntry entry) {
  const std::string key = order_key(entry.perm_id, entry.order_id);
  auto it = book.entries.find(key);
  if (it != book.entries.end()) {
    // A repeated order replaces the entry, but a missing price or a zero fill must not wipe what
    // is known: after a status of 3 filled at 1.25, a repeat without fill figures keeps both.
    if (!entry.average_fill_price) entry.average_fill_price = it->second.average_fill_price;
    if (entry.filled_quantity == 0) entry.filled_quantity = it->second.filled_quantity;
    it->second = std::move(entry);
    return;
  }
  // The key list holds the order of first arrival, which the map does not promise to keep. A key
  // is added just with a new entry, so a repeat keeps its place and yields no second row.
  book.keys.push_back(key);
  book.entries.emplace(key, std::move(entry));
}

void book_order_status(OrderActivityBook& book, std::int64_t perm_id, std::int32_t order_id, std::string_view status,
                       double filled_quantity, std::optional<double> average_fill_price) {
  auto it = book.entries.find(order_key(perm_id, order_id));
  if (it == book.entries.end()) return;
  const auto trimmed = text::trim(status);
  if (!trimmed.empty()) it->second.status = std::string(trimmed);
  // Unlike a repeated open order, a status overwrites the filled quantity even with 0; a blank
  // status text or a missing price leaves the old value.
  it->second.filled_quantity = filled_quantity;
  if (average_fill_price) it->second.average_fill_price = average_fill_price;
}

void book_execution(OrderActivityBook& book, std::int64_t perm_id, double price, double quantity) {
  // No order id is passed on here, so a zero permanent id would look up "api-0" and could fill in
  // an unrelated order.
  if (perm_id == 0) return;
  auto it = book.entries.find(order_key(perm_id, 0));
  if (it == book.entries.end()) return;
  if (!it->second.average_fill_price) it->second.average_fill_price = price;
  if (it->second.filled_quantity == 0) it->second.filled_quantity = quantity;
}

// The sign comes from the action alone: 5 with SELL gives -5, and a negative input loses its own
// sign first. None for zero, for a value that is not finite and for one that does not convert.
std::optional<Decimal> signed_quantity(double quantity, std::string_view action) {
  if (!std::isfinite(quantity) || quantity == 0) return std::nullopt;
  auto d = decimal_from_double(std::abs(quantity));
  if (!d) return std::nullopt;
  return is_sell(action) ? -*d : *d;
}

BookRows book_rows(OrderActivityBook book, std::chrono::year_month_day today, std::size_t limit) {
  BookRows out;
  // At most 200 rows, whatever the caller asks for; a limit of 0 gives no rows but still a total.
  const std::size_t cap = std::min<std::size_t>(limit, 200);
  for (const auto& key : book.keys) {
    // Counts rendered rows rather than visited keys, so entries skipped below do not use up the
    // limit.
    if (out.orders.size() >= cap) break;
    auto it = book.entries.find(key);
    if (it == book.entries.end()) continue;
    const OrderEntry& e = it->second;
    domain::BrokerOrder row;
    row.asset_class = asset_class_of(e.security_type);
    // An option is named by its local symbol, which tells the contract; the plain symbol is the
    // fallback when that is blank.
    if (row.asset_class == domain::AssetClass::Option && !text::trim(e.local_symbol).empty()) {
      row.symbol = normalise_symbol(e.local_symbol, row.asset_class);
    } else {
      row.symbol = text::to_ascii_upper(text::trim(e.symbol));
    }
    if (row.symbol.empty()) continue;
    // The permanent id appears without the "perm-" prefix of the book key. collect_open_order
    // builds its ids in this same form, so the two must change together.
    row.id = e.perm_id != 0 ? std::to_string(e.perm_id) : "api-" + std::to_string(e.order_id);
    if (const auto ref = text::trim(e.order_ref); !ref.empty()) row.client_order_id = std::string(ref);
    row.option = domain::parse_occ_option_symbol(row.symbol, today);
    row.quantity = signed_quantity(e.total_quantity, e.action);
    // Takes the sign of the order: a SELL of 10 with 4 filled gives -10 and -4. No fill shows as
    // zero, not as absent.
    row.filled_quantity = signed_quantity(e.filled_quantity, e.action).value_or(Decimal::zero());
    row.filled_average_price = figure(e.average_fill_price);
    row.order_type = std::string(text::trim(e.order_type));
    row.time_in_force = std::string(text::trim(e.time_in_force));
    const std::string type = text::to_ascii_upper(row.order_type);
    // Market orders show no limit price, even when the host sent a figure in that field.
    if (!type.starts_with("MKT") && type != "MOC") row.limit_price = figure(e.limit_price);
    row.stop_price = figure(e.aux_price);
    row.status = std::string(text::trim(e.status));
    row.open = domain::parse_order_status(row.status);
    if (!e.currency.empty()) row.currency = e.currency;
    out.orders.push_back(std::move(row));
  }
  // Counts the whole book, including entries without a symbol and those past the cap: 250 entries
  // read with a limit of 500 give at most 200 rows and a total of 250.
  out.total = static_cast<std::uint32_t>(std::min<std::size_t>(book.entries.size(), std::numeric_limits<std::uint32_t>::max()));
  return out;
}

OrderEntry entry_of(const tws::Contract& contract, const tws::Order& order, const tws::OrderState& state) {
  OrderEntry e;
  e.symbol = contract.symbol;
  e.local_symbol = contract.local_symbol;
  e.security_type = contract.sec_type;
  e.currency = contract.currency;
  e.action = order.action;
  e.order_type = order.order_type;
  e.time_in_force = order.tif;
  e.status = state.status;
  e.order_ref = order.order_ref;
  // Missing quantities become 0 here; the negated comparison further down also catches a total
  // that is not a number.
  e.total_quantity = order.total_quantity ? order.total_quantity->to_f64() : 0;
  e.filled_quantity = order.filled_quantity ? order.filled_quantity->to_f64() : 0;
  // A host that reports no total quantity (0) still says how much was filled.
  if (!(e.total_quantity > 0)) e.total_quantity = e.filled_quantity;
  e.limit_price = order.limit_price;
  e.aux_price = order.aux_price;
  e.perm_id = order.perm_id;
  e.order_id = order.order_id;
  return e;
}

std::string_view scope_name(OrderScope scope) { return scope == OrderScope::Open ? "Open" : "Completed"; }

// Returns the last client error seen, or none, once the stream ends. The stream, the book and
// last_text are held by reference and must outlive the task.
async::Task<std::optional<TwsApiError>> collect_order_stream(TwsStream<OrderItem>& stream, std::string account,
                                                             OrderActivityBook& book,
                                                             std::optional<std::string>& last_text) {
  std::optional<TwsApiError> failed;
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return failed;
    // Copied before the item is moved into pass_stream_item. The loop then goes on until the
    // stream itself ends.
    if (const auto* error = std::get_if<TwsApiError>(&*next)) failed = *error;
    auto data = pass_stream_item(std::move(*next), last_text);
    if (!data) continue;
    if (auto* open = std::get_if<tws::OpenOrderMsg>(&*data)) {
      if (belongs(open->order.account, account)) book_open_order(book, entry_of(open->contract, open->order, open->state));
    } else if (auto* done = std::get_if<tws::CompletedOrderMsg>(&*data)) {
      if (belongs(done->order.account, account)) book_open_order(book, entry_of(done->contract, done->order, done->state));
    } else if (auto* status = std::get_if<tws::OrderStatusMsg>(&*data)) {
      // Statuses carry no account: they only complete an order already in the book.
      book_order_status(book, status->perm_id, status->order_id, status->status,
                        status->filled ? status->filled->to_f64() : 0, status->avg_fill_price);
    }
  }
}

// Errors in this stream are not reported: executions just add fill figures to orders already
// booked.
async::Task<void> collect_executions(TwsStream<ExecutionItem>& stream, std::string account, OrderActivityBook& book) {
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return;
    std::optional<std::string> ignored;
    auto data = pass_stream_item(std::move(*next), ignored);
    if (!data) continue;
    auto* execution = std::get_if<tws::ExecutionDataMsg>(&*data);
    if (execution == nullptr || !belongs(execution->execution.account, account)) continue;
    const auto& e = execution->execution;
    // Passes the order's average price and cumulative quantity, not the figures of the single
    // fill.
    book_execution(book, e.perm_id, e.avg_price, e.cum_qty ? e.cum_qty->to_f64() : 0);
  }
}

namespace {

// One order stream of the read, 25 s from its opening: true when the stream ended within them.
// A stream cut by the client (the connection was lost) fails the read: its book is partial.
async::Task<std::expected<bool, IbkrLinkError>> read_scope(std::shared_ptr<IbkrSession> session, OrderScope scope,
                                                           std::string account, OrderActivityBook& book) {
  auto opening = scope == OrderScope::Open ? session->client->open_orders() : session->client->completed_orders();
  // Waiting for the request to open lies outside the timeout, which covers just the collecting.
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(error_from_api(opened.error()));
  auto stream = std::move(*opened);
  std::optional<std::string> last_text;
  auto collecting = collect_order_stream(*stream, account, book, last_text);
  auto collected = co_await async::with_timeout(std::move(collecting), kOrderStreamWait);
  // Runs on each path once collecting is over, so a timed-out subscription does not stay open with
  // the host.
  stream->cancel();
  if (!collected) {
    log::info(kTarget, "ibkr_order_stream_timeout",
              {{"scope", scope_name(scope)}, {"collected", book.entries.size()}, {"notice", debug_text(last_text)}});
    // A timeout is no error: the entries so far stay in the book and the caller marks the result
    // incomplete.
    co_return false;
  }
  // The outer value tells whether the time sufficed, the inner one whether the client reported an
  // error.
  if (*collected) co_return std::unexpected(error_from_api(**collected));
  co_return true;
}

}  // namespace

async::Task<std::expected<OrderActivity, IbkrLinkError>> read_order_activity(std::shared_ptr<IbkrSession> session,
                                                                             std::string selected_account,
                                                                             std::size_t limit,
                                                                             std::chrono::year_month_day today) {
  // Trimmed because belongs() compares it as it stands.
  const std::string account(text::trim(selected_account));
  OrderActivityBook book;
  bool complete = true;
  // Completed orders come second so that their final state replaces the open one of the same key.
  for (auto scope : {OrderScope::Open, OrderScope::Completed}) {
    auto reading = read_scope(session, scope, account, book);
    auto read = co_await std::move(reading);
    // An error in either scope drops the whole read, whereas a timeout clears the flag and the
    // next scope is still read.
    if (!read) co_return std::unexpected(std::move(read.error()));
    complete = complete && *read;
  }
  auto opening = session->client->executions();
  auto opened = co_await std::move(opening);
  // Executions are optional: without them the orders are still returned, and the complete flag
  // does not change.
  if (!opened) {
    log::info(kTarget, "ibkr_executions_unavailable", {{"error", tws::error_text(opened.error())}});
  } else {
    auto stream = std::move(*opened);
    auto collecting = collect_executions(*stream, account, book);
    (void)co_await async::with_timeout(std::move(collecting), kOrderStreamWait);  // a timeout here is silent
    stream->cancel();
  }
  // An empty book under a read-only notice is reported as an error, since an empty list would look
  // like an account without orders. Orders that did arrive are returned despite the notice.
  if (book.entries.empty() && notice_is_read_only(*session)) {
    co_return std::unexpected(IbkrLinkError{IbkrLinkErrorKind::ReadOnlyHistory, {}, {}, 0});
  }
  auto rows = book_rows(std::move(book), today, limit);
  co_return OrderActivity{std::move(rows.orders), rows.total, complete};
}

async::Task<std::optional<TwsApiError>> collect_open_order(TwsStream<OrderItem>& stream, std::string key,
                                                           std::string account, std::int32_t client_id,
                                                           std::optional<OpenOrderMatch>& found,
                                                           std::optional<std::string>& last_text) {
  std::optional<TwsApiError> failed;
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return failed;
    if (const auto* error = std::get_if<TwsApiError>(&*next)) failed = *error;
    auto data = pass_stream_item(std::move(*next), last_text);
    if (!data) continue;
    auto* open = std::get_if<tws::OpenOrderMsg>(&*data);
    if (open == nullptr || !belongs(open->order.account, account)) continue;
    // The id form of book_rows: permanent id 812 gives "812", and without one order id 5 gives
    // "api-5".
    const std::string message_key = open->order.perm_id != 0 ? std::to_string(open->order.perm_id)
                                                             : "api-" + std::to_string(open->order.order_id);
    if (message_key != key) continue;
    // The last value tells whether this session's client id placed the order.
    found = OpenOrderMatch{open->contract.local_symbol, open->order.order_id, open->order.client_id == client_id};
    // A match ends the scan with the stream unread to its end, and outweighs an error seen
    // earlier; the caller cancels the stream.
    co_return std::nullopt;
  }
}

async::Task<std::expected<OpenOrderLookup, IbkrLinkError>> open_order_lookup(std::shared_ptr<IbkrSession> session,
                                                                              std::string key, std::string account,
                                                                              std::optional<std::string>& last_text) {
  const std::string k(text::trim(key));
  const std::string a(text::trim(account));
  auto opening = session->client->open_orders();
  auto opened = co_await std::move(opening);
  if (!opened) {
    // A request that cannot be opened is reported as RequestFailed with its text, while an error
    // inside the stream goes through error_from_api below.
    co_return std::unexpected(IbkrLinkError{IbkrLinkErrorKind::RequestFailed, tws::error_text(opened.error()), {}, 0});
  }
  auto stream = std::move(*opened);
  OpenOrderLookup out;
  auto looking = collect_open_order(*stream, k, a, session->client_id, out.found, last_text);
  auto looked = co_await async::with_timeout(std::move(looking), kLookupWait);
  stream->cancel();
  // Checked before the timeout and the error, so a match already written to out.found counts
  // whatever ended the scan.
  if (out.found) co_return out;
  if (!looked) {
    // Keeps "not found in time" apart from "not there": without this flag, an empty result means
    // the stream ended with no match.
    out.timed_out = true;
    co_return out;
  }
  if (*looked) co_return std::unexpected(error_from_api(**looked));
  co_return out;
}

}  // namespace kova::broker::ibkr
