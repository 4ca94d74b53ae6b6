// The information-table scanner against libxml2's tree on generated well-formed tables: the same
// rows, cusips, classes, issuers and sums, with and without a namespace prefix.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <random>
#include <string>

#include "kova/provider/edgar/thirteen_f.hpp"

namespace kova::provider::edgar {
namespace {

// Sums for one pair of cusip and class. A row count of zero marks an entry that the map has just
// created.
struct Totals {
  std::string issuer;
  Decimal value;
  Decimal shares;
  std::uint32_t rows = 0;
};
using Keyed = std::map<std::pair<std::string, std::string>, Totals>;

// Searches depth first, which is how sshPrnamt is found inside shrsOrPrnAmt. A missing element and
// an empty one both give an empty string.
std::string child_text(xmlNode* parent, std::string_view name) {
  for (xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (name == reinterpret_cast<const char*>(n->name)) {
      xmlChar* content = xmlNodeGetContent(n);
      std::string text(reinterpret_cast<const char*>(content));
      xmlFree(content);
      return text;
    }
    // An empty result from a nested search counts as not found, so the search goes on with the
    // next sibling.
    if (auto nested = child_text(n, name); !nested.empty()) return nested;
  }
  return {};
}

// What libxml2 reads from the table, aggregated by the same rules.
Keyed libxml2_positions(const std::string& xml) {
  Keyed out;
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "table.xml", nullptr, XML_PARSE_NONET);
  EXPECT_NE(doc, nullptr);
  if (doc == nullptr) return out;
  for (xmlNode* row = xmlDocGetRootElement(doc)->children; row != nullptr; row = row->next) {
    if (row->type != XML_ELEMENT_NODE || std::string_view(reinterpret_cast<const char*>(row->name)) != "infoTable") continue;
    // Rows with a put or call are left out before the entry is created; otherwise they would add a
    // key with zero rows.
    if (!child_text(row, "putCall").empty()) continue;
    const auto cusip = child_text(row, "cusip");
    // The index operator creates a zeroed entry on first use. One cusip held in three classes
    // makes three entries.
    auto& t = out[{cusip, child_text(row, "titleOfClass")}];
    // The issuer comes from the first row of the pair, so this must run before the row count is
    // raised.
    if (t.rows == 0) t.issuer = child_text(row, "nameOfIssuer");
    t.value = t.value.checked_add(*Decimal::parse(child_text(row, "value"))).value();
    t.shares = t.shares.checked_add(*Decimal::parse(child_text(row, "sshPrnamt"))).value();
    ++t.rows;
  }
  xmlFreeDoc(doc);
  return out;
}

std::string generated_table(std::mt19937& rng, std::string_view ns) {
  const std::string p(ns);
  // The prefix is passed with its colon, which the declaration must not have: "ns1:" gives
  // xmlns:ns1. An empty prefix declares the default namespace instead, so both tables are well
  // formed.
  std::string xml = "<?xml version=\"1.0\"?>\n<" + p + "informationTable xmlns" + (ns.empty() ? "" : ":" + p.substr(0, p.size() - 1)) +
                    "=\"http://www.sec.gov/edgar/document/thirteenf/informationtable\">\n";
  const char* classes[] = {"COM", "CL A", "SPON ADR"};
  const int rows = 1 + static_cast<int>(rng() % 400);
  for (int i = 0; i < rows; ++i) {
    // Sixty cusips in three classes make at most 180 pairs. Up to 400 rows therefore merge often,
    // yet the result stays under the reader's cut to 250 holdings.
    const auto cusip = "C" + std::to_string(rng() % 60);
    xml += "  <" + p + "infoTable>\n";
    xml += "    <" + p + "nameOfIssuer>ISSUER " + cusip + "</" + p + "nameOfIssuer>\n";
    xml += "    <" + p + "titleOfClass>" + classes[rng() % 3] + "</" + p + "titleOfClass>\n";
    xml += "    <" + p + "cusip>" + cusip + "</" + p + "cusip>\n";
    xml += "    <" + p + "value>" + std::to_string(rng() % 1'000'000) + "</" + p + "value>\n";
    xml += "    <" + p + "shrsOrPrnAmt><" + p + "sshPrnamt>" + std::to_string(rng() % 50'000) + "</" + p +
           "sshPrnamt><" + p + "sshPrnamtType>SH</" + p + "sshPrnamtType></" + p + "shrsOrPrnAmt>\n";
    // About one row in ten is an option row, which both readers must leave out.
    if (rng() % 10 == 0) xml += "    <" + p + "putCall>Call</" + p + "putCall>\n";
    xml += "    <" + p + "investmentDiscretion>SOLE</" + p + "investmentDiscretion>\n";
    xml += "  </" + p + "infoTable>\n";
  }
  return xml + "</" + p + "informationTable>\n";
}

TEST(ThirteenFScannerAgainstLibxml2, GeneratedTablesReadAlike) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 40; ++round) {
    // Even rounds write plain names and odd rounds prefixed ones, so both spellings meet the same
    // checks.
    const std::string_view ns = round % 2 ? "ns1:" : "";
    const auto xml = generated_table(rng, ns);
    SCOPED_TRACE(round);
    const auto expected = libxml2_positions(xml);
    const auto table = thirteen_f::parse_information_table(xml);
    ASSERT_TRUE(table);
    // The count is of distinct pairs, not of table rows.
    EXPECT_EQ(table->position_count, expected.size());
    Decimal total;
    for (const auto& [key, t] : expected) total = total.checked_add(t.value).value();
    EXPECT_EQ(table->total_value, total);
    for (const auto& h : table->holdings) {
      // Holdings are sorted for display while the map is ordered by key, so they are matched by
      // key and not by position.
      const auto it = expected.find({h.cusip, h.class_title});
      ASSERT_NE(it, expected.end()) << h.cusip;
      EXPECT_EQ(h.issuer, it->second.issuer);
      EXPECT_EQ(h.value, it->second.value);
      EXPECT_EQ(h.shares, it->second.shares);
      EXPECT_EQ(h.positions, it->second.rows);
    }
  }
}

}  // namespace
}  // namespace kova::provider::edgar
