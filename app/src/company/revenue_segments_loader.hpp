// A company's revenue by product from the XBRL of its recent SEC reports: the product breakdown
// of the newest annual report that carries one, the segment facts of up to 14 annual and
// quarterly filings, kept six hours per ticker in the revenue-segments cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/ttl_cache.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/domain/statement_table.hpp"
#include "kova/provider/edgar/submissions.hpp"

namespace kova::provider::edgar {
class EdgarClient;
}

namespace kova::app::revenue_segments {

struct RevenueSegmentsCache {
  using Value = domain::StatementTable;
  static constexpr std::chrono::seconds lifetime{21600};
  static constexpr std::size_t capacity = 16;
};

inline constexpr std::string_view kNoAnnualBreakdown = "no annual report on file carried a product breakdown";

// "{n} filing(s) could not be read, so this table may be incomplete."
std::string unread_filings_warning(std::size_t count);

// The annual reports (base form 10-K) of the rows, reports before their amendments, each group
// newest first.
std::vector<provider::edgar::RecentFiling> annual_reports(const std::vector<provider::edgar::RecentFiling>& rows);

// The linkbases ("_pre.xml", "_lab.xml") in listing order, then the schemas (".xsd");
// suffixes compared byte for byte.
std::vector<std::string> presentation_candidates(const std::vector<std::string>& names);

// The recent filings or the annual report's index failing is ProviderOperationFailed and
// nothing is stored. A filing whose index or instance cannot be read during the fact
// collection is skipped and counted in a warning. A collection cut short by `token` is
// answered but not stored, so that the next call reads every filing again.
async::Task<std::expected<domain::StatementTable, AppError>> load_segments(std::string ticker,
                                                                           TtlCache<domain::StatementTable>& cache,
                                                                           const provider::edgar::EdgarClient& client,
                                                                           async::CancellationToken token);

}  // namespace kova::app::revenue_segments
