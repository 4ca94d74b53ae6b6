// Pictures attached to a trading day, a trade or a journal note. The files themselves lie in
// the "journal-attachments" folder; the store records them and hands back a deleted one's name.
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

using kova::domain::JournalSubjectKind;

std::string_view subject_kind_word(JournalSubjectKind kind);  // "day", "trade", "note"
// Anything but "day" or "note" reads as trade.
JournalSubjectKind subject_kind_from_word(std::string_view word);

struct JournalSubjectRef {
  JournalSubjectKind kind = JournalSubjectKind::Day;
  std::string key;

  bool operator==(const JournalSubjectRef&) const = default;
};

struct JournalAttachmentRow {
  std::string id;
  JournalSubjectRef subject;
  std::string file_name;    // the user's file name, trimmed
  std::string stored_name;  // the copy's name in the attachments folder, as given
  std::string mime;
  std::int64_t bytes = 0;
  std::string created_at;

  bool operator==(const JournalAttachmentRow&) const = default;
};

// The stored name must be a plain file name: it is later joined to the attachments folder, so
// a path separator or ".." is refused (InvalidJournalEntry).
std::expected<JournalAttachmentRow, StorageError> add_attachment(Store& store, const JournalSubjectRef& subject,
                                                                 std::string_view file_name,
                                                                 std::string_view stored_name,
                                                                 std::string_view mime, std::int64_t bytes);
// Oldest first, equal times by id.
std::expected<std::vector<JournalAttachmentRow>, StorageError> list_attachments(Store& store,
                                                                                const JournalSubjectRef& subject);
// The deleted row's stored name, so that the caller can remove the copy; none for an unknown id.
std::expected<std::optional<std::string>, StorageError> delete_attachment(Store& store, std::string_view id);

}  // namespace kova::storage::journal
