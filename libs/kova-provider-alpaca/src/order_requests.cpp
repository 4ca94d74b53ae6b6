// The order side's request step, refusal wording and the paged order list.
#include "kova/provider/alpaca/order_requests.hpp"

#include <utility>

#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/value.hpp"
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

async::Task<std::expected<http::Response, AlpacaOrderError>> send_order_request(const RestEndpoint& client,
                                                                                http::Request request,
                                                                                std::string path,
                                                                                async::CancellationToken token) {
  RestCall call;
  call.statuses = &every_status_answers();
  call.log_fields = {{"path", std::move(path)}};
  auto sending = client.send(std::move(request), std::move(token), std::move(call));
  auto sent = co_await std::move(sending);
  if (sent) co_return std::move(*sent);
  switch (sent.error().failure) {
    case RestFailure::Cancelled:
      co_return std::unexpected(failed(kRequestCancelled));
    case RestFailure::Transport:
      co_return std::unexpected(
          failed(sent.error().cause == http::ErrorKind::TimedOut ? kOrderTimedOut : kOrderUnreachable));
    case RestFailure::TooLarge:
    case RestFailure::Unreadable:
    case RestFailure::Status:
      break;
  }
  co_return std::unexpected(failed(kOrderUnreadable));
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
  return AlpacaOrderError{AlpacaOrderError::Kind::Refused, std::move(sentence)};
}

async::Task<std::expected<std::vector<RawOrder>, AlpacaOrderError>> read_order_list(const RestEndpoint& client,
                                                                                    http::Request request,
                                                                                    std::string path,
                                                                                    async::CancellationToken token) {
  auto sending = send_order_request(client, std::move(request), std::move(path), std::move(token));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const int status = sent->status;
  if (status == 401 || status == 403) {
    co_return std::unexpected(AlpacaOrderError{AlpacaOrderError::Kind::CredentialsRejected, {}});
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(refusal_error(static_cast<std::uint16_t>(status), valid_utf8(sent->body)));
  }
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
    const RestEndpoint& client, std::uint16_t limit, async::CancellationToken token, std::chrono::year_month_day today) {
  auto request = http::Request::get("/v2/orders")
                     .with_query("status", "all")
                     .with_query("limit", std::to_string(limit))
                     .with_query("direction", "desc")
                     .with_query("nested", "false");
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

}  // namespace kova::provider::alpaca::trading
