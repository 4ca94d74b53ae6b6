// Every text scanner over seeded random inputs made of the fragments they look for: nothing
// crashes or reads past its input, found positions lie inside it, and rewriting a text that holds
// no attribute leaves it as it was. (A seeded stand-in for a fuzzing engine this compiler lacks.)
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kova/provider/edgar/document.hpp"
#include "kova/provider/edgar/feed.hpp"
#include "kova/provider/edgar/segments.hpp"
#include "kova/provider/edgar/thirteen_f.hpp"

namespace kova::provider::edgar {
namespace {

// Joins 0 to 59 pieces, drawn with repetition. Since the pieces are fragments, a text may hold an
// unclosed quote, a closing tag with no opening one, or the lone byte \xFF, which is not valid
// UTF-8.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces{
      "<", ">", "/", ":", "\"", "'", "=", " ", "a", "ns1:", "infoTable", "cusip", "value", "putCall", "<entry>",
      "</entry>", "<title>", " - ", "(0000123456)", "<id>", "accession-number=", "<link href=\"", "<category term=\"",
      "src=", "href=", "SRC='", "<a ", "</a", "<b>", "Item 1A", "ITEM 7.", "#x", "<td>", "<tr>", "</td>",
      "Document Format Files", "Data Files", "<body", "</body", "<head", "</head", "<text>", "</text>", "\xC3\xA9",
      "\xE2\x80\x94", "&amp;", ".png", ".htm", "1,234", "1.5E3", "\xFF",
      // XBRL instances and linkbases
      "<xbrli:context id=\"c1\">", "</xbrli:context>", "<xbrldi:explicitMember dimension=\"srt:ProductOrServiceAxis\">",
      "us-gaap:Revenues", "<us-gaap:Revenues ", "contextRef=\"c1\"", "unitRef=\"usd\"", "decimals=\"-6\"",
      "<xbrli:unit id=\"usd\">", "<xbrli:measure>iso4217:USD</xbrli:measure>", "<xbrli:endDate>2026-09-30",
      "<link:presentationLink xlink:role=\"", "<link:loc ", "xlink:label=\"", "xlink:href=\"a.xsd#",
      "<link:presentationArc ", "xlink:from=\"", "xlink:to=\"", "order=\"2\"", "Member", "<link:label ",
      "&lt;", "&#39;", "&quot;", "\t", "\n"};
  std::string out;
  // The remainder runs from 0 to 59, so empty texts occur too and reach each scanner.
  const int n = static_cast<int>(rng() % 60);
  for (int i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

TEST(ScannersOnRandomInput, NeverFailAndStayInside) {
  // The standard fixes the sequence of mt19937, so a failing round comes back on the next run.
  // Texts, offsets and limits share this one generator: an added draw or a new piece changes the
  // inputs of later rounds.
  std::mt19937 rng(424242);
  for (int round = 0; round < 3000; ++round) {
    const auto text = random_text(rng);
    SCOPED_TRACE(text);
    for (bool closing : {false, true}) {
      // The start offset ranges from 0 to the size inclusive, so a search that begins at the very
      // end is tried as well. The + 1 also keeps the remainder from dividing by zero when the text
      // is empty.
      if (auto tag = thirteen_f::find_xml_tag(text, rng() % (text.size() + 1), "cusip", closing)) {
        // A found tag is a half-open range: first is the index of '<' and second is one past '>'.
        // That is why second may equal the size while the last byte is read at second - 1.
        ASSERT_LT(tag->first, tag->second);
        ASSERT_LE(tag->second, text.size());
        ASSERT_EQ(text[tag->first], '<');
        ASSERT_EQ(text[tag->second - 1], '>');
      }
    }
    (void)thirteen_f::parse_information_table(text);
    (void)thirteen_f::xml_element_decimal(text, "value");
    (void)feed::parse_current_filings(text, "https://www.sec.gov");
    (void)document::index_documents("https://www.sec.gov", text, "https://www.sec.gov/a/b-index.htm");
    (void)document::item_sections(text);
    (void)document::combine_parts({{"a", text}, {"b", text}});
    (void)document::submission_text(text);
    (void)document::image_sources(text);
    (void)unwrap_ixbrl_viewer_link("https://www.sec.gov", text);
    (void)document::filing_index_url("https://www.sec.gov", text);
    const auto absolute = document::absolutize_links("https://www.sec.gov", text, "https://www.sec.gov/a/b.htm");
    const auto embedded = document::embed_images(text, {});
    // An attribute needs an equals sign, so a text without one must come back byte for byte. For
    // the other texts the two rewriters are only required to return.
    if (text.find('=') == std::string::npos) {
      ASSERT_EQ(absolute, text);
      ASSERT_EQ(embedded, text);
    }
    ASSERT_LE(truncate_at_char_boundary(text, rng() % 40).size(), 40u);

    // Comparing pointers, not just contents, shows that the tags are views into the text itself.
    // They therefore hold only as long as the text lives, which here is the whole round.
    for (auto tag : segments::start_tags(text, "link:loc")) {
      ASSERT_GE(tag.data(), text.data());
      ASSERT_LE(tag.data() + tag.size(), text.data() + text.size());
      ASSERT_TRUE(tag.starts_with("<link:loc") && tag.ends_with('>'));
      (void)segments::attribute(tag, "xlink:label");
    }
    (void)segments::attribute(text, "xlink:href");
    (void)segments::element_text(text, "measure");
    (void)segments::parse_revenue_facts(text);
    (void)segments::parse_unit_currency(text, "usd");
    (void)segments::parse_presentation(text);
    (void)segments::parse_member_labels(text);
    (void)segments::clean_label(text);
    (void)segments::local_name(text);
    // Decoding never lengthens a text: every reference is longer than its character.
    ASSERT_LE(segments::decode_entities(text).size(), text.size());
  }
}

}  // namespace
}  // namespace kova::provider::edgar
