// 13F holdings and filer search: managers found by name through the full-text search, and the
// latest 13F-HR information table of one manager read into positions per security and class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/edgar/client.hpp"

namespace kova::provider::edgar {

struct ThirteenFFiler {
  std::string cik;   // as the search answered it
  std::string name;  // without its trailing "(CIK ...)" note
  friend bool operator==(const ThirteenFFiler&, const ThirteenFFiler&) = default;
};

struct ThirteenFHolding {
  std::string issuer;
  std::string cusip;
  std::string class_title;  // "class"
  Decimal value;
  Decimal shares;
  std::optional<Decimal> percent_of_portfolio;  // a fraction of 1; none when the total is zero
  std::uint32_t positions = 0;
  friend bool operator==(const ThirteenFHolding&, const ThirteenFHolding&) = default;
};

struct ThirteenFFiling {
  std::string cik;  // 10 digits
  std::string filer_name;
  std::string form;
  std::optional<std::string> filing_date;
  std::optional<std::string> period_of_report;
  Decimal total_value;
  std::uint32_t holdings_count = 0;
  std::vector<ThirteenFHolding> holdings;
  std::vector<std::string> warnings;
  friend bool operator==(const ThirteenFFiling&, const ThirteenFFiling&) = default;
};

// Managers whose name matches the query (trimmed, non-empty), at most 25 ordered by CIK text.
async::Task<ProviderResult<std::vector<ThirteenFFiler>>> thirteen_f_filers(const EdgarClient& client,
                                                                           std::string query,
                                                                           async::CancellationToken token);
// The manager's latest 13F report; none when the manager, the report or its table is missing.
async::Task<ProviderResult<std::optional<ThirteenFFiling>>> thirteen_f_holdings(const EdgarClient& client,
                                                                                std::string cik,
                                                                                async::CancellationToken token);

namespace thirteen_f {

inline constexpr std::size_t kFilersKept = 25;
inline constexpr std::size_t kHoldingsKept = 250;

struct LatestThirteenF {
  std::string form;
  std::string accession_number;
  std::optional<std::string> filing_date;
  std::optional<std::string> period_of_report;
};

struct InformationTable {
  std::vector<ThirteenFHolding> holdings;  // at most 250, largest value first
  std::size_t position_count = 0;          // keys read, before the cut
  Decimal total_value;                     // over every key read
};

// A sum or quotient that leaves the decimal type's range.
struct TableOverflow {};

std::vector<ThirteenFFiler> parse_filer_search(const json::Value& document);
std::string strip_cik_suffix(std::string_view name);
std::optional<LatestThirteenF> latest_thirteen_f(const json::Value& submissions);
std::vector<std::string> information_table_candidates(const json::Value& index);
bool is_information_table_name(std::string_view name);
std::expected<InformationTable, TableOverflow> parse_information_table(std::string_view xml);

// A start ("<name>" or "<prefix:name>") or end tag of `name` from `from` on: the position of its
// '<' and the position just after its '>'. A start tag with attributes is not one.
std::optional<std::pair<std::size_t, std::size_t>> find_xml_tag(std::string_view xml, std::size_t from,
                                                                std::string_view name, bool closing);
// The trimmed text between the first start tag of `name` and the end tag after it, as written.
std::optional<std::string_view> xml_element_text(std::string_view xml, std::string_view name);
// The element's text without ',' read as a decimal.
std::optional<Decimal> xml_element_decimal(std::string_view xml, std::string_view name);

}  // namespace thirteen_f
}  // namespace kova::provider::edgar
