// The submissions document's parallel columns read into filing rows.
#include "kova/provider/edgar/submissions.hpp"

#include <algorithm>

#include "kova/async/task.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/provider/edgar/directory.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::edgar {

namespace {

// An entry of a column; a missing column, a short one or a non-text entry is empty text.
std::string_view column_text(const json::Value* column, std::size_t index) {
  // A column that ends early gives empty text for the indexes beyond its end, so a caller can walk
  // it with the length of another column.
  if (column == nullptr || !column->is_array() || index >= column->as_array().size()) return {};
  const auto& v = column->as_array()[index];
  return v.is_string() ? std::string_view(v.as_string()) : std::string_view();
}

// The shape is checked ahead of the parser: ten characters with dashes at positions 4 and 7.
// "2024-05-01" goes on to the parser, while "2024-5-1", a date with a time behind it and the empty
// text of a missing column end as nullopt here.
std::optional<std::chrono::year_month_day> plain_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto date = timetext::parse_date(text);
  if (!date) return std::nullopt;
  return *date;
}

}  // namespace

// Upper-casing comes before the suffix test, so "10-k/a" and "10-K/A" both become "10-K". One
// trailing "/A" is cut and the rest of the form is kept.
std::string base_form_of(std::string_view form) {
  auto base = text::to_ascii_upper(form);
  if (base.ends_with("/A")) base.resize(base.size() - 2);
  return base;
}

// Row i is put together from entry i of the parallel columns, and the form column sets how many
// rows there are. A row without a form or a readable filing date is dropped; other gaps leave
// their field empty. Rows keep the order of the document, so the limit keeps the first matches.
std::vector<RecentFiling> parse_recent_filings(const json::Value& submissions, std::string_view cik,
                                               const std::optional<std::vector<std::string>>& base_forms,
                                               std::size_t limit, std::string_view archive_base) {
  std::vector<RecentFiling> rows;
  const auto* filings = submissions.find("filings");
  const auto* recent = filings ? filings->find("recent") : nullptr;
  if (recent == nullptr) return rows;
  const auto* forms = recent->find("form");
  const auto* dates = recent->find("filingDate");
  const auto* accessions = recent->find("accessionNumber");
  const auto* documents = recent->find("primaryDocument");
  const auto* reports = recent->find("reportDate");
  const auto* descriptions = recent->find("primaryDocDescription");
  const auto* items = recent->find("items");
  // The archive path carries the CIK without leading zeros: "0000320193" gives "320193". A text of
  // zeros has no such digit, and substr with npos would throw, so that case becomes empty text.
  const auto first_digit = cik.find_first_not_of('0');
  const std::string archive_cik(first_digit == std::string_view::npos ? std::string_view() : cik.substr(first_digit));
  const std::size_t count = forms != nullptr && forms->is_array() ? forms->as_array().size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto form = text::trim(column_text(forms, i));
    if (form.empty()) continue;
    RecentFiling row;
    row.form = std::string(form);
    row.base_form = base_form_of(form);
    // The comparison uses the upper-cased form without "/A", so a filter of "10-K" admits "10-K/A"
    // too, and filter entries must be in that same shape. An absent filter admits any form, while
    // an empty list matches none.
    if (base_forms && std::find(base_forms->begin(), base_forms->end(), row.base_form) == base_forms->end()) continue;
    auto filed = plain_date(column_text(dates, i));
    if (!filed) continue;
    row.filing_date = *filed;
    row.accession_number = std::string(column_text(accessions, i));
    const auto primary = column_text(documents, i);
    // The link needs both parts. The folder is the accession number without its dashes,
    // "0001234567-24-000001" giving "000123456724000001", and the row itself keeps the dashed
    // text.
    if (!row.accession_number.empty() && !primary.empty()) {
      std::string folder = row.accession_number;
      std::erase(folder, '-');
      row.document_url = domain::web_address_or_empty(std::string(archive_base) + "/Archives/edgar/data/" +
                                                      archive_cik + "/" + folder + "/" + std::string(primary));
    }
    row.period_of_report = plain_date(column_text(reports, i));
    row.description = std::string(text::trim(column_text(descriptions, i)));
    row.items = std::string(text::trim(column_text(items, i)));
    rows.push_back(std::move(row));
    // The check follows the push, so a limit of 0 acts as 1. Rows skipped above do not count
    // towards it.
    if (rows.size() >= std::max<std::size_t>(limit, 1)) break;
  }
  return rows;
}

// The texts are taken by value so that they live in the coroutine across its suspensions; the
// client is a reference and must outlive the task. The outer result holds a failed request, the
// inner optional an unknown ticker or an absent document.
async::Task<ProviderResult<std::optional<CompanySubmissions>>> recent_filings(
    const EdgarClient& client, std::string ticker, std::optional<std::vector<std::string>> base_forms,
    std::size_t limit, async::CancellationToken token) {
  using Answer = std::optional<CompanySubmissions>;
  auto cik = co_await resolve_cik(client, ticker, token);
  if (!cik) co_return std::unexpected(cik.error());
  if (!*cik) co_return Answer();
  std::string url = client.data_url("/submissions/CIK" + **cik + ".json");
  auto document = co_await get_json(client, std::move(url), token);
  if (!document) co_return std::unexpected(document.error());
  if (!*document) co_return Answer();
  CompanySubmissions out;
  out.cik = **cik;
  if (const auto* name = (*document)->find("name"); name != nullptr && name->is_string())
    out.name = std::string(text::trim(name->as_string()));
  // A missing, non-text or blank name falls back to the normalized ticker.
  if (out.name.empty()) out.name = normalize_ticker(ticker);
  out.filings = parse_recent_filings(**document, out.cik, base_forms, limit, client.endpoints().archive);
  co_return Answer(std::move(out));
}

// Both texts go into the path as given, without the removal of leading zeros and dashes that
// parse_recent_filings does for its links. An absent index and one without an item list both give
// an empty list, not an error.
async::Task<ProviderResult<std::vector<std::string>>> filing_index(const EdgarClient& client, std::string cik,
                                                                   std::string accession, async::CancellationToken token) {
  std::string url = client.archive_url("/Archives/edgar/data/" + cik + "/" + accession + "/index.json");
  auto document = co_await get_json(client, std::move(url), std::move(token));
  if (!document) co_return std::unexpected(document.error());
  std::vector<std::string> names;
  if (!*document) co_return names;
  const auto* directory = (*document)->find("directory");
  const auto* items = directory ? directory->find("item") : nullptr;
  if (items == nullptr || !items->is_array()) co_return names;
  for (const auto& item : items->as_array()) {
    const auto* name = item.find("name");
    if (name != nullptr && name->is_string()) names.push_back(name->as_string());
  }
  co_return names;
}

}  // namespace kova::provider::edgar
