// Field tables of the hosted research rows.
#include "kova/provider/research/rows.hpp"

namespace kova::provider::research {

using json::defaulted;
using json::field;
using json::Record;

// The empty tag argument only picks the overload, so a caller selects a table by row type alone.
// The table is a function-local static: it is built on the first call, later calls share it, and
// the returned reference stays valid while the program runs.
const Record<ReportRow>& json_record(std::type_identity<ReportRow>) {
  // The names run in the same order as the select list the rest test expects, so a field added or
  // moved here should be checked against that query.
  static const Record<ReportRow> record{"ReportRow", {
      field<&ReportRow::id>("id"),
      field<&ReportRow::status>("status"),
      field<&ReportRow::title>("title"),
      field<&ReportRow::author_name>("author_name"),
      field<&ReportRow::author_org>("author_org"),
      field<&ReportRow::author_profile>("author_profile"),
      field<&ReportRow::kind>("kind"),
      field<&ReportRow::sectors>("sectors", defaulted),
      field<&ReportRow::published_at>("published_at"),
      field<&ReportRow::uploaded_at>("uploaded_at"),
      field<&ReportRow::updated_at>("updated_at"),
      field<&ReportRow::summary>("summary", defaulted),
      field<&ReportRow::pages>("pages"),
      field<&ReportRow::bytes>("bytes"),
      field<&ReportRow::sha256>("sha256"),
      field<&ReportRow::version>("version"),
      field<&ReportRow::object_path>("object_path"),
  }};
  return record;
}

const Record<WithdrawalRow>& json_record(std::type_identity<WithdrawalRow>) {
  static const Record<WithdrawalRow> record{"WithdrawalRow", {
      field<&WithdrawalRow::report_id>("report_id"),
      field<&WithdrawalRow::withdrawn_at>("withdrawn_at"),
  }};
  return record;
}

const Record<TickerRow>& json_record(std::type_identity<TickerRow>) {
  static const Record<TickerRow> record{"TickerRow", {
      field<&TickerRow::report_id>("report_id"),
      field<&TickerRow::symbol>("symbol"),
      field<&TickerRow::is_primary>("is_primary"),
  }};
  return record;
}

const Record<BodyRow>& json_record(std::type_identity<BodyRow>) {
  // With both fields defaulted, an empty object still reads as a row; the rest test answers [{}]
  // and expects success.
  static const Record<BodyRow> record{"BodyRow", {
      field<&BodyRow::body_text>("body_text", defaulted),
      field<&BodyRow::page_offsets>("page_offsets", defaulted),
  }};
  return record;
}

const Record<InsideHitRow>& json_record(std::type_identity<InsideHitRow>) {
  // A hit may come without its excerpt, but report_id and page are not marked defaulted.
  static const Record<InsideHitRow> record{"InsideHitRow", {
      field<&InsideHitRow::report_id>("report_id"),
      field<&InsideHitRow::page>("page"),
      field<&InsideHitRow::excerpt>("excerpt", defaulted),
  }};
  return record;
}

// Looks the key up in the same table that describes the JSON, so the two cannot drift apart.
std::optional<std::size_t> report_row_field_id(std::string_view key) noexcept {
  return json_record(std::type_identity<ReportRow>{}).field_id(key);
}

}  // namespace kova::provider::research
