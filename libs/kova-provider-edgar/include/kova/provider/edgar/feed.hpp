// The SEC's current-filings Atom feed, read by plain text search into feed rows with tickers
// from the ticker directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/edgar/client.hpp"

namespace kova::provider::edgar {

struct FilingsFeedEntry {
  std::string accession_number;
  std::string form;
  std::string base_form;
  std::string filer_name;
  std::string cik;
  std::optional<std::string> ticker;
  std::string filed_at;
  std::string url;
  friend bool operator==(const FilingsFeedEntry&, const FilingsFeedEntry&) = default;
};

// The latest filings of a form (none or empty: all forms), count clamped to 10..100, newest
// first, one row per accession number. A 404 gives no rows.
async::Task<ProviderResult<std::vector<FilingsFeedEntry>>> current_filings(const EdgarClient& client,
                                                                           std::optional<std::string> form,
                                                                           int count, async::CancellationToken token);
// The address of the feed request.
std::string current_filings_url(const EdgarClient& client, const std::optional<std::string>& form, int count);

namespace feed {

// Rows of the document without tickers, in document order (duplicates kept).
std::vector<FilingsFeedEntry> parse_current_filings(std::string_view atom, std::string_view archive_base);
std::optional<std::string_view> text_between(std::string_view block, std::string_view open, std::string_view close);
std::optional<std::string> attribute_value(std::string_view block, std::string_view tag_start, std::string_view name);

}  // namespace feed
}  // namespace kova::provider::edgar
