// The order side's request step, refusal wording and the paged order list.
#include "kova/provider/alpaca/order_requests.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/notify.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/value.hpp"
#include "kova/json/writer.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::alpaca::trading {

namespace {

AlpacaOrderError failed(std::string_view sentence) {
  return AlpacaOrderError{AlpacaOrderError::Kind::Failed, std::string(sentence)};
}

// Every status is the caller's to judge: refusals carry the broker's own sentence.
const StatusTable& every_status_answers() {
  static const StatusTable table = StatusTable::standard().answer(100, 599);
  return table;
}

// Invalid UTF-8 sequences become U+FFFD, so a refusal sentence is always text.
std::string valid_utf8(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t pos = 0; pos < body.size();) text::append_utf8(out, text::next_char(body, pos));
  return out;
}

}  // namespace

namespace {

// A status outside 2xx as the order side's error: the keys refused, or the broker's refusal.
std::optional<AlpacaOrderError> status_error(const http::Response& answer) {
  if (answer.status == 401 || answer.status == 403) {
    return AlpacaOrderError{AlpacaOrderError::Kind::CredentialsRejected, {}};
  }
  if (answer.status < 200 || answer.status > 299) {
    return refusal_error(static_cast<std::uint16_t>(answer.status), valid_utf8(answer.body));
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A failed request step, and whether Alpaca may have acted on the request: the request had gone
// out before the failure (a time limit, a broken connection or the token while waiting for the
// answer), or Alpaca had begun to answer (its status had come in and the body could not be read
// whole).
struct StepFailure {
  AlpacaOrderError error;
  bool reached = false;
};

// Whether the request was written, as the transport's hook heard it. The hook's copies share one
// hold; the transport drops them with the request, and from then on no copy can be called, so the
// flag is final once `dropped` is notified.
struct WriteWatch {
  std::atomic<bool> written{false};
  async::Notify dropped;
};

struct HookHold {
  std::shared_ptr<WriteWatch> watch;
  std::function<void()> on_written;
  HookHold(std::shared_ptr<WriteWatch> w, std::function<void()> f) : watch(std::move(w)), on_written(std::move(f)) {}
  HookHold(const HookHold&) = delete;
  HookHold& operator=(const HookHold&) = delete;
  ~HookHold() { watch->dropped.notify_one(); }
};

// How long a cancelled request's transport may take to let go of it before Kova takes it as
// written: the transfer is removed on the transport's own thread at once, this only bounds a
// transport that never answers the removal.
constexpr std::chrono::seconds kLetGoLimit{5};

std::shared_ptr<WriteWatch> watch_writes(http::Request& request, std::function<void()> on_written) {
  auto watch = std::make_shared<WriteWatch>();
  auto hold = std::make_shared<HookHold>(watch, std::move(on_written));
  request.on_sending = [hold, own = std::move(request.on_sending)] {
    hold->watch->written.store(true);
    if (hold->on_written) hold->on_written();
    if (own) own();
  };
  return watch;
}

// Whether the cancelled request had been written: once the transport has let go of it, or after
// kLetGoLimit, when it is taken as written (Alpaca may have it).
async::Task<bool> written_before_cancel(std::shared_ptr<WriteWatch> watch) {
  auto waiting = async::with_timeout(watch->dropped.notified(), kLetGoLimit);
  auto dropped = co_await std::move(waiting);
  co_return !dropped || watch->written.load();
}

async::Task<std::expected<http::Response, StepFailure>> request_step(const RestEndpoint& client, http::Request request,
                                                                     std::string path, async::CancellationToken token,
                                                                     std::function<void()> on_written = {}) {
  RestCall call;
  call.statuses = &every_status_answers();
  call.log_fields = {{"path", std::move(path)}};
  // A redirect is the answer, never followed: another address must not be handed an order or a
  // cancel, nor be believed about the account's orders (it gets no keys, and may answer anyway).
  request.follow_redirects = false;
  auto watch = watch_writes(request, std::move(on_written));
  auto sending = client.send(std::move(request), std::move(token), std::move(call));
  auto sent = co_await std::move(sending);
  if (sent) co_return std::move(*sent);
  switch (sent.error().failure) {
    case RestFailure::Cancelled: {
      // Cut while it waited for its answer, a written request may have been carried out.
      auto settling = written_before_cancel(std::move(watch));
      const bool written = co_await std::move(settling);
      co_return std::unexpected(StepFailure{failed(kRequestCancelled), written});
    }
    case RestFailure::Transport:
      co_return std::unexpected(
          StepFailure{failed(sent.error().cause == http::ErrorKind::TimedOut ? kOrderTimedOut : kOrderUnreachable),
                      sent.error().in_body || sent.error().sent});
    case RestFailure::TooLarge:
    case RestFailure::Unreadable:
    case RestFailure::Status:
      break;
  }
  co_return std::unexpected(StepFailure{failed(kOrderUnreadable), true});
}

}  // namespace

async::Task<std::expected<http::Response, AlpacaOrderError>> send_order_request(const RestEndpoint& client,
                                                                                http::Request request,
                                                                                std::string path,
                                                                                async::CancellationToken token) {
  auto sending = request_step(client, std::move(request), std::move(path), std::move(token));
  auto sent = co_await std::move(sending);
  if (sent) co_return std::move(*sent);
  co_return std::unexpected(std::move(sent.error().error));
}

AlpacaOrderError refusal_error(std::uint16_t status, std::string_view body) {
  std::string sentence;
  if (auto doc = json::parse(body); doc && doc->is_object()) {
    if (const auto* message = doc->find("message"); message && message->is_string()) {
      sentence = std::string(text::trim(message->as_string()));
      if (!sentence.empty() && sentence.back() != '.') sentence.push_back('.');
    }
  }
  if (sentence.empty()) sentence = "Alpaca answered " + std::to_string(status) + " to the order.";
  return AlpacaOrderError{AlpacaOrderError::Kind::Refused, std::move(sentence), status};
}

async::Task<std::expected<std::vector<RawOrder>, AlpacaOrderError>> read_order_list(const RestEndpoint& client,
                                                                                    http::Request request,
                                                                                    std::string path,
                                                                                    async::CancellationToken token) {
  auto sending = send_order_request(client, std::move(request), std::move(path), std::move(token));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (auto refused = status_error(*sent)) co_return std::unexpected(std::move(*refused));
  auto orders = read_orders(sent->body);
  if (!orders) co_return std::unexpected(failed(kOrderUnreadable));
  co_return std::move(*orders);
}

http::Request order_list_request(std::optional<std::string_view> cursor, bool all) {
  auto request = http::Request::get("/v2/orders")
                     .with_query("status", all ? "all" : "open")
                     .with_query("limit", std::to_string(kOrderPage))
                     .with_query("direction", "asc")
                     .with_query("nested", "false");
  if (cursor) request.query.emplace_back("after", std::string(*cursor));
  return request;
}

async::Task<std::expected<std::vector<domain::BrokerOrder>, AlpacaOrderError>> list_orders(
    const RestEndpoint& client, std::optional<std::string> cursor, bool all, async::CancellationToken token,
    std::chrono::year_month_day today) {
  std::vector<domain::BrokerOrder> gathered;
  for (;;) {
    std::optional<std::string_view> asked;
    if (cursor) asked = *cursor;
    auto reading = read_order_list(client, order_list_request(asked, all), "/v2/orders", token);
    auto page = co_await std::move(reading);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // The cursor comes from the raw page: orders the mapping leaves out still move it.
    std::optional<std::string> next;
    if (!page->empty() && page->back().submitted_at) next = *page->back().submitted_at;
    for (const auto& raw : *page) {
      if (auto order = map_order(raw, today)) gathered.push_back(std::move(*order));
    }
    if (page->size() < kOrderPage || !next || next == cursor) break;
    cursor = std::move(next);
  }
  co_return gathered;
}

async::Task<std::expected<std::vector<domain::BrokerOrder>, AlpacaOrderError>> recent_orders(
    const RestEndpoint& client, std::uint16_t limit, async::CancellationToken token, std::chrono::year_month_day today,
    ReadLane lane) {
  auto request = http::Request::get("/v2/orders")
                     .with_query("status", "all")
                     .with_query("limit", std::to_string(limit))
                     .with_query("direction", "desc")
                     .with_query("nested", "false");
  request.ahead_of_reads = lane == ReadLane::Orders;
  auto reading = read_order_list(client, std::move(request), "/v2/orders", std::move(token));
  auto page = co_await std::move(reading);
  if (!page) co_return std::unexpected(std::move(page.error()));
  std::vector<domain::BrokerOrder> rows;
  rows.reserve(page->size());
  for (const auto& raw : *page) {
    if (auto order = map_order(raw, today)) rows.push_back(std::move(*order));
  }
  co_return rows;
}

namespace {

std::string plain(const Decimal& d) { return d.to_plain_string(); }

bool names_duplicate(std::string_view sentence) {
  const std::string lower = text::to_ascii_lower(sentence);
  if (lower.find("client_order_id") == std::string::npos) return false;
  // Alpaca's own words for a repeated id are "client_order_id must be unique".
  return lower.find("exist") != std::string::npos || lower.find("unique") != std::string::npos;
}

}  // namespace

bool names_duplicate_order(std::string_view sentence) { return names_duplicate(sentence); }

std::string server_failure_sentence(std::uint16_t status) {
  return "Alpaca answered " + std::to_string(status) +
         " to the order, so Kova cannot tell whether it was placed. Submitting this ticket again is safe: it carries "
         "the same order id.";
}

std::string order_submission_body(const OrderSubmission& order) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("client_order_id").string(order.client_order_id);
  w.key("symbol").string(order.symbol);
  w.key("qty").string(plain(order.signed_quantity.abs()));
  w.key("side").string(order.signed_quantity.is_negative() ? "sell" : "buy");
  w.key("type").string(order.limit ? "limit" : "market");
  w.key("time_in_force").string(order.good_till_cancelled ? "gtc" : "day");
  w.key("limit_price");
  if (order.limit_price) {
    w.string(plain(*order.limit_price));
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

namespace {

// The order Alpaca answers for a client order id as it came, none for 404.
async::Task<std::expected<std::optional<RawOrder>, AlpacaOrderError>> raw_order_by_client_id(
    const RestEndpoint& client, std::string client_order_id, async::CancellationToken token,
    ReadLane lane = ReadLane::Reads) {
  auto request = http::Request::get("/v2/orders:by_client_order_id").with_query("client_order_id", client_order_id);
  request.ahead_of_reads = lane == ReadLane::Orders;
  auto sending = send_order_request(client, std::move(request), "/v2/orders:by_client_order_id", std::move(token));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (sent->status == 404) co_return std::optional<RawOrder>();
  if (auto refused = status_error(*sent)) co_return std::unexpected(std::move(*refused));
  auto raw = read_order(sent->body);
  if (!raw) co_return std::unexpected(failed(kOrderUnreadable));
  co_return std::optional<RawOrder>(std::move(*raw));
}

}  // namespace

bool is_ticket_order(const RawOrder& raw, const OrderSubmission& order) {
  if (!raw.client_order_id || text::trim(*raw.client_order_id) != order.client_order_id) return false;
  if (!raw.symbol || text::to_ascii_upper(text::trim(*raw.symbol)) != text::to_ascii_upper(text::trim(order.symbol))) {
    return false;
  }
  const std::string_view side = order.signed_quantity.is_negative() ? "sell" : "buy";
  if (!raw.side || text::to_ascii_lower(text::trim(*raw.side)) != side) return false;
  if (!raw.qty) return false;
  const auto quantity = Decimal::parse(text::trim(*raw.qty));
  return quantity && *quantity == order.signed_quantity.abs();
}

async::Task<std::expected<std::optional<domain::BrokerOrder>, AlpacaOrderError>> order_by_client_id(
    const RestEndpoint& client, std::string client_order_id, async::CancellationToken token,
    std::chrono::year_month_day today) {
  auto looking = raw_order_by_client_id(client, std::move(client_order_id), std::move(token));
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::optional<domain::BrokerOrder>();
  co_return map_order(**found, today);
}

namespace {

// This ticket's order as Alpaca answers it, when the answer is this ticket's order and maps.
std::optional<domain::BrokerOrder> ticket_order(const RawOrder& raw, const OrderSubmission& order,
                                                std::chrono::year_month_day today) {
  if (!is_ticket_order(raw, order)) return std::nullopt;
  return map_order(raw, today);
}

}  // namespace

async::Task<std::expected<std::optional<domain::BrokerOrder>, AlpacaOrderError>> ticket_order_by_client_id(
    const RestEndpoint& client, OrderSubmission ticket, async::CancellationToken token,
    std::chrono::year_month_day today, ReadLane lane) {
  auto looking = raw_order_by_client_id(client, ticket.client_order_id, std::move(token), lane);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::optional<domain::BrokerOrder>();
  // Another client order id, symbol, side or quantity is not this ticket's order, whatever the
  // server says.
  auto mapped = ticket_order(**found, ticket, today);
  if (!mapped) co_return std::unexpected(failed(kNotTheTicketsOrder));
  co_return mapped;
}

namespace {

// The order Alpaca holds under this ticket's client order id, or none when the lookup fails in
// any way. The lookup is part of the order's way: it goes ahead of the host's reads.
async::Task<std::optional<domain::BrokerOrder>> look_up_placed(const RestEndpoint& client, const OrderSubmission& order,
                                                               async::CancellationToken token,
                                                               std::chrono::year_month_day today) {
  auto looking = ticket_order_by_client_id(client, order, std::move(token), today, ReadLane::Orders);
  auto found = co_await std::move(looking);
  if (!found || !*found) co_return std::nullopt;
  co_return std::move(**found);
}

}  // namespace

async::Task<PlacementOutcome> place_order(const RestEndpoint& client, OrderSubmission order,
                                          async::CancellationToken token, std::chrono::year_month_day today,
                                          std::function<void()> on_written) {
  PlacementOutcome out{std::unexpected(failed(kOrderUnreadable)), false};
  auto request = http::Request::post("/v2/orders", order_submission_body(order), "application/json");
  // Alpaca may have made the order when the connection breaks unanswered: a second copy is never
  // the transport's to send.
  request.resend_allowed = false;
  auto sending = request_step(client, std::move(request), "/v2/orders", token, std::move(on_written));
  auto sent = co_await std::move(sending);
  if (!sent && !sent.error().reached) {
    out.order = std::unexpected(std::move(sent.error().error));
    co_return out;
  }
  // Past this point Alpaca may hold the order: an answer that does not show it leaves the
  // outcome open until a lookup by the client order id does. A request that went out and got no
  // answer, an answer cut after its status came in and a redirect tell nothing either way.
  std::string open_sentence(kOrderFateOpen);
  if (sent) {
    const int status = sent->status;
    if (status == 401 || status == 403) {
      out.order = std::unexpected(AlpacaOrderError{AlpacaOrderError::Kind::CredentialsRejected, {}});
      co_return out;
    }
    if (status >= 200 && status <= 299) {
      // Alpaca took an order; it is this ticket's only when it says so.
      if (auto raw = read_order(sent->body)) {
        if (auto mapped = ticket_order(*raw, order, today)) {
          out.order = std::move(*mapped);
          co_return out;
        }
      }
    } else if (status >= 500 && status <= 599) {
      open_sentence = server_failure_sentence(static_cast<std::uint16_t>(status));
    } else if (status < 300 || status > 399) {
      auto refusal = refusal_error(static_cast<std::uint16_t>(status), valid_utf8(sent->body));
      if (!names_duplicate(refusal.sentence)) {
        out.order = std::unexpected(std::move(refusal));
        co_return out;
      }
      // The order is there already under this client order id: answer it instead of a second one.
      out.replayed = true;
    }
  }
  auto looking = look_up_placed(client, order, std::move(token), today);
  auto found = co_await std::move(looking);
  if (found) {
    out.order = std::move(*found);
  } else {
    out.order = std::unexpected(failed(open_sentence));
    out.unknown = true;
  }
  co_return out;
}

async::Task<CancelOutcome> cancel_order(const RestEndpoint& client, std::string order_id, async::CancellationToken token,
                                       std::chrono::year_month_day today, std::function<void()> on_written) {
  CancelOutcome out{std::unexpected(failed(kOrderUnreadable))};
  http::Request request;
  request.method = http::Method::Delete;
  request.url = "/v2/orders/" + http::percent_encode(order_id);
  request.resend_allowed = false;
  auto sending = request_step(client, std::move(request), "/v2/orders/{id}", token, std::move(on_written));
  auto sent = co_await std::move(sending);
  if (sent) {
    if (auto refused = status_error(*sent)) {
      out.answer = std::unexpected(std::move(*refused));
    } else {
      out.answer = std::expected<void, AlpacaOrderError>();
    }
    co_return out;
  }
  if (!sent.error().reached) {
    out.answer = std::unexpected(std::move(sent.error().error));
    co_return out;
  }
  // Alpaca had the cancel and said nothing readable: it may have cancelled. The order as Alpaca
  // shows it now settles that; a second cancel is never sent on the way.
  out.open = true;
  out.answer = std::unexpected(failed(kCancelFateOpen));
  auto lookup = http::Request::get("/v2/orders/" + http::percent_encode(order_id));
  lookup.ahead_of_reads = true;  // still the cancel's own way
  auto looking = send_order_request(client, std::move(lookup), "/v2/orders/{id}", std::move(token));
  auto looked = co_await std::move(looking);
  if (!looked || looked->status < 200 || looked->status > 299) co_return out;
  auto raw = read_order(looked->body);
  if (!raw || !raw->id || *raw->id != order_id) co_return out;
  out.looked_up = map_order(*raw, today);
  co_return out;
}

}  // namespace kova::provider::alpaca::trading
