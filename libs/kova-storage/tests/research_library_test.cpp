// The research library store on a real database file.
#include <cmath>
#include <limits>

#include "research_support.hpp"

namespace kova::storage::research {
namespace {

using kova::storage::testing::RawDb;
using testing::add;
using testing::digest;
using testing::report_input;

class ResearchLibraryTest : public kova::storage::testing::StoreTest {};

TEST(ResearchChecks, SingleAndMultiLineTexts) {
  // Two dereferences: the outer result says whether the text is valid, the inner optional whether
  // there is any text.
  EXPECT_EQ(**clean_line(std::string(300, 'a'), 300, true), std::string(300, 'a'));
  EXPECT_FALSE(clean_line(std::string(301, 'a'), 300, true).has_value());
  std::string two_byte;
  // Each character takes two bytes, so 150 of them make exactly the 300 bytes allowed.
  for (int i = 0; i < 150; ++i) two_byte += "\xC3\xA9";
  EXPECT_TRUE(clean_line(two_byte, 300, true).has_value());
  EXPECT_FALSE(clean_line("a\tb", 300, true).has_value());
  // The last argument says whether the text is required. Blank text is a valid "nothing" when it
  // is not, and an error when it is.
  EXPECT_EQ(*clean_line("   ", 300, false), std::nullopt);
  EXPECT_FALSE(clean_line("   ", 300, true).has_value());
  // Multi-line text keeps its line breaks as written and is trimmed at both ends, but a tab is
  // still refused. Empty text stays an empty string and does not become "nothing".
  EXPECT_EQ(*clean_text(" a\r\nb ", 2000), "a\r\nb");
  EXPECT_FALSE(clean_text("a\tb", 2000).has_value());
  EXPECT_EQ(*clean_text("", 2000), "");
}

TEST(ResearchChecks, TickersAndDays) {
  for (auto ok : {"BRK.B", "NYSE:IBM", "ES-F", " aapl "}) EXPECT_TRUE(normalize_ticker(ok).has_value()) << ok;
  EXPECT_EQ(*normalize_ticker(" aapl "), "AAPL");
  // Refused for a slash, a caret, a length of 25 and no text at all.
  for (auto bad : {"BRK/B", "^GSPC", "ABCDEFGHIJKLMNOPQRSTUVWXY", ""}) {
    EXPECT_FALSE(normalize_ticker(bad).has_value()) << bad;
  }
  // Only the shape is checked, four, two and two digits, not the calendar: month 13 passes while a
  // one-digit month fails. Nothing is trimmed first.
  EXPECT_TRUE(check_day("2024-13-45"));
  EXPECT_FALSE(check_day("2024-1-05"));
  EXPECT_FALSE(check_day(" 2024-01-05"));
  EXPECT_TRUE(is_sha256_hex(digest('a')));
  EXPECT_FALSE(is_sha256_hex(digest('A')));
  EXPECT_FALSE(is_sha256_hex("../../x"));
}

TEST(ResearchEncodings, SectorsAndPageOffsets) {
  EXPECT_EQ(encode_sectors({}), "");
  // A separator stands before and after every sector, so a search for one enclosed in separators
  // cannot match part of another. The literals are split because A and B are hex digits and would
  // be drawn into the \x1f escape.
  EXPECT_EQ(encode_sectors({"A", "B"}), "\x1f" "A\x1f" "B\x1f");
  EXPECT_EQ(decode_sectors("\x1f" "Energy\x1f" "Utilities\x1f"), (std::vector<std::string>{"Energy", "Utilities"}));
  EXPECT_TRUE(decode_sectors("").empty());
  EXPECT_EQ(encode_page_offsets({0, 1834, 4410}), "0,1834,4410");
  // Decoding drops the parts it cannot read and keeps the rest: the empty part and "x" vanish,
  // "+7" reads as 7. A damaged list can therefore come back shorter than it was stored.
  EXPECT_EQ(decode_page_offsets("0,,12,x,+7"), (std::vector<std::uint32_t>{0, 12, 7}));
  // 4294967296 is one more than a 32-bit value can hold; it is dropped, not wrapped round to 0.
  EXPECT_EQ(decode_page_offsets("4294967296,-1,5"), (std::vector<std::uint32_t>{5}));
  EXPECT_TRUE(decode_page_offsets("").empty());
}

TEST_F(ResearchLibraryTest, AddStoresEveryRowAndListReadsItBack) {
  AddResearchInput input = report_input("  Energy outlook  ");
  input.author_org = "   ";
  input.sectors = {" Energy ", "Utilities"};
  // " aapl " and "AAPL" become the same symbol after normalising, and the first flag wins, so AAPL
  // is stored as not primary.
  input.tickers = {{" aapl ", false}, {"AAPL", true}, {"xom", true}, {"BP", false}};
  input.summary = "line one\r\nline two";
  // The body is stored untrimmed because the offsets point into it: the second page starts at 12,
  // and removing the two leading blanks would shift it to 10.
  input.body = "  page one  page two ";
  input.page_offsets = {0, 12};
  const std::string id = add(s(), input, digest('a'));
  EXPECT_TRUE(id.starts_with("res-"));

  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT title || '|' || coalesce(author_org, 'NULL') || '|' || pages || '|' || file_name || '|' "
                      "|| status || '|' || version FROM research_reports"),
            "Energy outlook|NULL|2|" + digest('a') + ".pdf|local|1");
  EXPECT_EQ(raw.value("SELECT group_concat(symbol || ':' || is_primary, ' ') FROM research_report_tickers"),
            "AAPL:0 BP:0 XOM:1");
  // The search row holds its own copy of the symbols and sectors, joined by spaces, so every write
  // to a report has to keep it in step.
  EXPECT_EQ(raw.value("SELECT tickers || '|' || sectors FROM research_search"), "AAPL BP XOM|Energy Utilities");
  EXPECT_EQ(raw.value("SELECT body FROM research_bodies"), "  page one  page two ");

  auto listed = list_reports(s());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const ResearchReportRow& row = listed->front();
  EXPECT_EQ(row.sectors, (std::vector<std::string>{"Energy", "Utilities"}));
  EXPECT_EQ(row.summary, "line one\r\nline two");
  ASSERT_EQ(row.tickers.size(), 3u);
  EXPECT_EQ(row.tickers[0], (ResearchTicker{"XOM", true}));  // primary first, then by symbol
  EXPECT_EQ(row.tickers[1], (ResearchTicker{"AAPL", false}));
  EXPECT_EQ(row.tickers[2], (ResearchTicker{"BP", false}));
  EXPECT_EQ(row.bytes, 1000u);
  EXPECT_FALSE(row.cached);

  auto body = load_body(s(), id);
  ASSERT_TRUE(body.has_value() && body->has_value());
  EXPECT_EQ((*body)->page_offsets, (std::vector<std::uint32_t>{0, 12}));
  EXPECT_EQ(report_pages(s(), id).value(), std::optional<std::uint32_t>(2));
  EXPECT_EQ(file_name(s(), id).value(), std::optional<std::string>(digest('a') + ".pdf"));
  EXPECT_EQ(title_by_digest(s(), digest('a')).value(), std::optional<std::string>("Energy outlook"));
  // Looking up an unknown digest or report id is a success with no value, not an error.
  EXPECT_EQ(title_by_digest(s(), digest('b')).value(), std::nullopt);
  EXPECT_EQ(load_body(s(), "res-none").value(), std::nullopt);
}

TEST_F(ResearchLibraryTest, RefusedInputsWriteNothing) {
  struct Case {
    const char* name;
    void (*change)(AddResearchInput&);
  };
  // Each case breaks one rule. The ticker limit counts the list as given, so 33 entries are
  // refused even though they would merge into one symbol.
  const Case cases[] = {
      {"title 301 bytes", [](AddResearchInput& i) { i.title = std::string(301, 't'); }},
      {"title with tab", [](AddResearchInput& i) { i.title = "a\tb"; }},
      {"blank author", [](AddResearchInput& i) { i.author_name = "  "; }},
      {"summary with tab", [](AddResearchInput& i) { i.summary = "a\tb"; }},
      {"summary too long", [](AddResearchInput& i) { i.summary = std::string(2001, 's'); }},
      {"bad date", [](AddResearchInput& i) { i.published_at = "2024-1-05"; }},
      {"12 sectors", [](AddResearchInput& i) { i.sectors.assign(12, "S"); }},
      {"blank sector", [](AddResearchInput& i) { i.sectors = {" "}; }},
      {"33 tickers of one symbol", [](AddResearchInput& i) { i.tickers.assign(33, {"AAPL", false}); }},
      {"bad ticker", [](AddResearchInput& i) { i.tickers = {{"BRK/B", false}}; }},
      {"body over 4 MiB", [](AddResearchInput& i) { i.body.assign(4'194'305, 'b'); }},
      {"offsets differ from pages", [](AddResearchInput& i) { i.page_offsets = {0, 5}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddResearchInput input = report_input("t");
    c.change(input);
    // All cases use the same digest and expect the same error kind; the row count at the end shows
    // that none of them left anything behind.
    auto id = add_report(s(), input, digest('a'), 1, 1, "2024-01-01T00:00:00+00:00");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind(), StorageErrorKind::InvalidResearchReport);
  }
  // The largest accepted input: 11 sectors, 32 tickers and exactly 4 MiB of text. It is the only
  // report in the table afterwards, and its 32 equal tickers take up one row.
  AddResearchInput at_limits = report_input("t");
  at_limits.sectors.assign(11, "S");
  at_limits.tickers.assign(32, {"AAPL", false});
  at_limits.body.assign(4'194'304, 'b');
  at_limits.published_at = "2024-13-45";
  add(s(), at_limits, digest('c'));
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM research_reports"), "1");
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM research_report_tickers"), "1");
}

TEST_F(ResearchLibraryTest, UpdateRewritesDescriptionTickersAndSearchRow) {
  AddResearchInput input = report_input("Old");
  input.tickers = {{"AAPL", true}};
  const std::string id = add(s(), input, digest('a'));
  // Saved before the update, which must leave the reading position and pin alone.
  ASSERT_TRUE(save_reading(s(), id, {3, 0.5, true}).has_value());

  UpdateResearchInput update;
  update.report_id = id;
  update.title = "New";
  update.author_name = "Bo";
  update.kind = ResearchKind::Macro;
  update.sectors = {"Rates"};
  update.published_at = "2024-04-01";
  update.summary = "s2";
  // The new list replaces the old one, so AAPL must disappear from the report and from the search
  // row.
  update.tickers = {{"msft", false}};
  ASSERT_TRUE(update_report(s(), update).has_value());

  auto listed = list_reports(s());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().title, "New");
  EXPECT_EQ(listed->front().kind, ResearchKind::Macro);
  EXPECT_EQ(listed->front().tickers, (std::vector<ResearchTicker>{{"MSFT", false}}));
  EXPECT_EQ(listed->front().added_at, "2024-03-02T00:00:00+00:00");
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT title || '|' || tickers FROM research_search"), "New|MSFT");
  EXPECT_EQ(load_reading(s(), id).value(), (ResearchReading{3, 0.5, true}));
  EXPECT_TRUE(load_body(s(), id)->has_value());

  // Everything else in the update is valid, so the refusal can only come from the id.
  update.report_id = "res-unknown";
  auto unknown = update_report(s(), update);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), StorageErrorKind::InvalidResearchReport);
}

TEST_F(ResearchLibraryTest, DeleteReturnsTheFileOnlyWhenNoOtherReportUsesIt) {
  const std::string first = add(s(), report_input("one"), digest('a'));
  // Same digest as the first report, so both rely on a single file.
  const std::string second = add(s(), report_input("two"), digest('a'));
  ASSERT_TRUE(save_reading(s(), first, {2, 0.25, false}).has_value());
  // No name comes back while the second report still needs the file. Deleting an unknown id gives
  // the same answer, so the caller may remove a file only when a name is returned.
  EXPECT_EQ(delete_report(s(), first).value(), std::nullopt);
  EXPECT_EQ(delete_report(s(), second).value(), std::optional<std::string>(digest('a') + ".pdf"));
  EXPECT_EQ(delete_report(s(), second).value(), std::nullopt);
  RawDb raw(dir.db());
  for (auto table : {"research_reports", "research_report_tickers", "research_search", "research_bodies",
                     "research_reading"}) {
    EXPECT_EQ(raw.value(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
}

TEST_F(ResearchLibraryTest, ReadingPosition) {
  const std::string id = add(s(), report_input("r"), digest('a'));
  // A report that was never opened has no reading row; the defaults are page 1, the top of the
  // page and no pin.
  EXPECT_EQ(load_reading(s(), id).value(), (ResearchReading{1, 0.0, false}));
  // The position must lie from 0 to 1. NaN needs its own case because every comparison with it is
  // false, so a check written as "below 0 or above 1" would let it through.
  for (double bad : {1.5, -0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto saved = save_reading(s(), id, {2, bad, false});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), StorageErrorKind::InvalidResearchReport);
  }
  // Page 0 is raised to 1 instead of being refused, and a position of exactly 1.0 is allowed.
  ASSERT_TRUE(save_reading(s(), id, {0, 1.0, true}).has_value());
  EXPECT_EQ(load_reading(s(), id).value(), (ResearchReading{1, 1.0, true}));
  // Each save replaces the whole row, so a caller that only moves the page must pass the pin again
  // or lose it.
  ASSERT_TRUE(save_reading(s(), id, {7, 0.0, false}).has_value());
  EXPECT_EQ(load_reading(s(), id).value(), (ResearchReading{7, 0.0, false}));
  // An unknown report is refused here, unlike save_body, which accepts it and stores nothing.
  auto unknown = save_reading(s(), "res-none", {1, 0.0, false});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), StorageErrorKind::InvalidResearchReport);
}

TEST_F(ResearchLibraryTest, ListOrderAndLenientWords) {
  // The newest publication day comes first, and on the same day the report added last: "new-late"
  // was added on June 3 and "new-early" on June 2.
  add(s(), report_input("old", "2023-01-01"), digest('a'), "2024-01-01T00:00:00+00:00");
  add(s(), report_input("new-late", "2024-06-01"), digest('b'), "2024-06-03T00:00:00+00:00");
  add(s(), report_input("new-early", "2024-06-01"), digest('c'), "2024-06-02T00:00:00+00:00");
  {
    RawDb raw(dir.db());
    // Puts in words the store does not know. They read as Note and Local and the list still
    // succeeds, whereas one unknown asset class fails the whole list of price alerts.
    raw.exec("UPDATE research_reports SET kind = 'memo', status = 'archived' WHERE title = 'old'");
  }
  auto listed = list_reports(s());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].title, "new-late");
  EXPECT_EQ((*listed)[1].title, "new-early");
  EXPECT_EQ((*listed)[2].title, "old");
  EXPECT_EQ((*listed)[2].kind, ResearchKind::Note);
  EXPECT_EQ((*listed)[2].status, ResearchStatus::Local);
}

TEST_F(ResearchLibraryTest, ManyReportsKeepTheirOwnTickers) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    AddResearchInput input = report_input("r" + std::to_string(i));
    // All reports share COMMON and each has a symbol of its own, so a ticker attached to the wrong
    // report shows up at once.
    input.tickers = {{"T" + std::to_string(i), i % 2 == 0}, {"COMMON", false}};
    // The last digit repeats every ten reports, so five share each digest; tickers must be matched
    // by report id, not by document.
    ids.push_back(add(s(), input, std::string(63, 'a') + static_cast<char>('0' + i % 10)));
  }
  auto listed = list_reports(s());
  ASSERT_TRUE(listed.has_value());
  for (const auto& row : *listed) {
    // Recovers the number from the title, "r12" to "12", so the check does not rely on the order
    // of the list.
    const std::string n = row.title.substr(1);
    ASSERT_EQ(row.tickers.size(), 2u) << row.title;
    const bool primary = std::stoi(n) % 2 == 0;
    const ResearchTicker own{"T" + n, primary};
    // With an even number the report's own ticker is primary and comes first. Otherwise neither is
    // primary, and COMMON sorts before T.
    if (primary) {
      EXPECT_EQ(row.tickers[0], own);
    } else {
      EXPECT_EQ(row.tickers[1], own);
    }
  }
}

}  // namespace
}  // namespace kova::storage::research
