// The hosted row readers: a table per record from its edges.
#include <gtest/gtest.h>

#include "kova/provider/research/rows.hpp"

namespace kova::provider::research {
namespace {

// The plain record: required fields set, while author_org, author_profile, sectors and summary are
// left out. The cases below edit it by exact substrings such as "pages":3, so changing a value
// here means changing the cases that search for it.
const std::string report =
    R"({"id":"r1","status":"published","title":"T","author_name":"A","kind":"note","published_at":"2024-01-02",)"
    R"("uploaded_at":"u","updated_at":"v","pages":3,"bytes":4096,"sha256":"abc","version":2,"object_path":"p/a.pdf"})";

// Replaces the first occurrence only. `from` must occur in the text: otherwise find gives npos and
// replace throws std::out_of_range, so an outdated case fails instead of quietly testing the plain
// record.
std::string with(std::string text, std::string from, std::string to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ResearchRows, ReportRowFromItsEdges) {
  // White space after the closing bracket is accepted, whereas the "] x" case below must fail as
  // trailing content.
  auto rows = read_hosted_rows<ReportRow>("[" + report + "]  \n");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const ReportRow& r = rows->front();
  EXPECT_EQ(r.author_org, std::nullopt);
  EXPECT_EQ(r.author_profile, std::nullopt);
  EXPECT_TRUE(r.sectors.empty());
  EXPECT_EQ(r.summary, "");
  EXPECT_EQ(r.bytes, 4096u);

  struct Case {
    std::string body;
    std::string error;  // part of the description; empty: reads like the plain row
  };
  // Accepted bodies come first, refused ones after. Leaving out summary or sectors is fine but an
  // explicit null is not, while the two author fields take both. 4294967296 is 2^32: it fits bytes
  // and is one too many for pages, which must be a u32 written as a plain integer, so 12.0 and 1e2
  // fail too.
  const Case cases[] = {
      {"[]", ""},
      {"[" + with(report, R"("title":"T")", R"("title":"T","author_org":null,"author_profile":null)") + "]", ""},
      {"[" + with(report, R"("title":"T")", R"("title":"T","body_text":"long","page_offsets":[0,1])") + "]", ""},
      {"[" + with(report, R"("pages":3)", R"("pages":3,"bytes2":{"a":[1]})") + "]", ""},
      {"[" + with(report, R"("bytes":4096)", R"("bytes":4294967296)") + "]", ""},
      {"[" + with(report, R"("title":"T")", R"("title":"T","summary":null)") + "]", "null, expected a string"},
      {"[" + with(report, R"("title":"T")", R"("title":"T","sectors":null)") + "]", "null, expected a sequence"},
      {"[" + with(report, R"(,"object_path":"p/a.pdf")", "") + "]", "object_path"},
      {"[" + with(report, R"("version":2,)", "") + "]", "version"},
      {"[" + with(report, R"("id":"r1")", R"("id":1)") + "]", "string"},
      {"[" + with(report, R"("pages":3)", R"("pages":12.0)") + "]", "expected u32"},
      {"[" + with(report, R"("pages":3)", R"("pages":1e2)") + "]", "expected u32"},
      {"[" + with(report, R"("pages":3)", R"("pages":-1)") + "]", "expected u32"},
      {"[" + with(report, R"("pages":3)", R"("pages":4294967296)") + "]", "expected u32"},
      {"[" + with(report, R"("title":"T")", R"("Title":"T")") + "]", "title"},
      {"[" + with(report, R"("title":"T")", R"("title":"T","title":"T")") + "]", "title"},
      {"[" + report + ",1]", "ReportRow"},
      {report, "sequence"},
      {"[" + report + "] x", "trailing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_hosted_rows<ReportRow>(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      // The "[]" case reads as no rows, so there is no front row to look at.
      if (!read->empty()) {
        EXPECT_EQ(read->front().title, "T");
      }
    } else {
      ASSERT_FALSE(read);
      // Matches a fragment of the message, so the wording around it may change without breaking
      // the case.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  // Ids run from 0 for id to 16 for object_path, and names match by exact case. body_text has no
  // id, in line with the case above where it is skipped as an unknown key.
  EXPECT_EQ(report_row_field_id("id"), 0u);
  EXPECT_EQ(report_row_field_id("object_path"), 16u);
  EXPECT_EQ(report_row_field_id("Title"), std::nullopt);
  EXPECT_EQ(report_row_field_id("body_text"), std::nullopt);
}

TEST(ResearchRows, TheSmallerRecords) {
  EXPECT_EQ(*read_hosted_rows<WithdrawalRow>(R"([{"report_id":"r1","withdrawn_at":"t"}])"),
            (std::vector<WithdrawalRow>{{"r1", "t"}}));
  // withdrawn_at has no default, so a row without it is refused.
  EXPECT_FALSE(read_hosted_rows<WithdrawalRow>(R"([{"report_id":"r1"}])"));
  EXPECT_EQ(*read_hosted_rows<TickerRow>(R"([{"report_id":"r1","symbol":"AAPL","is_primary":true}])"),
            (std::vector<TickerRow>{{"r1", "AAPL", true}}));
  // The string "true" is not converted to a boolean.
  EXPECT_FALSE(read_hosted_rows<TickerRow>(R"([{"report_id":"r1","symbol":"AAPL","is_primary":"true"}])"));
  // Both fields of a body row may be absent, so an empty object reads as a default row; a null
  // body_text is still refused below.
  EXPECT_EQ(*read_hosted_rows<BodyRow>("[{}]"), (std::vector<BodyRow>{{}}));
  EXPECT_EQ(*read_hosted_rows<BodyRow>(R"([{"body_text":"ab","page_offsets":[0,1]}])"),
            (std::vector<BodyRow>{{"ab", {0, 1}}}));
  EXPECT_FALSE(read_hosted_rows<BodyRow>(R"([{"body_text":null}])"));
  // A missing excerpt becomes the empty string, and page 0 is a valid value.
  EXPECT_EQ(*read_hosted_rows<InsideHitRow>(R"([{"report_id":"r1","page":0}])"),
            (std::vector<InsideHitRow>{{"r1", 0, ""}}));
  EXPECT_FALSE(read_hosted_rows<InsideHitRow>(R"([{"report_id":"r1","page":1,"excerpt":null}])"));
}

}  // namespace
}  // namespace kova::provider::research
