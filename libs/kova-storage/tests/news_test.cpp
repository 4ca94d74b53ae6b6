// Saved stories, the news snapshot and the digest archive on a real file.
#include "kova/storage/market_digests.hpp"
#include "kova/storage/news.hpp"

#include <fmt/format.h>

#include "test_support.hpp"

namespace kova::storage {
namespace {

using kova::domain::MarketDigestEdition;
using kova::domain::MarketDigestSession;
using kova::domain::NewsItem;
using kova::domain::SavedNewsDraft;
using testing::RawDb;
using testing::StoreTest;

// Saved stories, the single news snapshot and the digest archive are exercised through their
// storage functions, with sample drafts, items and editions built by small helpers. Saving or
// removing a story returns the list that results, so many checks need no separate read. Raw SQL on
// the same file fills tables quickly, damages stored JSON and marks times. The tests fix which
// entries survive a limit, how repeats replace earlier data and how damaged rows are read.
SavedNewsDraft story(std::string id) {
  return SavedNewsDraft{.id = std::move(id), .headline = "Headline", .source = "Wire", .url = "https://example.invalid/s",
                        .symbols = {"AAPL", "MSFT"}, .category = "markets", .published_at = "2025-03-07T10:00:00Z",
                        .summary = std::nullopt};
}

// Three-digit ids keep items distinct, so the ends of a shortened list can be recognised, "n000"
// to "n099".
NewsItem item(int i) {
  return NewsItem{.id = fmt::format("n{:03}", i), .headline = "H", .source = "Wire", .category = "c",
                  .published_at = "p", .symbols = {}};
}

using NewsStore = StoreTest;

TEST_F(NewsStore, SavingTwiceKeepsTheFirstSavedAtAndUnsavingRemoves) {
  auto first = news::set_saved(s(), story("s1"), true).value();
  ASSERT_EQ(first.size(), 1u);
  // A draft without a summary is listed with an empty one.
  EXPECT_EQ(first[0].summary, "");
  EXPECT_EQ(first[0].symbols, (std::vector<std::string>{"AAPL", "MSFT"}));
  ASSERT_TRUE(news::set_saved(s(), story("s2"), true).has_value());
  auto changed = story("s1");
  changed.headline = "New headline";
  changed.summary = "now with a summary";
  const auto listed = news::set_saved(s(), changed, true).value();
  ASSERT_EQ(listed.size(), 2u);
  // The list runs newest first, and "s1" stays behind "s2" because saving it again updates its
  // text but not its saved time.
  EXPECT_EQ(listed[1].id, "s1");
  EXPECT_EQ(listed[1].headline, "New headline");
  EXPECT_EQ(listed[1].saved_at, first[0].saved_at);
  EXPECT_EQ(news::set_saved(s(), story("s1"), false).value().size(), 1u);
  // Removing an id that is not stored succeeds and leaves the list as it was.
  EXPECT_EQ(news::set_saved(s(), story("unknown"), false).value().size(), 1u);
}

TEST_F(NewsStore, TheTwoHundredThatListFirstStay) {
  RawDb raw(dir.db());
  // One transaction around the 200 inserts avoids a separate commit for each row.
  raw.exec("BEGIN");
  for (int i = 0; i < 200; ++i) {
    // The first two rows share the oldest time, so the id has to decide which of them lists last.
    raw.exec(fmt::format("INSERT INTO saved_news VALUES ('old{:03}', 'h', 's', 'u', '', '[]', 'c', 'p', '{}')", i,
                         i < 2 ? "2020-01-01T00:00:00+00:00" : "2024-01-01T00:00:00+00:00"));
  }
  raw.exec("COMMIT");
  // The new story makes 201, and the one listed last is dropped. Equal times sort by ascending id,
  // so "old001" comes after "old000" and is the one to go.
  const auto listed = news::set_saved(s(), story("fresh"), true).value();
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front().id, "fresh");
  EXPECT_EQ(listed.back().id, "old000");
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM saved_news WHERE id = 'old001'"), "0");
}

TEST_F(NewsStore, DraftChecksApplyToSavingAndRemoving) {
  struct Case {
    std::string name;
    void (*change)(SavedNewsDraft&);
    bool valid;
    // Removal follows the saving result unless a case says otherwise, as the one with the blank
    // url does.
    bool removable = valid;
  };
  const Case cases[] = {
      {"blank headline", [](SavedNewsDraft& d) { d.headline = " \n "; }, false},
      {"blank id", [](SavedNewsDraft& d) { d.id = ""; }, false},
      // A story listed without its address is still removed by its id.
      {"blank url", [](SavedNewsDraft& d) { d.url = "\t"; }, false, true},
      {"17 symbols", [](SavedNewsDraft& d) { d.symbols.assign(17, "X"); }, false},
      {"16 symbols", [](SavedNewsDraft& d) { d.symbols.assign(16, "X"); }, true},
      {"summary of 4001 bytes", [](SavedNewsDraft& d) { d.summary = std::string(4001, 's'); }, false},
      {"category of 4000 bytes", [](SavedNewsDraft& d) { d.category = std::string(4000, 'c'); }, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    for (bool saved : {true, false}) {
      // Each pass starts from a new draft, because the change edits it in place.
      auto draft = story("s");
      test.change(draft);
      auto result = news::set_saved(s(), draft, saved);
      if (saved ? test.valid : test.removable) {
        EXPECT_TRUE(result.has_value());
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), StorageErrorKind::InvalidSavedNews);
      }
    }
  }
}

TEST_F(NewsStore, DamagedSymbolsReadAsNone) {
  ASSERT_TRUE(news::set_saved(s(), story("s1"), true).has_value());
  RawDb raw(dir.db());
  // This is valid JSON but holds numbers where text is expected. The story stays in the list with
  // no symbols.
  raw.exec("UPDATE saved_news SET symbols_json = '[1, 2]'");
  const auto listed = news::list_saved(s()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].symbols.empty());
}

TEST_F(NewsStore, SnapshotKeepsTheFirstHundredAndDamageReadsAsNone) {
  // Before anything is stored, loading succeeds with no value, so an absent snapshot is not an
  // error.
  EXPECT_EQ(news::load_snapshot(s()).value(), std::nullopt);
  std::vector<NewsItem> items;
  for (int i = 0; i < 150; ++i) items.push_back(item(i));
  // Of the 150 items the first 100 are kept in order, indexes 0 to 99.
  ASSERT_TRUE(news::store_snapshot(s(), items).has_value());
  const auto snapshot = news::load_snapshot(s()).value();
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->items.size(), 100u);
  EXPECT_EQ(snapshot->items.front(), item(0));
  EXPECT_EQ(snapshot->items.back(), item(99));

  // An empty list is stored too and replaces the earlier snapshot in the same single row.
  ASSERT_TRUE(news::store_snapshot(s(), {}).has_value());
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT items_json FROM news_snapshot"), "[]");
  // An item lacking its other fields makes the whole snapshot read as none, yet the row is left in
  // place.
  raw.exec("UPDATE news_snapshot SET items_json = '[{\"id\":\"x\"}]'");
  EXPECT_EQ(news::load_snapshot(s()).value(), std::nullopt);
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM news_snapshot"), "1");
}

// The bullet count of 0 matters: a later step cuts exactly that text out of the stored JSON.
MarketDigestEdition edition(std::string channel, std::string date, MarketDigestSession session, std::int64_t id) {
  return MarketDigestEdition{.message_id = id, .channel = std::move(channel), .digest_date = std::move(date),
                             .session = session, .posted_at = "2024-05-09T12:00:00+00:00", .period_label = "",
                             .messages_scanned = std::nullopt, .bullet_count = 0, .sections = {}};
}

TEST_F(StoreTest, DigestArchiveReadsNewestFirstAndSkipsDamage) {
  using enum MarketDigestSession;
  const std::vector<MarketDigestEdition> editions{
      edition("news", "2024-05-08", Evening, 1), edition("news", "2024-05-09", Morning, 2),
      edition("news", "2024-05-09", Evening, 3), edition("news", "2024-05-10", Morning, 4),
      edition("other", "2024-05-10", Evening, 5)};
  ASSERT_TRUE(digests::save_edition(s(), editions).has_value());
  std::vector<std::int64_t> ids;
  // The start date is included. Edition 1 is too early and 5 belongs to another channel; the rest
  // come newest first, with the evening of a day before its morning.
  const auto read = digests::editions_since(s(), "news", "2024-05-09").value();
  for (const auto& e : read) ids.push_back(e.message_id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 3, 2}));

  RawDb raw(dir.db());
  // Cutting a needed field from edition 3 makes that one unreadable, and the other two are still
  // returned.
  raw.exec("UPDATE market_digests SET edition_json = replace(edition_json, '\"bulletCount\":0,', '') "
           "WHERE message_id = 3");
  EXPECT_EQ(digests::editions_since(s(), "news", "2024-05-09").value().size(), 2u);

  // The same channel, date and session again: one row with the later edition.
  raw.exec("UPDATE market_digests SET stored_at = 'then'");
  const std::vector<MarketDigestEdition> again{edition("news", "2024-05-10", Morning, 40)};
  ASSERT_TRUE(digests::save_edition(s(), again).has_value());
  // The text reads as one row, message 40 in place of 4, and a stored time that is no longer the
  // marker.
  EXPECT_EQ(raw.value("SELECT COUNT(*) || ' ' || message_id || ' ' || (stored_at <> 'then') FROM market_digests "
                      "WHERE digest_date = '2024-05-10' AND channel = 'news'"),
            "1 40 1");
  ASSERT_TRUE(close(s()).has_value());
  // With no editions to write, the call succeeds even on a closed store.
  EXPECT_TRUE(digests::save_edition(s(), {}).has_value());
}

}  // namespace
}  // namespace kova::storage
