// The protocol's records as this client reads and writes them: contracts, orders, order
// states, executions, commission reports and contract details. Fields the host sends and the
// system never uses are read past, not kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kova/decimal/decimal.hpp"

namespace kova::tws {

struct Contract {
  std::int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;  // "STK", "OPT", "FUT", ...
  std::string last_trade_date_or_contract_month;
  double strike = 0;
  std::string right;  // "C", "P" or empty
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  // Requests only.
  std::string sec_id_type;
  std::string sec_id;
  std::string issuer_id;
  bool include_expired = false;

  bool operator==(const Contract&) const = default;
};

// The order fields the system sets or reads; every other field travels as the protocol's
// default.
struct Order {
  std::int32_t order_id = 0;
  std::int32_t client_id = 0;
  std::int64_t perm_id = 0;
  std::string action;  // "BUY", "SELL", "SSHORT", "SLONG"
  std::optional<Decimal> total_quantity;
  std::string order_type;  // "MKT", "LMT", ...
  std::optional<double> limit_price;
  std::optional<double> aux_price;
  std::string tif;  // "DAY", "GTC", ...
  std::string account;
  std::string order_ref;
  bool transmit = true;
  bool what_if = false;
  bool outside_rth = false;
  std::int32_t parent_id = 0;
  // Completed orders report the filled quantity with the order.
  std::optional<Decimal> filled_quantity;

  bool operator==(const Order&) const = default;
};

// The host's word on an order, with the margin and commission figures of a what-if answer.
struct OrderState {
  std::string status;
  std::optional<double> init_margin_after;
  std::optional<double> maint_margin_after;
  std::optional<double> equity_with_loan_after;
  std::optional<double> commission;
  std::optional<double> min_commission;
  std::optional<double> max_commission;
  std::string commission_currency;
  std::string warning_text;

  bool operator==(const OrderState&) const = default;
};

struct Execution {
  std::int32_t order_id = 0;
  std::int32_t client_id = 0;
  std::int64_t perm_id = 0;
  std::string exec_id;
  std::string time;
  std::string account;
  std::string exchange;
  std::string side;
  std::optional<Decimal> shares;
  double price = 0;
  std::optional<Decimal> cum_qty;
  double avg_price = 0;
  std::string order_ref;

  bool operator==(const Execution&) const = default;
};

struct CommissionReport {
  std::string exec_id;
  std::optional<double> commission;
  std::string currency;
  std::optional<double> realized_pnl;

  bool operator==(const CommissionReport&) const = default;
};

struct ContractDetails {
  Contract contract;
  std::string market_name;
  double min_tick = 0;
  std::string long_name;
  std::string time_zone_id;
  std::int32_t under_con_id = 0;
  std::string stock_type;

  bool operator==(const ContractDetails&) const = default;
};

// The filter of an executions request: empty fields filter nothing.
struct ExecutionFilter {
  std::int32_t client_id = 0;
  std::string account;
  std::string time;
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string side;
};

}  // namespace kova::tws
