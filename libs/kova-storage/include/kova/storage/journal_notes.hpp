// The trade journal's notes, folders and tags, and the journal records the commands hand in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/enums/journal.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::journal {

using kova::domain::JournalNoteKind;
using kova::domain::JournalTagKind;

std::string_view note_kind_word(JournalNoteKind kind);  // "day", "trade", "free"
std::string_view tag_kind_word(JournalTagKind kind);    // "setup", "mistake", "emotion", "custom"
// Stored words read back: anything but "day" or "trade" reads as free.
JournalNoteKind note_kind_from_word(std::string_view word);
// Anything but "setup", "mistake" or "emotion" reads as custom.
JournalTagKind tag_kind_from_word(std::string_view word);

struct JournalNoteDraft {
  std::optional<std::string> id;
  JournalNoteKind kind = JournalNoteKind::Free;
  std::optional<std::string> subject_key;  // present exactly for day and trade notes
  std::optional<std::string> folder_id;
  std::string title;
  std::string body;
  std::vector<std::string> tag_ids;
};

struct JournalNoteFilter {
  std::optional<JournalNoteKind> kind;
  std::optional<std::string> subject_key;
  std::optional<std::string> folder_id;
  std::optional<std::string> query;  // substring of title or body, ASCII case ignored
};

struct JournalFolderDraft {
  std::optional<std::string> id;
  std::string name;
  std::int64_t position = 0;
};

struct JournalTagDraft {
  std::optional<std::string> id;
  std::string name;
  JournalTagKind kind = JournalTagKind::Custom;
  std::string colour;
};

struct JournalNoteRow {
  std::string id;
  JournalNoteKind kind = JournalNoteKind::Free;
  std::optional<std::string> subject_key;
  std::optional<std::string> folder_id;
  std::string title;
  std::string body;
  std::string created_at;
  std::string updated_at;
  std::vector<std::string> tag_ids;

  bool operator==(const JournalNoteRow&) const = default;
};

struct JournalFolderRow {
  std::string id;
  std::string name;
  std::int64_t position = 0;
  std::uint32_t notes = 0;

  bool operator==(const JournalFolderRow&) const = default;
};

struct JournalTagRow {
  std::string id;
  std::string name;
  JournalTagKind kind = JournalTagKind::Custom;
  std::string colour;
  std::uint32_t trades = 0;

  bool operator==(const JournalTagRow&) const = default;
};

// Limits of the journal's texts.
inline constexpr std::size_t max_name_bytes = 120;
inline constexpr std::size_t max_body_bytes = 60'000;

// The text rule of titles, names and labels: trimmed, 1 to 120 bytes, no control character.
// Returns the trimmed text or InvalidJournalEntry.
std::expected<std::string, StorageError> checked_text(std::string_view text);
// One of "red", "blue", "cyan", "pink", "green", "amber", "slate", "violet", exactly.
std::expected<std::string, StorageError> checked_colour(std::string_view colour);

std::expected<JournalNoteRow, StorageError> save_note(Store& store, const JournalNoteDraft& draft);
// Newest updated_at first, equal times by id; each note with its tag ids in ascending order.
std::expected<std::vector<JournalNoteRow>, StorageError> list_notes(Store& store, const JournalNoteFilter& filter);
std::expected<bool, StorageError> delete_note(Store& store, std::string_view id);

std::expected<std::string, StorageError> save_folder(Store& store, const JournalFolderDraft& draft);
std::expected<std::vector<JournalFolderRow>, StorageError> list_folders(Store& store);
// Unfiles the folder's notes and removes the folder.
std::expected<bool, StorageError> delete_folder(Store& store, std::string_view id);

std::expected<std::string, StorageError> save_tag(Store& store, const JournalTagDraft& draft);
// Most used (by trades) first, then by name with ASCII case ignored.
std::expected<std::vector<JournalTagRow>, StorageError> list_tags(Store& store);
// Removes the tag from every note and trade, then the tag.
std::expected<bool, StorageError> delete_tag(Store& store, std::string_view id);

}  // namespace kova::storage::journal
