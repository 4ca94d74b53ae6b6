// Revenue by product per fiscal quarter from the segment facts of a company's filings: filed
// and year-to-date figures turned into quarters, fiscal years assigned from the annual
// periods, and the rows laid out in the filing's own presentation order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kova/domain/sec_facts.hpp"
#include "kova/domain/statement_table.hpp"

namespace kova::app::revenue_segments {

// What the segments loader gathered for the table.
struct SegmentFilingData {
  std::string ticker;
  std::string name;
  std::string currency;  // may be empty
  std::vector<kova::domain::RevenueFact> facts;  // every filing read, in reading order
  std::string source_url;
  std::vector<std::string> warnings;
  std::optional<std::vector<kova::domain::PresentationMember>> presentation;  // none: no product breakdown
  std::map<std::string, std::string> labels;
};

// One presentation row.
struct PresentationRow {
  std::string member;
  std::uint8_t depth = 0;
  bool has_children = false;

  bool operator==(const PresentationRow&) const = default;
};

inline constexpr std::string_view kNoProductSplit = "this company does not disclose a revenue split by product";
inline constexpr std::string_view kNoProductRevenue = "no product revenue was reported in the filings read";

kova::domain::StatementTable split_revenue_segments(SegmentFilingData data);

// The children of `parent` (top level when none) by (order, name), each followed by its own
// children one level deeper. A member is listed once: a repeat under a second parent is
// skipped, which also ends a walk whose parent links form a cycle.
void flatten_presentation(const std::vector<kova::domain::PresentationMember>& nodes,
                          const std::optional<std::string>& parent, std::uint8_t depth,
                          std::vector<PresentationRow>& out);

}  // namespace kova::app::revenue_segments
