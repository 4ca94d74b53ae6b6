// The research library search on a real database file with its full-text index.
#include <algorithm>
#include <map>

#include "research_support.hpp"

namespace kova::storage::research {
namespace {

using testing::add;
using testing::digest;
using testing::report_input;

// Checks the research search in two layers: first how typed text becomes a full-text match
// expression, with no database, then search_reports on a store holding real reports. The fixture
// adds four reports and keeps their ids under short names, and names() turns a result back into
// those names in result order. The expected orders therefore follow from the publication dates in
// SetUp. Some tests add a report or remove an index row themselves; the id map is built anew for
// each test.
TEST(ResearchMatchExpression, Cases) {
  struct Case {
    std::string text;
    // Empty when no term is left, which the search takes as no text condition at all.
    std::optional<std::string> expression;
  };
  // Blanks, quotes, brackets, colons and "*" cut the text into terms; each term is quoted, so "OR"
  // is a plain word, and the last one gets the prefix star. The thirteen letters a to m keep
  // twelve terms: "m" is dropped and the star goes to "l".
  const Case cases[] = {
      {"", std::nullopt},
      {"?!", std::nullopt},
      {"tesla", "\"tesla\"*"},
      {"Apple's Q3 (iPhone-15", "\"Apple\" AND \"s\" AND \"Q3\" AND \"iPhone-15\"*"},
      {"\"abc", "\"abc\"*"},
      {"a b c d e f g h i j k l m", "\"a\" AND \"b\" AND \"c\" AND \"d\" AND \"e\" AND \"f\" AND \"g\" AND \"h\" AND "
                                    "\"i\" AND \"j\" AND \"k\" AND \"l\"*"},
      {"title:x OR y*", "\"title\" AND \"x\" AND \"OR\" AND \"y\"*"},
      {"S&P 500", "\"S\" AND \"P\" AND \"500\"*"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9\" AND \"\xE6\x97\xA5\xE6\x9C\xAC\"*"},
      // Terms of "-" and "." only give the tokenizer nothing: they are dropped, not searched.
      {"oil - gas", "\"oil\" AND \"gas\"*"},
      {"-", std::nullopt},
      {"gold ...", "\"gold\"*"},
      {"BRK.B", "\"BRK.B\"*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(match_expression(c.text), c.expression);
  }
}

class ResearchSearchTest : public kova::storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddResearchInput tesla = report_input("Tesla deliveries", "2024-02-10");
    tesla.summary = "Electric vehicles and batteries";
    // The flag marks the primary ticker. AAPL is secondary here and primary in the next report,
    // which lets primary_only tell the two apart.
    tesla.tickers = {{"TSLA", true}, {"AAPL", false}};
    // "Energy Services" contains "Energy" without being equal to it.
    tesla.sectors = {"Autos", "Energy Services"};
    tesla.kind = ResearchKind::DeepDive;
    ids["tesla"] = add(s(), tesla, digest('1'), "2024-02-11T00:00:00+00:00");

    AddResearchInput apple = report_input("Apple iPhone cycle", "2024-06-01");
    apple.summary = "Handset upgrade cycle; oil - gas unrelated";
    apple.tickers = {{"AAPL", true}};
    apple.sectors = {"Technology", "Energy"};
    apple.kind = ResearchKind::Initiation;
    ids["apple"] = add(s(), apple, digest('2'), "2024-06-02T00:00:00+00:00");

    AddResearchInput macro = report_input("Rates outlook", "2023-12-15");
    // Only the prefix star finds this one: "tesla" reaches "Teslas".
    macro.summary = "Teslas of the bond market";
    macro.sectors = {"Energy", "Rates_Credit"};
    macro.kind = ResearchKind::Macro;
    ids["macro"] = add(s(), macro, digest('3'), "2023-12-16T00:00:00+00:00");

    AddResearchInput odd = report_input("Odd sectors", "2025-01-01");
    // "RatesXCredit" fits the pattern "Rates_Credit" as well as the macro report's own sector
    // does.
    odd.sectors = {"RatesXCredit", "100%"};
    ids["odd"] = add(s(), odd, digest('4'), "2025-01-02T00:00:00+00:00");
  }

  // Keeps the order of the result. A failed search fails the test and gives an empty list; an id
  // that is not in the map adds no name, so a test that adds a report must enter it there.
  std::vector<std::string> names(const ResearchQuery& query) {
    auto found = search_reports(s(), query);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().diagnostic());
    std::vector<std::string> out;
    for (const std::string& id : found.value_or(std::vector<std::string>{})) {
      for (const auto& [name, known] : ids) {
        if (known == id) out.push_back(name);
      }
    }
    return out;
  }
  static ResearchQuery text(std::string t) {
    ResearchQuery q;
    q.text = std::move(t);
    return q;
  }

  // Short name to report id; names() looks it up by value.
  std::map<std::string, std::string> ids;
};

TEST_F(ResearchSearchTest, NoTextOrdersByPublicationDate) {
  EXPECT_EQ(names(text("")), (std::vector<std::string>{"odd", "apple", "tesla", "macro"}));
  EXPECT_EQ(names(text("?! ")), (std::vector<std::string>{"odd", "apple", "tesla", "macro"}));
}

TEST_F(ResearchSearchTest, TextMatchesWithPrefixOnTheLastTerm) {
  std::vector<std::string> tesla = names(text("tesla"));
  // Sorted, so the check holds for either order of the two hits.
  std::sort(tesla.begin(), tesla.end());
  EXPECT_EQ(tesla, (std::vector<std::string>{"macro", "tesla"}));  // teslas too
  EXPECT_EQ(names(text("\"iphone")), (std::vector<std::string>{"apple"}));
  EXPECT_EQ(names(text("upgrade cycle")), (std::vector<std::string>{"apple"}));
  EXPECT_EQ(names(text("TSLA")), (std::vector<std::string>{"tesla"}));  // the tickers column is indexed
  EXPECT_TRUE(names(text("nothing-like-this")).empty());
  // As a column filter it would find the tesla report; as plain terms it needs the word "title"
  // too, which no report holds.
  EXPECT_EQ(names(text("title:tesla")).size(), 0u);  // a column filter is a plain term
}

TEST_F(ResearchSearchTest, PunctuationOnlyTermDoesNotEmptyTheSearch) {
  EXPECT_EQ(names(text("oil - gas")), (std::vector<std::string>{"apple"}));
  EXPECT_EQ(names(text("handset -")), (std::vector<std::string>{"apple"}));
  EXPECT_EQ(names(text("-")).size(), 4u);  // no term at all: every report
}

TEST_F(ResearchSearchTest, TickerFilters) {
  ResearchQuery q;
  q.tickers = {"aapl"};
  std::vector<std::string> aapl = names(q);
  std::sort(aapl.begin(), aapl.end());
  EXPECT_EQ(aapl, (std::vector<std::string>{"apple", "tesla"}));
  q.primary_only = true;
  EXPECT_EQ(names(q), (std::vector<std::string>{"apple"}));
  // One matching ticker is enough: no report has msft. primary_only is still set from above.
  q.tickers = {"msft", "tsla"};
  EXPECT_EQ(names(q), (std::vector<std::string>{"tesla"}));
  q.tickers = {"BRK/B"};
  auto refused = search_reports(s(), q);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::InvalidResearchReport);
}

TEST_F(ResearchSearchTest, SectorFiltersMatchWholeSectorsWithTheDatabasesWildcards) {
  AddResearchInput bank = report_input("Bank margins", "2022-05-01");
  bank.sectors = {"Banks", "Energy"};
  ids["bank"] = add(s(), bank, digest('5'), "2022-05-02T00:00:00+00:00");
  struct Case {
    std::vector<std::string> sectors;
    std::vector<std::string> found;  // newest publication first
  };
  // Each wanted sector must match some sector of the report, not the same one: "Ban%" meets
  // "Banks" and "%nerg%" meets "Energy".
  const Case cases[] = {
      {{"Energy"}, {"apple", "macro", "bank"}},  // not "Energy Services"
      {{"energy", "technology"}, {"apple"}},     // both, ASCII case ignored
      {{"banks"}, {"bank"}},
      {{"Ban_s"}, {"bank"}},
      {{"%nerg%"}, {"apple", "tesla", "macro", "bank"}},
      {{"Ban"}, {}},  // a whole sector, not its beginning
      {{"Ban%", "%nerg%"}, {"bank"}},
      {{"Rates_Credit"}, {"odd", "macro"}},  // "_" stands for any one character
      {{"%"}, {"odd", "apple", "tesla", "macro", "bank"}},
      {{"100%"}, {"odd"}},
  };
  for (const Case& c : cases) {
    // Needs at least one sector in each case.
    SCOPED_TRACE(c.sectors.front());
    ResearchQuery q;
    q.sectors = c.sectors;
    EXPECT_EQ(names(q), c.found);
  }
  ResearchQuery blank;
  blank.sectors = {"  "};
  EXPECT_EQ(search_reports(s(), blank).error().kind(), StorageErrorKind::InvalidResearchReport);
}

TEST_F(ResearchSearchTest, KindAndDateFilters) {
  ResearchQuery q;
  q.kinds = {ResearchKind::Macro, ResearchKind::DeepDive};
  EXPECT_EQ(names(q), (std::vector<std::string>{"tesla", "macro"}));
  q.kinds.clear();
  q.from = "2024-01-01";
  q.to = "2024-12-31";
  EXPECT_EQ(names(q), (std::vector<std::string>{"apple", "tesla"}));
  // No such day, but as text it lies after 2024-02-10 and before 2024-06-01.
  q.to = "2024-02-31";  // used as written
  EXPECT_EQ(names(q), (std::vector<std::string>{"tesla"}));
  q.from = "2024/01/01";
  EXPECT_EQ(search_reports(s(), q).error().kind(), StorageErrorKind::InvalidResearchReport);
  // Cleared so that the next refusal can only come from the end date.
  q.from.reset();
  q.to = "2024-1-1";
  EXPECT_EQ(search_reports(s(), q).error().kind(), StorageErrorKind::InvalidResearchReport);
}

TEST_F(ResearchSearchTest, TextWithFiltersAndReportsWithoutFullTextRow) {
  ResearchQuery q = text("tesla");
  q.kinds = {ResearchKind::Macro};
  EXPECT_EQ(names(q), (std::vector<std::string>{"macro"}));
  {
    kova::storage::testing::RawDb raw(dir.db());
    // Only the index row goes. The report itself stays, so a search without text still finds all
    // four.
    raw.exec("DELETE FROM research_search WHERE id = '" + ids["tesla"] + "'");
  }
  EXPECT_EQ(names(text("tesla")), (std::vector<std::string>{"macro"}));
  EXPECT_EQ(names(text("")).size(), 4u);
}

}  // namespace
}  // namespace kova::storage::research
