// The requests of the company commands that name only a ticker: object {"ticker": ...} or the
// one-element array form.
#pragma once

#include <string>
#include <type_traits>

#include "kova/json/read.hpp"

namespace kova::domain {

// Each command has its own record, so that an argument error names the command's record.
struct CompanyProfileRequest {
  std::string ticker;
  bool operator==(const CompanyProfileRequest&) const = default;
};
struct CompanyEarningsRequest {
  std::string ticker;
  bool operator==(const CompanyEarningsRequest&) const = default;
};
struct CompanyOwnershipRequest {
  std::string ticker;
  bool operator==(const CompanyOwnershipRequest&) const = default;
};
struct RevenueSegmentsRequest {
  std::string ticker;
  bool operator==(const RevenueSegmentsRequest&) const = default;
};
struct CompanyFinancialsRequest {
  std::string ticker;
  bool operator==(const CompanyFinancialsRequest&) const = default;
};
struct CompanyPeersRequest {
  std::string ticker;
  bool operator==(const CompanyPeersRequest&) const = default;
};
struct CompanyDividendsRequest {
  std::string ticker;
  bool operator==(const CompanyDividendsRequest&) const = default;
};

const kova::json::Record<CompanyProfileRequest>& json_record(std::type_identity<CompanyProfileRequest>);
const kova::json::Record<CompanyEarningsRequest>& json_record(std::type_identity<CompanyEarningsRequest>);
const kova::json::Record<CompanyOwnershipRequest>& json_record(std::type_identity<CompanyOwnershipRequest>);
const kova::json::Record<RevenueSegmentsRequest>& json_record(std::type_identity<RevenueSegmentsRequest>);
const kova::json::Record<CompanyFinancialsRequest>& json_record(std::type_identity<CompanyFinancialsRequest>);
const kova::json::Record<CompanyPeersRequest>& json_record(std::type_identity<CompanyPeersRequest>);
const kova::json::Record<CompanyDividendsRequest>& json_record(std::type_identity<CompanyDividendsRequest>);

}  // namespace kova::domain
