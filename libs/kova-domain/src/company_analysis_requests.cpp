// The JSON record tables of the statistics and ratio-analysis requests.
#include "kova/domain/company_analysis_requests.hpp"

namespace kova::domain {

// Maps two company analysis requests to their JSON keys, each through a json_record overload whose
// table is built on first call and then shared. The tables only name fields; range and date checks
// on a window are done by validate_window.
const kova::json::Record<CompanyStatisticsRequest>& json_record(std::type_identity<CompanyStatisticsRequest>) {
  using kova::json::field;
  using R = CompanyStatisticsRequest;
  static const kova::json::Record<R> record{"CompanyStatisticsRequest", {
      field<&R::ticker>("ticker"),
      field<&R::window>("window"),
  }};
  return record;
}

const kova::json::Record<RatioAnalysisRequest>& json_record(std::type_identity<RatioAnalysisRequest>) {
  using kova::json::field;
  using R = RatioAnalysisRequest;
  // The key is a literal separate from the member name, so rolling_window can be renamed in C++
  // without changing "rollingWindow" in the JSON.
  static const kova::json::Record<R> record{"RatioAnalysisRequest", {
      field<&R::ticker>("ticker"),
      field<&R::benchmark>("benchmark"),
      field<&R::period>("period"),
      field<&R::rolling_window>("rollingWindow"),
  }};
  return record;
}

}  // namespace kova::domain
