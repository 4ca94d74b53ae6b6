// Journal attachment rows.
#include "kova/storage/journal_attachments.hpp"

#include "kova/storage/encodings.hpp"
#include "kova/storage/ids.hpp"
#include "kova/storage/journal_notes.hpp"
#include "kova/storage/store.hpp"
#include "row_values.hpp"
#include "text_rules.hpp"

namespace kova::storage::journal {

namespace {
// Records which files are attached to a journal day, note or trade; only rows are handled here,
// never the files themselves. Adding checks all names before the connection is used, then inserts
// a row with a fresh id and the current time. Listing finds the rows by the subject's kind word
// and key, so the two word functions must stay each other's inverse. Deleting hands back the
// stored name of the row it removed.
constexpr auto invalid = StorageErrorKind::InvalidJournalEntry;

// Blank, over 120 bytes once trimmed, or holding a control character.
bool bad_plain_text(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  return trimmed.empty() || trimmed.size() > max_name_bytes || text::has_control(trimmed);
}

// The name is joined to the attachments folder by the caller: keep it inside.
bool escapes_folder(std::string_view name) {
  // ".." is refused anywhere, so "a..b" fails as well as "../a". A single dot names the folder
  // itself and is compared after trimming.
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos || text::trim(name) == ".";
}

// The column numbers follow the SELECT in list_attachments; a column added or moved there must be
// changed here too.
JournalAttachmentRow attachment_from_row(Row& row) {
  JournalAttachmentRow attachment;
  attachment.id = row.text(0);
  attachment.subject.kind = subject_kind_from_word(row.text(1));
  attachment.subject.key = row.text(2);
  attachment.file_name = row.text(3);
  attachment.stored_name = row.text(4);
  attachment.mime = row.text(5);
  attachment.bytes = row.integer(6);
  attachment.created_at = row.text(7);
  return attachment;
}
}  // namespace

// Trade leaves the switch and shares the final return, so a value outside the enum also gets a
// word.
std::string_view subject_kind_word(JournalSubjectKind kind) {
  switch (kind) {
    case JournalSubjectKind::Day: return "day";
    case JournalSubjectKind::Note: return "note";
    case JournalSubjectKind::Trade: break;
  }
  return "trade";
}

// A word that is not known reads as Trade, so one odd row cannot fail a listing.
JournalSubjectKind subject_kind_from_word(std::string_view word) {
  if (word == "day") return JournalSubjectKind::Day;
  if (word == "note") return JournalSubjectKind::Note;
  return JournalSubjectKind::Trade;
}

std::expected<JournalAttachmentRow, StorageError> add_attachment(Store& store, const JournalSubjectRef& subject,
                                                                 std::string_view file_name,
                                                                 std::string_view stored_name,
                                                                 std::string_view mime, std::int64_t bytes) {
  // The trimmed copy is what gets stored, not the caller's text.
  auto name = checked_text(file_name);
  if (!name) return std::unexpected(name.error());
  if (bad_plain_text(stored_name) || escapes_folder(stored_name)) return refuse(invalid);
  if (bad_plain_text(mime)) return refuse(invalid);

  // The values are given by position, in the field order of JournalAttachmentRow. The same object
  // supplies the insert and the result, so the row is not read back.
  JournalAttachmentRow attachment{make_id("att"), subject, std::move(*name), std::string(stored_name),
                                  std::string(mime), bytes, now_text()};
  return store.with_connection([&](Connection& db) -> std::expected<JournalAttachmentRow, StorageError> {
    auto written = db.execute(
        "INSERT INTO journal_attachments(id, subject_kind, subject_key, file_name, stored_name, mime, bytes, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {attachment.id, subject_kind_word(subject.kind), subject.key, attachment.file_name,
         attachment.stored_name, attachment.mime, attachment.bytes, attachment.created_at});
    if (!written) return std::unexpected(written.error());
    return attachment;
  });
}

std::expected<std::vector<JournalAttachmentRow>, StorageError> list_attachments(Store& store,
                                                                                const JournalSubjectRef& subject) {
  // The id settles ties between equal created_at texts, which keeps the order stable.
  return store.with_connection([&](Connection& db) {
    return db.query_all(
        "SELECT id, subject_kind, subject_key, file_name, stored_name, mime, bytes, created_at "
        "FROM journal_attachments WHERE subject_kind = ?1 AND subject_key = ?2 ORDER BY created_at, id",
        {subject_kind_word(subject.kind), subject.key}, attachment_from_row);
  });
}

// Three outcomes: an error when the database fails, an empty optional when no row has this id,
// otherwise the stored name of the deleted row.
std::expected<std::optional<std::string>, StorageError> delete_attachment(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) -> std::expected<std::optional<std::string>, StorageError> {
    // The name has to be read first, since it is gone once the row is deleted.
    auto stored = db.query_optional("SELECT stored_name FROM journal_attachments WHERE id = ?1", {id},
                                    [](Row& row) { return row.text(0); });
    // Passes on either the query's error or the empty optional; both are already in the result
    // type.
    if (!stored || !*stored) return stored;
    if (auto removed = db.execute("DELETE FROM journal_attachments WHERE id = ?1", {id}); !removed) {
      return std::unexpected(removed.error());
    }
    return stored;
  });
}

}  // namespace kova::storage::journal
