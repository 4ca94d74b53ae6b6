// Order and contract building for the wire, the what-if estimate and the answer-stream reads.
#include "kova/broker/ibkr/placing.hpp"

#include <cmath>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/mapping.hpp"
#include "kova/broker/ibkr/order_ids.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/tws/wire.hpp"

namespace kova::broker::ibkr::placing {

namespace {

IbkrLinkError refusal(std::string text) { return {IbkrLinkErrorKind::Message, std::move(text), {}, 0}; }

std::optional<std::string> unless_blank(const std::string& text) {
  if (text::trim(text).empty()) return std::nullopt;
  return text;
}

std::optional<Decimal> amount(std::optional<double> v) {
  if (!v) return std::nullopt;
  return decimal_from_double(*v);
}

}  // namespace

std::optional<double> wire_double(const Decimal& value) {
  const double d = value.to_f64();
  if (!std::isfinite(d)) return std::nullopt;
  auto back = tws::parse_double(tws::double_text(d));
  if (!back) return std::nullopt;
  auto decimal = Decimal::from_f64(*back);
  if (!decimal || decimal->normalized() != value.normalized()) return std::nullopt;
  return d;
}

std::expected<WireOrder, IbkrLinkError> build_order(const PlacingRequest& request, bool what_if) {
  const Decimal magnitude = request.signed_quantity.abs();
  auto quantity = wire_double(magnitude);
  if (!quantity || *quantity <= 0) return std::unexpected(refusal(std::string(kNotExpressible)));
  std::optional<double> limit;
  if (request.limit) {
    if (!request.limit_price) return std::unexpected(refusal(std::string(kNotExpressible)));
    limit = wire_double(*request.limit_price);
    if (!limit) return std::unexpected(refusal(std::string(kNotExpressible)));
  }
  WireOrder out;
  out.order.action = request.signed_quantity.is_negative() ? "SELL" : "BUY";
  out.order.total_quantity = magnitude.normalized();
  out.order.order_type = request.limit ? "LMT" : "MKT";
  out.order.limit_price = limit;
  out.order.tif = std::string(time_in_force_text(request.time_in_force));
  out.order.account = std::string(text::trim(request.account));
  out.order.order_ref = request.order_reference;
  out.order.what_if = what_if;
  out.order.transmit = true;
  out.contract.con_id = request.contract.contract_id;
  out.contract.symbol = request.contract.symbol;
  out.contract.sec_type = request.contract.security_type;
  out.contract.exchange = request.contract.exchange;
  out.contract.currency = request.contract.currency;
  return out;
}

std::expected<tws::Contract, IbkrLinkError> contract_query(std::string_view symbol,
                                                           const std::optional<domain::OptionReading>& option,
                                                           std::string_view currency) {
  tws::Contract c;
  c.exchange = "SMART";
  c.currency = std::string(currency);
  if (!option) {
    c.symbol = std::string(symbol);
    c.sec_type = "STK";
    return c;
  }
  auto strike = wire_double(option->strike);
  if (!strike) {
    return std::unexpected(refusal(std::string(symbol) + " carries a strike Kova cannot put on Interactive Brokers' wire."));
  }
  c.symbol = option->underlying_symbol;
  c.sec_type = "OPT";
  for (char ch : option->expiration_date)
    if (ch >= '0' && ch <= '9') c.last_trade_date_or_contract_month.push_back(ch);
  c.strike = *strike;
  c.right = option->side == domain::OptionContractSide::Call ? "C" : "P";
  return c;
}

bool contract_matches_symbol(const tws::ContractDetails& details, std::string_view symbol, bool by_local_symbol) {
  if (by_local_symbol) return normalise_symbol(details.contract.local_symbol, domain::AssetClass::Option) == symbol;
  return text::equals_ignoring_ascii_case(details.contract.symbol, symbol);
}

std::string_view time_in_force_text(domain::OrderTif tif) { return tif == domain::OrderTif::Gtc ? "GTC" : "DAY"; }

WhatIfEstimate estimate_from_order_state(const tws::OrderState& state) {
  WhatIfEstimate e;
  e.commission = amount(state.commission);
  e.commission_currency = unless_blank(state.commission_currency);
  e.initial_margin_after = amount(state.init_margin_after);
  e.maintenance_margin_after = amount(state.maint_margin_after);
  e.equity_with_loan_after = amount(state.equity_with_loan_after);
  e.warning = unless_blank(state.warning_text);
  return e;
}

async::Task<PlacementSummary> await_placement(TwsStream<OrderItem>& stream, std::optional<std::string>& last_text) {
  PlacementSummary summary;
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return summary;
    auto data = pass_stream_item(std::move(*next), last_text);
    if (!data) continue;
    if (auto* open = std::get_if<tws::OpenOrderMsg>(&*data)) {
      if (open->order.perm_id != 0) summary.perm_id = open->order.perm_id;
      summary.status = open->state.status;
    } else if (auto* status = std::get_if<tws::OrderStatusMsg>(&*data)) {
      if (status->perm_id != 0) summary.perm_id = status->perm_id;
      summary.status = status->status;
      co_return summary;
    }
  }
}

async::Task<PlacementSummary> await_acknowledgement(TwsStream<OrderItem>& stream,
                                                    std::optional<std::string>& last_text) {
  co_return co_await await_placement(stream, last_text);
}

async::Task<void> await_cancel(TwsStream<OrderItem>& stream, CancelRecord& record) {
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return;
    std::optional<std::string> text;
    auto data = pass_stream_item(std::move(*next), text);
    if (!data) {
      if (text) record.messages.push_back(*text);
      continue;
    }
    if (auto* status = std::get_if<tws::OrderStatusMsg>(&*data)) {
      record.statuses.push_back(status->status);
      if (!domain::parse_order_status(status->status)) co_return;
    }
  }
}

async::Task<void> await_cancel_acknowledgement(TwsStream<OrderItem>& stream, CancelRecord& record) {
  co_await await_cancel(stream, record);
}

async::Task<std::optional<WhatIfEstimate>> await_what_if(TwsStream<OrderItem>& stream,
                                                         std::optional<std::string>& last_text) {
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return std::nullopt;
    auto data = pass_stream_item(std::move(*next), last_text);
    if (!data) continue;
    if (auto* open = std::get_if<tws::OpenOrderMsg>(&*data)) co_return estimate_from_order_state(open->state);
  }
}

async::Task<std::expected<std::int32_t, IbkrLinkError>> next_order_id(std::shared_ptr<IbkrSession> session) {
  // A host that never answers would otherwise hold the caller, and the link's lock with it.
  auto asking = async::with_timeout(session->client->next_order_id(), kOrderIdWait);
  auto id = co_await std::move(asking);
  if (!id) co_return std::unexpected(IbkrLinkError{IbkrLinkErrorKind::RequestFailed, std::string(kOrderIdTimedOut), {}, 0});
  // The used-up ids are Kova's own refusal, said whole: the host was not asked.
  if (!*id && id->error().text == kOrderIdsUsedUp) {
    co_return std::unexpected(IbkrLinkError{IbkrLinkErrorKind::Message, std::string(kOrderIdsUsedUp), {}, 0});
  }
  if (!*id) co_return std::unexpected(error_from_api(id->error()));
  co_return **id;
}

}  // namespace kova::broker::ibkr::placing
