// Who owns a company: breakdown and short interest, net share activity, institutional and fund
// holders, insiders and their trades, with the JSON form written to the UI. Every member is
// always written; an absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/company.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

using OptDecimal = std::optional<kova::Decimal>;

struct OwnershipSummary {
  OptDecimal shares_outstanding;
  OptDecimal float_shares;
  OptDecimal insider_percent_held;  // as the provider gives it, unscaled
  OptDecimal institution_percent_held;
  OptDecimal institution_float_percent_held;
  std::optional<std::uint32_t> institution_count;
  OptDecimal shares_short;
  OptDecimal short_ratio;
  OptDecimal short_percent_of_float;
  bool operator==(const OwnershipSummary&) const = default;
};

struct OwnershipActivity {
  std::optional<std::string> period;
  std::optional<std::uint32_t> insider_buy_count;
  std::optional<std::uint32_t> insider_sell_count;
  OptDecimal insider_buy_shares;
  OptDecimal insider_sell_shares;
  OptDecimal insider_net_shares;
  OptDecimal total_insider_shares;
  OptDecimal institution_net_shares;
  bool operator==(const OwnershipActivity&) const = default;
};

struct OwnershipHolder {
  std::string name;
  OwnershipHolderKind kind = OwnershipHolderKind::Institution;
  OptDecimal shares;
  OptDecimal percent_held;
  OptDecimal market_value;
  OptDecimal percent_change;
  bool new_position = false;
  std::optional<std::string> report_date;  // "%Y-%m-%d"
  bool operator==(const OwnershipHolder&) const = default;
};

struct OwnershipInsider {
  std::string name;
  std::string relation;  // empty when the provider names none
  std::optional<std::string> latest_transaction;
  std::optional<std::string> latest_transaction_date;
  OptDecimal shares_owned;
  bool operator==(const OwnershipInsider&) const = default;
};

struct OwnershipInsiderTrade {
  std::string date;  // "%Y-%m-%d"
  std::string name;
  std::optional<std::string> relationship;
  std::optional<std::string> transaction;
  OptDecimal shares;
  OptDecimal price;
  OptDecimal value;
  OptDecimal shares_owned;
  bool operator==(const OwnershipInsiderTrade&) const = default;
};

struct OwnershipLayerError {
  OwnershipLayer layer = OwnershipLayer::Holders;
  std::string message;
  bool operator==(const OwnershipLayerError&) const = default;
};

struct CompanyOwnership {
  std::string ticker;
  std::string name;
  OwnershipSummary summary;
  OwnershipActivity activity;
  std::vector<OwnershipHolder> institutional_holders;
  std::vector<OwnershipHolder> fund_holders;
  std::vector<OwnershipInsider> insiders;
  std::vector<OwnershipInsiderTrade> insider_trades;
  std::optional<OwnershipInsiderSource> insider_source;
  std::vector<OwnershipLayerError> errors;
  std::vector<std::string> warnings;
  bool operator==(const CompanyOwnership&) const = default;
};

inline const kova::json::Record<OwnershipSummary>& json_record(std::type_identity<OwnershipSummary>) {
  using kova::json::field;
  using R = OwnershipSummary;
  static const kova::json::Record<R> record{"OwnershipSummary", {
      field<&R::shares_outstanding>("sharesOutstanding"),
      field<&R::float_shares>("floatShares"),
      field<&R::insider_percent_held>("insiderPercentHeld"),
      field<&R::institution_percent_held>("institutionPercentHeld"),
      field<&R::institution_float_percent_held>("institutionFloatPercentHeld"),
      field<&R::institution_count>("institutionCount"),
      field<&R::shares_short>("sharesShort"),
      field<&R::short_ratio>("shortRatio"),
      field<&R::short_percent_of_float>("shortPercentOfFloat"),
  }};
  return record;
}

inline const kova::json::Record<OwnershipActivity>& json_record(std::type_identity<OwnershipActivity>) {
  using kova::json::field;
  using R = OwnershipActivity;
  static const kova::json::Record<R> record{"OwnershipActivity", {
      field<&R::period>("period"),
      field<&R::insider_buy_count>("insiderBuyCount"),
      field<&R::insider_sell_count>("insiderSellCount"),
      field<&R::insider_buy_shares>("insiderBuyShares"),
      field<&R::insider_sell_shares>("insiderSellShares"),
      field<&R::insider_net_shares>("insiderNetShares"),
      field<&R::total_insider_shares>("totalInsiderShares"),
      field<&R::institution_net_shares>("institutionNetShares"),
  }};
  return record;
}

inline const kova::json::Record<OwnershipHolder>& json_record(std::type_identity<OwnershipHolder>) {
  using kova::json::field;
  using R = OwnershipHolder;
  static const kova::json::Record<R> record{"OwnershipHolder", {
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::shares>("shares"),
      field<&R::percent_held>("percentHeld"),
      field<&R::market_value>("marketValue"),
      field<&R::percent_change>("percentChange"),
      field<&R::new_position>("newPosition"),
      field<&R::report_date>("reportDate"),
  }};
  return record;
}

inline const kova::json::Record<OwnershipInsider>& json_record(std::type_identity<OwnershipInsider>) {
  using kova::json::field;
  using R = OwnershipInsider;
  static const kova::json::Record<R> record{"OwnershipInsider", {
      field<&R::name>("name"),
      field<&R::relation>("relation"),
      field<&R::latest_transaction>("latestTransaction"),
      field<&R::latest_transaction_date>("latestTransactionDate"),
      field<&R::shares_owned>("sharesOwned"),
  }};
  return record;
}

inline const kova::json::Record<OwnershipInsiderTrade>& json_record(std::type_identity<OwnershipInsiderTrade>) {
  using kova::json::field;
  using R = OwnershipInsiderTrade;
  static const kova::json::Record<R> record{"OwnershipInsiderTrade", {
      field<&R::date>("date"),
      field<&R::name>("name"),
      field<&R::relationship>("relationship"),
      field<&R::transaction>("transaction"),
      field<&R::shares>("shares"),
      field<&R::price>("price"),
      field<&R::value>("value"),
      field<&R::shares_owned>("sharesOwned"),
  }};
  return record;
}

inline const kova::json::Record<OwnershipLayerError>& json_record(std::type_identity<OwnershipLayerError>) {
  using kova::json::field;
  using R = OwnershipLayerError;
  static const kova::json::Record<R> record{"OwnershipLayerError", {
      field<&R::layer>("layer"),
      field<&R::message>("message"),
  }};
  return record;
}

inline const kova::json::Record<CompanyOwnership>& json_record(std::type_identity<CompanyOwnership>) {
  using kova::json::field;
  using R = CompanyOwnership;
  static const kova::json::Record<R> record{"CompanyOwnership", {
      field<&R::ticker>("ticker"),
      field<&R::name>("name"),
      field<&R::summary>("summary"),
      field<&R::activity>("activity"),
      field<&R::institutional_holders>("institutionalHolders"),
      field<&R::fund_holders>("fundHolders"),
      field<&R::insiders>("insiders"),
      field<&R::insider_trades>("insiderTrades"),
      field<&R::insider_source>("insiderSource"),
      field<&R::errors>("errors"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

}  // namespace kova::domain
