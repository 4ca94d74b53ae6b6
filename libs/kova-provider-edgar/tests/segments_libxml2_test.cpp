// The XBRL instance reader against libxml2's tree on generated well-formed instances: the same
// revenue facts (member, dimensions, period, value after scale and sign) in the same order.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <random>
#include <string>
#include <tuple>

#include "kova/provider/edgar/segments.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::edgar::segments {
namespace {

using Fact = std::tuple<std::string, std::size_t, std::string, std::string, std::string>;  // member, dims, start, end, value

// Copies the value into a std::string before freeing it, because xmlGetProp hands ownership to the
// caller. A missing attribute gives an empty string, so callers cannot tell it from one that is
// present but empty.
std::string attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Collects the text of the node and its descendants. The pointer is used without a null test, so
// pass element nodes, as the callers here do.
std::string text_of(xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Without a colon rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned. With
// one, "srt:AmericasMember" becomes "AmericasMember".
std::string after_colon(const std::string& s) { return s.substr(s.rfind(':') + 1); }

// Searches depth first in document order: an element is tested before its own children, and those
// before its next sibling. The parent itself is not tested.
xmlNode* find(xmlNode* parent, std::string_view name) {
  for (xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    // libxml2 keeps the prefix apart from the name when the namespace is declared, so "segment"
    // matches xbrli:segment.
    if (name == reinterpret_cast<const char*>(n->name)) return n;
    if (auto* deeper = find(n, name)) return deeper;
  }
  return nullptr;
}

// What libxml2's tree says, by the same rules: contexts by id, then the facts of each concept.
std::vector<Fact> libxml2_facts(const std::string& xml) {
  std::vector<Fact> out;
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "i.xml", nullptr, XML_PARSE_NONET);
  EXPECT_NE(doc, nullptr);
  if (doc == nullptr) return out;
  struct Ctx {
    std::vector<std::pair<std::string, std::string>> members;
    std::string start, end;
  };
  // The contexts are gathered in a full pass before any fact is read, so a fact may stand before
  // the context it refers to.
  std::map<std::string, Ctx> contexts;
  xmlNode* root = xmlDocGetRootElement(doc);
  for (xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || std::string_view(reinterpret_cast<const char*>(n->name)) != "context") continue;
    Ctx ctx;
    if (auto* s = find(n, "startDate")) ctx.start = text_of(s);
    if (auto* e = find(n, "endDate")) ctx.end = text_of(e);
    if (auto* segment = find(n, "segment"))
      for (xmlNode* m = segment->children; m != nullptr; m = m->next)
        if (m->type == XML_ELEMENT_NODE) ctx.members.emplace_back(after_colon(attr(m, "dimension")), after_colon(text_of(m)));
    // Assignment lets a later context with the same id replace the earlier one.
    contexts[attr(n, "id")] = ctx;
  }
  // The concept is the outer loop, so the facts of the first concept precede those of Revenues
  // wherever they stand in the file. The test compares vectors, which makes this order part of the
  // result.
  for (std::string_view concept_name : {"RevenueFromContractWithCustomerExcludingAssessedTax", "Revenues"}) {
    for (xmlNode* n = root->children; n != nullptr; n = n->next) {
      if (n->type != XML_ELEMENT_NODE || concept_name != reinterpret_cast<const char*>(n->name)) continue;
      // at() throws for an unknown id. The generator draws references from the contexts it wrote,
      // so the lookup succeeds.
      const auto& ctx = contexts.at(attr(n, "contextRef"));
      // A context with an instant has no startDate, and its facts are left out because revenue
      // covers a period.
      if (ctx.start.empty()) continue;
      std::string member;
      for (const auto& [dim, mem] : ctx.members)
        if (dim.ends_with("ProductOrServiceAxis")) {
          // The first member on the product axis wins. The other dimensions still count in
          // members.size().
          member = mem;
          break;
        }
      if (member.empty()) continue;
      Decimal value = *Decimal::parse(text_of(n));
      // Scaling multiplies by ten step by step in Decimal: 125 with scale 3 becomes 1250, 12500,
      // then 125000. The loop does nothing for a negative scale, and the generator writes 1 to 6.
      if (const auto scale = attr(n, "scale"); !scale.empty()) {
        for (int i = 0; i < std::stoi(scale); ++i) value = value.checked_mul(Decimal(10)).value();
      }
      if (attr(n, "sign") == "-") value = -value;
      out.emplace_back(member, ctx.members.size(), ctx.start, ctx.end, value.to_string());
    }
  }
  xmlFreeDoc(doc);
  return out;
}

std::string generated_instance(std::mt19937& rng) {
  std::string xml = R"(<?xml version="1.0"?>
<xbrli:xbrl xmlns:xbrli="http://www.xbrl.org/2003/instance" xmlns:xbrldi="http://xbrl.org/2006/xbrldi"
 xmlns:us-gaap="http://fasb.org/us-gaap/2023" xmlns:srt="http://fasb.org/srt/2023" xmlns:abc="http://abc.example/2023">
)";
  const int contexts = 1 + static_cast<int>(rng() % 12);
  for (int c = 0; c < contexts; ++c) {
    xml += "<xbrli:context id=\"c" + std::to_string(c) + "\"><xbrli:entity><xbrli:identifier scheme=\"http://www.sec.gov/CIK\">1</xbrli:identifier>";
    // Zero dimensions writes no segment at all. With one or two, the product axis is still dropped
    // about one time in four, so a context may have an empty segment or just the geographical
    // axis, and its facts must be skipped.
    const int dims = static_cast<int>(rng() % 3);
    if (dims > 0) {
      xml += "<xbrli:segment>";
      if (rng() % 4 != 0) xml += "<xbrldi:explicitMember dimension=\"srt:ProductOrServiceAxis\">abc:Product" + std::to_string(c) + "Member</xbrldi:explicitMember>";
      if (dims > 1) xml += "<xbrldi:explicitMember dimension=\"srt:StatementGeographicalAxis\">srt:AmericasMember</xbrldi:explicitMember>";
      xml += "</xbrli:segment>";
    }
    xml += "</xbrli:entity><xbrli:period>";
    // About one context in five gets an instant in place of a start and end date.
    if (rng() % 5 == 0) {
      xml += "<xbrli:instant>2023-12-31</xbrli:instant>";
    } else {
      xml += "<xbrli:startDate>202" + std::to_string(rng() % 4) + "-01-01</xbrli:startDate><xbrli:endDate>2023-12-31</xbrli:endDate>";
    }
    xml += "</xbrli:period></xbrli:context>\n";
  }
  const int facts = static_cast<int>(rng() % 30);
  for (int f = 0; f < facts; ++f) {
    const std::string concept_name = rng() % 2 ? "Revenues" : "RevenueFromContractWithCustomerExcludingAssessedTax";
    // There is at least one context, so the remainder is defined and the reference names an
    // existing id.
    std::string attributes = " contextRef=\"c" + std::to_string(rng() % contexts) + "\" unitRef=\"usd\" decimals=\"-6\"";
    if (rng() % 3 == 0) attributes += " scale=\"" + std::to_string(1 + rng() % 6) + "\"";
    if (rng() % 5 == 0) attributes += " sign=\"-\"";
    xml += "<us-gaap:" + concept_name + attributes + ">" + std::to_string(rng() % 1'000'000) + "</us-gaap:" + concept_name + ">\n";
  }
  return xml + "</xbrli:xbrl>\n";
}

TEST(SegmentReaderAgainstLibxml2, GeneratedInstancesReadAlike) {
  std::mt19937 rng(17);
  std::size_t compared = 0;
  for (int round = 0; round < 60; ++round) {
    const auto xml = generated_instance(rng);
    SCOPED_TRACE(xml);
    std::vector<Fact> ours;
    for (const auto& f : parse_revenue_facts(xml)) {
      // Dates and values are compared as text: the tree side keeps the dates as written, so the
      // parsed ones are formatted back.
      ours.emplace_back(f.member, f.dimension_count, timetext::format_date(f.period_start),
                        timetext::format_date(f.period_end), f.value.to_string());
    }
    ASSERT_EQ(ours, libxml2_facts(xml));
    compared += ours.size();
  }
  // Two empty lists would also compare equal. Requiring more than 100 facts over the 60 rounds
  // shows that the readers agreed on real content.
  EXPECT_GT(compared, 100u);
}

}  // namespace
}  // namespace kova::provider::edgar::segments
