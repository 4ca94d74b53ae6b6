// The JSON answers of the research commands, keys in the order the page reads them.
#pragma once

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

}  // namespace kova::app::research
