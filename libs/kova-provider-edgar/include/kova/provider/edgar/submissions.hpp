// A company's recent filings from its submissions document, and a filing's file list.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/edgar/client.hpp"

namespace kova::provider::edgar {

struct RecentFiling {
  std::string form;
  std::string base_form;
  std::string accession_number;
  std::chrono::year_month_day filing_date{};
  std::optional<std::chrono::year_month_day> period_of_report;
  std::string document_url;  // empty when unknown
  std::string description;
  std::string items;
  friend bool operator==(const RecentFiling&, const RecentFiling&) = default;
};

struct CompanySubmissions {
  std::string cik;  // 10 digits
  std::string name;
  std::vector<RecentFiling> filings;
};

// The form upper-cased without one trailing "/A".
std::string base_form_of(std::string_view form);

// Rows of the submissions document in its order; with `base_forms`, only rows of those base
// forms (an empty list keeps none); at most `limit` rows (at least one).
std::vector<RecentFiling> parse_recent_filings(const json::Value& submissions, std::string_view cik,
                                               const std::optional<std::vector<std::string>>& base_forms,
                                               std::size_t limit, std::string_view archive_base);

// None when the ticker has no registrant or the SEC holds no submissions document for it.
async::Task<ProviderResult<std::optional<CompanySubmissions>>> recent_filings(
    const EdgarClient& client, std::string ticker, std::optional<std::vector<std::string>> base_forms,
    std::size_t limit, async::CancellationToken token);

// The file names of one filing's archive index (CIK without leading zeros, accession without
// dashes, both as they go into the path); a missing index gives none.
async::Task<ProviderResult<std::vector<std::string>>> filing_index(const EdgarClient& client, std::string cik,
                                                                   std::string accession, async::CancellationToken token);

}  // namespace kova::provider::edgar
