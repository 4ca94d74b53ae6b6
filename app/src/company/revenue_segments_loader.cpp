// The revenue segments loader.
#include "company/revenue_segments_loader.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <optional>

#include "company/revenue_segments.hpp"
#include "company/company_financials_loader.hpp"
#include "company/company_frame.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/libicu/library.hpp"
#include "kova/provider/edgar/client.hpp"
#include "kova/provider/edgar/directory.hpp"
#include "kova/provider/edgar/segments.hpp"

namespace kova::app::revenue_segments {

namespace {

namespace edgar = provider::edgar;

// The size test comes first because a shorter text would make the subtraction wrap and substr
// throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string without_dashes(std::string_view accession) {
  std::string out;
  for (const char c : accession) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// One filing's folder in the archive. The accession and file names come from the SEC's own
// documents; they are percent-encoded so that none can reach outside the folder.
struct FilingFolder {
  std::string cik;        // without leading zeros
  std::string accession;  // without dashes, encoded

  std::string url(const edgar::EdgarClient& client) const {
    return client.archive_url("/Archives/edgar/data/" + cik + "/" + accession + "/");
  }
  std::string file_url(const edgar::EdgarClient& client, std::string_view name) const {
    return url(client) + edgar::encode_query_value(name);
  }
};

// Builds the path parts the archive uses: a CIK of 0000123456 becomes 123456, and one made of
// zeros becomes empty.
FilingFolder folder_of(std::string_view cik, const edgar::RecentFiling& filing) {
  const auto digits = cik.find_first_not_of('0');
  std::string path_cik = digits == std::string_view::npos ? std::string() : std::string(cik.substr(digits));
  return FilingFolder{std::move(path_cik), edgar::encode_query_value(without_dashes(filing.accession_number))};
}

// The folder is held by reference, so the caller must keep it alive until the task completes; both
// callers await with a local one.
async::Task<provider::ProviderResult<std::vector<std::string>>> listing_of(const edgar::EdgarClient& client,
                                                                           const FilingFolder& folder,
                                                                           async::CancellationToken token) {
  std::string cik = folder.cik;
  std::string accession = folder.accession;
  co_return co_await edgar::filing_index(client, std::move(cik), std::move(accession), std::move(token));
}

// The text of one file; none when it cannot be had (a failure or a missing file alike).
async::Task<std::optional<std::string>> file_text(const edgar::EdgarClient& client, const FilingFolder& folder,
                                                  std::string_view name, async::CancellationToken token) {
  std::string url = folder.file_url(client, name);
  auto fetched = co_await edgar::fetch_text(client, std::move(url), std::move(token));
  // Two layers are tested: the fetch itself may fail, or it may succeed without a text.
  if (!fetched || !*fetched) co_return std::nullopt;
  co_return std::move(**fetched);
}

// The tree and the labels can come from different files, even from different filings. The address
// is that of the last filing opened, which is the tree's own filing once a tree is found.
struct Breakdown {
  std::optional<std::vector<domain::PresentationMember>> presentation;
  std::map<std::string, std::string> labels;
  std::string source_url;
};

// The presentation tree and the labels, each from the first file that yields it; an index that
// cannot be read fails the call.
async::Task<std::expected<Breakdown, AppError>> find_breakdown(const edgar::EdgarClient& client, std::string cik,
                                                               std::vector<edgar::RecentFiling> reports,
                                                               async::CancellationToken token) {
  Breakdown found;
  for (const auto& report : reports) {
    // A tree ends the search through the filings, even if no labels were found with it; the table
    // then derives names from the members.
    if (found.presentation) break;
    const auto folder = folder_of(cik, report);
    auto names = co_await listing_of(client, folder, token.child_token());
    if (!names) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
    found.source_url = domain::web_address_or_empty(folder.url(client));
    for (const auto& name : presentation_candidates(*names)) {
      // Within one filing the search goes on after the tree is found, because the labels may sit
      // in a later file.
      if (found.presentation && !found.labels.empty()) break;
      auto text = co_await file_text(client, folder, name, token.child_token());
      if (!text) continue;
      if (!found.presentation) {
        if (auto tree = edgar::segments::parse_presentation(*text)) found.presentation = std::move(tree->members);
      }
      if (found.labels.empty()) found.labels = edgar::segments::parse_member_labels(*text);
    }
  }
  co_return found;
}

// What was gathered before the end or a cancellation. `unread` counts filings whose index or
// instance file could not be had.
struct Collected {
  std::vector<domain::RevenueFact> facts;
  std::string currency;
  std::size_t unread = 0;
  bool cut = false;  // stopped by the token before every filing was read
};

// Reads the filings one after another and appends their facts in that order, which later decides
// between facts of equal preference. A failure costs one filing, not the whole call.
async::Task<Collected> collect_facts(const edgar::EdgarClient& client, std::string cik,
                                     std::vector<edgar::RecentFiling> rows, async::CancellationToken token) {
  Collected out;
  for (const auto& row : rows) {
    if (token.is_cancelled()) {
      out.cut = true;
      break;
    }
    const auto folder = folder_of(cik, row);
    auto names = co_await listing_of(client, folder, token.child_token());
    if (!names) {
      // A cancelled fetch also looks like a failure, so the token is asked first; otherwise the
      // filing would be counted as unreadable.
      if (token.is_cancelled()) {
        out.cut = true;
        break;
      }
      ++out.unread;
      continue;
    }
    const auto instance =
        std::find_if(names->begin(), names->end(), [](const std::string& n) { return ends_with(n, "_htm.xml"); });
    // A filing without such a file has nothing to read and is not counted as unread.
    if (instance == names->end()) continue;
    auto text = co_await file_text(client, folder, *instance, token.child_token());
    if (!text) {
      if (token.is_cancelled()) {
        out.cut = true;
        break;
      }
      ++out.unread;
      continue;
    }
    auto facts = edgar::segments::parse_revenue_facts(*text);
    // Must come before the facts are moved out below. The first filing that yields a code sets the
    // currency for the whole table; later ones are not asked.
    if (out.currency.empty() && !facts.empty()) {
      if (auto code = edgar::segments::parse_unit_currency(*text, facts.front().unit_ref)) out.currency = *code;
    }
    out.facts.insert(out.facts.end(), std::make_move_iterator(facts.begin()), std::make_move_iterator(facts.end()));
  }
  co_return out;
}

}  // namespace

std::string unread_filings_warning(std::size_t count) {
  return fmt::format("{} filing{} could not be read, so this table may be incomplete.", count, count == 1 ? "" : "s");
}

// An amendment such as 10-K/A shares the base form but differs in `form`. The partition puts
// originals ahead of amendments and keeps the given order within each group, so an amendment is
// tried only after the originals.
std::vector<edgar::RecentFiling> annual_reports(const std::vector<edgar::RecentFiling>& rows) {
  std::vector<edgar::RecentFiling> reports;
  for (const auto& row : rows) {
    if (row.base_form == "10-K") reports.push_back(row);
  }
  std::stable_partition(reports.begin(), reports.end(),
                        [](const edgar::RecentFiling& r) { return r.form == r.base_form; });
  return reports;
}

// The order is a preference, because the search takes the first file that yields a result:
// presentation and label files in listing order, then the schemas.
std::vector<std::string> presentation_candidates(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (ends_with(name, "_pre.xml") || ends_with(name, "_lab.xml")) out.push_back(name);
  }
  for (const auto& name : names) {
    if (ends_with(name, ".xsd")) out.push_back(name);
  }
  return out;
}

// Runs from the cache to the filing list, then to the annual reports for the layout, and only then
// to the facts of the listed filings. Failures to list filings or read a report's index are
// returned as errors and store nothing.
async::Task<std::expected<domain::StatementTable, AppError>> load_segments(std::string ticker,
                                                                           TtlCache<domain::StatementTable>& cache,
                                                                           const edgar::EdgarClient& client,
                                                                           async::CancellationToken token) {
  auto key = company::ticker_key(ticker);
  if (!key) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  if (auto cached = co_await cache.get(*key, RevenueSegmentsCache::lifetime)) co_return std::move(*cached);

  std::optional<std::vector<std::string>> forms(std::vector<std::string>{"10-K", "10-Q"});
  auto recent = co_await edgar::recent_filings(client, *key, std::move(forms), 14, token.child_token());
  if (!recent) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  // A successful answer with no company behind it is a result, not an error: a table with a
  // warning is stored like any other, so repeated requests need no new lookup while it lasts.
  if (!*recent) {
    domain::StatementTable table;
    table.ticker = edgar::normalize_ticker(*key);
    table.name = table.ticker;
    table.currency = "USD";
    table.warnings.emplace_back(company_financials::kNothingOnFile);
    co_await cache.insert(*key, table, RevenueSegmentsCache::capacity);
    co_return table;
  }
  const auto& filings = **recent;

  auto reports = annual_reports(filings.filings);
  // The token is passed without moving because the facts are collected with it afterwards.
  auto breakdown = co_await find_breakdown(client, filings.cik, std::move(reports), token);
  if (!breakdown) co_return std::unexpected(breakdown.error());

  SegmentFilingData data;
  data.ticker = edgar::normalize_ticker(*key);
  data.name = filings.name;
  data.source_url = std::move(breakdown->source_url);
  data.labels = std::move(breakdown->labels);
  bool cut = false;
  // Without a layout the facts could not be placed in rows, so no filing is read for them. The
  // split then returns early and adds its own warning after this one.
  if (!breakdown->presentation) {
    data.warnings.emplace_back(kNoAnnualBreakdown);
  } else {
    // A member without a label is named by its words, which ICU's case properties tell apart.
    if (auto icu = libicu::needed(); !icu) co_return std::unexpected(AppError::configuration(std::move(icu.error())));
    data.presentation = std::move(breakdown->presentation);
    auto rows = filings.filings;
    auto collected = co_await collect_facts(client, filings.cik, std::move(rows), token);
    data.facts = std::move(collected.facts);
    data.currency = std::move(collected.currency);
    // Unreadable filings make the table incomplete but do not stop it from being stored.
    if (collected.unread > 0) data.warnings.push_back(unread_filings_warning(collected.unread));
    cut = collected.cut;
  }
  auto table = split_revenue_segments(std::move(data));
  // A table cut short by cancellation is returned but not stored, so the next request reads the
  // filings again instead of getting a partial answer from the cache.
  if (!cut) co_await cache.insert(*key, table, RevenueSegmentsCache::capacity);
  co_return table;
}

}  // namespace kova::app::revenue_segments
