// Field tables of the research library's request records (keys in the page's order).
#include "kova/domain/research.hpp"

namespace kova::domain {

using kova::json::field;
using kova::json::Record;

// Describes the research library's requests to the JSON layer: adding and updating a report,
// searching, and storing a reading position. The tag type selects the overload, which returns a
// table built on first use and shared from then on. reportId ties the update, reading and
// reference records to an existing report, while the add record names a file instead. None of the
// fields here carries a default mark.
const Record<ResearchTicker>& json_record(std::type_identity<ResearchTicker>) {
  static const Record<ResearchTicker> record{"ResearchTicker", {
      field<&ResearchTicker::symbol>("symbol"),
      field<&ResearchTicker::is_primary>("isPrimary"),
  }};
  return record;
}

// Shares eight keys with UpdateResearchInput, from title to tickers. filePath, body and
// pageOffsets are in this record alone, so a report's text is supplied when it is added and cannot
// be replaced through an update.
const Record<AddResearchInput>& json_record(std::type_identity<AddResearchInput>) {
  static const Record<AddResearchInput> record{"AddResearchInput", {
      field<&AddResearchInput::file_path>("filePath"),
      field<&AddResearchInput::title>("title"),
      field<&AddResearchInput::author_name>("authorName"),
      field<&AddResearchInput::author_org>("authorOrg"),
      field<&AddResearchInput::kind>("kind"),
      field<&AddResearchInput::sectors>("sectors"),
      field<&AddResearchInput::published_at>("publishedAt"),
      field<&AddResearchInput::summary>("summary"),
      field<&AddResearchInput::tickers>("tickers"),
      field<&AddResearchInput::body>("body"),
      field<&AddResearchInput::page_offsets>("pageOffsets"),
  }};
  return record;
}

// These fields are not marked like the chart patches in settings.cpp, which drop unset members
// when written. Do not assume that leaving a key out here means "keep the old value" without
// checking the code that applies the update.
const Record<UpdateResearchInput>& json_record(std::type_identity<UpdateResearchInput>) {
  static const Record<UpdateResearchInput> record{"UpdateResearchInput", {
      field<&UpdateResearchInput::report_id>("reportId"),
      field<&UpdateResearchInput::title>("title"),
      field<&UpdateResearchInput::author_name>("authorName"),
      field<&UpdateResearchInput::author_org>("authorOrg"),
      field<&UpdateResearchInput::kind>("kind"),
      field<&UpdateResearchInput::sectors>("sectors"),
      field<&UpdateResearchInput::published_at>("publishedAt"),
      field<&UpdateResearchInput::summary>("summary"),
      field<&UpdateResearchInput::tickers>("tickers"),
  }};
  return record;
}

// The report kind is the plural kinds in a query but the singular kind in the add and update
// records, so the key cannot be copied from one to the other. primaryOnly corresponds to the
// isPrimary key of ResearchTicker.
const Record<ResearchQuery>& json_record(std::type_identity<ResearchQuery>) {
  static const Record<ResearchQuery> record{"ResearchQuery", {
      field<&ResearchQuery::text>("text"),
      field<&ResearchQuery::tickers>("tickers"),
      field<&ResearchQuery::primary_only>("primaryOnly"),
      field<&ResearchQuery::sectors>("sectors"),
      field<&ResearchQuery::kinds>("kinds"),
      field<&ResearchQuery::from>("from"),
      field<&ResearchQuery::to>("to"),
  }};
  return record;
}

const Record<ResearchReading>& json_record(std::type_identity<ResearchReading>) {
  static const Record<ResearchReading> record{"ResearchReading", {
      field<&ResearchReading::page>("page"),
      field<&ResearchReading::offset>("offset"),
      field<&ResearchReading::pinned>("pinned"),
  }};
  return record;
}

// The position is nested, so page, offset and pinned are reached through reading and not beside
// reportId.
const Record<SetResearchReadingInput>& json_record(std::type_identity<SetResearchReadingInput>) {
  static const Record<SetResearchReadingInput> record{"SetResearchReadingInput", {
      field<&SetResearchReadingInput::report_id>("reportId"),
      field<&SetResearchReadingInput::reading>("reading"),
  }};
  return record;
}

// An object with one key, not a bare value, so the report is named by the same reportId key as in
// the other requests.
const Record<ResearchRef>& json_record(std::type_identity<ResearchRef>) {
  static const Record<ResearchRef> record{"ResearchRef", {field<&ResearchRef::report_id>("reportId")}};
  return record;
}

}  // namespace kova::domain
