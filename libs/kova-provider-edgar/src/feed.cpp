// The current-filings feed: the request, the entry blocks and the rows.
#include "kova/provider/edgar/feed.hpp"

#include <algorithm>
#include <set>

#include "kova/async/task.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/provider/edgar/directory.hpp"
#include "kova/provider/edgar/values.hpp"
#include "kova/provider/html.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::edgar {

namespace feed {

// Markers are matched literally, so an opening tag that carries attributes is not found by its
// bare form. The result is a view into block, usable only while that text lives, and an element
// without its closing marker counts as missing.
std::optional<std::string_view> text_between(std::string_view block, std::string_view open, std::string_view close) {
  const auto start = block.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = block.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return text::trim(block.substr(from, end - from));
}

// Only the first tag that starts with tag_start is examined. If that one lacks the attribute the
// result is empty, even when a later tag has it.
std::optional<std::string> attribute_value(std::string_view block, std::string_view tag_start, std::string_view name) {
  const auto tag = block.find(tag_start);
  if (tag == std::string_view::npos) return std::nullopt;
  const auto from = tag + tag_start.size();
  const auto close = block.find('>', from);
  if (close == std::string_view::npos) return std::nullopt;
  // The search is cut off at the tag's own '>' so that an attribute of a following element cannot
  // be taken for this one.
  const auto attributes = block.substr(from, close - from);
  // The key includes the opening quote, so only double-quoted values written without blanks around
  // '=' are found.
  const std::string key = std::string(name) + "=\"";
  const auto at = attributes.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const auto value_start = at + key.size();
  const auto quote = attributes.find('"', value_start);
  if (quote == std::string_view::npos) return std::nullopt;
  return html::decode_entities(attributes.substr(value_start, quote - value_start));
}

// Rows come out in feed order and may repeat an accession number; current_filings drops the
// repeats. A missing element does not stop the parse, since each one falls back to an empty value
// and line checks at the end decide whether the row is kept.
std::vector<FilingsFeedEntry> parse_current_filings(std::string_view atom, std::string_view archive_base) {
  std::vector<FilingsFeedEntry> rows;
  std::size_t pos = 0;
  for (;;) {
    const auto open = atom.find("<entry>", pos);
    if (open == std::string_view::npos) break;
    const auto start = open + 7;
    const auto close = atom.find("</entry>", start);
    // An entry cut off at the end of the text ends the loop, and the rows read so far are still
    // returned.
    if (close == std::string_view::npos) break;
    const auto block = atom.substr(start, close - start);
    pos = close + 8;

    // The title is decoded before it is split, and it is held as an owned string because the views
    // taken below point into it.
    const std::string title = html::decode_entities(text_between(block, "<title>", "</title>").value_or(""));
    const auto updated = text_between(block, "<updated>", "</updated>").value_or("");
    const auto id = text_between(block, "<id>", "</id>").value_or("");
    std::string accession;
    // The number is whatever follows the last "accession-number=", whose length is 17. An id
    // without that text leaves accession empty, which drops the row below.
    if (const auto at = id.rfind("accession-number="); at != std::string_view::npos)
      accession = std::string(text::trim(id.substr(at + 17)));
    const auto href = attribute_value(block, "<link", "href").value_or("");
    const auto term = attribute_value(block, "<category", "term");

    // The separator needs its blanks, so the hyphen inside a form name does not split it. "10-K -
    // Example Corp (0001234567) (Filer)" splits at 4 into "10-K" and "Example Corp (0001234567)
    // (Filer)".
    const auto dash = title.find(" - ");
    // The category term wins over the title's prefix. Without a separator dash is npos, so substr
    // takes the whole title as the form.
    std::string form_text = term ? *term : std::string(text::trim(std::string_view(title).substr(0, dash)));
    std::string filer_name;
    std::string cik;
    if (dash == std::string::npos) {
      filer_name = std::string(text::trim(title));
    } else {
      const std::string_view rest = std::string_view(title).substr(dash + 3);
      const auto paren = rest.find('(');
      std::string digits;
      if (paren != std::string_view::npos)
        for (std::size_t i = paren + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) digits.push_back(rest[i]);
      // Seven or more digits right after the first '(' are taken as the CIK, and the name ends
      // before that parenthesis. In "Example (Holdings) Corp" no digit follows the '(', so the
      // whole text stays the name and cik stays empty.
      if (digits.size() >= 7) {
        filer_name = std::string(text::trim(rest.substr(0, paren)));
        cik = std::move(digits);
      } else {
        filer_name = std::string(text::trim(rest));
      }
    }
    if (accession.empty() || href.empty()) continue;

    FilingsFeedEntry row;
    row.accession_number = std::move(accession);
    row.form = std::string(text::trim(form_text));
    // Upper-casing comes first so that a lower-case "/a" is stripped too: "10-k/a" gives the base
    // form "10-K", while row.form keeps the spelling it had.
    row.base_form = text::to_ascii_upper(row.form);
    while (row.base_form.ends_with("/A")) row.base_form.resize(row.base_form.size() - 2);
    row.filer_name = std::move(filer_name);
    row.cik = std::move(cik);
    row.filed_at = std::string(updated);
    // A path is on the archive's host; anything else must be a web address of its own.
    row.url = domain::web_address_or_empty(
        domain::written_as_url(href.starts_with('/') ? std::string(archive_base) + href : std::string(href)));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace feed

std::string current_filings_url(const EdgarClient& client, const std::optional<std::string>& form, int count) {
  // A count of 5 is raised to 10 and one of 500 is lowered to 100.
  const int clamped = std::clamp(count, 10, 100);
  // Only letters, digits, blank, '-' and '/' survive; the blank is percent-encoded so that a
  // filter such as "SC 13D" reaches the SEC as one value.
  const std::string type = encode_query_value(text::trim(sanitize_form_type(form.value_or(""))));
  return client.archive_url("/cgi-bin/browse-edgar?action=getcurrent&type=" + type +
                            "&dateb=&owner=include&count=" + std::to_string(clamped) + "&start=0&output=atom");
}

// The form and token are taken by value and so live in the coroutine, but client is held by
// reference and must outlive the task.
async::Task<ProviderResult<std::vector<FilingsFeedEntry>>> current_filings(const EdgarClient& client,
                                                                           std::optional<std::string> form,
                                                                           int count, async::CancellationToken token) {
  std::string url = current_filings_url(client, form, count);
  auto text = co_await fetch_text(client, std::move(url), token);
  if (!text) co_return std::unexpected(text.error());
  // The fetch has two layers: an error is handed on to the caller, while a success without text
  // becomes an empty list.
  if (!*text) co_return std::vector<FilingsFeedEntry>{};
  // The directory only adds tickers. If it cannot be had, the rows are still returned, just
  // without that step.
  auto dir = co_await ticker_directory(client, token);
  auto parsed = feed::parse_current_filings(**text, client.endpoints().archive);
  std::vector<FilingsFeedEntry> rows;
  rows.reserve(parsed.size());
  std::set<std::string, std::less<>> accessions;
  for (auto& row : parsed) {
    // The first row for an accession number wins, together with its filer. The number is copied
    // into the set because the row itself is moved out afterwards.
    if (!accessions.insert(row.accession_number).second) continue;
    if (dir && !row.cik.empty()) {
      if (const auto* company = (*dir)->find_cik(row.cik)) row.ticker = company->ticker;
    }
    rows.push_back(std::move(row));
  }
  co_return rows;
}

}  // namespace kova::provider::edgar
