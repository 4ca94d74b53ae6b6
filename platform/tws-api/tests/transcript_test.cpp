// Hand-written byte transcripts at server version 176, one per message: what each host
// message decodes to and what each request puts on the wire, field by field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/tws/messages.hpp"
#include "kova/tws/wire.hpp"

using namespace kova;
using namespace kova::tws;

namespace {

constexpr int kV = 176;

std::string p(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (auto f : fields) {
    out.append(f);
    out.push_back('\0');
  }
  return out;
}

// The fields of a request frame, its length checked.
std::vector<std::string> fields_of(const std::string& frame) {
  EXPECT_GE(frame.size(), 4u);
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  const std::size_t length = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  EXPECT_EQ(length, frame.size() - 4);
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 4; i < frame.size(); ++i) {
    if (frame[i] == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(frame[i]);
    }
  }
  EXPECT_TRUE(cur.empty()) << "the last field is not ended";
  return out;
}

template <class M>
M decoded(const std::string& payload, int sv = kV) {
  auto m = decode_message(payload, sv);
  EXPECT_TRUE(m) << (m ? "" : m.error().text);
  if (!m) return M{};
  EXPECT_TRUE(std::holds_alternative<M>(*m)) << "variant " << m->index();
  if (!std::holds_alternative<M>(*m)) return M{};
  return std::get<M>(*m);
}

Decimal dec(const char* text) { return *Decimal::parse(text); }

// The open order body after the contract, for a plain limit order; the what-if and tail pieces
// are spliced in by the tests.
std::string open_order(std::string_view what_if_and_state, const std::string& conditions = p({"0"}), bool scale = false) {
  std::string s = p({"5", "7",
                     // contract
                     "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS",
                     // action, quantity, type, limit, aux, tif, OCA group, account, open/close, origin,
                     // order ref, client id, perm id, outside RTH, hidden, discretionary, good after
                     "BUY", "100", "LMT", "150.25", "0", "DAY", "", "DU111", "", "0", "kova-abc", "3170", "1234567",
                     "0", "0", "0", "",
                     // shares allocation, FA group/method/percentage/profile, model code
                     "", "", "", "", "", "",
                     // good till, rule 80A, percent offset, settling firm, short-sale slot, location,
                     // exempt code, auction strategy, starting price, stock ref, delta, range low, high,
                     // display size, block, sweep, all or none, min qty, OCA type, e-trade, firm quote,
                     // NBBO cap, parent id, trigger method
                     "", "", "", "", "0", "", "-1", "0", "", "", "", "", "", "", "0", "0", "0", "", "3", "0", "0", "",
                     "0", "0",
                     // volatility, type, delta-neutral type (set: eight more fields), aux
                     "", "0", "LMT", "", "0", "", "", "", "", "0", "0", "",
                     // continuous update, reference price type, trail stop, trailing percent,
                     // basis points, type
                     "0", "0", "", "", "", "",
                     // combo description, legs (one), order legs (one), routing params (one)
                     "", "1", "1", "2", "BUY", "SMART", "0", "0", "", "-1", "1", "1.5", "1", "tag", "value"});
  if (scale) {
    s += p({"5", "5", "0.05", "0.01", "30", "0.02", "1", "10", "5", "0"});
  } else {
    s += p({"", "", ""});
  }
  // hedge type (set: one more), opt out, clearing account, intent, not held, delta-neutral
  // contract (set: three more), algo (set: count and pairs), solicited
  s += p({"D", "0.5", "0", "", "IB", "0", "1", "99", "0.5", "101.25", "Vwap", "1", "maxPctVol", "0.1", "0"});
  s += what_if_and_state;
  s += p({"0", "0"});  // randomize size, price
  s += conditions;
  // adjusted order fields, soft dollar tier, cash qty, auto price for hedge, OMS container,
  // discretionary up to limit, price management algo, duration, post to ATS, auto-cancel
  // parent, peg best / mid offsets
  s += p({"None", "", "", "", "", "", "", "0", "", "", "", "", "1", "0", "0", "0", "", "", "0", "", "", "", "",
          ""});
  return s;
}

const std::string kSubmittedState = p({"0", "Submitted", "", "", "", "", "", "", "", "", "",
                                       "1.7976931348623157E308", "1.7976931348623157E308",
                                       "1.7976931348623157E308", "", ""});

TEST(TwsTranscript, OpenOrderAtVersion176) {
  auto m = decoded<OpenOrderMsg>(open_order(kSubmittedState));
  EXPECT_EQ(m.order.order_id, 7);
  EXPECT_EQ(m.contract.con_id, 265598);
  EXPECT_EQ(m.contract.symbol, "AAPL");
  EXPECT_EQ(m.contract.sec_type, "STK");
  EXPECT_EQ(m.contract.currency, "USD");
  EXPECT_EQ(m.contract.local_symbol, "AAPL");
  EXPECT_EQ(m.order.action, "BUY");
  EXPECT_EQ(m.order.total_quantity, dec("100"));
  EXPECT_EQ(m.order.order_type, "LMT");
  EXPECT_EQ(m.order.limit_price, 150.25);
  EXPECT_EQ(m.order.aux_price, 0.0);
  EXPECT_EQ(m.order.tif, "DAY");
  EXPECT_EQ(m.order.account, "DU111");
  EXPECT_EQ(m.order.order_ref, "kova-abc");
  EXPECT_EQ(m.order.client_id, 3170);
  EXPECT_EQ(m.order.perm_id, 1234567);
  EXPECT_FALSE(m.order.what_if);
  EXPECT_EQ(m.state.status, "Submitted");
  EXPECT_FALSE(m.state.commission);  // the unset double
  EXPECT_FALSE(m.state.init_margin_after);
}

TEST(TwsTranscript, OpenOrderWithScaleAndConditions) {
  // A price condition (six fields after the type) and a time condition (two).
  const std::string conditions = p({"2", "1", "a", "1", "150", "265598", "SMART", "0", "3", "o", "0",
                                    "20260102 10:00:00", "1", "0"});
  auto m = decode_message(open_order(kSubmittedState, conditions, true), kV);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(std::get<OpenOrderMsg>(*m).state.status, "Submitted");
}

TEST(TwsTranscript, WhatIfAnswerCarriesItsFigures) {
  const std::string state = p({"1", "PreSubmitted", "1000", "900", "50000", "500", "450", "-500", "1500.5", "1350.25",
                               "49000", "1.05", "1.7976931348623157E308", "NaN", "USD", "New order would exceed"});
  auto m = decoded<OpenOrderMsg>(open_order(state));
  EXPECT_TRUE(m.order.what_if);
  EXPECT_EQ(m.state.status, "PreSubmitted");
  EXPECT_EQ(m.state.init_margin_after, 1500.5);
  EXPECT_EQ(m.state.maint_margin_after, 1350.25);
  EXPECT_EQ(m.state.equity_with_loan_after, 49000.0);
  EXPECT_EQ(m.state.commission, 1.05);
  EXPECT_FALSE(m.state.min_commission);
  EXPECT_FALSE(m.state.max_commission);  // NaN is no figure
  EXPECT_EQ(m.state.commission_currency, "USD");
  EXPECT_EQ(m.state.warning_text, "New order would exceed");
}

TEST(TwsTranscript, CompletedOrderAtVersion176) {
  std::string s = p({"101",
                     // contract
                     "8314", "IBM", "STK", "", "0", "", "", "SMART", "USD", "IBM", "NMS",
                     // action, qty, type, limit, aux, tif, OCA, account, open/close, origin, ref, perm id,
                     // outside RTH, hidden, discretionary, good after, FA x4, model code
                     "SELL", "40", "MKT", "", "", "GTC", "", "U123", "", "0", "", "88", "0", "0", "0", "", "", "", "",
                     "", "",
                     // good till, rule 80A, percent offset, settling firm, short-sale x3, box x3, peg x2,
                     // display size, sweep, all or none, min qty, OCA type, trigger method
                     "", "", "", "", "0", "", "-1", "", "", "", "", "", "", "0", "0", "", "3", "0",
                     // volatility, type, delta-neutral type (set: four more), aux, continuous, ref type
                     "", "0", "MKT", "", "0", "0", "0", "", "0", "0",
                     // trail stop, trailing percent, combo description, legs, order legs, routing params
                     "", "", "", "0", "0", "0",
                     // scale x3, hedge, clearing x2, not held, delta-neutral contract, algo, solicited
                     "", "", "", "", "", "IB", "0", "0", "", "0",
                     // status, randomize x2, conditions, trail stop, limit offset, cash qty, auto price,
                     // OMS container, auto-cancel date, filled qty, ref futures, auto-cancel parent,
                     // shareholder, imbalance only, route to BBO, parent perm id, completed time, status
                     "Filled", "0", "0", "0", "", "", "", "0", "0", "", "40", "0", "0", "", "0", "0", "0",
                     "20260105 15:59:59 America/New_York", "Filled",
                     // peg best / mid offsets
                     "", "", "", "", ""});
  auto m = decoded<CompletedOrderMsg>(s);
  EXPECT_EQ(m.contract.symbol, "IBM");
  EXPECT_EQ(m.order.action, "SELL");
  EXPECT_EQ(m.order.total_quantity, dec("40"));
  EXPECT_EQ(m.order.perm_id, 88);
  EXPECT_EQ(m.order.account, "U123");
  EXPECT_EQ(m.order.tif, "GTC");
  EXPECT_FALSE(m.order.limit_price);
  EXPECT_EQ(m.state.status, "Filled");
  EXPECT_EQ(m.order.filled_quantity, dec("40"));
  EXPECT_EQ(m.completed_time, "20260105 15:59:59 America/New_York");
  EXPECT_EQ(m.completed_status, "Filled");
}

TEST(TwsTranscript, OrderStatus) {
  auto m = decoded<OrderStatusMsg>(p({"3", "7", "Submitted", "40", "60", "150.2", "701", "0", "150.2", "3170", "", "0"}));
  EXPECT_EQ(m.order_id, 7);
  EXPECT_EQ(m.status, "Submitted");
  EXPECT_EQ(m.filled, dec("40"));
  EXPECT_EQ(m.remaining, dec("60"));
  EXPECT_EQ(m.avg_fill_price, 150.2);
  EXPECT_EQ(m.perm_id, 701);
  EXPECT_EQ(m.client_id, 3170);
  // Below version 131 the message has a version field and no market-cap price.
  auto old = decoded<OrderStatusMsg>(p({"3", "6", "7", "Filled", "1", "0", "2", "9", "0", "2", "1", ""}), 130);
  EXPECT_EQ(old.status, "Filled");
  EXPECT_EQ(old.perm_id, 9);
}

TEST(TwsTranscript, ErrorsAndNotices) {
  auto m = decoded<ErrorMsg>(p({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}));
  EXPECT_EQ(m.id, -1);
  EXPECT_EQ(m.code, 2104);
  EXPECT_EQ(m.text, "Market data farm connection is OK:usfarm");
  auto order = decoded<ErrorMsg>(p({"4", "2", "7", "399", "Order Message: warning"}));  // no reject JSON
  EXPECT_EQ(order.id, 7);
  EXPECT_EQ(order.code, 399);
}

TEST(TwsTranscript, SessionMessages) {
  EXPECT_EQ(decoded<ManagedAccountsMsg>(p({"15", "1", "DU111,DU222"})).accounts, "DU111,DU222");
  EXPECT_EQ(decoded<NextValidIdMsg>(p({"9", "1", "41"})).order_id, 41);
  auto row = decoded<AccountSummaryMsg>(p({"63", "1", "1000001", " DU111 ", "NetLiquidation", "100000.5", "USD"}));
  EXPECT_EQ(row.request_id, 1000001);
  EXPECT_EQ(row.account, " DU111 ");
  EXPECT_EQ(row.tag, "NetLiquidation");
  EXPECT_EQ(row.value, "100000.5");
  EXPECT_EQ(row.currency, "USD");
  EXPECT_EQ(decoded<AccountSummaryEndMsg>(p({"64", "1", "1000001"})).request_id, 1000001);
  auto pos = decoded<PositionMsg>(p({"61", "3", "DU111", "123", "SPY", "OPT", "20261218", "600", "C", "100", "SMART",
                                     "USD", "SPY   261218C00600000", "SPY", "-2", "250"}));
  EXPECT_EQ(pos.account, "DU111");
  EXPECT_EQ(pos.contract.con_id, 123);
  EXPECT_EQ(pos.contract.sec_type, "OPT");
  EXPECT_EQ(pos.contract.multiplier, "100");
  EXPECT_EQ(pos.contract.local_symbol, "SPY   261218C00600000");
  EXPECT_EQ(pos.position, dec("-2"));
  EXPECT_EQ(pos.avg_cost, 250.0);
  EXPECT_TRUE(std::holds_alternative<PositionEndMsg>(*decode_message(p({"62", "1"}), kV)));
  EXPECT_TRUE(std::holds_alternative<OpenOrderEndMsg>(*decode_message(p({"53", "1"}), kV)));
  EXPECT_TRUE(std::holds_alternative<CompletedOrdersEndMsg>(*decode_message(p({"102"}), kV)));
}

TEST(TwsTranscript, ExecutionsAndCommissions) {
  auto e = decoded<ExecutionDataMsg>(p({"11", "1000002", "7", "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD",
                                        "AAPL", "NMS", "0001f4e8.1", "20260105  10:00:01", "DU111", "ISLAND", "BOT",
                                        "40", "150.2", "1234567", "3170", "0", "40", "150.2", "kova-abc", "", "",
                                        "", "1"}));
  EXPECT_EQ(e.request_id, 1000002);
  EXPECT_EQ(e.execution.order_id, 7);
  EXPECT_EQ(e.execution.account, "DU111");
  EXPECT_EQ(e.execution.side, "BOT");
  EXPECT_EQ(e.execution.shares, dec("40"));
  EXPECT_EQ(e.execution.price, 150.2);
  EXPECT_EQ(e.execution.perm_id, 1234567);
  EXPECT_EQ(e.execution.cum_qty, dec("40"));
  EXPECT_EQ(e.execution.avg_price, 150.2);
  EXPECT_EQ(e.execution.order_ref, "kova-abc");
  EXPECT_EQ(decoded<ExecutionDataEndMsg>(p({"55", "1", "1000002"})).request_id, 1000002);
  auto c = decoded<CommissionReportMsg>(p({"59", "1", "0001f4e8.1", "1.0", "USD", "1.7976931348623157E308",
                                           "1.7976931348623157E308", "0"}));
  EXPECT_EQ(c.report.exec_id, "0001f4e8.1");
  EXPECT_EQ(c.report.commission, 1.0);
  EXPECT_FALSE(c.report.realized_pnl);
}

TEST(TwsTranscript, ContractDetails) {
  auto m = decoded<ContractDataMsg>(p({"10", "1000003", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS",
                                       "265598", "0.01", "", "ACTIVETIM,AD,ADJUST", "SMART,AMEX,NYSE", "1", "0",
                                       "APPLE INC", "NASDAQ", "", "Technology", "Computers", "Computers", "US/Eastern",
                                       "20260105:0400-20260105:2000", "20260105:0930-20260105:1600", "", "", "1",
                                       "ISIN", "US0378331005", "1", "", "", "26,26", "", "COMMON", "0.0001", "0.0001",
                                       "100"}));
  EXPECT_EQ(m.request_id, 1000003);
  EXPECT_EQ(m.details.contract.con_id, 265598);
  EXPECT_EQ(m.details.contract.symbol, "AAPL");
  EXPECT_EQ(m.details.contract.primary_exchange, "NASDAQ");
  EXPECT_EQ(m.details.long_name, "APPLE INC");
  EXPECT_EQ(m.details.min_tick, 0.01);
  EXPECT_EQ(m.details.stock_type, "COMMON");
  EXPECT_EQ(decoded<ContractDataEndMsg>(p({"52", "1", "1000003"})).request_id, 1000003);
}

TEST(TwsTranscript, MarketDataTicks) {
  auto price = decoded<TickPriceMsg>(p({"1", "6", "1000004", "1", "2.45", "10", "0"}));
  EXPECT_EQ(price.field, 1);
  EXPECT_EQ(price.price, 2.45);
  EXPECT_EQ(price.size, dec("10"));
  auto size = decoded<TickSizeMsg>(p({"2", "6", "1000004", "8", "1234"}));
  EXPECT_EQ(size.size, dec("1234"));
  auto model = decoded<TickOptionComputationMsg>(
      p({"21", "1000004", "13", "0", "0.25", "0.5", "2.4", "-1", "0.02", "0.1", "-2", "601.5"}));
  EXPECT_EQ(model.field, 13);
  EXPECT_EQ(model.implied_volatility, 0.25);
  EXPECT_EQ(model.delta, 0.5);
  EXPECT_EQ(model.option_price, 2.4);
  EXPECT_FALSE(model.pv_dividend);
  EXPECT_EQ(model.gamma, 0.02);
  EXPECT_FALSE(model.theta);
  EXPECT_EQ(model.underlying_price, 601.5);
  EXPECT_EQ(decoded<TickSnapshotEndMsg>(p({"57", "1", "1000004"})).request_id, 1000004);
  EXPECT_EQ(decoded<MarketDataTypeMsg>(p({"58", "1", "1000004", "3"})).type, 3);
}

TEST(TwsTranscript, Requests) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fields_of(encode_start_api(3170, "")), (V{"71", "2", "3170", ""}));
  EXPECT_EQ(fields_of(encode_req_managed_accounts()), (V{"17", "1"}));
  EXPECT_EQ(fields_of(encode_req_ids()), (V{"8", "1", "1"}));
  EXPECT_EQ(fields_of(encode_req_account_summary(1000001, "All", "AccountType,NetLiquidation")),
            (V{"62", "1", "1000001", "All", "AccountType,NetLiquidation"}));
  EXPECT_EQ(fields_of(encode_cancel_account_summary(1000001)), (V{"63", "1", "1000001"}));
  EXPECT_EQ(fields_of(encode_req_positions()), (V{"61", "1"}));
  EXPECT_EQ(fields_of(encode_cancel_positions()), (V{"64", "1"}));
  EXPECT_EQ(fields_of(encode_req_all_open_orders()), (V{"16", "1"}));
  EXPECT_EQ(fields_of(encode_req_completed_orders(false)), (V{"99", "0"}));
  EXPECT_EQ(fields_of(encode_req_executions(1000002, {})), (V{"7", "3", "1000002", "0", "", "", "", "", "", ""}));
  EXPECT_EQ(fields_of(encode_req_market_data_type(3)), (V{"59", "1", "3"}));
  EXPECT_EQ(fields_of(encode_cancel_market_data(1000004)), (V{"2", "2", "1000004"}));
  EXPECT_EQ(fields_of(encode_cancel_order(7, kV)), (V{"4", "1", "7", ""}));

  Contract option;
  option.symbol = "SPY";
  option.sec_type = "OPT";
  option.last_trade_date_or_contract_month = "20261218";
  option.strike = 600;
  option.right = "C";
  option.exchange = "SMART";
  option.currency = "USD";
  EXPECT_EQ(fields_of(encode_req_market_data(1000004, option, "", true, false, kV)),
            (V{"1", "11", "1000004", "0", "SPY", "OPT", "20261218", "600", "C", "", "SMART", "", "USD", "", "", "0", "",
               "1", "0", ""}));
  EXPECT_EQ(fields_of(encode_req_contract_details(1000003, option, kV)),
            (V{"9", "8", "1000003", "0", "SPY", "OPT", "20261218", "600", "C", "", "SMART", "", "USD", "", "", "0", "",
               "", ""}));
}

TEST(TwsTranscript, PlaceOrderRequest) {
  Contract c;
  c.con_id = 265598;
  c.symbol = "AAPL";
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  Order o;
  o.action = "SELL";
  o.total_quantity = dec("2.5");
  o.order_type = "LMT";
  o.limit_price = 150.25;
  o.tif = "GTC";
  o.account = "DU111";
  o.order_ref = "kova-abc";
  o.what_if = true;
  const std::vector<std::string> expected{
      "3", "41",
      // contract, security id type and id
      "265598", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "", "",
      // action, quantity, type, limit, aux, tif, OCA group, account, open/close, origin, ref, transmit,
      // parent, block, sweep, display size, trigger, outside RTH, hidden, shares allocation
      "SELL", "2.5", "LMT", "150.25", "", "GTC", "", "DU111", "", "0", "kova-abc", "1", "0", "0", "0", "", "0", "0",
      "0", "",
      // discretionary, good after, good till, FA x4, model code
      "0", "", "", "", "", "", "", "",
      // short-sale slot, location, exempt code, OCA type, rule 80A, settling firm, all or none,
      // min qty, percent offset, e-trade, firm quote, NBBO cap, auction strategy, box x3, range x2,
      // override constraints
      "0", "", "-1", "0", "", "", "0", "", "", "0", "0", "", "0", "", "", "", "", "", "0",
      // volatility x4, continuous update, ref type, trail stop, trailing percent, scale x3,
      // scale table, active start, stop, hedge type
      "", "", "", "", "0", "", "", "", "", "", "", "", "", "", "",
      // opt out, clearing account, intent, not held, delta-neutral contract, algo, algo id, what-if,
      // misc options, solicited, randomize x2
      "0", "", "", "0", "0", "", "", "1", "", "0", "0", "0",
      // conditions, adjusted fields (seven), ext operator, soft dollar x2, cash qty, MiFID x4,
      // auto price for hedge, OMS container, discretionary up to limit, price mgmt algo, duration,
      // post to ATS, auto-cancel parent, advanced error override, manual order time
      "0", "", "", "", "", "", "", "0", "", "", "", "", "", "", "", "", "0", "0", "0", "", "", "", "0", "", ""};
  EXPECT_EQ(fields_of(encode_place_order(41, c, o, kV)), expected);
}

}  // namespace
