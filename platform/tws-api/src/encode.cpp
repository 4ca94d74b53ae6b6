// The requests this client sends, field by field at the session's server version.
#include "kova/tws/messages.hpp"
#include "kova/tws/wire.hpp"

namespace kova::tws {

namespace {

void write_contract_head(FieldWriter& w, const Contract& c) {
  w.integer(c.con_id)
      .text(c.symbol)
      .text(c.sec_type)
      .text(c.last_trade_date_or_contract_month)
      .number(c.strike)
      .text(c.right)
      .text(c.multiplier)
      .text(c.exchange)
      .text(c.primary_exchange)
      .text(c.currency)
      .text(c.local_symbol)
      .text(c.trading_class);
}

}  // namespace

std::string encode_start_api(std::int32_t client_id, std::string_view optional_capabilities) {
  return FieldWriter().integer(out::kStartApi).integer(2).integer(client_id).text(optional_capabilities).finish();
}

std::string encode_req_managed_accounts() { return FieldWriter().integer(out::kReqManagedAccounts).integer(1).finish(); }

std::string encode_req_ids() { return FieldWriter().integer(out::kReqIds).integer(1).integer(1).finish(); }

std::string encode_req_account_summary(std::int32_t request_id, std::string_view group, std::string_view tags) {
  return FieldWriter()
      .integer(out::kReqAccountSummary)
      .integer(1)
      .integer(request_id)
      .text(group)
      .text(tags)
      .finish();
}

std::string encode_cancel_account_summary(std::int32_t request_id) {
  return FieldWriter().integer(out::kCancelAccountSummary).integer(1).integer(request_id).finish();
}

std::string encode_req_positions() { return FieldWriter().integer(out::kReqPositions).integer(1).finish(); }

std::string encode_cancel_positions() { return FieldWriter().integer(out::kCancelPositions).integer(1).finish(); }

std::string encode_req_all_open_orders() { return FieldWriter().integer(out::kReqAllOpenOrders).integer(1).finish(); }

std::string encode_req_completed_orders(bool api_only) {
  return FieldWriter().integer(out::kReqCompletedOrders).boolean(api_only).finish();
}

std::string encode_req_executions(std::int32_t request_id, const ExecutionFilter& f) {
  return FieldWriter()
      .integer(out::kReqExecutions)
      .integer(3)
      .integer(request_id)
      .integer(f.client_id)
      .text(f.account)
      .text(f.time)
      .text(f.symbol)
      .text(f.sec_type)
      .text(f.exchange)
      .text(f.side)
      .finish();
}

std::string encode_req_contract_details(std::int32_t request_id, const Contract& c, int sv) {
  FieldWriter w;
  w.integer(out::kReqContractData).integer(8).integer(request_id);
  write_contract_head(w, c);
  w.boolean(c.include_expired).text(c.sec_id_type).text(c.sec_id);
  if (sv >= version::kBondIssuerId) w.text(c.issuer_id);
  return w.finish();
}

std::string encode_req_market_data(std::int32_t request_id, const Contract& c, std::string_view generic_ticks,
                                   bool snapshot, bool regulatory_snapshot, int sv) {
  FieldWriter w;
  w.integer(out::kReqMarketData).integer(11).integer(request_id);
  write_contract_head(w, c);
  w.boolean(false);  // no delta-neutral contract
  w.text(generic_ticks).boolean(snapshot);
  if (sv >= version::kSmartComponents) w.boolean(regulatory_snapshot);
  w.text("");  // market data options
  return w.finish();
}

std::string encode_cancel_market_data(std::int32_t request_id) {
  return FieldWriter().integer(out::kCancelMarketData).integer(2).integer(request_id).finish();
}

std::string encode_req_market_data_type(std::int32_t type) {
  return FieldWriter().integer(out::kReqMarketDataType).integer(1).integer(type).finish();
}

std::string encode_place_order(std::int32_t order_id, const Contract& c, const Order& o, int sv) {
  FieldWriter w;
  w.integer(out::kPlaceOrder);
  if (sv < version::kOrderContainer) w.integer(45);
  w.integer(order_id);
  write_contract_head(w, c);
  w.text(c.sec_id_type).text(c.sec_id);
  w.text(o.action).optional_decimal(o.total_quantity).text(o.order_type);
  w.optional_number(o.limit_price).optional_number(o.aux_price);
  w.text(o.tif).text("").text(o.account).text("").integer(0).text(o.order_ref);  // OCA group, open/close, origin
  w.boolean(o.transmit).integer(o.parent_id);
  w.boolean(false).boolean(false).text("").integer(0);  // block order, sweep to fill, display size, trigger
  w.boolean(o.outside_rth).boolean(false);              // outside regular hours, hidden
  w.text("");                                           // shares allocation
  w.number(0).text("").text("");                        // discretionary amount, good-after, good-till
  w.text("").text("").text("").text("");                // FA group, method, percentage, profile
  if (sv >= version::kModelsSupport) w.text("");
  w.integer(0).text("").integer(-1);               // short-sale slot, designated location, exempt code
  w.integer(0).text("").text("").boolean(false);    // OCA type, rule 80A, settling firm, all or none
  w.text("").text("");                              // minimum quantity, percent offset
  w.boolean(false).boolean(false).text("");         // e-trade only, firm quote only, NBBO price cap
  w.integer(0);                                     // auction strategy
  w.text("").text("").text("").text("").text("");   // starting price, stock reference, delta, range low, high
  w.boolean(false);                                 // override percentage constraints
  w.text("").text("").text("").text("");            // volatility, type, delta-neutral order type, aux price
  w.boolean(false).text("");                        // continuous update, reference price type
  w.text("").text("");                              // trail stop price, trailing percent
  w.text("").text("").text("");                     // scale initial, subsequent level size, increment
  w.text("").text("").text("");                     // scale table, active start, active stop
  w.text("");                                       // hedge type
  w.boolean(false).text("").text("").boolean(false);  // opt out, clearing account, intent, not held
  w.boolean(false);                                 // no delta-neutral contract
  w.text("");                                       // algo strategy
  w.text("");                                       // algo id
  w.boolean(o.what_if);
  w.text("");                                       // misc options
  w.boolean(false).boolean(false).boolean(false);   // solicited, randomize size, randomize price
  if (sv >= version::kPeggedToBenchmark) {
    w.integer(0);  // conditions
    w.text("").text("").text("").text("").text("").text("").integer(0);  // adjusted order fields
  }
  if (sv >= version::kExtOperator) w.text("");
  if (sv >= version::kSoftDollarTier) w.text("").text("");
  if (sv >= version::kCashQty) w.text("");
  if (sv >= version::kDecisionMaker) w.text("").text("");
  if (sv >= version::kMifidExecution) w.text("").text("");
  if (sv >= version::kAutoPriceForHedge) w.boolean(false);
  if (sv >= version::kOrderContainer) w.boolean(false);
  if (sv >= version::kDPegOrders) w.boolean(false);
  if (sv >= version::kPriceMgmtAlgo) w.text("");
  if (sv >= version::kDuration) w.text("");
  if (sv >= version::kPostToAts) w.text("");
  if (sv >= version::kAutoCancelParent) w.boolean(false);
  if (sv >= version::kAdvancedOrderReject) w.text("");
  if (sv >= version::kManualOrderTime) w.text("");
  // Peg best / peg mid offsets go only with those order types, which this client never sends.
  return w.finish();
}

std::string encode_cancel_order(std::int32_t order_id, int sv) {
  FieldWriter w;
  w.integer(out::kCancelOrder).integer(1).integer(order_id);
  if (sv >= version::kManualOrderTime) w.text("");
  return w.finish();
}

}  // namespace kova::tws
