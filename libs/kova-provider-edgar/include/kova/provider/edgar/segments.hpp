// The XBRL readers behind revenue segments: revenue amounts per product-or-service member from
// an instance document, the currency of a unit, the presentation link that breaks revenue down
// by product, and the members' labels. Plain substring scanners; none fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/domain/sec_facts.hpp"

namespace kova::provider::edgar::segments {

// The part after the last ':' or '_', trimmed.
std::string local_name(std::string_view qualified);
// The six XML references, decoded once, left to right.
std::string decode_entities(std::string_view text);
// Start tags of the name followed by white space, '<' to '>' inclusive.
std::vector<std::string_view> start_tags(std::string_view text, std::string_view qualified_name);
std::optional<std::string> attribute(std::string_view tag, std::string_view name);
// The trimmed text of "<name>" (else "<xbrli:name>") up to the next '<'.
std::optional<std::string> element_text(std::string_view text, std::string_view name);

std::vector<domain::RevenueFact> parse_revenue_facts(std::string_view instance);
std::optional<std::string> parse_unit_currency(std::string_view instance, std::string_view unit_ref);

struct PresentationArc {
  std::string parent;
  std::int64_t order = 0;
  std::string child;
};

struct RevenuePresentation {
  std::vector<domain::PresentationMember> members;
  std::string role;
};

std::int64_t score_role(std::string_view role, const std::vector<PresentationArc>& arcs);
std::optional<RevenuePresentation> parse_presentation(std::string_view linkbase);
std::string clean_label(std::string_view label);
std::map<std::string, std::string> parse_member_labels(std::string_view linkbase);

}  // namespace kova::provider::edgar::segments
