// The JSON answers of the research commands, keys in the order the page reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kova/storage/research.hpp"

namespace kova::app::research {

// {"reports":[{"id",...,"cached"}]}
std::string research_reports_to_json(const std::vector<storage::research::ResearchReportRow>& rows);
// {"ids":[...]}
std::string research_ids_to_json(const std::vector<std::string>& ids);
// {"reportId","body","pageOffsets"}
std::string research_body_to_json(const storage::research::ResearchBody& body);

// A report's PDF on this computer with where the user left off.
struct ResearchDocument {
  std::string path;
  std::uint32_t pages = 0;
  storage::research::ResearchReading reading;
};
// {"path","pages","reading":{"page","offset","pinned"}}
std::string research_document_to_json(const ResearchDocument& document);

// A match inside a hosted document, named by its local report.
struct InsideHit {
  std::string report_id;
  std::uint32_t page = 1;
  std::string excerpt;
};
// [{"reportId","page","excerpt"}]
std::string research_inside_hits_to_json(const std::vector<InsideHit>& hits);

// The library after a catalogue sync and how the community link fared.
struct CatalogAnswer {
  std::vector<storage::research::ResearchReportRow> reports;
  bool curator = false;
  std::optional<std::string> curator_unknown;
  std::optional<std::string> synced_at;
  std::optional<std::string> unreachable;
};
// {"catalog":{"reports":[...]},"curator","curatorUnknown","syncedAt","unreachable"}
std::string research_catalog_to_json(const CatalogAnswer& answer);

// The hosted row of a report being published.
std::string serialize_research_publish_row(const storage::research::StoredResearchReport& report,
                                           const std::string& object_path);
// The hosted row of a published report described again: texts trimmed, an empty organisation null.
std::string serialize_research_update_row(const storage::research::UpdateResearchInput& input);

}  // namespace kova::app::research
