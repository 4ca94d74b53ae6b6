// The XBRL segment readers: contexts and revenue facts (scale, sign, dimensions, look-alike
// concepts), units, the scanning primitives, the presentation link choice and the labels.
#include "kova/provider/edgar/segments.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kova::provider::edgar::segments {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Dereferences the result unchecked, so pass only literals that are known to parse.
Decimal dec(std::string_view text) { return *Decimal::parse(text); }

// One instance holds the cases side by side. The id Late is declared twice, first without a
// segment and again after the facts with one. Other entries differ from a plain fact in a single
// point: scale, sign, an instant context, a missing contextRef, a nil value, a longer concept name
// or another prefix.
const std::string kInstance = R"x(<xbrli:xbrl>
<xbrli:context id="FY23_Service"><xbrli:entity><xbrli:segment>
  <xbrldi:explicitMember dimension="srt:ProductOrServiceAxis">us-gaap:ServiceMember</xbrldi:explicitMember>
</xbrli:segment></xbrli:entity><xbrli:period><xbrli:startDate>2023-01-01</xbrli:startDate><xbrli:endDate>2023-12-31</xbrli:endDate></xbrli:period></xbrli:context>
<xbrli:context id="FY23_Two"><xbrli:entity><xbrli:segment>
  <xbrldi:explicitMember dimension="srt:ProductOrServiceAxis">abc:Cloud_SubscriptionMember</xbrldi:explicitMember>
  <xbrldi:explicitMember dimension="srt:StatementGeographicalAxis">country:US</xbrldi:explicitMember>
</xbrli:segment></xbrli:entity><xbrli:period><xbrli:startDate>2023-01-01</xbrli:startDate><xbrli:endDate>2023-12-31</xbrli:endDate></xbrli:period></xbrli:context>
<xbrli:context id="Instant"><xbrli:entity><xbrli:segment>
  <xbrldi:explicitMember dimension="srt:ProductOrServiceAxis">us-gaap:ProductMember</xbrldi:explicitMember>
</xbrli:segment></xbrli:entity><xbrli:period><xbrli:instant>2023-12-31</xbrli:instant></xbrli:period></xbrli:context>
<xbrli:context id="Late"><xbrli:period><xbrli:startDate>2020-01-01</xbrli:startDate><xbrli:endDate>2020-12-31</xbrli:endDate></xbrli:period></xbrli:context>
<xbrli:unit id="usd"><xbrli:measure>iso4217:usd</xbrli:measure></xbrli:unit>
<xbrli:unit id="pure"><xbrli:measure>xbrli:pure</xbrli:measure></xbrli:unit>
<us-gaap:Revenues contextRef="Late" unitRef="usd">1</us-gaap:Revenues>
<us-gaap:Revenues contextRef="FY23_Service" unitRef="usd" decimals="-6">125,000</us-gaap:Revenues>
<us-gaap:Revenues contextRef="FY23_Service" unitRef="usd" scale="6">125000</us-gaap:Revenues>
<us-gaap:Revenues contextRef="FY23_Service" unitRef="usd" scale="-3">125000</us-gaap:Revenues>
<us-gaap:Revenues contextRef="FY23_Service" unitRef="usd" scale="12">125000</us-gaap:Revenues>
<us-gaap:Revenues contextRef="FY23_Service" unitRef="usd" sign="-">100</us-gaap:Revenues>
<us-gaap:Revenues contextRef="FY23_Service" unitRef="usd" sign="minus">100</us-gaap:Revenues>
<us-gaap:Revenues contextRef="FY23_Two" unitRef="usd">1.5E9</us-gaap:Revenues>
<us-gaap:Revenues contextRef="Instant" unitRef="usd">7</us-gaap:Revenues>
<us-gaap:RevenuesNetOfInterestExpense contextRef="FY23_Service" unitRef="usd">9</us-gaap:RevenuesNetOfInterestExpense>
<us-gaap:Revenues>8</us-gaap:Revenues>
<us-gaap:Revenues contextRef="FY23_Service" xsi:nil="true"/>
<ifrs-full:Revenues contextRef="FY23_Service" unitRef="usd">3</ifrs-full:Revenues>
<us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax contextRef="FY23_Service" unitRef="usd">2</us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax>
<xbrli:context id="Late"><xbrli:entity><xbrli:segment>
  <xbrldi:explicitMember dimension="srt:ProductOrServiceAxis">us-gaap:LateMember</xbrldi:explicitMember>
</xbrli:segment></xbrli:entity><xbrli:period><xbrli:startDate>2021-01-01</xbrli:startDate><xbrli:endDate>2021-12-31</xbrli:endDate></xbrli:period></xbrli:context>
</xbrli:xbrl>)x";

// The expected list is in reading order, not file order: the contract revenue concept comes first
// although it is written last, then us-gaap Revenues by position, then the ifrs-full one. The
// instant context, the fact without a context, the nil fact and RevenuesNetOfInterestExpense add
// no entry.
TEST(SegmentInstance, RevenueFactsByConceptThenPrefixThenPosition) {
  const auto facts = parse_revenue_facts(kInstance);
  std::vector<std::pair<std::string, Decimal>> got;
  for (const auto& f : facts) got.emplace_back(f.member, f.value);
  // Scale 6 turns 125000 into 125000000000, while scales -3 and 12 leave the number as written.
  // The value with a thousands comma gives no fact. Only the sign "-" negates; "minus" is ignored,
  // so that 100 stays positive. The member abc:Cloud_SubscriptionMember is cut after the
  // underscore as well as the colon.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Decimal>>{
                     {"ServiceMember", dec("2")},
                     {"LateMember", dec("1")},
                     {"ServiceMember", dec("125000000000")},
                     {"ServiceMember", dec("125000")},
                     {"ServiceMember", dec("125000")},
                     {"ServiceMember", dec("-100")},
                     {"ServiceMember", dec("100")},
                     {"SubscriptionMember", dec("1500000000")},
                     {"ServiceMember", dec("3")},
                 }));
  // The later context of the same id holds for the fact before it.
  EXPECT_EQ(facts[1].period_end, (domain::Date{year{2021}, month{12}, day{31}}));
  // Entry 7 is the fact of FY23_Two, whose segment names a product and a country. The count lets a
  // caller tell such a partial figure from a product total.
  EXPECT_EQ(facts[7].dimension_count, 2u);
  // The fact carries the id of its unit, not a currency; parse_unit_currency turns that id into
  // one.
  EXPECT_EQ(facts[0].unit_ref, "usd");
  EXPECT_EQ(facts[0].period_start, (domain::Date{year{2023}, month{1}, day{1}}));

  // The code after iso4217: is upper-cased, so "usd" in the file reads as "USD".
  EXPECT_EQ(parse_unit_currency(kInstance, "usd"), "USD");
  // A measure that is not an iso4217 code has no currency, even though the unit exists.
  EXPECT_EQ(parse_unit_currency(kInstance, "pure"), std::nullopt);
  // Unit ids are matched by exact case, so "USD" does not find the unit "usd".
  EXPECT_EQ(parse_unit_currency(kInstance, "USD"), std::nullopt);
}

TEST(SegmentScanning, Primitives) {
  EXPECT_EQ(local_name(" srt:ProductOrServiceAxis "), "ProductOrServiceAxis");
  // Taxonomy hrefs join prefix and name with an underscore where instances use a colon, so both
  // are cut.
  EXPECT_EQ(local_name("srt_ProductOrServiceAxis"), "ProductOrServiceAxis");
  EXPECT_EQ(local_name("Plain"), "Plain");
  // Decoding is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again into "<". A
  // second pass would turn escaped text into markup.
  EXPECT_EQ(decode_entities("A &amp;lt; B &apos;&#39;&quot;"), "A &lt; B ''\"");
  // The name must match as a whole, or data-id would answer with "1". Single quotes and spaces
  // around the equals sign are accepted, and the value is decoded.
  EXPECT_EQ(attribute(R"(<x data-id="1" id = 'a&amp;b'>)", "id"), "a&b");
  // A value whose quote is never closed counts as absent; what follows is not taken as its text.
  EXPECT_EQ(attribute(R"(<x id="open>)", "id"), std::nullopt);
  // The name is given without a prefix, and the text comes back trimmed.
  EXPECT_EQ(element_text("<xbrli:measure> iso4217:EUR </xbrli:measure>", "measure"), "iso4217:EUR");
  // Without a closing tag there is no text to bound, so the answer is nothing and not an empty
  // string.
  EXPECT_EQ(element_text("<measure>", "measure"), std::nullopt);
  const std::string tags = R"(<link:loc a="1"><link:locx b="2"><link:loc
c="3"><link:loc>)";
  // All four tags begin with the same letters and two are returned, so sharing that beginning is
  // not enough for a match.
  EXPECT_EQ(start_tags(tags, "link:loc").size(), 2u);
}

// Two links compete: a geographic one placed first and the disaggregation one. In the second, iaas
// is the target of two arcs and line points to an element that is not a member, which tests
// duplicates and filtering.
const std::string kPresentation = R"x(<link:linkbase>
<link:presentationLink xlink:role="http://x.com/role/RevenueByGeographicAreaDetails">
  <link:loc xlink:label="a" xlink:href="x.xsd#srt_ProductOrServiceAxis"/>
  <link:loc xlink:label="us" xlink:href="x.xsd#country_USMember"/>
  <link:presentationArc xlink:from="a" xlink:to="us" order="1"/>
</link:presentationLink>
<link:presentationLink xlink:role="http://x.com/role/DisaggregationOfRevenueDetails">
  <link:loc xlink:label="axis" xlink:href="x.xsd#srt_ProductsAndServicesDomain"/>
  <link:loc xlink:label="cloud" xlink:href="x.xsd#abc_CloudMember"/>
  <link:loc xlink:label="iaas" xlink:href="x.xsd#abc_InfrastructureMember"/>
  <link:loc xlink:label="line" xlink:href="x.xsd#us-gaap_RevenueLineItems"/>
  <link:presentationArc xlink:from="axis" xlink:to="cloud" order="1.5"/>
  <link:presentationArc xlink:from="cloud" xlink:to="iaas" order="x"/>
  <link:presentationArc xlink:from="axis" xlink:to="iaas" order="3"/>
  <link:presentationArc xlink:from="axis" xlink:to="line" order="4"/>
</link:presentationLink>
</link:linkbase>)x";

// The second link is chosen, so the choice rests on the content and not on the position in the
// file.
TEST(SegmentPresentation, ThePreferredLinkAndItsMembers) {
  auto chosen = parse_presentation(kPresentation);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->role, "http://x.com/role/DisaggregationOfRevenueDetails");
  // Three distinct targets are reached, cloud, iaas and line, but RevenueLineItems is no member,
  // which leaves two.
  ASSERT_EQ(chosen->members.size(), 2u);
  EXPECT_EQ(chosen->members[0].member, "CloudMember");
  // The order is held in whole thousandths, so 1.5 becomes 1500 and fractional orders keep their
  // place without floating point.
  EXPECT_EQ(chosen->members[0].order, 1500);
  // The arc starts at a domain, which is not a member, so the parent stays empty.
  EXPECT_EQ(chosen->members[0].parent, std::nullopt);
  EXPECT_EQ(chosen->members[1].member, "InfrastructureMember");
  // The order "x" is not a number and reads as 0. The member still follows CloudMember with its
  // 1500, so the list keeps the arcs' sequence and is not sorted by order.
  EXPECT_EQ(chosen->members[1].order, 0);
  // The first arc to a member settles its parent and order; the later one from the axis, with
  // order 3, changes neither.
  EXPECT_EQ(chosen->members[1].parent, "CloudMember");

  // With nothing in the second argument the role alone decides the score, which can also fall
  // below zero.
  EXPECT_EQ(score_role("http://x/role/Revenue", {}), 6);
  EXPECT_EQ(score_role("http://x/role/EquityCompensationTables", {}), -53);
  // Two members joined by an arc are not enough: under a role that says nothing of revenue, no
  // link is chosen.
  EXPECT_FALSE(parse_presentation(R"(<link:presentationLink xlink:role="http://x/role/Other">
  <link:loc xlink:label="a" xlink:href="#p_AMember"/><link:loc xlink:label="b" xlink:href="#p_BMember"/>
  <link:presentationArc xlink:from="a" xlink:to="b" order="1"/></link:presentationLink>)"));
}

// A label is reached in three steps: the locator's href gives the member, the arc leads from the
// locator's label to the label resource, and the role picks among the resources that share that
// label.
TEST(SegmentLabels, PriorityJoinAndCleanup) {
  const std::string labels = R"x(<link:labelLink>
<link:loc xlink:label="loc_cloud" xlink:href="x.xsd#abc_CloudMember"/>
<link:loc xlink:label="loc_axis" xlink:href="x.xsd#srt_ProductOrServiceAxis"/>
<link:label xlink:label="lab_cloud" xlink:role="http://www.xbrl.org/2003/role/label">Cloud Services [Member]</link:label>
<link:label xlink:label="lab_cloud" xlink:role="http://www.xbrl.org/2003/role/terseLabel"> Cloud &amp; AI [Member] [Axis] </link:label>
<link:label xlink:label="lab_cloud" xlink:role="http://www.xbrl.org/2003/role/documentation">Long text</link:label>
<link:label xlink:label="lab_axis" xlink:role="http://www.xbrl.org/2003/role/label">Product [Axis]</link:label>
<link:labelArc xlink:from="loc_cloud" xlink:to="lab_cloud"/>
<link:labelArc xlink:from="loc_axis" xlink:to="lab_axis"/>
</link:labelLink>)x";
  // The terse label wins over the standard one, and the documentation text is not used although it
  // comes last. Both trailing brackets are removed and &amp; is decoded. The axis has a label too,
  // but it is no member and gets no entry.
  EXPECT_EQ(parse_member_labels(labels), (std::map<std::string, std::string>{{"CloudMember", "Cloud & AI"}}));
  EXPECT_EQ(clean_label("Services [Member]"), "Services");
  EXPECT_EQ(clean_label("  Hardware,,"), "Hardware");
  // The comma hides the bracket from the bracket step and is itself removed afterwards, so the
  // bracket stays.
  EXPECT_EQ(clean_label("Software [Member],"), "Software [Member]");  // brackets only at the very end
  EXPECT_TRUE(parse_member_labels("<x/>").empty());
}

}  // namespace
}  // namespace kova::provider::edgar::segments
