// The open-data interface's answer: a JSON array of objects whose figures are strings. The
// columns the client asks for and reads are named once, here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/provider/provider_error.hpp"

namespace kova::provider::cftc {

// The legacy futures-only report.
inline constexpr std::string_view kResourcePath = "/resource/6dca-aqww.json";

namespace column {
inline constexpr std::string_view kReportDate = "report_date_as_yyyy_mm_dd";
inline constexpr std::string_view kContractCode = "cftc_contract_market_code";
}  // namespace column

// One row as the service words it; a figure is its text (a JSON number keeps its own text).
struct CotWireRow {
  std::optional<std::string> report_date;
  std::optional<std::string> contract_code;
  std::optional<std::string> open_interest;
  std::optional<std::string> non_commercial_long;
  std::optional<std::string> non_commercial_short;
  std::optional<std::string> non_commercial_spread;
  std::optional<std::string> commercial_long;
  std::optional<std::string> commercial_short;
  std::optional<std::string> non_reportable_long;
  std::optional<std::string> non_reportable_short;
  std::optional<std::string> change_open_interest;
  std::optional<std::string> change_non_commercial_long;
  std::optional<std::string> change_non_commercial_short;
  std::optional<std::string> change_commercial_long;
  std::optional<std::string> change_commercial_short;

  bool operator==(const CotWireRow&) const = default;
};

// The service's column names, in the order of CotWireRow's members (the "$select" list).
std::span<const std::string_view> wire_columns() noexcept;

struct CotWireRows {
  std::vector<CotWireRow> rows;
  std::size_t skipped = 0;  // elements that were not objects of readable values
};

// The answer body; anything but a JSON array is MalformedResponse.
ProviderResult<CotWireRows> read_cot_answer(std::string_view body);

}  // namespace kova::provider::cftc
