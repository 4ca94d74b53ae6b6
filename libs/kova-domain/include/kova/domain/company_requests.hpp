// The requests of the company commands that name only a ticker: object {"ticker": ...} or the
// one-element array form.
#pragma once

#include <string>
#include <type_traits>

#include "kova/json/read.hpp"

namespace kova::domain {

struct CompanyTickerRequest {
  std::string ticker;
  bool operator==(const CompanyTickerRequest&) const = default;
};

using CompanyProfileRequest = CompanyTickerRequest;
using CompanyEarningsRequest = CompanyTickerRequest;
using CompanyOwnershipRequest = CompanyTickerRequest;
using RevenueSegmentsRequest = CompanyTickerRequest;
using CompanyFinancialsRequest = CompanyTickerRequest;
using CompanyPeersRequest = CompanyTickerRequest;
using CompanyDividendsRequest = CompanyTickerRequest;

const kova::json::Record<CompanyTickerRequest>& json_record(std::type_identity<CompanyTickerRequest>);

}  // namespace kova::domain
