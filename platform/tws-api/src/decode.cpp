// The host's messages, field by field at the session's server version.
#include <cmath>
#include <utility>

#include "kova/tws/messages.hpp"
#include "kova/tws/wire.hpp"

namespace kova::tws {

namespace {

// The host marks a greek it has not computed with -2 and a price with -1.
std::optional<double> unless(FieldReader& r, double marker) {
  const auto v = r.optional_number();
  double x = 0;
  if (!v.has_value()) return std::nullopt;
  x = v.value();
  if (x == marker) return std::nullopt;
  return x;
}

void read_contract(FieldReader& r, Contract& c) {
  c.con_id = r.int32();
  c.symbol.assign(r.view());
  c.sec_type.assign(r.view());
  c.last_trade_date_or_contract_month.assign(r.view());
  c.strike = r.number();
  c.right.assign(r.view());
  c.multiplier.assign(r.view());
  c.exchange.assign(r.view());
  c.currency.assign(r.view());
  c.local_symbol.assign(r.view());
  c.trading_class.assign(r.view());
}

// One order condition: its type, then the fields that type carries.
void read_condition(FieldReader& r) {
  const std::int32_t type = r.int32();
  r.skip();  // conjunction
  switch (type) {
    case 1: r.skip(5); break;  // price: is-more, price, contract id, exchange, trigger method
    case 3: r.skip(2); break;  // time: is-more, time
    case 4: r.skip(2); break;  // margin: is-more, percent
    case 5: r.skip(3); break;  // execution: security type, exchange, symbol
    case 6: r.skip(4); break;  // volume: is-more, volume, contract id, exchange
    case 7: r.skip(4); break;  // percent change: is-more, change, contract id, exchange
    default:
      if (r.ok()) r.skip(1000000);  // an unknown condition cannot be read past
      break;
  }
}

// The order body shared by open and completed orders; `open` selects the open order's fields.
void read_order_body(FieldReader& r, int sv, bool open, Contract& contract, Order& order, OrderState& state,
                     CompletedOrderMsg* completed) {
  read_contract(r, contract);
  order.action.assign(r.view());
  order.total_quantity = r.decimal();
  order.order_type.assign(r.view());
  order.limit_price = r.optional_number();
  order.aux_price = r.optional_number();
  order.tif.assign(r.view());
  r.skip();  // OCA group
  order.account.assign(r.view());
  r.skip(2);  // open/close, origin
  order.order_ref.assign(r.view());
  if (open) order.client_id = r.int32();
  order.perm_id = r.int64();
  order.outside_rth = r.boolean();
  r.skip(3);  // hidden, discretionary amount, good-after time
  if (open) r.skip();  // shares allocation
  r.skip(4);           // FA group, method, percentage, profile
  if (sv >= version::kModelsSupport) r.skip();
  r.skip(3);  // good-till date, rule 80A, percent offset
  r.skip(4);  // settling firm, short-sale slot, designated location, exempt code
  if (open) r.skip();  // auction strategy
  r.skip(5);           // starting price, stock reference price, delta, stock range lower, upper
  r.skip();            // display size
  if (open) r.skip();  // block order
  r.skip(4);           // sweep to fill, all or none, minimum quantity, OCA type
  if (open) r.skip(4);  // e-trade only, firm quote only, NBBO price cap, parent id
  r.skip();             // trigger method
  r.skip(2);            // volatility, volatility type
  const std::string_view neutral_type = r.view();
  r.skip();  // delta-neutral aux price
  if (!neutral_type.empty()) r.skip(open ? 8 : 4);
  r.skip(2);           // continuous update, reference price type
  r.skip(2);           // trail stop price, trailing percent
  if (open) r.skip(2);  // basis points, basis points type
  r.skip();             // combo legs description
  const std::int32_t legs = r.int32();
  for (std::int32_t i = 0; i < legs && r.ok(); ++i) r.skip(8);
  const std::int32_t order_legs = r.int32();
  for (std::int32_t i = 0; i < order_legs && r.ok(); ++i) r.skip();
  const std::int32_t routing = r.int32();
  for (std::int32_t i = 0; i < routing && r.ok(); ++i) r.skip(2);
  r.skip(2);  // scale initial and subsequent level sizes
  const auto increment = r.optional_number();
  if (increment && *increment > 0) r.skip(7);
  const std::string_view hedge = r.view();
  if (!hedge.empty()) r.skip();
  if (open) r.skip();  // opt out of smart routing
  r.skip(3);           // clearing account, clearing intent, not held
  if (r.boolean()) r.skip(3);  // delta-neutral contract
  const std::string_view algo = r.view();
  if (!algo.empty()) {
    const std::int32_t params = r.int32();
    for (std::int32_t i = 0; i < params && r.ok(); ++i) r.skip(2);
  }
  r.skip();  // solicited
  if (open) {
    order.what_if = r.boolean();
    state.status.assign(r.view());
    if (sv >= version::kWhatIfExtFields) r.skip(6);  // margins before and changes
    state.init_margin_after = r.lenient_number();
    state.maint_margin_after = r.lenient_number();
    state.equity_with_loan_after = r.lenient_number();
    state.commission = r.optional_number();
    state.min_commission = r.optional_number();
    state.max_commission = r.optional_number();
    state.commission_currency.assign(r.view());
    state.warning_text.assign(r.view());
  } else {
    state.status.assign(r.view());
  }
  r.skip(2);  // randomize size, randomize price
  if (sv >= version::kPeggedToBenchmark) {
    if (order.order_type == "PEG BENCH") r.skip(5);
    const std::int32_t conditions = r.int32();
    for (std::int32_t i = 0; i < conditions && r.ok(); ++i) read_condition(r);
    if (conditions > 0) r.skip(2);
  }
  if (open) {
    if (sv >= version::kPeggedToBenchmark) r.skip(8);  // adjusted order fields
    if (sv >= version::kSoftDollarTier) r.skip(3);
  } else {
    r.skip(2);  // trail stop price, limit price offset
  }
  if (sv >= version::kCashQty) r.skip();
  if (sv >= version::kAutoPriceForHedge) r.skip();
  if (sv >= version::kOrderContainer) r.skip();
  if (open) {
    if (sv >= version::kDPegOrders) r.skip();
    if (sv >= version::kPriceMgmtAlgo) r.skip();
    if (sv >= version::kDuration) r.skip();
    if (sv >= version::kPostToAts) r.skip();
    if (sv >= version::kAutoCancelParent) r.skip();
  } else {
    r.skip();  // auto-cancel date
    order.filled_quantity = r.decimal();
    r.skip();  // reference futures contract id
    if (sv >= version::kAutoCancelParent) r.skip();
    r.skip(3);  // shareholder, imbalance only, route marketable to BBO
    r.skip();   // parent perm id
    completed->completed_time.assign(r.view());
    completed->completed_status.assign(r.view());
  }
  if (sv >= version::kPegBestPegMidOffsets) r.skip(5);
}

// The message is read straight into the answer it is returned in: the larger ones hold a dozen
// strings, and moving them into place would cost more than reading them.
template <class T, class Fill>
std::expected<Inbound, DecodeError> build(FieldReader& r, int id, Fill&& fill) {
  std::expected<Inbound, DecodeError> out(std::in_place, std::in_place_type<T>);
  fill(*std::get_if<T>(&*out));
  if (!r.ok()) out = std::unexpected(DecodeError{"message " + std::to_string(id) + ": " + r.error()});
  return out;
}

}  // namespace

std::expected<ServerHello, DecodeError> decode_server_hello(std::string_view payload) {
  FieldReader r(payload);
  ServerHello hello;
  hello.server_version = r.int32();
  hello.connection_time.assign(r.view());
  if (!r.ok()) return std::unexpected(DecodeError{"the handshake answer: " + r.error()});
  return hello;
}

std::expected<Inbound, DecodeError> decode_message(std::string_view payload, int sv) {
  FieldReader r(payload);
  const std::int32_t id = r.int32();
  if (!r.ok()) return std::unexpected(DecodeError{"the message id: " + r.error()});
  switch (id) {
    case in::kTickPrice:
      return build<TickPriceMsg>(r, id, [&](TickPriceMsg& m) {
        r.skip();
        m.request_id = r.int32();
        m.field = r.int32();
        m.price = r.number();
        m.size = r.decimal();
        m.attributes = r.int32();
      });
    case in::kTickSize:
      return build<TickSizeMsg>(r, id, [&](TickSizeMsg& m) {
        r.skip();
        m.request_id = r.int32();
        m.field = r.int32();
        m.size = r.decimal();
      });
    case in::kTickOptionComputation:
      return build<TickOptionComputationMsg>(r, id, [&](TickOptionComputationMsg& m) {
        int message_version = 6;
        if (sv < version::kPriceBasedVolatility) message_version = r.int32();
        m.request_id = r.int32();
        m.field = r.int32();
        if (sv >= version::kPriceBasedVolatility) r.skip();  // tick attribute
        m.implied_volatility = r.optional_number();
        if (m.implied_volatility && *m.implied_volatility < 0) m.implied_volatility.reset();
        m.delta = unless(r, -2);
        if (message_version >= 6 || m.field == 13 || m.field == 83) {
          m.option_price = unless(r, -1);
          m.pv_dividend = unless(r, -1);
        }
        if (message_version >= 6) {
          m.gamma = unless(r, -2);
          m.vega = unless(r, -2);
          m.theta = unless(r, -2);
          m.underlying_price = unless(r, -1);
        }
      });
    case in::kTickSnapshotEnd:
      return build<TickSnapshotEndMsg>(r, id, [&](TickSnapshotEndMsg& m) {
        r.skip();
        m.request_id = r.int32();
      });
    case in::kMarketDataType:
      return build<MarketDataTypeMsg>(r, id, [&](MarketDataTypeMsg& m) {
        r.skip();
        m.request_id = r.int32();
        m.type = r.int32();
      });
    case in::kOrderStatus:
      return build<OrderStatusMsg>(r, id, [&](OrderStatusMsg& m) {
        if (sv < version::kMarketCapPrice) r.skip();
        m.order_id = r.int32();
        m.status.assign(r.view());
        m.filled = r.decimal();
        m.remaining = r.decimal();
        m.avg_fill_price = r.optional_number();
        m.perm_id = r.int64();
        m.parent_id = r.int32();
        m.last_fill_price = r.optional_number();
        m.client_id = r.int32();
        m.why_held.assign(r.view());
        if (sv >= version::kMarketCapPrice) r.skip();
      });
    case in::kError:
      return build<ErrorMsg>(r, id, [&](ErrorMsg& m) {
        r.skip();
        m.id = r.int32();
        m.code = r.int32();
        m.text.assign(r.view());
        if (sv >= version::kAdvancedOrderReject && !r.at_end()) r.skip();
      });
    case in::kOpenOrder:
      return build<OpenOrderMsg>(r, id, [&](OpenOrderMsg& m) {
        if (sv < version::kOrderContainer) r.skip();
        m.order.order_id = r.int32();
        read_order_body(r, sv, true, m.contract, m.order, m.state, nullptr);
      });
    case in::kNextValidId:
      return build<NextValidIdMsg>(r, id, [&](NextValidIdMsg& m) {
        r.skip();
        m.order_id = r.int32();
      });
    case in::kContractData:
      return build<ContractDataMsg>(r, id, [&](ContractDataMsg& m) {
        if (sv < version::kSizeRules) r.skip();
        m.request_id = r.int32();
        auto& c = m.details.contract;
        c.symbol.assign(r.view());
        c.sec_type.assign(r.view());
        c.last_trade_date_or_contract_month.assign(r.view());
        c.strike = r.number();
        c.right.assign(r.view());
        c.exchange.assign(r.view());
        c.currency.assign(r.view());
        c.local_symbol.assign(r.view());
        m.details.market_name.assign(r.view());
        c.trading_class.assign(r.view());
        c.con_id = r.int32();
        m.details.min_tick = r.number();
        if (sv >= version::kMdSizeMultiplier && sv < version::kSizeRules) r.skip();
        c.multiplier.assign(r.view());
        r.skip(3);  // order types, valid exchanges, price magnifier
        m.details.under_con_id = r.int32();
        m.details.long_name.assign(r.view());
        c.primary_exchange.assign(r.view());
        r.skip(4);  // contract month, industry, category, subcategory
        m.details.time_zone_id.assign(r.view());
        r.skip(4);  // trading hours, liquid hours, EV rule, EV multiplier
        const std::int32_t ids = r.int32();
        for (std::int32_t i = 0; i < ids && r.ok(); ++i) r.skip(2);
        if (sv >= version::kAggGroup) r.skip();
        if (sv >= version::kUnderlyingInfo) r.skip(2);
        if (sv >= version::kMarketRules) r.skip();
        if (sv >= version::kRealExpirationDate) r.skip();
        if (sv >= version::kStockType) m.details.stock_type.assign(r.view());
        if (sv >= version::kSizeRules) r.skip(3);
      });
    case in::kExecutionData:
      return build<ExecutionDataMsg>(r, id, [&](ExecutionDataMsg& m) {
        if (sv < version::kLastLiquidity) r.skip();
        m.request_id = r.int32();
        m.execution.order_id = r.int32();
        read_contract(r, m.contract);
        auto& e = m.execution;
        e.exec_id.assign(r.view());
        e.time.assign(r.view());
        e.account.assign(r.view());
        e.exchange.assign(r.view());
        e.side.assign(r.view());
        e.shares = r.decimal();
        e.price = r.number();
        e.perm_id = r.int64();
        e.client_id = r.int32();
        r.skip();  // liquidation
        e.cum_qty = r.decimal();
        e.avg_price = r.number();
        e.order_ref.assign(r.view());
        r.skip(2);  // EV rule, EV multiplier
        if (sv >= version::kModelsSupport) r.skip();
        if (sv >= version::kLastLiquidity) r.skip();
      });
    case in::kManagedAccounts:
      return build<ManagedAccountsMsg>(r, id, [&](ManagedAccountsMsg& m) {
        r.skip();
        m.accounts.assign(r.view());
      });
    case in::kContractDataEnd:
      return build<ContractDataEndMsg>(r, id, [&](ContractDataEndMsg& m) {
        r.skip();
        m.request_id = r.int32();
      });
    case in::kOpenOrderEnd: {
      r.skip();
      return build<OpenOrderEndMsg>(r, id, [](OpenOrderEndMsg&) {});
    }
    case in::kExecutionDataEnd:
      return build<ExecutionDataEndMsg>(r, id, [&](ExecutionDataEndMsg& m) {
        r.skip();
        m.request_id = r.int32();
      });
    case in::kCommissionReport:
      return build<CommissionReportMsg>(r, id, [&](CommissionReportMsg& m) {
        r.skip();
        m.report.exec_id.assign(r.view());
        m.report.commission = r.optional_number();
        m.report.currency.assign(r.view());
        m.report.realized_pnl = r.optional_number();
        r.skip(2);  // yield, yield redemption date
      });
    case in::kPosition:
      return build<PositionMsg>(r, id, [&](PositionMsg& m) {
        const std::int32_t message_version = r.int32();
        m.account.assign(r.view());
        read_contract(r, m.contract);  // the trading class needs version 2, which every host here sends
        m.position = r.decimal();
        if (message_version >= 3) m.avg_cost = r.number();
      });
    case in::kPositionEnd: {
      r.skip();
      return build<PositionEndMsg>(r, id, [](PositionEndMsg&) {});
    }
    case in::kAccountSummary:
      return build<AccountSummaryMsg>(r, id, [&](AccountSummaryMsg& m) {
        r.skip();
        m.request_id = r.int32();
        m.account.assign(r.view());
        m.tag.assign(r.view());
        m.value.assign(r.view());
        m.currency.assign(r.view());
      });
    case in::kAccountSummaryEnd:
      return build<AccountSummaryEndMsg>(r, id, [&](AccountSummaryEndMsg& m) {
        r.skip();
        m.request_id = r.int32();
      });
    case in::kCompletedOrder:
      return build<CompletedOrderMsg>(r, id, [&](CompletedOrderMsg& m) {
        read_order_body(r, sv, false, m.contract, m.order, m.state, &m);
      });
    case in::kCompletedOrdersEnd:
      return Inbound(CompletedOrdersEndMsg{});
    default:
      return Inbound(UnknownMsg{id});
  }
}

std::vector<std::string> split_accounts(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? list.size() : comma;
    out.emplace_back(list.substr(start, end - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // "DU1," ends with a comma: the empty tail is no account.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace kova::tws
