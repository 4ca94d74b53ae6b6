// Bodies of the research commands that reach the community library: opening a report (its PDF
// fetched on first opening), its text, searching inside the hosted documents, the catalogue
// sync, and publishing, describing again and withdrawing one's own reports.
#pragma once

#include <cstdint>
#include <string>

#include "commands/adapter.hpp"
#include "kova/domain/research.hpp"
#include "kova/provider/research/rest.hpp"

namespace kova::app::commands {

async::Task<Result<JsonText>> open_research_report(Context& ctx, const domain::ResearchRef& input);
async::Task<Result<JsonText>> research_body(Context& ctx, const domain::ResearchRef& input);
async::Task<Result<JsonText>> research_search_inside(Context& ctx, const std::string& query);
async::Task<Result<JsonText>> research_sync(Context& ctx);
async::Task<Result<JsonText>> publish_research_report(Context& ctx, const domain::ResearchRef& input);
async::Task<Result<JsonText>> update_research_report(Context& ctx, const domain::UpdateResearchInput& input);
async::Task<Result<JsonText>> withdraw_research_report(Context& ctx, const domain::ResearchRef& input);

}  // namespace kova::app::commands

namespace kova::app::research {

// The storage prefix of a report: the year of its publication date, or "0000" when the date does
// not start with four whole bytes of text.
std::string object_path_for(std::string_view published_at, std::string_view sha256);

// The hosted PDF of a report into the research folder as `file_name`: streamed into a temporary
// of its own while it is hashed, kept only when the digest is exactly `expected_digest`, then the
// folder sweep (sparing it). On any failure no file of it is left.
async::Task<commands::Result<void>> fetch_report_file(commands::Context& ctx,
                                                      const provider::research::ResearchPublisher& publisher,
                                                      const std::string& token, const std::string& object_path,
                                                      const std::string& expected_digest, const std::string& file_name);

// One catalogue sync under the publisher's sync lock: the withdrawals, the changed reports and
// their tickers since the stored cursors, merged in one local transaction with the new cursors,
// then the folder sweep. The number of reports merged; a local failure is Unexpected.
async::Task<provider::research::CommunityResult<std::uint64_t>> sync_catalog(
    commands::Context& ctx, provider::research::ResearchPublisher& publisher, const std::string& token);

}  // namespace kova::app::research
