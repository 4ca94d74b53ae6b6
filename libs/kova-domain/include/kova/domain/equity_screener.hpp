// The equity screener request as the UI sends it: a universe, filters, a sort and a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

struct EquityScreenerFilter {
  std::string id;
  EquityScreenerFilterField field = EquityScreenerFilterField::MarketCap;
  EquityScreenerFilterKind kind = EquityScreenerFilterKind::Range;
  bool exclude = false;
  std::optional<kova::Decimal> minimum;
  std::optional<kova::Decimal> maximum;
  std::vector<std::string> values;  // present (maybe empty) for range filters too
  bool operator==(const EquityScreenerFilter&) const = default;
};

struct EquityScreenerRequest {
  std::string request_id;
  EquityScreenerUniverse universe = EquityScreenerUniverse::AllUsEquities;
  std::vector<EquityScreenerFilter> filters;
  EquityScreenerSortField sort = EquityScreenerSortField::MarketCap;
  SortDirection direction = SortDirection::Descending;
  std::uint16_t page = 0;
  std::uint16_t page_size = 0;
  std::string currency;  // a checked currency code
  bool primary_only = false;
  bool hide_no_trades = false;
  bool operator==(const EquityScreenerRequest&) const = default;
};

inline const kova::json::Record<EquityScreenerFilter>& json_record(std::type_identity<EquityScreenerFilter>) {
  using kova::json::field;
  using R = EquityScreenerFilter;
  static const kova::json::Record<R> record{"EquityScreenerFilter", {
      field<&R::id>("id"),
      field<&R::field>("field"),
      field<&R::kind>("kind"),
      field<&R::exclude>("exclude"),
      field<&R::minimum>("minimum"),
      field<&R::maximum>("maximum"),
      field<&R::values>("values"),
  }};
  return record;
}

inline const kova::json::Record<EquityScreenerRequest>& json_record(std::type_identity<EquityScreenerRequest>) {
  using kova::json::field;
  using R = EquityScreenerRequest;
  static const kova::json::Record<R> record{"EquityScreenerRequest", {
      field<&R::request_id>("requestId"),
      field<&R::universe>("universe"),
      field<&R::filters>("filters"),
      field<&R::sort>("sort"),
      field<&R::direction>("direction"),
      field<&R::page>("page"),
      field<&R::page_size>("pageSize"),
      field<&R::currency, CurrencyCodeCodec>("currency"),
      field<&R::primary_only>("primaryOnly"),
      field<&R::hide_no_trades>("hideNoTrades"),
  }};
  return record;
}

}  // namespace kova::domain
