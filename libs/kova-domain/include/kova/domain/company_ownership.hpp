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
  // The OptDecimal alias is declared in company_overview.hpp too. A source file can include both
  // headers only as long as the two aliases name the same type, so change them together.
  OptDecimal shares_outstanding;
  OptDecimal float_shares;
  OptDecimal insider_percent_held;  // as the provider gives it, unscaled
  OptDecimal institution_percent_held;
  OptDecimal institution_float_percent_held;
  // Absent means the number is not known, which differs from a count of zero.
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
  // Stored beside the buy and sell shares and not derived from them, so the net can be present
  // when either side is missing.
  OptDecimal insider_net_shares;
  OptDecimal total_insider_shares;
  OptDecimal institution_net_shares;
  bool operator==(const OwnershipActivity&) const = default;
};

// Both holder lists of CompanyOwnership use this type. The kind starts as Institution, so an entry
// meant as a fund has to set it even when it goes into fund_holders.
struct OwnershipHolder {
  std::string name;
  OwnershipHolderKind kind = OwnershipHolderKind::Institution;
  OptDecimal shares;
  OptDecimal percent_held;
  OptDecimal market_value;
  OptDecimal percent_change;
  // A separate flag, because growth from a holding of zero has no defined percentage: going from 0
  // to 500 shares cannot be expressed in percent_change.
  bool new_position = false;
  std::optional<std::string> report_date;  // "%Y-%m-%d"
  bool operator==(const OwnershipHolder&) const = default;
};

struct OwnershipInsider {
  std::string name;
  // A missing relation is an empty string here, but in OwnershipInsiderTrade the relationship is
  // an optional written as null. Code that handles both has to test for each form.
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
  // Kept as its own figure, so it can be present without a price. Nothing here ties it to shares
  // times price.
  OptDecimal value;
  OptDecimal shares_owned;
  bool operator==(const OwnershipInsiderTrade&) const = default;
};

// Failures travel inside the record as a layer and a message, so one layer can be reported as
// failed while the others still carry data.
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
  // An empty list does not say why it is empty. Look in errors before showing it as "no holders".
  std::vector<OwnershipHolder> institutional_holders;
  std::vector<OwnershipHolder> fund_holders;
  std::vector<OwnershipInsider> insiders;
  std::vector<OwnershipInsiderTrade> insider_trades;
  // Absent when no source is named for the insider data; there is no default source to fall back
  // on.
  std::optional<OwnershipInsiderSource> insider_source;
  std::vector<OwnershipLayerError> errors;
  std::vector<std::string> warnings;
  bool operator==(const CompanyOwnership&) const = default;
};

// The tag argument picks the overload at compile time, so no ownership object is needed to obtain
// its record.
const kova::json::Record<OwnershipSummary>& json_record(std::type_identity<OwnershipSummary>);
const kova::json::Record<OwnershipActivity>& json_record(std::type_identity<OwnershipActivity>);
const kova::json::Record<OwnershipHolder>& json_record(std::type_identity<OwnershipHolder>);
const kova::json::Record<OwnershipInsider>& json_record(std::type_identity<OwnershipInsider>);
const kova::json::Record<OwnershipInsiderTrade>& json_record(std::type_identity<OwnershipInsiderTrade>);
const kova::json::Record<OwnershipLayerError>& json_record(std::type_identity<OwnershipLayerError>);
const kova::json::Record<CompanyOwnership>& json_record(std::type_identity<CompanyOwnership>);

}  // namespace kova::domain
