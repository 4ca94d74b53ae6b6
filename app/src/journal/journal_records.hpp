// The JSON forms of the trade journal's records: the drafts, filters and references the UI
// sends, and the folders, notes, tags, rules, playbooks and attachments it is answered with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "kova/json/read.hpp"
#include "kova/storage/journal_attachments.hpp"
#include "kova/storage/journal_notes.hpp"
#include "kova/storage/journal_trades.hpp"

namespace kova::storage::journal {

const json::Record<JournalFolderDraft>& json_record(std::type_identity<JournalFolderDraft>);
const json::Record<JournalNoteDraft>& json_record(std::type_identity<JournalNoteDraft>);
const json::Record<JournalNoteFilter>& json_record(std::type_identity<JournalNoteFilter>);
const json::Record<JournalTagDraft>& json_record(std::type_identity<JournalTagDraft>);
const json::Record<JournalRuleDraft>& json_record(std::type_identity<JournalRuleDraft>);
const json::Record<JournalPlaybookDraft>& json_record(std::type_identity<JournalPlaybookDraft>);
const json::Record<SaveTradeMetaInput>& json_record(std::type_identity<SaveTradeMetaInput>);
const json::Record<SetTradeTagsInput>& json_record(std::type_identity<SetTradeTagsInput>);
const json::Record<JournalSubjectRef>& json_record(std::type_identity<JournalSubjectRef>);

const json::Record<JournalFolderRow>& json_record(std::type_identity<JournalFolderRow>);
const json::Record<JournalNoteRow>& json_record(std::type_identity<JournalNoteRow>);
const json::Record<JournalTagRow>& json_record(std::type_identity<JournalTagRow>);
const json::Record<JournalRuleRow>& json_record(std::type_identity<JournalRuleRow>);
const json::Record<JournalPlaybookRow>& json_record(std::type_identity<JournalPlaybookRow>);

}  // namespace kova::storage::journal

namespace kova::app::journal {

// The one-key "input" of a delete command: {"id": text}. Each command has a record of its own
// so that its refusals name it; the kind only carries that name.
template <class Kind>
struct JournalRef {
  std::string id;
};
namespace ref_kind {
struct Note { static constexpr std::string_view name = "JournalNoteRef"; };
struct Folder { static constexpr std::string_view name = "JournalFolderRef"; };
struct Tag { static constexpr std::string_view name = "JournalTagRef"; };
struct Rule { static constexpr std::string_view name = "JournalRuleRef"; };
struct Playbook { static constexpr std::string_view name = "JournalPlaybookRef"; };
struct Attachment { static constexpr std::string_view name = "JournalAttachmentRef"; };
}  // namespace ref_kind
using JournalNoteRef = JournalRef<ref_kind::Note>;
using JournalFolderRef = JournalRef<ref_kind::Folder>;
using JournalTagRef = JournalRef<ref_kind::Tag>;
using JournalRuleRef = JournalRef<ref_kind::Rule>;
using JournalPlaybookRef = JournalRef<ref_kind::Playbook>;
using JournalAttachmentRef = JournalRef<ref_kind::Attachment>;

struct AttachJournalFileInput {
  storage::journal::JournalSubjectRef subject;
  std::string file_path;
};

// One attachment as the UI lists it: the stored name is replaced by the copy's full path.
struct JournalAttachment {
  std::string id;
  storage::journal::JournalSubjectRef subject;
  std::string file_name;
  std::string mime;
  std::int64_t bytes = 0;
  std::string created_at;
  std::string path;
};

// The row with "path" = folder / stored name, parts that are not UTF-8 shown as U+FFFD.
JournalAttachment to_listed(const storage::journal::JournalAttachmentRow& row, const std::filesystem::path& folder);

// Built in one source file for the six kinds above.
template <class Kind>
const json::Record<JournalRef<Kind>>& json_record(std::type_identity<JournalRef<Kind>>);
const json::Record<AttachJournalFileInput>& json_record(std::type_identity<AttachJournalFileInput>);
const json::Record<JournalAttachment>& json_record(std::type_identity<JournalAttachment>);

}  // namespace kova::app::journal
