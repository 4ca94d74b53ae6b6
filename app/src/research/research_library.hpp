// Bodies of the local research library's commands: adding a PDF report, listing the library with
// the PDFs present marked, the library search, reading positions and deleting a report. Every
// command that changes the library answers the whole report list.
#pragma once

#include <cstdint>
#include <string>

#include "commands/adapter.hpp"
#include "kova/domain/research.hpp"

namespace kova::app::commands {

async::Task<Result<JsonText>> add_research_report(Context& ctx, const domain::AddResearchInput& input,
                                                   const std::uint32_t& pages);
async::Task<Result<JsonText>> research_catalog(Context& ctx);
async::Task<Result<JsonText>> research_search(Context& ctx, const domain::ResearchQuery& query);
async::Task<Result<Null>> set_research_reading(Context& ctx, const domain::SetResearchReadingInput& input);
async::Task<Result<JsonText>> delete_research_report(Context& ctx, const domain::ResearchRef& input);

// The write lane of one report's reading position.
std::string research_reading_key(const domain::SetResearchReadingInput& input);

}  // namespace kova::app::commands
