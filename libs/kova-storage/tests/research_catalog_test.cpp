// Publishing marks, catalogue pages, cursors and the research folder sweep list.
#include <algorithm>

#include "research_support.hpp"

namespace kova::storage::research {
namespace {

using kova::storage::testing::RawDb;
using testing::add;
using testing::digest;
using testing::report_input;

// Builds a catalogue entry that passes every check. Entries with the same fill letter stand for
// the same document, as they share a digest; the object path follows from the remote id.
ResearchCatalogEntry entry(std::string remote_id, char sha_fill, std::string title = "Hosted report") {
  ResearchCatalogEntry e;
  e.remote_id = std::move(remote_id);
  e.status = "published";
  e.title = std::move(title);
  e.author_name = "Hal Host";
  e.kind = "thesis";
  e.sectors = {"Energy"};
  e.published_at = "2024-05-05";
  e.uploaded_at = "2024-05-06T10:00:00Z";
  e.updated_at = "2024-05-07T10:00:00Z";
  e.summary = "hosted summary";
  e.pages = 3;
  e.bytes = 4096;
  e.sha256 = digest(sha_fill);
  e.version = 2;
  e.object_path = "reports/" + e.remote_id + ".pdf";
  e.tickers = {{"XOM", true}};
  return e;
}

class ResearchCatalogTest : public kova::storage::testing::StoreTest {
 protected:
  // Applies one page and returns the number of entries stored. A failure is reported without
  // ending the test and counts as 0. A cursor left out is not written.
  std::uint64_t apply(const std::vector<ResearchCatalogEntry>& entries, const std::vector<std::string>& withdrawn = {},
                      std::optional<std::string> catalog = std::nullopt,
                      std::optional<std::string> withdrawals = std::nullopt) {
    auto applied = apply_catalog(s(), entries, withdrawn, catalog, withdrawals);
    EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().diagnostic());
    return applied.value_or(0);
  }
  // Returns an empty string when no report has this remote id, which the tests below use as the
  // sign that no local copy exists.
  std::string local_id(const std::string& remote) { return local_id_for_remote(s(), remote).value().value_or(""); }
  // Sorts the names so that the tests do not depend on the order in which the store returns them.
  std::vector<std::string> sweep() {
    auto files = unpinned_published_files(s());
    EXPECT_TRUE(files.has_value());
    std::sort(files->begin(), files->end());
    return *files;
  }
};

TEST_F(ResearchCatalogTest, PageCreatesThenUpdatesKeepingLocalState) {
  // The count covers entries that were stored, whether new or already known: the second page below
  // also gives 2, although r2 has not changed.
  EXPECT_EQ(apply({entry("r1", 'a'), entry("r2", 'b')}), 2u);
  const std::string id = local_id("r1");
  ASSERT_TRUE(id.starts_with("res-"));
  // Body and reading position exist only locally, so an update from the catalogue has to carry
  // them over.
  ASSERT_TRUE(save_body(s(), id, digest('a'), "hosted body", {0, 4}).has_value());
  ASSERT_TRUE(save_reading(s(), id, {2, 0.5, false}).has_value());

  ResearchCatalogEntry changed = entry("r1", 'a', "Retitled");
  // A later upload time must not move added_at, which keeps the value from the first page. If it
  // moved, the report would change its place in lists sorted by it.
  changed.uploaded_at = "2030-01-01T00:00:00Z";
  EXPECT_EQ(apply({changed, entry("r2", 'b')}), 2u);
  EXPECT_EQ(local_id("r1"), id);
  auto report = load_report(s(), id);
  ASSERT_TRUE(report.has_value() && report->has_value());
  EXPECT_EQ((*report)->title, "Retitled");
  EXPECT_EQ((*report)->status, "published");
  EXPECT_EQ((*report)->file_name, digest('a') + ".pdf");
  EXPECT_EQ((*report)->body, "hosted body");  // same digest: the body stays
  EXPECT_EQ(load_reading(s(), id).value(), (ResearchReading{2, 0.5, false}));
  RawDb raw(dir.db());
  // The three values come from different places: added_at from the first upload time, version and
  // remote_updated_at from the entry.
  EXPECT_EQ(raw.value("SELECT added_at || '|' || version || '|' || remote_updated_at FROM research_reports WHERE id = '" +
                      id + "'"),
            "2024-05-06T10:00:00Z|2|2024-05-07T10:00:00Z");
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM research_reports"), "2");

  // The body belongs to one digest. With 'c' in place of 'a' the old text and page offsets no
  // longer describe the document, so both are emptied.
  apply({entry("r1", 'c')});  // a new version of the document drops the old body
  EXPECT_EQ((*load_report(s(), id))->body, "");
  EXPECT_TRUE((*load_report(s(), id))->page_offsets.empty());
}

TEST_F(ResearchCatalogTest, SkippedEntriesAndDuplicateTickers) {
  // An entry whose status is "withdrawn" is not stored and not counted, so this page gives 1.
  ResearchCatalogEntry withdrawn = entry("r1", 'a');
  withdrawn.status = "withdrawn";
  ResearchCatalogEntry twice = entry("r2", 'b');
  // For a repeated symbol the last flag wins here: true, then false, leaves one ticker with false.
  // Reports added by the user do the opposite and keep the first.
  twice.tickers = {{"AAPL", true}, {"AAPL", false}};
  EXPECT_EQ(apply({withdrawn, twice}), 1u);
  EXPECT_EQ(local_id("r1"), "");
  const auto report = *load_report(s(), local_id("r2"));
  EXPECT_EQ(report->tickers, (std::vector<ResearchTicker>{{"AAPL", false}}));
}

TEST_F(ResearchCatalogTest, BadEntriesAreSkippedAndTheRestOfThePageKept) {
  struct Case {
    const char* name;
    void (*change)(ResearchCatalogEntry&);
  };
  // Each case breaks one field. The digest must be 64 lower-case hex digits because the file name
  // is made from it. The control character is written as two literals, since "\x01b" would be read
  // as a single escape.
  const Case cases[] = {
      {"digest with a path", [](ResearchCatalogEntry& e) { e.sha256 = "../../../home/user/.bashrc"; }},
      {"digest upper case", [](ResearchCatalogEntry& e) { e.sha256 = digest('A'); }},
      {"digest too short", [](ResearchCatalogEntry& e) { e.sha256 = std::string(63, 'a'); }},
      {"blank title", [](ResearchCatalogEntry& e) { e.title = " "; }},
      {"title with control", [](ResearchCatalogEntry& e) { e.title = "a\x01" "b"; }},
      {"long author", [](ResearchCatalogEntry& e) { e.author_name = std::string(301, 'a'); }},
      {"bad date", [](ResearchCatalogEntry& e) { e.published_at = "May 5"; }},
      {"summary with tab", [](ResearchCatalogEntry& e) { e.summary = "a\tb"; }},
      {"12 sectors", [](ResearchCatalogEntry& e) { e.sectors.assign(12, "S"); }},
      {"bad ticker", [](ResearchCatalogEntry& e) { e.tickers = {{"../x", false}}; }},
      {"33 tickers", [](ResearchCatalogEntry& e) { e.tickers.assign(33, {"A", false}); }},
  };
  std::vector<ResearchCatalogEntry> page;
  for (const Case& c : cases) {
    ResearchCatalogEntry bad = entry(std::string("bad-") + c.name, 'a');
    c.change(bad);
    page.push_back(bad);
  }
  // Placed after all the bad entries to show that none of them ends the loop over the page. Its
  // title also shows the trimming.
  page.push_back(entry("good", 'b', "  Good  "));
  EXPECT_EQ(apply(page, {}, "2024-05-07T10:00:00Z"), 1u);
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT group_concat(title) FROM research_reports"), "Good");
  // The cursor moves on although eleven entries were skipped, so a bad entry does not hold back
  // the pages after it.
  EXPECT_EQ(sync_cursors(s()).value().catalog, std::optional<std::string>("2024-05-07T10:00:00Z"));
}

TEST_F(ResearchCatalogTest, WithdrawalsDeleteCatalogueCopiesButNeverTheUsersReports) {
  apply({entry("hosted", 'a')});
  const std::string hosted = local_id("hosted");
  ASSERT_TRUE(save_reading(s(), hosted, {2, 0.1, false}).has_value());
  // This report was added by the user and then published, so it has a remote id just like the
  // catalogue copy. The store must tell the two apart by origin, not by the presence of a remote
  // id.
  const std::string mine = add(s(), report_input("My own"), digest('b'));
  ASSERT_TRUE(mark_published(s(), mine, "mine-remote", "reports/mine.pdf", "2024-05-01T00:00:00Z", 1).has_value());

  // The unknown id comes first and is passed over without stopping the two after it.
  apply({}, {"unknown-remote", "hosted", "mine-remote"}, std::nullopt, "2024-06-01T00:00:00Z");
  EXPECT_EQ(local_id("hosted"), "");
  RawDb raw(dir.db());
  // The copy's rows must go from each of these tables too. The search table names its key id, the
  // others report_id.
  for (auto table : {"research_report_tickers", "research_search", "research_bodies", "research_reading"}) {
    EXPECT_EQ(raw.value(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " +
                        (std::string(table) == "research_search" ? "id" : "report_id") + " = '" + hosted + "'"),
              "0")
        << table;
  }
  auto own = load_report(s(), mine);
  ASSERT_TRUE(own.has_value() && own->has_value());
  // The user's report only changes status; its text stays.
  EXPECT_EQ((*own)->status, "withdrawn");
  EXPECT_EQ((*own)->body, "page one text");
  EXPECT_EQ(sync_cursors(s()).value().withdrawals, std::optional<std::string>("2024-06-01T00:00:00Z"));
  // Only the withdrawals cursor was passed, so the catalogue cursor stays unset: the two are
  // stored independently.
  EXPECT_EQ(sync_cursors(s()).value().catalog, std::nullopt);
}

TEST_F(ResearchCatalogTest, EntryAndWithdrawalInOnePageEndsDeleted) {
  // Withdrawals are applied after the entries, so r1 is stored, counted as 1 and then deleted. In
  // the other order it would remain.
  EXPECT_EQ(apply({entry("r1", 'a')}, {"r1"}), 1u);
  EXPECT_EQ(local_id("r1"), "");
}

TEST_F(ResearchCatalogTest, FailingPageKeepsNothingAndLeavesCursors) {
  apply({entry("r1", 'a')}, {}, "c1", "w1");
  {
    RawDb raw(dir.db());
    // An ordinary trigger is part of the database file, so it also fires on the store's
    // connection; a TEMP trigger would not. It refuses r3 only, after r2 has been inserted from
    // the same page.
    raw.exec(
        "CREATE TRIGGER refuse_r3 BEFORE INSERT ON research_reports WHEN NEW.remote_id = 'r3' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }
  // Entries, withdrawals and cursors share one transaction: r2 is rolled back, r1 is not
  // withdrawn, and the cursors stay at c1 and w1. A cursor saved on its own would skip the failed
  // page for good.
  auto failed = apply_catalog(s(), {entry("r2", 'b'), entry("r3", 'c')}, {"r1"}, std::string("c2"), std::string("w2"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(local_id("r2"), "");
  EXPECT_NE(local_id("r1"), "");
  const SyncCursors cursors = sync_cursors(s()).value();
  EXPECT_EQ(cursors.catalog, std::optional<std::string>("c1"));
  EXPECT_EQ(cursors.withdrawals, std::optional<std::string>("w1"));
}

TEST_F(ResearchCatalogTest, MarksCursorsAndObjectPath) {
  const SyncCursors fresh = sync_cursors(s()).value();
  EXPECT_FALSE(fresh.catalog.has_value());
  EXPECT_FALSE(fresh.withdrawals.has_value());
  // Withdrawing an unknown report succeeds and does nothing, while publishing one is refused as
  // invalid input.
  EXPECT_TRUE(mark_withdrawn(s(), "res-unknown").has_value());
  auto unknown = mark_published(s(), "res-unknown", "x", "p", "t", 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), StorageErrorKind::InvalidResearchReport);

  const std::string a = add(s(), report_input("a"), digest('a'));
  const std::string b = add(s(), report_input("b"), digest('b'));
  // A report has no object path until it is published; afterwards the path comes paired with the
  // digest of the document.
  EXPECT_EQ(object_path(s(), a).value(), std::nullopt);
  ASSERT_TRUE(mark_published(s(), a, "remote-a", "reports/a.pdf", "2024-01-01T00:00:00Z", 3).has_value());
  EXPECT_EQ(object_path(s(), a).value(), (std::optional<std::pair<std::string, std::string>>{{"reports/a.pdf", digest('a')}}));
  // A remote id can belong to one report only. The clash surfaces as a Database error, not as
  // invalid input.
  auto taken = mark_published(s(), b, "remote-a", "reports/b.pdf", "t", 1);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), StorageErrorKind::Database);
  ASSERT_TRUE(mark_withdrawn(s(), a).has_value());
  auto report = *load_report(s(), a);
  EXPECT_EQ(report->status, "withdrawn");
  // Withdrawing changes the status but keeps the remote id, so the report can still be matched
  // with its remote entry.
  EXPECT_EQ(report->remote_id, std::optional<std::string>("remote-a"));
  EXPECT_EQ(sync_value(s(), "catalog").value(), std::nullopt);
}

TEST_F(ResearchCatalogTest, SaveBodyStoresForExistingReportsOnly) {
  apply({entry("r1", 'a')});
  const std::string id = local_id("r1");
  ASSERT_TRUE(save_body(s(), id, digest('a'), "text", {0}).has_value());
  // A second save replaces both the text and the offsets.
  ASSERT_TRUE(save_body(s(), id, digest('a'), "text 2", {0, 3}).has_value());
  EXPECT_EQ(load_body(s(), id).value(), (std::optional<ResearchBody>{{id, "text 2", {0, 3}}}));
  // Saving for an unknown report succeeds but stores nothing, as the next check shows. A caller
  // cannot take success as proof that a body was written.
  EXPECT_TRUE(save_body(s(), "res-unknown", digest('a'), "x", {}).has_value());
  EXPECT_EQ(load_body(s(), "res-unknown").value(), std::nullopt);
  // One byte more than 4 MiB (4,194,304).
  auto big = save_body(s(), id, digest('a'), std::string(4'194'305, 'x'), {});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), StorageErrorKind::InvalidResearchReport);
  EXPECT_EQ(load_report(s(), "res-unknown").value(), std::nullopt);
}

TEST_F(ResearchCatalogTest, SweepListLeavesOutLocalPinnedAndSharedFiles) {
  // Five catalogue copies, of which four are each kept off the sweep list for a different reason;
  // only "plain" should remain.
  apply({entry("plain", 'a'), entry("pinned", 'b'), entry("shared-local", 'c'), entry("shared-pinned", 'd'),
         entry("no-path", 'e')});
  ASSERT_TRUE(save_reading(s(), local_id("pinned"), {1, 0.0, true}).has_value());
  // A saved reading position does not protect a file; only the pin in the last field does.
  ASSERT_TRUE(save_reading(s(), local_id("plain"), {4, 0.0, false}).has_value());
  // A local report with the same document as a catalogue copy shares its file.
  add(s(), report_input("my copy"), digest('c'));
  // Two catalogue copies of one document, one of them pinned.
  apply({entry("shared-pinned-2", 'd')});
  // Pins one of the two copies of document 'd'. Their common file is then in use, so the unpinned
  // copy must not list it either.
  ASSERT_TRUE(save_reading(s(), local_id("shared-pinned-2"), {1, 0.0, true}).has_value());
  {
    RawDb raw(dir.db());
    // Without an object path there is nowhere to fetch the file from again, so it is not listed.
    raw.exec("UPDATE research_reports SET object_path = NULL WHERE remote_id = 'no-path'");
  }
  // The user's own published report is never swept.
  const std::string mine = add(s(), report_input("mine"), digest('f'));
  ASSERT_TRUE(mark_published(s(), mine, "mine-remote", "reports/mine.pdf", "t", 1).has_value());

  EXPECT_EQ(sweep(), (std::vector<std::string>{digest('a') + ".pdf"}));
}

TEST_F(ResearchCatalogTest, DeletingACatalogueCopyRemovesItsMarker) {
  apply({entry("r1", 'a')});
  const std::string id = local_id("r1");
  // No other report uses the document, so its file name is handed back to the caller.
  EXPECT_EQ(delete_report(s(), id).value(), std::optional<std::string>(digest('a') + ".pdf"));
  RawDb raw(dir.db());
  // No cursor was passed to apply, so the table is empty only if the row kept for this catalogue
  // copy went with the report.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM research_sync"), "0");
}

}  // namespace
}  // namespace kova::storage::research
