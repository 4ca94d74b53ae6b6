// Journal notes, folders and tags.
#include "kova/storage/journal_notes.hpp"

#include <array>
#include <charconv>

#include "kova/storage/encodings.hpp"
#include "kova/storage/ids.hpp"
#include "kova/storage/store.hpp"
#include "row_values.hpp"
#include "text_rules.hpp"

namespace kova::storage {

// Stores journal notes, folders and tags, and holds the text checks and the trade key parser that
// the attachment and trade code also use. Saving checks the draft first, then upserts by id; a
// draft without an id gets a fresh one. Links between notes and tags live in their own table,
// which saving a note rebuilds from the draft. Deleting clears the references to a row before the
// row itself, within one transaction. Enums are stored as words, and a word that is not known
// reads back as a default kind.
std::optional<std::int64_t> parse_trade_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Index of the first digit: 1 for "+12" or "-12", 0 for "12".
  std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // A sign with nothing after it is not a number.
  if (start == text.size()) return std::nullopt;
  // After this loop only digits can follow the sign. It also refuses "+-5", which would otherwise
  // reach from_chars as "-5" once the plus is skipped.
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+".
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  // The error code catches overflow: "9223372036854775807" is read, while "9223372036854775808"
  // gives nothing. Leading zeros are allowed, so "007" is 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kova::storage

namespace kova::storage::journal {

namespace {
constexpr auto invalid = StorageErrorKind::InvalidJournalEntry;
// The colours a tag may have, spelt as they are stored. A word removed from here stays in old
// rows, but a tag that has it can no longer be saved unchanged.
constexpr std::array<std::string_view, 8> colour_words{"red",   "blue",  "cyan",  "pink",
                                                       "green", "amber", "slate", "violet"};
}  // namespace

// Free shares the final return, so a value outside the enum also becomes "free". These words are
// in the stored rows and in the SQL of the review data, which looks for 'trade'.
std::string_view note_kind_word(JournalNoteKind kind) {
  switch (kind) {
    case JournalNoteKind::Day: return "day";
    case JournalNoteKind::Trade: return "trade";
    case JournalNoteKind::Free: break;
  }
  return "free";
}

// The words are stored and are also part of the check for equal tag names in save_tag, so changing
// one would split old tags from new ones.
std::string_view tag_kind_word(JournalTagKind kind) {
  switch (kind) {
    case JournalTagKind::Setup: return "setup";
    case JournalTagKind::Mistake: return "mistake";
    case JournalTagKind::Emotion: return "emotion";
    case JournalTagKind::Custom: break;
  }
  return "custom";
}

// Anything but "day" and "trade" reads as Free, so a listing goes on past an odd word.
JournalNoteKind note_kind_from_word(std::string_view word) {
  if (word == "day") return JournalNoteKind::Day;
  if (word == "trade") return JournalNoteKind::Trade;
  return JournalNoteKind::Free;
}

// The inverse of tag_kind_word; any other word reads as Custom.
JournalTagKind tag_kind_from_word(std::string_view word) {
  if (word == "setup") return JournalTagKind::Setup;
  if (word == "mistake") return JournalTagKind::Mistake;
  if (word == "emotion") return JournalTagKind::Emotion;
  return JournalTagKind::Custom;
}

// Returns the trimmed copy, which callers must store in place of their input. The limit is in
// bytes after trimming, so letters outside ASCII use up more of it.
std::expected<std::string, StorageError> checked_text(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || trimmed.size() > max_name_bytes || text::has_control(trimmed)) return refuse(invalid);
  return std::string(trimmed);
}

// An exact comparison without trimming or case folding: "red" passes, "Red" is refused.
std::expected<std::string, StorageError> checked_colour(std::string_view colour) {
  for (std::string_view word : colour_words) {
    if (colour == word) return std::string(word);
  }
  return refuse(invalid);
}

namespace {

// An empty optional means that no note has this id yet; save_note uses this to tell a new note
// from an edited one.
std::expected<std::optional<std::string>, StorageError> note_created_at(Connection& db, std::string_view id) {
  return db.query_optional("SELECT created_at FROM journal_notes WHERE id = ?1", {id},
                           [](Row& row) { return row.text(0); });
}

std::expected<std::int64_t, StorageError> count_tag_id(Connection& db, std::string_view id) {
  return db.query_one("SELECT COUNT(*) FROM journal_tags WHERE id = ?1", {id},
                      [](Row& row) { return row.integer(0); });
}

// Reads the columns in the order list_notes selects them. tag_ids stays empty here, as the tags
// come from another table.
JournalNoteRow note_from_row(Row& row) {
  JournalNoteRow note;
  note.id = row.text(0);
  note.kind = note_kind_from_word(row.text(1));
  note.subject_key = row.optional_text(2);
  note.folder_id = row.optional_text(3);
  note.title = row.text(4);
  note.body = row.text(5);
  note.created_at = row.text(6);
  note.updated_at = row.text(7);
  return note;
}

}  // namespace

// Creates a note or replaces one whole: title, body, subject, folder and tags all come from the
// draft, so a field left empty there is emptied in the store. Returns the row as saved, with its
// id, times and linked tags.
std::expected<JournalNoteRow, StorageError> save_note(Store& store, const JournalNoteDraft& draft) {
  auto title = checked_text(draft.title);
  if (!title) return std::unexpected(title.error());
  // The body is kept as written, with no trimming, and line breaks pass. A NUL byte is refused
  // because many SQLite text functions do not handle text with one inside.
  if (draft.body.size() > max_body_bytes || draft.body.find('\0') != std::string::npos) return refuse(invalid);
  const bool wants_subject = draft.kind != JournalNoteKind::Free;
  // Day and Trade notes need a subject key and Free notes must not have one. A Free note with a
  // key compares false with true and is refused, as is a Day note without one.
  if (wants_subject != draft.subject_key.has_value()) return refuse(invalid);

  JournalNoteRow note;
  note.id = draft.id ? *draft.id : make_id("note");
  note.kind = draft.kind;
  note.subject_key = draft.subject_key;
  note.folder_id = draft.folder_id;
  note.title = std::move(*title);
  note.body = draft.body;
  note.updated_at = now_text();

  return store.with_connection([&](Connection& db) -> std::expected<JournalNoteRow, StorageError> {
    return db.transaction([&]() -> std::expected<JournalNoteRow, StorageError> {
      // The upsert below leaves an old created_at alone, so it is read here to put the true value
      // in the returned row. Reading in the same transaction as the write keeps the two in step.
      auto created = note_created_at(db, note.id);
      if (!created) return std::unexpected(created.error());
      // A new note gets the same text for both times.
      note.created_at = created->value_or(note.updated_at);
      // created_at is missing from the update list on purpose of the rule that an edit never moves
      // it; only a first insert writes it.
      auto written = db.execute(
          "INSERT INTO journal_notes(id, kind, subject_key, folder_id, title, body, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
          "ON CONFLICT(id) DO UPDATE SET kind=excluded.kind, subject_key=excluded.subject_key, "
          "folder_id=excluded.folder_id, title=excluded.title, body=excluded.body, updated_at=excluded.updated_at",
          {note.id, note_kind_word(note.kind), note.subject_key, note.folder_id, note.title, note.body,
           note.created_at, note.updated_at});
      if (!written) return std::unexpected(written.error());
      // The links are rebuilt from the draft, so a tag missing there is unlinked, and an empty
      // list removes all of them.
      if (auto cleared = db.execute("DELETE FROM journal_note_tags WHERE note_id = ?1", {note.id}); !cleared) {
        return std::unexpected(cleared.error());
      }
      for (const std::string& tag_id : draft.tag_ids) {
        auto count = count_tag_id(db, tag_id);
        if (!count) return std::unexpected(count.error());
        if (*count == 0) continue;  // an unknown tag is skipped silently
        // OR IGNORE keeps a link that breaks a uniqueness rule from failing the whole save.
        auto linked = db.execute("INSERT OR IGNORE INTO journal_note_tags(note_id, tag_id) VALUES (?1, ?2)",
                                 {note.id, tag_id});
        if (!linked) return std::unexpected(linked.error());
        note.tag_ids.push_back(tag_id);
      }
      return note;
    });
  });
}

// Every filter is optional and those given must all match. Notes come newest change first, each
// with its tag ids.
std::expected<std::vector<JournalNoteRow>, StorageError> list_notes(Store& store, const JournalNoteFilter& filter) {
  std::optional<std::string> pattern;
  if (filter.query) {
    // Built by appending: GCC 12 at -O3 misreads "%" + std::string as an overlapping copy.
    pattern.emplace("%");
    *pattern += text::escape_like(text::trim(*filter.query));
    *pattern += '%';
  }
  // A view is enough here: note_kind_word returns string literals, which outlive the query.
  std::optional<std::string_view> kind;
  if (filter.kind) kind = note_kind_word(*filter.kind);

  return store.with_connection([&](Connection& db) -> std::expected<std::vector<JournalNoteRow>, StorageError> {
    // A null parameter switches its condition off. An empty folder filter therefore means notes of
    // every folder, not notes without one. SQLite's LIKE ignores case for ASCII letters by
    // default.
    auto notes = db.query_all(
        "SELECT id, kind, subject_key, folder_id, title, body, created_at, updated_at FROM journal_notes "
        "WHERE (?1 IS NULL OR kind = ?1) AND (?2 IS NULL OR subject_key = ?2) AND (?3 IS NULL OR folder_id = ?3) "
        "AND (?4 IS NULL OR title LIKE ?4 ESCAPE '\\' OR body LIKE ?4 ESCAPE '\\') ORDER BY updated_at DESC, id",
        {kind, filter.subject_key, filter.folder_id, pattern}, note_from_row);
    if (!notes) return notes;
    for (JournalNoteRow& note : *notes) {
      // One query for each note, run after the note rows have all been collected. The first
      // failure fails the whole listing, so no note is returned with its tags missing.
      auto tags = db.query_all("SELECT tag_id FROM journal_note_tags WHERE note_id = ?1 ORDER BY tag_id", {note.id},
                               [](Row& row) { return row.text(0); });
      if (!tags) return std::unexpected(tags.error());
      note.tag_ids = std::move(*tags);
    }
    return notes;
  });
}

std::expected<bool, StorageError> delete_note(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) -> std::expected<bool, StorageError> {
    return db.transaction([&]() -> std::expected<bool, StorageError> {
      // Links go before the note, so at no step does a link point to a note that is gone.
      if (auto links = db.execute("DELETE FROM journal_note_tags WHERE note_id = ?1", {id}); !links) {
        return std::unexpected(links.error());
      }
      auto removed = db.execute("DELETE FROM journal_notes WHERE id = ?1", {id});
      if (!removed) return std::unexpected(removed.error());
      // Only the note row counts: true when the note existed, false for an id that is not known.
      return *removed > 0;
    });
  });
}

std::expected<std::string, StorageError> save_folder(Store& store, const JournalFolderDraft& draft) {
  auto name = checked_text(draft.name);
  if (!name) return std::unexpected(name.error());
  const std::string id = draft.id ? *draft.id : make_id("folder");
  return store.with_connection([&](Connection& db) -> std::expected<std::string, StorageError> {
    // The id test leaves out the folder being saved, so renaming "ideas" to "Ideas" is allowed,
    // while a second folder "IDEAS" is refused. NOCASE folds ASCII letters only, so "É" and "é"
    // count as different names.
    auto others = db.query_one("SELECT COUNT(*) FROM journal_folders WHERE name=?1 COLLATE NOCASE AND id<>?2",
                               {*name, id}, [](Row& row) { return row.integer(0); });
    if (!others) return std::unexpected(others.error());
    if (*others > 0) return refuse(invalid);
    auto written = db.execute(
        "INSERT INTO journal_folders(id, name, position) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name, position=excluded.position",
        {id, *name, draft.position});
    if (!written) return std::unexpected(written.error());
    return id;
  });
}

std::expected<std::vector<JournalFolderRow>, StorageError> list_folders(Store& store) {
  return store.with_connection([&](Connection& db) {
    // The left join keeps folders without notes. COUNT(n.id) skips the null of such a row and
    // gives 0, where COUNT(*) would give 1.
    return db.query_all(
        "SELECT f.id, f.name, f.position, COUNT(n.id) FROM journal_folders f LEFT JOIN journal_notes n "
        "ON n.folder_id = f.id GROUP BY f.id ORDER BY f.position, f.name COLLATE NOCASE",
        {}, [](Row& row) {
          return JournalFolderRow{row.text(0), row.text(1), row.integer(2), saturated_count(row.integer(3))};
        });
  });
}

std::expected<bool, StorageError> delete_folder(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) -> std::expected<bool, StorageError> {
    return db.transaction([&]() -> std::expected<bool, StorageError> {
      // The notes outlive their folder: they are only unfiled. Their updated_at is not touched, so
      // their place in list_notes stays the same.
      if (auto unfiled = db.execute("UPDATE journal_notes SET folder_id = NULL WHERE folder_id = ?1", {id});
          !unfiled) {
        return std::unexpected(unfiled.error());
      }
      auto removed = db.execute("DELETE FROM journal_folders WHERE id = ?1", {id});
      if (!removed) return std::unexpected(removed.error());
      return *removed > 0;
    });
  });
}

std::expected<std::string, StorageError> save_tag(Store& store, const JournalTagDraft& draft) {
  auto name = checked_text(draft.name);
  if (!name) return std::unexpected(name.error());
  auto colour = checked_colour(draft.colour);
  if (!colour) return std::unexpected(colour.error());
  const std::string id = draft.id ? *draft.id : make_id("tag");
  const std::string_view kind = tag_kind_word(draft.kind);
  return store.with_connection([&](Connection& db) -> std::expected<std::string, StorageError> {
    // Names must differ only within a kind: a setup and a mistake may both be called "Late", but
    // two setups "Late" and "late" may not. The tag's own id is left out so that it can be saved
    // again.
    auto others =
        db.query_one("SELECT COUNT(*) FROM journal_tags WHERE kind=?1 AND name=?2 COLLATE NOCASE AND id<>?3",
                     {kind, *name, id}, [](Row& row) { return row.integer(0); });
    if (!others) return std::unexpected(others.error());
    if (*others > 0) return refuse(invalid);
    auto written = db.execute(
        "INSERT INTO journal_tags(id, name, kind, colour) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name, kind=excluded.kind, colour=excluded.colour",
        {id, *name, kind, *colour});
    if (!written) return std::unexpected(written.error());
    return id;
  });
}

namespace {
// Columns follow the SELECT in list_tags; the last one is the number of linked trades.
JournalTagRow tag_from_row(Row& row) {
  return JournalTagRow{row.text(0), row.text(1), tag_kind_from_word(row.text(2)), row.text(3),
                       saturated_count(row.integer(4))};
}
}  // namespace

std::expected<std::vector<JournalTagRow>, StorageError> list_tags(Store& store) {
  return store.with_connection([&](Connection& db) {
    // Counts links to trades only, so a tag used just on notes shows 0. The most used tags come
    // first, then names without regard to ASCII case.
    return db.query_all(
        "SELECT t.id, t.name, t.kind, t.colour, COUNT(tt.trade_key) FROM journal_tags t LEFT JOIN "
        "journal_trade_tags tt ON tt.tag_id = t.id GROUP BY t.id ORDER BY COUNT(tt.trade_key) DESC, "
        "t.name COLLATE NOCASE",
        {}, tag_from_row);
  });
}

std::expected<bool, StorageError> delete_tag(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) -> std::expected<bool, StorageError> {
    return db.transaction([&]() -> std::expected<bool, StorageError> {
      // Tags are linked from both trades and notes. Both link tables are cleared before the tag
      // goes, or list results would still carry its id.
      if (auto trades = db.execute("DELETE FROM journal_trade_tags WHERE tag_id = ?1", {id}); !trades) {
        return std::unexpected(trades.error());
      }
      if (auto notes = db.execute("DELETE FROM journal_note_tags WHERE tag_id = ?1", {id}); !notes) {
        return std::unexpected(notes.error());
      }
      auto removed = db.execute("DELETE FROM journal_tags WHERE id = ?1", {id});
      if (!removed) return std::unexpected(removed.error());
      return *removed > 0;
    });
  });
}

}  // namespace kova::storage::journal
