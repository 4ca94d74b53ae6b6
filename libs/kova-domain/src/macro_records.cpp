// The JSON record tables of the COT answers and of the two macro requests.
#include "kova/domain/cot.hpp"
#include "kova/domain/economic_calendar.hpp"

namespace kova::domain {

// Overload resolution picks the table: std::type_identity<T> is an empty tag whose type selects
// one json_record, since C++ cannot overload on return type alone. Argument-dependent lookup also
// searches the namespace of T, so an unqualified call can find these overloads from outside
// kova::domain; moving one to another namespace would lose that.
const kova::json::Record<CotGroupPositions>& json_record(std::type_identity<CotGroupPositions>) {
  using kova::json::field;
  using R = CotGroupPositions;
  // A function-local static is built on the first call, with thread-safe initialisation, and lives
  // until program exit. The returned reference depends on that: without static it would dangle.
  // The keys "long" and "short" are C++ keywords, so the members behind them need longer names.
  static const kova::json::Record<R> record{"CotGroupPositions", {
      field<&R::long_positions>("long"),
      field<&R::short_positions>("short"),
      field<&R::spread>("spread"),
  }};
  return record;
}

const kova::json::Record<CotPositions>& json_record(std::type_identity<CotPositions>) {
  using kova::json::field;
  using R = CotPositions;
  // Each key is a literal separate from its member pointer. Renaming open_interest without
  // updating this entry stops compilation, while editing "openInterest" compiles and changes the
  // JSON name.
  static const kova::json::Record<R> record{"CotPositions", {
      field<&R::open_interest>("openInterest"),
      field<&R::non_commercial_long>("nonCommercialLong"),
      field<&R::non_commercial_short>("nonCommercialShort"),
      field<&R::commercial_long>("commercialLong"),
      field<&R::commercial_short>("commercialShort"),
  }};
  return record;
}

const kova::json::Record<CotSymbolRow>& json_record(std::type_identity<CotSymbolRow>) {
  using kova::json::field;
  using R = CotSymbolRow;
  // The three net keys and openInterest are spelled as in CotNetPoint, so code reading the JSON
  // can use the same names for both; a rename has to be made in both tables.
  static const kova::json::Record<R> record{"CotSymbolRow", {
      field<&R::contract_code>("contractCode"),
      field<&R::display_symbol>("displaySymbol"),
      field<&R::name>("name"),
      field<&R::sector>("sector"),
      field<&R::report_date>("reportDate"),
      field<&R::open_interest>("openInterest"),
      field<&R::speculative_net>("speculativeNet"),
      field<&R::commercial_net>("commercialNet"),
      field<&R::retail_net>("retailNet"),
      field<&R::non_commercial>("nonCommercial"),
      field<&R::commercial>("commercial"),
      field<&R::non_reportable>("nonReportable"),
      field<&R::changes>("changes"),
  }};
  return record;
}

const kova::json::Record<CotNetPoint>& json_record(std::type_identity<CotNetPoint>) {
  using kova::json::field;
  using R = CotNetPoint;
  // No date is among these keys, unlike CotSymbolRow, which has reportDate.
  static const kova::json::Record<R> record{"CotNetPoint", {
      field<&R::speculative_net>("speculativeNet"),
      field<&R::commercial_net>("commercialNet"),
      field<&R::retail_net>("retailNet"),
      field<&R::open_interest>("openInterest"),
  }};
  return record;
}

const kova::json::Record<CotReport>& json_record(std::type_identity<CotReport>) {
  using kova::json::field;
  using R = CotReport;
  // The last four keys, source to warnings, recur in CotHistory with the same spelling and order.
  static const kova::json::Record<R> record{"CotReport", {
      field<&R::report_date>("reportDate"),
      field<&R::sectors>("sectors"),
      field<&R::symbols>("symbols"),
      field<&R::source>("source"),
      field<&R::provider>("provider"),
      field<&R::requested_at>("requestedAt"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

const kova::json::Record<CotHistory>& json_record(std::type_identity<CotHistory>) {
  using kova::json::field;
  using R = CotHistory;
  // This answer repeats displaySymbol, the key by which CotHistoryRequest names the symbol.
  static const kova::json::Record<R> record{"CotHistory", {
      field<&R::display_symbol>("displaySymbol"),
      field<&R::latest>("latest"),
      field<&R::weekly_change>("weeklyChange"),
      field<&R::history>("history"),
      field<&R::source>("source"),
      field<&R::provider>("provider"),
      field<&R::requested_at>("requestedAt"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

const kova::json::Record<CotHistoryRequest>& json_record(std::type_identity<CotHistoryRequest>) {
  using kova::json::field;
  using R = CotHistoryRequest;
  // The table only pairs names with members; it states no range or default for limit.
  static const kova::json::Record<R> record{"CotHistoryRequest", {
      field<&R::display_symbol>("displaySymbol"),
      field<&R::limit>("limit"),
  }};
  return record;
}

const kova::json::Record<EconomicCalendarRequest>& json_record(std::type_identity<EconomicCalendarRequest>) {
  using kova::json::field;
  // The two bounds are listed as independent fields, and nothing here compares start with end.
  static const kova::json::Record<EconomicCalendarRequest> record{"EconomicCalendarRequest", {
      field<&EconomicCalendarRequest::start>("start"),
      field<&EconomicCalendarRequest::end>("end"),
  }};
  return record;
}

}  // namespace kova::domain
