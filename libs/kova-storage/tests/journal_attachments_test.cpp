// Journal attachment rows on a real database file.
#include "kova/storage/journal_attachments.hpp"
#include "test_support.hpp"

namespace kova::storage::journal {
namespace {

// Attachment rows go in, out and away through the storage functions, while a raw SQL connection to
// the same database file counts rows or plants one those functions would not write. A subject is a
// kind and a key together, and both decide which rows a listing returns.
class JournalAttachmentsTest : public testing::StoreTest {};

TEST_F(JournalAttachmentsTest, AddListDeleteRoundTrip) {
  const JournalSubjectRef trade{JournalSubjectKind::Trade, "42"};
  // The two names are treated differently: "  chart.png  " is trimmed to "chart.png", while "
  // copy-1.png " comes back with its blanks, so it still matches the exact name. A size of 0 is
  // accepted.
  auto first = add_attachment(s(), trade, "  chart.png  ", " copy-1.png ", "image/png", 0);
  auto second = add_attachment(s(), trade, "chart.png", "copy-2.png", "image/png", 1234);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(first->id.starts_with("att-"));
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->file_name, "chart.png");
  EXPECT_EQ(first->stored_name, " copy-1.png ");
  EXPECT_EQ(first->bytes, 0);

  auto listed = list_attachments(s(), trade);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // Whole rows are compared, so what add returned must equal what is read back, in the order
  // added.
  EXPECT_EQ((*listed)[0], *first);
  EXPECT_EQ((*listed)[1], *second);
  EXPECT_TRUE(list_attachments(s(), {JournalSubjectKind::Note, "note-unused"})->empty());
  EXPECT_TRUE(list_attachments(s(), {JournalSubjectKind::Day, "42"})->empty());

  // Deleting hands back the stored name; a second delete succeeds with no value instead of
  // failing.
  EXPECT_EQ(delete_attachment(s(), first->id).value(), std::optional<std::string>(" copy-1.png "));
  EXPECT_EQ(delete_attachment(s(), first->id).value(), std::nullopt);
  EXPECT_EQ(list_attachments(s(), trade)->size(), 1u);
}

TEST_F(JournalAttachmentsTest, RefusedTexts) {
  struct Case {
    const char* name;
    std::string file_name, stored_name, mime;
  };
  // One text of 121 characters serves the three length cases, each putting it in a different
  // field.
  const std::string long_text(121, 'a');
  const Case cases[] = {
      {"file name too long", long_text, "a.png", "image/png"},
      {"stored name too long", "a.png", long_text, "image/png"},
      {"mime too long", "a.png", "a.png", long_text},
      {"file name with tab", "a\t.png", "a.png", "image/png"},
      {"stored name with tab", "a.png", "a\t.png", "image/png"},
      {"mime with tab", "a.png", "a.png", "image/\tpng"},
      {"blank stored name", "a.png", "  ", "image/png"},
      {"stored name with slash", "a.png", "sub/a.png", "image/png"},
      {"stored name with backslash", "a.png", "sub\\a.png", "image/png"},
      {"stored name going up", "a.png", "../../etc/passwd", "image/png"},
      {"stored name dot dot", "a.png", "..", "image/png"},
      {"stored name dot", "a.png", ".", "image/png"},
      {"stored name absolute", "a.png", "/tmp/a.png", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = add_attachment(s(), {JournalSubjectKind::Day, "2024-01-02"}, c.file_name, c.stored_name, c.mime, 1);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind(), StorageErrorKind::InvalidJournalEntry);
  }
  // No refused case may leave a row behind, so the count covers the whole loop.
  testing::RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM journal_attachments"), "0");
}

TEST_F(JournalAttachmentsTest, UnknownStoredKindReadsAsTrade) {
  testing::RawDb raw(dir.db());
  // The table admits three words only; a row written by other means under another word.
  raw.exec("PRAGMA ignore_check_constraints = ON");
  // The key 'k' matches the listing below, so only the kind word 'weird' keeps this row out.
  raw.exec("INSERT INTO journal_attachments VALUES ('att-x', 'weird', 'k', 'a', 'b', 'c', 1, 't')");
  auto listed = list_attachments(s(), {JournalSubjectKind::Trade, "k"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());  // filtered by the word "trade"
}

}  // namespace
}  // namespace kova::storage::journal
