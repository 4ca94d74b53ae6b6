// Journal notes, folders and tags on a real database file.
#include <algorithm>
#include <set>

#include "kova/storage/ids.hpp"
#include "kova/storage/journal_notes.hpp"
#include "test_support.hpp"

namespace kova::storage::journal {
namespace {

using testing::RawDb;

// Notes, folders and tags are saved through drafts and read back through listings, with raw SQL on
// the same file to set timestamps, plant links and count rows. The fixture's helpers report a
// failed save without ending the test. Ids returned by one save feed later drafts, so tags and
// folders are created before the notes that refer to them. Two plain tests cover id making and the
// text rule without opening a store.
class JournalNotesTest : public testing::StoreTest {
 protected:
  JournalNoteRow save(JournalNoteDraft draft) {
    auto saved = save_note(s(), draft);
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().diagnostic());
    return saved ? *saved : JournalNoteRow{};
  }
  JournalNoteDraft free_note(std::string title, std::string body = "") {
    JournalNoteDraft draft;
    draft.kind = JournalNoteKind::Free;
    draft.title = std::move(title);
    draft.body = std::move(body);
    return draft;
  }
  // The titles are sorted so that search tests compare which notes match, whatever order the
  // listing gives.
  std::vector<std::string> titles_for(std::optional<std::string> query) {
    JournalNoteFilter filter;
    filter.query = std::move(query);
    auto notes = list_notes(s(), filter);
    EXPECT_TRUE(notes.has_value());
    std::vector<std::string> out;
    for (const auto& note : *notes) out.push_back(note.title);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Names must differ within a kind, ignoring case, or the save is refused and an empty id comes
  // back.
  std::string tag(std::string name, JournalTagKind kind = JournalTagKind::Setup) {
    auto id = save_tag(s(), JournalTagDraft{std::nullopt, std::move(name), kind, "red"});
    EXPECT_TRUE(id.has_value());
    return id ? *id : std::string();
  }
};

TEST(JournalIds, FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = make_id("note");
    // "note-" takes 5 characters and the random part 16, so 21 in all.
    ASSERT_EQ(id.size(), 5u + 16u);
    ASSERT_TRUE(id.starts_with("note-"));
    // The check starts at index 5, just past the prefix, and admits lower-case hex digits only.
    ASSERT_TRUE(std::all_of(id.begin() + 5, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    seen.insert(id);
  }
  // The set drops repeats, so its size reaches 2000 only if no two ids are equal.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(JournalTextRule, Cases) {
  struct Case {
    std::string input;
    // No value here means that the input must be refused.
    std::optional<std::string> stored;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  std::string thirty_emoji;
  // 30 times 4 bytes gives 120 bytes, the same size as the longest accepted run of 'a'.
  for (int i = 0; i < 30; ++i) thirty_emoji += emoji;
  const Case cases[] = {
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(121, 'a'), std::nullopt},
      {"  words here  ", "words here"},
      {"\xE3\x80\x80" "wide" "\xC2\xA0", "wide"},  // U+3000 and U+00A0 trimmed
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"tab\tinside", std::nullopt},
      {"line\nbreak", std::nullopt},
      {"c1\xC2\x85" "control", std::nullopt},  // U+0085 inside
      {thirty_emoji, thirty_emoji},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The result is either the trimmed text or an error; trimming comes before the blank check, so
    // "   " is refused just like "".
    auto checked = checked_text(c.input);
    if (c.stored) {
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(*checked, *c.stored);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind(), StorageErrorKind::InvalidJournalEntry);
    }
  }
}

TEST_F(JournalNotesTest, SaveAgainKeepsCreatedAtAndReplacesFieldsAndTags) {
  const std::string a = tag("A");
  const std::string b = tag("B");
  JournalNoteDraft draft;
  draft.kind = JournalNoteKind::Day;
  draft.subject_key = "2024-05-01";
  draft.title = "First";
  draft.body = "body";
  // Only A is linked at first, so its absence after the second save shows that tags are replaced,
  // not added to.
  draft.tag_ids = {a};
  const JournalNoteRow first = save(draft);
  EXPECT_TRUE(first.id.starts_with("note-"));
  EXPECT_EQ(first.created_at, first.updated_at);

  // Carrying the id over makes the next save an update of the same note; without it a second note
  // would be created.
  draft.id = first.id;
  draft.kind = JournalNoteKind::Trade;
  draft.subject_key = "42";
  draft.title = " Second ";
  // A body may hold line breaks and tabs, which the text rule refuses inside a title.
  draft.body = "line\n\ttabbed";
  // The unknown id is dropped without an error. The repeated one is kept in the returned row, but
  // the table holds a single link, so the listing further down shows b once.
  draft.tag_ids = {b, "tag-unknown", b};
  const JournalNoteRow second = save(draft);
  EXPECT_EQ(second.created_at, first.created_at);
  // The saves follow each other directly, so the stored time must be fine enough to tell them
  // apart.
  EXPECT_NE(second.updated_at, first.updated_at);
  EXPECT_EQ(second.title, "Second");
  EXPECT_EQ(second.tag_ids, (std::vector<std::string>{b, b}));  // repeated id returned twice

  auto listed = list_notes(s(), {});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const JournalNoteRow& row = listed->front();
  EXPECT_EQ(row.kind, JournalNoteKind::Trade);
  EXPECT_EQ(row.subject_key, "42");
  EXPECT_EQ(row.body, "line\n\ttabbed");
  EXPECT_EQ(row.created_at, first.created_at);
  EXPECT_EQ(row.updated_at, second.updated_at);
  EXPECT_EQ(row.tag_ids, (std::vector<std::string>{b}));  // linked once
}

TEST_F(JournalNotesTest, DraftChecks) {
  struct Case {
    const char* name;
    JournalNoteKind kind;
    // No subject and an empty subject are different things: a trade note with none is refused,
    // while a day note with "" is accepted.
    std::optional<std::string> subject;
    std::string body;
    bool ok;
  };
  // The length 3 is passed for the NUL case because a plain literal would end at the NUL and the
  // body would be just "a".
  const Case cases[] = {
      {"body at limit", JournalNoteKind::Free, std::nullopt, std::string(60'000, 'x'), true},
      {"body over limit", JournalNoteKind::Free, std::nullopt, std::string(60'001, 'x'), false},
      {"body with NUL", JournalNoteKind::Free, std::nullopt, std::string("a\0b", 3), false},
      {"free with subject", JournalNoteKind::Free, "x", "", false},
      {"trade without subject", JournalNoteKind::Trade, std::nullopt, "", false},
      {"day with empty subject", JournalNoteKind::Day, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalNoteDraft draft;
    draft.kind = c.kind;
    draft.subject_key = c.subject;
    draft.title = "t";
    draft.body = c.body;
    auto saved = save_note(s(), draft);
    EXPECT_EQ(saved.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(saved.error().kind(), StorageErrorKind::InvalidJournalEntry);
    }
  }
  RawDb raw(dir.db());
  // The two accepted cases, the body of 60,000 characters and the empty day subject, are the only
  // rows.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM journal_notes"), "2");
}

TEST_F(JournalNotesTest, SearchMatchesWildcardsAndBackslashesLiterally) {
  // The titles come in pairs in which the second would also match if the search character acted as
  // an SQL wildcard.
  save(free_note("Up 50% today"));
  save(free_note("Up 500 today"));
  save(free_note("a_b"));
  save(free_note("axb"));
  save(free_note("path", "saved in C:\\temp\\x"));
  save(free_note("other path", "saved in C:temp"));
  save(free_note("Gap fill"));

  // As a LIKE pattern, "50%" would also find "Up 500 today".
  EXPECT_EQ(titles_for("50%"), (std::vector<std::string>{"Up 50% today"}));
  // An underscore taken as a wildcard would find "axb" as well.
  EXPECT_EQ(titles_for("a_b"), (std::vector<std::string>{"a_b"}));
  // The query is C:\temp once the C++ escapes are read. It is found in a body, though titles are
  // what the helper returns, and "C:temp" must not match as it would if the backslash were
  // swallowed as an escape.
  EXPECT_EQ(titles_for("C:\\temp"), (std::vector<std::string>{"path"}));
  // Letter case is ignored, so "gap" finds "Gap fill".
  EXPECT_EQ(titles_for("gap"), (std::vector<std::string>{"Gap fill"}));
  // The query is trimmed to "%" and then taken literally; as a wildcard it would return all seven
  // notes.
  EXPECT_EQ(titles_for("  %  "), (std::vector<std::string>{"Up 50% today"}));
  EXPECT_EQ(titles_for("   ").size(), 7u);  // a blank query matches every note
  EXPECT_EQ(titles_for(std::nullopt).size(), 7u);
}

TEST_F(JournalNotesTest, ListingOrderFiltersAndSortedTagIds) {
  const std::string z = tag("Z");
  const std::string a = tag("A");
  JournalNoteDraft tagged = free_note("tagged");
  // The ids are given in creation order, and their random parts decide which sorts first, hence
  // min and max below instead of a fixed order.
  tagged.tag_ids = {z, a};
  tagged.folder_id = "folder-1";
  save(tagged);
  JournalNoteDraft trade;
  trade.kind = JournalNoteKind::Trade;
  trade.subject_key = "7";
  trade.title = "trade";
  save(trade);
  {
    RawDb raw(dir.db());
    // Both notes get the same time, which leaves the id as the only thing to order them by.
    raw.exec("UPDATE journal_notes SET updated_at = '2024-01-01T00:00:00+00:00'");
  }
  auto all = list_notes(s(), {});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_LT((*all)[0].id, (*all)[1].id);  // equal updated_at: ascending id
  for (const auto& note : *all) {
    if (note.title == "tagged") {
      EXPECT_EQ(note.tag_ids, (std::vector<std::string>{std::min(a, z), std::max(a, z)}));
    }
  }
  // Each filter sets one field and leaves the others unset, so an unset field must not narrow the
  // list.
  JournalNoteFilter by_kind;
  by_kind.kind = JournalNoteKind::Trade;
  EXPECT_EQ(list_notes(s(), by_kind)->size(), 1u);
  JournalNoteFilter by_subject;
  by_subject.subject_key = "7";
  EXPECT_EQ(list_notes(s(), by_subject)->size(), 1u);
  JournalNoteFilter by_folder;
  by_folder.folder_id = "folder-1";
  EXPECT_EQ(list_notes(s(), by_folder)->front().title, "tagged");
}

TEST_F(JournalNotesTest, FoldersAreUniqueIgnoringCaseAndDeletingUnfilesNotes) {
  auto ideas = save_folder(s(), {std::nullopt, "Ideas", 2});
  ASSERT_TRUE(ideas.has_value());
  EXPECT_TRUE(ideas->starts_with("folder-"));
  // "ideas" differs from the stored "Ideas" only in case and counts as the same name.
  auto clash = save_folder(s(), {std::nullopt, "ideas", 1});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), StorageErrorKind::InvalidJournalEntry);
  // The check for a clash has to skip the folder being saved, or no folder could keep its name on
  // an update.
  EXPECT_TRUE(save_folder(s(), {*ideas, "IDEAS", 2}).has_value());  // its own name in another case
  // An id that is not stored yet is accepted and creates the folder under that id.
  ASSERT_TRUE(save_folder(s(), {"folder-b", "beta", 2}).has_value());
  ASSERT_TRUE(save_folder(s(), {"folder-a", "Alpha", 2}).has_value());
  ASSERT_TRUE(save_folder(s(), {"folder-0", "zeta", 0}).has_value());

  JournalNoteDraft filed = free_note("filed");
  filed.folder_id = *ideas;
  save(filed);
  // The draft carries no id, so saving it twice makes two notes in the folder.
  save(filed);

  auto folders = list_folders(s());
  ASSERT_TRUE(folders.has_value());
  std::vector<std::string> names;
  for (const auto& f : *folders) names.push_back(f.name);
  // The number sorts first, so "zeta" with 0 leads. The three with 2 follow by name ignoring case;
  // plain byte order would put "IDEAS" before "beta".
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Alpha", "beta", "IDEAS"}));
  EXPECT_EQ(folders->back().notes, 2u);

  // A repeated delete answers false and is not an error. The notes survive with their folder
  // cleared.
  EXPECT_EQ(delete_folder(s(), *ideas), true);
  EXPECT_EQ(delete_folder(s(), *ideas), false);
  auto notes = list_notes(s(), {});
  ASSERT_EQ(notes->size(), 2u);
  for (const auto& note : *notes) EXPECT_FALSE(note.folder_id.has_value());
}

TEST_F(JournalNotesTest, TagsUniqueWithinKindColourWordsAndDeleteEverywhere) {
  const std::string fomo = tag("FOMO", JournalTagKind::Emotion);
  // The same name is free in another kind; only a second "fomo" among the emotions clashes.
  EXPECT_TRUE(save_tag(s(), {std::nullopt, "FOMO", JournalTagKind::Mistake, "blue"}).has_value());
  auto clash = save_tag(s(), {std::nullopt, "fomo", JournalTagKind::Emotion, "blue"});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), StorageErrorKind::InvalidJournalEntry);
  // Colour words are matched exactly, so "Red" is refused although "red" is accepted.
  EXPECT_FALSE(save_tag(s(), {std::nullopt, "x", JournalTagKind::Custom, "Red"}).has_value());
  for (auto colour : {"red", "blue", "cyan", "pink", "green", "amber", "slate", "violet"}) {
    EXPECT_TRUE(checked_colour(colour).has_value()) << colour;
  }

  const std::string three = tag("three");
  const std::string two = tag("two");
  {
    RawDb raw(dir.db());
    // The links give "three" 3 trades, "two" 2 and the emotion tag 1, while the mistake tag has
    // none. The listing must follow that falling order.
    raw.exec("INSERT INTO journal_trade_tags(trade_key, tag_id) VALUES (1, '" + three + "'), (2, '" + three +
             "'), (3, '" + three + "'), (1, '" + two + "'), (2, '" + two + "'), (5, '" + fomo + "')");
  }
  JournalNoteDraft note = free_note("n");
  note.tag_ids = {fomo, two};
  const auto saved = save(note);

  auto tags = list_tags(s());
  ASSERT_TRUE(tags.has_value());
  ASSERT_EQ(tags->size(), 4u);
  EXPECT_EQ((*tags)[0].name, "three");
  EXPECT_EQ((*tags)[0].trades, 3u);
  EXPECT_EQ((*tags)[1].name, "two");
  EXPECT_EQ((*tags)[2].kind, JournalTagKind::Emotion);  // FOMO (1 trade) before the unused one
  EXPECT_EQ((*tags)[3].trades, 0u);

  // Removing a tag also removes its links to notes and to trades; the note keeps its other tag.
  EXPECT_EQ(delete_tag(s(), fomo), true);
  EXPECT_EQ(delete_tag(s(), fomo), false);
  EXPECT_EQ(list_notes(s(), {})->front().tag_ids, (std::vector<std::string>{two}));
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM journal_trade_tags WHERE trade_key = 5"), "0");
}

TEST_F(JournalNotesTest, DeleteNoteRemovesLinksButLeavesAttachments) {
  const std::string t = tag("t");
  JournalNoteDraft draft = free_note("n");
  draft.tag_ids = {t};
  const auto note = save(draft);
  {
    RawDb raw(dir.db());
    // The row is tied to the note by kind and id only, and deleting the note does not touch it, so
    // a caller has to delete attachments separately.
    raw.exec("INSERT INTO journal_attachments VALUES ('att-1', 'note', '" + note.id +
             "', 'a.png', 'x.png', 'image/png', 3, '2024-01-01T00:00:00+00:00')");
  }
  EXPECT_EQ(delete_note(s(), note.id), true);
  EXPECT_EQ(delete_note(s(), note.id), false);
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM journal_note_tags"), "0");
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM journal_attachments"), "1");
}

TEST_F(JournalNotesTest, ClosedStoreAnswersClosed) {
  // A closed store reports Closed for a write and a read alike, so callers can tell it from a
  // refused draft.
  ASSERT_TRUE(close(s()).has_value());
  auto saved = save_note(s(), free_note("x"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), StorageErrorKind::Closed);
  EXPECT_EQ(list_tags(s()).error().kind(), StorageErrorKind::Closed);
}

}  // namespace
}  // namespace kova::storage::journal
