// The research library's request records read from the page's JSON.
#include <gtest/gtest.h>

#include "kova/domain/research.hpp"
#include "kova/json/parse.hpp"

namespace kova::domain {
namespace {

// Parses the text, reads the record and flattens a read error to a plain string that tests can
// search. The text must be valid JSON because the parse result is dereferenced unchecked.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto read = kova::json::read<T>(*kova::json::parse(text));
  if (!read) return std::unexpected(std::string(read.error().text()));
  return std::move(*read);
}

// The cases below cut pieces out of this text by exact match, so a change to its spelling or
// spacing must be made in their "from" strings too.
const std::string add_object =
    R"({"filePath":"/r/a.pdf","title":"T","authorName":"A","kind":"deepDive","sectors":["Banks"],)"
    R"("publishedAt":"2024-01-02","summary":"S","tickers":[{"symbol":"aapl","isPrimary":true},["MSFT",false]],)"
    R"("body":"b","pageOffsets":[0,1520,3311]})";

TEST(ResearchRecords, AddInputReadsEveryKeyAndBothTickerForms) {
  auto add = read_text<AddResearchInput>(add_object);
  ASSERT_TRUE(add) << add.error();
  EXPECT_EQ(add->file_path, "/r/a.pdf");
  // The sample has no authorOrg key, so a missing key reads as empty. The first case below shows
  // that an explicit null is accepted as well.
  EXPECT_EQ(add->author_org, std::nullopt);
  EXPECT_EQ(add->kind, ResearchKind::DeepDive);
  // Symbols keep the case they were sent in: "aapl" is not upper-cased on reading.
  EXPECT_EQ(add->tickers, (std::vector<ResearchTicker>{{"aapl", true}, {"MSFT", false}}));
  EXPECT_EQ(add->page_offsets, (std::vector<std::uint32_t>{0, 1520, 3311}));

  struct Case {
    std::string from, to;  // replaced in the add object
    std::string error;     // part of the reader's message; empty: reads
  };
  // Page offsets must be written as plain unsigned integers. 1e3 fails although it equals 1000,
  // and 4294967296 fails because it is one above the 32-bit maximum. The quoted "1" is a type
  // error instead, so its message names u32.
  const Case cases[] = {
      {R"("authorName":"A")", R"("authorName":"A","authorOrg":null)", ""},
      {R"("kind":"deepDive")", R"("kind":"DeepDive")", "unknown variant"},
      {R"("kind":"deepDive")", R"("kind":"deep-dive")", "unknown variant"},
      {R"("kind":"deepDive")", R"("kind":1)", "string or map"},
      {R"("tickers":[)", R"("tickers":[{"symbol":"X"},)", "isPrimary"},
      {R"({"symbol":"aapl","isPrimary":true})", R"({"symbol":"aapl","isPrimary":"yes"})", "a boolean"},
      {"[0,1520,3311]", "[12.5]", "invalid number"},
      {"[0,1520,3311]", "[-1]", "invalid number"},
      {"[0,1520,3311]", "[1e3]", "invalid number"},
      {"[0,1520,3311]", "[4294967296]", "invalid number"},
      {"[0,1520,3311]", R"(["1"])", "u32"},
      {R"("summary":"S",)", "", "summary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string text = add_object;
    // Only the first match is replaced. A "from" that does not occur in the text makes
    // std::string::replace throw std::out_of_range, because find returns npos.
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto read = read_text<AddResearchInput>(text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(ResearchRecords, UpdateQueryReadingAndReference) {
  // The body and pageOffsets keys don't make an update fail. A publishedAt of "x" also reads, so
  // the reader does not check the date.
  auto update = read_text<UpdateResearchInput>(
      R"({"reportId":"res-1","title":"T","authorName":"A","kind":"note","sectors":[],"publishedAt":"x",)"
      R"("summary":"","tickers":[],"body":"ignored","pageOffsets":[1]})");
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->report_id, "res-1");

  auto query = read_text<ResearchQuery>(
      R"({"text":"","tickers":["aapl"],"primaryOnly":true,"sectors":[],"kinds":["note","thesis"],"from":null,"to":"2024-01-31"})");
  ASSERT_TRUE(query) << query.error();
  EXPECT_TRUE(query->primary_only);
  EXPECT_EQ(query->kinds, (std::vector<ResearchKind>{ResearchKind::Note, ResearchKind::Thesis}));
  EXPECT_EQ(query->from, std::nullopt);
  EXPECT_EQ(query->to, "2024-01-31");
  EXPECT_FALSE(read_text<ResearchQuery>(R"({"text":"","tickers":[],"sectors":[],"kinds":[]})"));
  EXPECT_FALSE(read_text<ResearchQuery>(R"({"text":"","tickers":[],"primaryOnly":false,"sectors":[],"kinds":["Note"]})"));

  // The array form maps by position to page, offset and pinned.
  auto reading = read_text<SetResearchReadingInput>(R"({"reportId":"r","reading":[0,0.35,false]})");
  ASSERT_TRUE(reading) << reading.error();
  EXPECT_EQ(reading->reading, (ResearchReading{0, 0.35, false}));
  // The page must be written as an integer, so 2.0 is refused although it is whole.
  EXPECT_NE(read_text<SetResearchReadingInput>(R"({"reportId":"r","reading":{"page":2.0,"offset":0,"pinned":false}})")
                .error()
                .find("invalid number"),
            std::string::npos);
  // The offset can't be null; the message names f64, the type it wanted.
  EXPECT_NE(read_text<SetResearchReadingInput>(R"({"reportId":"r","reading":{"page":2,"offset":null,"pinned":false}})")
                .error()
                .find("f64"),
            std::string::npos);
  EXPECT_FALSE(read_text<SetResearchReadingInput>(R"({"reportId":"r","reading":"page 2"})"));

  // An unknown key is skipped, and a one-element array stands for the same reference, but the id
  // itself has no default.
  EXPECT_EQ(read_text<ResearchRef>(R"({"reportId":"r","other":1})")->report_id, "r");
  EXPECT_EQ(read_text<ResearchRef>(R"(["r"])")->report_id, "r");
  EXPECT_FALSE(read_text<ResearchRef>(R"({})"));
}

}  // namespace
}  // namespace kova::domain
