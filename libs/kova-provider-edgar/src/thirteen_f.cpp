// 13F filer search and holdings: the search answer, the pick of the latest report, the
// information-table scan and the aggregation per (CUSIP, class).
#include "kova/provider/edgar/thirteen_f.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "kova/async/task.hpp"
#include "kova/provider/edgar/values.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::edgar {

namespace thirteen_f {

namespace {

// A space, a quote, '/' and '>' are outside this set, so text that runs across an attribute or
// another tag cannot pass as a prefix.
bool prefix_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// `p` (the characters between '<' and the name) is "", or a prefix "abc:" for a start tag; "/"
// or "/abc:" for an end tag. Checked from its end so that a long run before the name is not
// walked again for every later occurrence.
bool qualifies(std::string_view p, bool closing) {
  if (closing) {
    if (p.empty() || p.front() != '/') return false;
    p.remove_prefix(1);
  } else if (!p.empty() && p.front() == '/') {
    return false;
  }
  // No prefix at all is the plain "<name>" form. Otherwise the text must end in ':' with at least
  // one character before it, so a lone ":" is refused.
  if (p.empty()) return true;
  if (p.back() != ':' || p.size() < 2) return false;
  for (std::size_t i = p.size() - 1; i-- > 0;)
    if (!prefix_char(p[i])) return false;
  return true;
}

// Running sums for one (CUSIP, class) key. The issuer comes from the first row that opens the key,
// and rows becomes the position count of the holding.
struct PositionTotals {
  std::string issuer;
  Decimal value;
  Decimal shares;
  std::uint32_t rows = 0;
};

}  // namespace

// Gives the offset of the '<' and the offset just past the '>'. In "<a:cusip>" a search for
// "cusip" from 0 finds the name at 3 and returns {0, 9}. The name must be followed at once by '>',
// so a tag with attributes is not matched.
std::optional<std::pair<std::size_t, std::size_t>> find_xml_tag(std::string_view xml, std::size_t from,
                                                                std::string_view name, bool closing) {
  if (from > xml.size()) return std::nullopt;
  std::string needle(name);
  needle.push_back('>');
  // The last '<' before the current occurrence, kept while the search moves forward so that no
  // stretch of the text is scanned twice.
  std::size_t last_lt = from == 0 ? std::string_view::npos : xml.rfind('<', from - 1);
  // Everything before this offset has already been looked at for '<'. It moves together with
  // last_lt, and neither goes back.
  std::size_t scanned = from;
  std::size_t pos = from;
  for (;;) {
    const std::size_t at = xml.find(needle, pos);
    if (at == std::string_view::npos) return std::nullopt;
    for (; scanned < at; ++scanned)
      if (xml[scanned] == '<') last_lt = scanned;
    // The text between the '<' and the name decides. In "<xcusip>" it is "x", which does not end
    // in ':', and in "<x>cusip>" it is "x>", so both are passed over and the search goes on.
    if (last_lt != std::string_view::npos && qualifies(xml.substr(last_lt + 1, at - last_lt - 1), closing)) {
      return std::pair{last_lt, at + needle.size()};
    }
    pos = at + 1;
  }
}

// Pairs the first start tag with the first end tag behind it. Blank content counts as a missing
// element. The result is a view into xml, so the caller must keep that text alive while using it.
std::optional<std::string_view> xml_element_text(std::string_view xml, std::string_view name) {
  auto open = find_xml_tag(xml, 0, name, false);
  if (!open) return std::nullopt;
  auto close = find_xml_tag(xml, open->second, name, true);
  if (!close) return std::nullopt;
  auto inner = text::trim(xml.substr(open->second, close->first - open->second));
  if (inner.empty()) return std::nullopt;
  return inner;
}

// Thousands commas are dropped before parsing, "1,234,500" becoming "1234500". A missing element
// and an unreadable number give the same nullopt.
std::optional<Decimal> xml_element_decimal(std::string_view xml, std::string_view name) {
  auto raw = xml_element_text(xml, name);
  if (!raw) return std::nullopt;
  std::string digits;
  digits.reserve(raw->size());
  for (char c : *raw)
    if (c != ',') digits.push_back(c);
  return parse_decimal_text(text::trim(digits));
}

// Works in three steps: the rows are summed per key, the keys are summed into the table total, and
// then the holdings are built with their share of that total. A sum or division that fails at any
// step refuses the whole table, so no partial result gets out.
std::expected<InformationTable, TableOverflow> parse_information_table(std::string_view xml) {
  // The map is ordered, so holdings are built by CUSIP and then class. The stable sort further
  // down keeps that order for holdings equal in value and issuer, which makes the result
  // repeatable.
  std::map<std::pair<std::string, std::string>, PositionTotals> keys;
  std::size_t pos = 0;
  for (;;) {
    auto open = find_xml_tag(xml, pos, "infoTable", false);
    if (!open) break;
    auto close = find_xml_tag(xml, open->second, "infoTable", true);
    // A row that is never closed ends the scan; the rows read before it still count.
    if (!close) break;
    const std::string_view row = xml.substr(open->second, close->first - open->second);
    // The position must move on before the checks below. A row skipped by continue would otherwise
    // be found again without end.
    pos = close->second;

    // A row with a non-blank put or call mark stays out of the sums, the row counts and the number
    // of positions.
    if (xml_element_text(row, "putCall")) continue;
    auto cusip = xml_element_text(row, "cusip");
    if (!cusip) continue;
    auto title = xml_element_text(row, "titleOfClass");
    auto issuer = xml_element_text(row, "nameOfIssuer");
    // A missing or unreadable amount counts as zero, and the row still adds to the position count
    // of its key.
    const Decimal value = xml_element_decimal(row, "value").value_or(Decimal::zero());
    const Decimal shares = xml_element_decimal(row, "sshPrnamt").value_or(Decimal::zero());

    // Rows with the same CUSIP and class share one entry: values of 100 and 50 end as one holding
    // of 150 with two positions. The same CUSIP under another class title stays separate, and a
    // missing title is the empty class.
    auto [it, fresh] = keys.try_emplace({std::string(*cusip), std::string(title.value_or(""))});
    auto& totals = it->second;
    // Later rows of the same key do not change the issuer, even when they spell it differently.
    // Without a name the CUSIP stands in.
    if (fresh) totals.issuer = std::string(issuer.value_or(*cusip));
    auto sum_value = totals.value.checked_add(value);
    auto sum_shares = totals.shares.checked_add(shares);
    if (!sum_value || !sum_shares) return std::unexpected(TableOverflow{});
    totals.value = *sum_value;
    totals.shares = *sum_shares;
    ++totals.rows;
  }

  // The total has to be complete before any share is worked out, hence a loop of its own ahead of
  // the one that builds the holdings.
  InformationTable table;
  for (const auto& [key, totals] : keys) {
    auto sum = table.total_value.checked_add(totals.value);
    if (!sum) return std::unexpected(TableOverflow{});
    table.total_value = *sum;
  }
  table.holdings.reserve(keys.size());
  for (auto& [key, totals] : keys) {
    ThirteenFHolding h;
    // Moving out of the map is fine here because the issuer is not read from it again; the key is
    // const and is copied.
    h.issuer = std::move(totals.issuer);
    h.cusip = key.first;
    h.class_title = key.second;
    h.value = totals.value;
    h.shares = totals.shares;
    h.positions = totals.rows;
    // With a total of zero there is nothing to divide by, and the percentage stays unset.
    if (!table.total_value.is_zero()) {
      if (totals.value.is_zero()) {
        h.percent_of_portfolio = Decimal::zero();
      } else {
        // The share is a fraction of one, not multiplied by 100: a holding of 150 in a table of
        // 600 gets 0.25.
        auto share = totals.value.checked_div(table.total_value);
        if (!share) return std::unexpected(TableOverflow{});
        h.percent_of_portfolio = *share;
      }
    }
    table.holdings.push_back(std::move(h));
  }
  // Largest value first, ties by issuer name. The cut below relies on this order to keep the
  // largest holdings.
  std::stable_sort(table.holdings.begin(), table.holdings.end(), [](const ThirteenFHolding& a, const ThirteenFHolding& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.issuer < b.issuer;
  });
  // Counted before the cut, so the caller can tell how many positions there were. The total value
  // and the shares likewise cover the full table, not just the holdings kept.
  table.position_count = keys.size();
  if (table.holdings.size() > kHoldingsKept) table.holdings.resize(kHoldingsKept);
  return table;
}

// "Example Fund (CIK 0000000123)" becomes "Example Fund". The last marker is used, and the name
// must end in ')'; otherwise the trimmed name comes back whole.
std::string strip_cik_suffix(std::string_view name) {
  const auto trimmed = text::trim(name);
  const auto at = trimmed.rfind("(CIK ");
  if (at == std::string_view::npos || !trimmed.ends_with(')')) return std::string(trimmed);
  return std::string(text::trim(trimmed.substr(0, at)));
}

// Each hit carries parallel lists of CIKs and display names, joined by index. Entries without a
// text partner in the other list are passed over, and a document of another shape gives an empty
// list.
std::vector<ThirteenFFiler> parse_filer_search(const json::Value& document) {
  std::map<std::string, std::string> filers;
  const auto* outer = document.find("hits");
  const auto* hits = outer ? outer->find("hits") : nullptr;
  if (hits == nullptr || !hits->is_array()) return {};
  for (const auto& hit : hits->as_array()) {
    const auto* source = hit.find("_source");
    if (source == nullptr) continue;
    const auto* ciks = source->find("ciks");
    const auto* names = source->find("display_names");
    if (ciks == nullptr || !ciks->is_array() || names == nullptr || !names->is_array()) continue;
    const auto& cik_list = ciks->as_array();
    const auto& name_list = names->as_array();
    for (std::size_t i = 0; i < cik_list.size(); ++i) {
      if (!cik_list[i].is_string() || i >= name_list.size() || !name_list[i].is_string()) continue;
      // The first name seen for a CIK is kept; later hits for the same filer add nothing.
      if (filers.contains(cik_list[i].as_string())) continue;
      filers.emplace(cik_list[i].as_string(), strip_cik_suffix(name_list[i].as_string()));
    }
  }
  std::vector<ThirteenFFiler> out;
  for (auto& [cik, name] : filers) {
    // The map runs in order of the CIK text, so the cut keeps the lowest CIKs and not the earliest
    // hits.
    if (out.size() == kFilersKept) break;
    out.push_back(ThirteenFFiler{cik, std::move(name)});
  }
  return out;
}

// Takes the first matching row, so the result is the latest report as long as the columns run from
// newest to oldest. An amendment counts the same as a first report.
std::optional<LatestThirteenF> latest_thirteen_f(const json::Value& submissions) {
  const auto* filings = submissions.find("filings");
  const auto* recent = filings ? filings->find("recent") : nullptr;
  if (recent == nullptr) return std::nullopt;
  const auto* forms = recent->find("form");
  const auto* accessions = recent->find("accessionNumber");
  if (forms == nullptr || !forms->is_array() || accessions == nullptr || !accessions->is_array()) return std::nullopt;
  const auto& form_list = forms->as_array();
  for (std::size_t i = 0; i < form_list.size(); ++i) {
    if (!form_list[i].is_string()) continue;
    const auto& form = form_list[i].as_string();
    if (form != "13F-HR" && form != "13F-HR/A") continue;
    const auto& accession_list = accessions->as_array();
    // A matching form without an accession number ends the search with no result, and an older
    // report is not taken in its place.
    if (i >= accession_list.size() || !accession_list[i].is_string()) return std::nullopt;
    return LatestThirteenF{form, accession_list[i].as_string(), json_array_text(recent->find("filingDate"), i),
                           json_array_text(recent->find("reportDate"), i)};
  }
  return std::nullopt;
}

// The name is lower-cased first, so "TABLE.XML" passes. The ending test for primary_doc.xml also
// shuts out that file when a path or other text stands before it.
bool is_information_table_name(std::string_view name) {
  const auto lower = text::to_ascii_lower(name);
  return lower.ends_with(".xml") && !lower.ends_with("primary_doc.xml");
}

// Names keep the order of the index, which is the order in which thirteen_f_holdings tries them.
std::vector<std::string> information_table_candidates(const json::Value& index) {
  const auto* directory = index.find("directory");
  const auto* items = directory ? directory->find("item") : nullptr;
  if (items == nullptr || !items->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : items->as_array()) {
    const auto* name = item.find("name");
    if (name != nullptr && name->is_string() && is_information_table_name(name->as_string()))
      out.push_back(name->as_string());
  }
  return out;
}

}  // namespace thirteen_f

async::Task<ProviderResult<std::vector<ThirteenFFiler>>> thirteen_f_filers(const EdgarClient& client,
                                                                           std::string query,
                                                                           async::CancellationToken token) {
  // The query is encoded because a space or '&' in a filer name would otherwise break up the URL's
  // own parameters.
  std::string url = client.search_url("/LATEST/search-index?q=&forms=13F-HR&entityName=" + encode_query_value(query));
  auto document = co_await get_json(client, std::move(url), std::move(token));
  if (!document) co_return std::unexpected(document.error());
  if (!*document) co_return std::vector<ThirteenFFiler>{};
  co_return thirteen_f::parse_filer_search(**document);
}

// Goes from the CIK to the submissions, the latest report, the index of its folder and then the
// XML files in turn. Something absent along the way gives an empty answer, while a failed request
// or an overflowing table gives an error.
async::Task<ProviderResult<std::optional<ThirteenFFiling>>> thirteen_f_holdings(const EdgarClient& client,
                                                                                std::string cik_text,
                                                                                async::CancellationToken token) {
  using Answer = std::optional<ThirteenFFiling>;
  auto cik = normalize_cik(cik_text);
  // A text that holds no usable CIK is refused before any request is sent.
  if (!cik) co_return std::unexpected(edgar_error(ProviderErrorKind::InvalidRequest));

  std::string submissions_url = client.data_url("/submissions/CIK" + *cik + ".json");
  auto submissions = co_await get_json(client, std::move(submissions_url), token);
  if (!submissions) co_return std::unexpected(submissions.error());
  if (!*submissions) co_return Answer();
  std::string filer_name;
  if (const auto* name = (*submissions)->find("name"); name != nullptr && name->is_string())
    filer_name = std::string(text::trim(name->as_string()));
  auto latest = thirteen_f::latest_thirteen_f(**submissions);
  if (!latest) co_return Answer();

  // normalize_cik refuses a text of zeros, so a non-zero digit is found and substr gets a valid
  // offset.
  const std::string cik_path = cik->substr(cik->find_first_not_of('0'));
  std::string accession_path = latest->accession_number;
  std::erase(accession_path, '-');
  const std::string folder = "/Archives/edgar/data/" + cik_path + "/" + accession_path + "/";

  std::string index_url = client.archive_url(folder + "index.json");
  auto index = co_await get_json(client, std::move(index_url), token);
  if (!index) co_return std::unexpected(index.error());
  if (!*index) co_return Answer();

  for (const auto& name : thirteen_f::information_table_candidates(**index)) {
    std::string file_url = client.archive_url(folder + name);
    auto text = co_await fetch_text(client, std::move(file_url), token);
    if (!text) co_return std::unexpected(text.error());
    // A file listed in the index but absent on the server is skipped in favour of the next
    // candidate.
    if (!*text) continue;
    auto table = thirteen_f::parse_information_table(**text);
    // A table whose sums leave the decimal range is refused rather than shown wrong.
    if (!table) co_return std::unexpected(edgar_error(ProviderErrorKind::MalformedResponse));
    // An XML file of another kind holds no matching rows and parses to an empty table, so the loop
    // goes on to the next name.
    if (table->holdings.empty()) continue;
    ThirteenFFiling filing;
    filing.cik = *cik;
    // Moving the name inside the loop is sound because this path ends in co_return and does not
    // come round again.
    filing.filer_name = std::move(filer_name);
    filing.form = latest->form;
    filing.filing_date = latest->filing_date;
    filing.period_of_report = latest->period_of_report;
    filing.total_value = table->total_value;
    // The count is capped at the largest 32-bit value instead of wrapping round.
    filing.holdings_count = static_cast<std::uint32_t>(
        std::min<std::size_t>(table->position_count, std::numeric_limits<std::uint32_t>::max()));
    if (table->position_count > table->holdings.size()) {
      filing.warnings.push_back("Showing the largest " + std::to_string(table->holdings.size()) + " of " +
                                std::to_string(table->position_count) + " positions.");
    }
    filing.holdings = std::move(table->holdings);
    co_return Answer(std::move(filing));
  }
  co_return Answer();
}

}  // namespace kova::provider::edgar
