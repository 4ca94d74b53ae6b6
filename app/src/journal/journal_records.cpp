// Field tables of the journal's records.
#include "journal/journal_records.hpp"

#include "kova/domain/enums/journal.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/text/utf8.hpp"

namespace kova::storage::journal {

namespace {

using json::field;
using json::Record;

// A stored decimal written in its plain text (2.50 as "2.5").
struct PlainDecimalCodec {
  // Reading goes through the shared decimal reader; only the writing differs from it. The pair is
  // wrapped in OptionalPlainDecimal for the members that may have no value.
  static json::Result read(json::Input& in, Decimal& out) { return domain::read_decimal_field(in, out); }
  template <class W>
  static void write(W& w, const Decimal& d) {
    // Written as a JSON string, not a number, so a reader that parses numbers as doubles cannot
    // change its digits.
    w.string(d.to_plain_string());
  }
};
using OptionalPlainDecimal = domain::OptionalCodec<PlainDecimalCodec>;

}  // namespace

// The parameter is never read: its type alone picks the overload and, through argument-dependent
// lookup, brings in the namespace of the record. That is why each table stands in the same
// namespace as its type.
const Record<JournalFolderDraft>& json_record(std::type_identity<JournalFolderDraft>) {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. The language makes this initialisation happen once even when several threads call at
  // the same time. The other tables work the same way.
  static const Record<JournalFolderDraft> r{"JournalFolderDraft", {
      field<&JournalFolderDraft::id>("id"),
      field<&JournalFolderDraft::name>("name"),
      field<&JournalFolderDraft::position>("position"),
  }};
  return r;
}

// The quoted names are what the other side sees, in camel case where the members use underscores.
// Renaming a member changes nothing outside; changing a quoted name breaks whoever sends or reads
// it.
const Record<JournalNoteDraft>& json_record(std::type_identity<JournalNoteDraft>) {
  static const Record<JournalNoteDraft> r{"JournalNoteDraft", {
      field<&JournalNoteDraft::id>("id"),
      field<&JournalNoteDraft::kind>("kind"),
      field<&JournalNoteDraft::subject_key>("subjectKey"),
      field<&JournalNoteDraft::folder_id>("folderId"),
      field<&JournalNoteDraft::title>("title"),
      field<&JournalNoteDraft::body>("body"),
      field<&JournalNoteDraft::tag_ids>("tagIds"),
  }};
  return r;
}

// The same three keys as in a note draft (kind, subjectKey, folderId) say where to look, and query
// is added to them.
const Record<JournalNoteFilter>& json_record(std::type_identity<JournalNoteFilter>) {
  static const Record<JournalNoteFilter> r{"JournalNoteFilter", {
      field<&JournalNoteFilter::kind>("kind"),
      field<&JournalNoteFilter::subject_key>("subjectKey"),
      field<&JournalNoteFilter::folder_id>("folderId"),
      field<&JournalNoteFilter::query>("query"),
  }};
  return r;
}

const Record<JournalTagDraft>& json_record(std::type_identity<JournalTagDraft>) {
  static const Record<JournalTagDraft> r{"JournalTagDraft", {
      field<&JournalTagDraft::id>("id"),
      field<&JournalTagDraft::name>("name"),
      field<&JournalTagDraft::kind>("kind"),
      field<&JournalTagDraft::colour>("colour"),
  }};
  return r;
}

// The condition names its codec, so a limit is written as plain decimal text. JournalRuleRow uses
// the same codec, so a limit looks alike in a draft and in a listed rule.
const Record<JournalRuleDraft>& json_record(std::type_identity<JournalRuleDraft>) {
  static const Record<JournalRuleDraft> r{"JournalRuleDraft", {
      field<&JournalRuleDraft::id>("id"),
      field<&JournalRuleDraft::kind>("kind"),
      field<&JournalRuleDraft::label>("label"),
      field<&JournalRuleDraft::condition, OptionalPlainDecimal>("condition", json::optional),
      field<&JournalRuleDraft::active>("active"),
  }};
  return r;
}

const Record<JournalPlaybookDraft>& json_record(std::type_identity<JournalPlaybookDraft>) {
  static const Record<JournalPlaybookDraft> r{"JournalPlaybookDraft", {
      field<&JournalPlaybookDraft::id>("id"),
      field<&JournalPlaybookDraft::name>("name"),
      field<&JournalPlaybookDraft::description>("description"),
      field<&JournalPlaybookDraft::criteria>("criteria"),
  }};
  return r;
}

// The three planned amounts share the plain decimal codec, each marked optional. The range of
// conviction is not checked here but in save_trade_meta.
const Record<SaveTradeMetaInput>& json_record(std::type_identity<SaveTradeMetaInput>) {
  static const Record<SaveTradeMetaInput> r{"SaveTradeMetaInput", {
      field<&SaveTradeMetaInput::trade_key>("tradeKey"),
      field<&SaveTradeMetaInput::planned_stop, OptionalPlainDecimal>("plannedStop", json::optional),
      field<&SaveTradeMetaInput::planned_target, OptionalPlainDecimal>("plannedTarget", json::optional),
      field<&SaveTradeMetaInput::planned_risk, OptionalPlainDecimal>("plannedRisk", json::optional),
      field<&SaveTradeMetaInput::conviction>("conviction"),
      field<&SaveTradeMetaInput::playbook_id>("playbookId"),
  }};
  return r;
}

const Record<SetTradeTagsInput>& json_record(std::type_identity<SetTradeTagsInput>) {
  static const Record<SetTradeTagsInput> r{"SetTradeTagsInput", {
      field<&SetTradeTagsInput::trade_key>("tradeKey"),
      field<&SetTradeTagsInput::tag_ids>("tagIds"),
  }};
  return r;
}

// Also used as a nested object: attachments and the input for attaching a file both carry one
// under "subject".
const Record<JournalSubjectRef>& json_record(std::type_identity<JournalSubjectRef>) {
  static const Record<JournalSubjectRef> r{"JournalSubjectRef", {
      field<&JournalSubjectRef::kind>("kind"),
      field<&JournalSubjectRef::key>("key"),
  }};
  return r;
}

// The record is named "JournalFolder", without the "Row" of the C++ type. The other row tables
// drop it in the same way, while drafts and inputs keep their full names.
const Record<JournalFolderRow>& json_record(std::type_identity<JournalFolderRow>) {
  static const Record<JournalFolderRow> r{"JournalFolder", {
      field<&JournalFolderRow::id>("id"),
      field<&JournalFolderRow::name>("name"),
      field<&JournalFolderRow::position>("position"),
      field<&JournalFolderRow::notes>("notes"),
  }};
  return r;
}

// Has the fields of a note draft and adds createdAt and updatedAt, which a draft has no place for,
// so a client cannot set them through this record.
const Record<JournalNoteRow>& json_record(std::type_identity<JournalNoteRow>) {
  static const Record<JournalNoteRow> r{"JournalNote", {
      field<&JournalNoteRow::id>("id"),
      field<&JournalNoteRow::kind>("kind"),
      field<&JournalNoteRow::subject_key>("subjectKey"),
      field<&JournalNoteRow::folder_id>("folderId"),
      field<&JournalNoteRow::title>("title"),
      field<&JournalNoteRow::body>("body"),
      field<&JournalNoteRow::created_at>("createdAt"),
      field<&JournalNoteRow::updated_at>("updatedAt"),
      field<&JournalNoteRow::tag_ids>("tagIds"),
  }};
  return r;
}

const Record<JournalTagRow>& json_record(std::type_identity<JournalTagRow>) {
  static const Record<JournalTagRow> r{"JournalTag", {
      field<&JournalTagRow::id>("id"),
      field<&JournalTagRow::name>("name"),
      field<&JournalTagRow::kind>("kind"),
      field<&JournalTagRow::colour>("colour"),
      field<&JournalTagRow::trades>("trades"),
  }};
  return r;
}

// Apart from createdAt the keys match those of the rule draft, so a listed rule can be edited and
// sent back under the same names.
const Record<JournalRuleRow>& json_record(std::type_identity<JournalRuleRow>) {
  static const Record<JournalRuleRow> r{"JournalRule", {
      field<&JournalRuleRow::id>("id"),
      field<&JournalRuleRow::kind>("kind"),
      field<&JournalRuleRow::label>("label"),
      field<&JournalRuleRow::condition, OptionalPlainDecimal>("condition", json::optional),
      field<&JournalRuleRow::active>("active"),
      field<&JournalRuleRow::created_at>("createdAt"),
  }};
  return r;
}

const Record<JournalPlaybookRow>& json_record(std::type_identity<JournalPlaybookRow>) {
  static const Record<JournalPlaybookRow> r{"JournalPlaybook", {
      field<&JournalPlaybookRow::id>("id"),
      field<&JournalPlaybookRow::name>("name"),
      field<&JournalPlaybookRow::description>("description"),
      field<&JournalPlaybookRow::criteria>("criteria"),
      field<&JournalPlaybookRow::created_at>("createdAt"),
      field<&JournalPlaybookRow::trades>("trades"),
  }};
  return r;
}

}  // namespace kova::storage::journal

namespace kova::app::journal {

using json::field;
using json::Record;

namespace {

// File paths on POSIX are plain bytes and need not be UTF-8, while JSON text must be. Valid text
// comes out unchanged; malformed bytes are replaced by whatever character the decoder gives for
// them.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) text::append_utf8(out, text::next_char(bytes, pos));
  return out;
}

}  // namespace

// Turns a stored row into what the client sees. The stored name is not passed on as a field of its
// own; it appears only as the last part of path.
JournalAttachment to_listed(const storage::journal::JournalAttachmentRow& row, const std::filesystem::path& folder) {
  JournalAttachment out;
  out.id = row.id;
  out.subject = row.subject;
  out.file_name = row.file_name;
  out.mime = row.mime;
  out.bytes = row.bytes;
  out.created_at = row.created_at;
  // The full path is put together at each listing from the folder in use, so it follows the folder
  // without any row being changed.
  out.path = lossy_utf8((folder / row.stored_name).native());
  return out;
}

// One body serves all the reference types, which differ only in their Kind. Kind::name gives the
// record its name, and each Kind gets a static table of its own with the single field "id".
template <class Kind>
const Record<JournalRef<Kind>>& json_record(std::type_identity<JournalRef<Kind>>) {
  static const Record<JournalRef<Kind>> r{Kind::name, {field<&JournalRef<Kind>::id>("id")}};
  return r;
}
// The template's body is visible only in this file, so other files can link only to the versions
// instantiated here. A new kind of reference needs its own line in this list, or its use elsewhere
// fails to link.
template const Record<JournalNoteRef>& json_record(std::type_identity<JournalNoteRef>);
template const Record<JournalFolderRef>& json_record(std::type_identity<JournalFolderRef>);
template const Record<JournalTagRef>& json_record(std::type_identity<JournalTagRef>);
template const Record<JournalRuleRef>& json_record(std::type_identity<JournalRuleRef>);
template const Record<JournalPlaybookRef>& json_record(std::type_identity<JournalPlaybookRef>);
template const Record<JournalAttachmentRef>& json_record(std::type_identity<JournalAttachmentRef>);

// filePath is the user's original file. attach_journal_file reads the picture from it and takes
// the shown name from its last part.
const Record<AttachJournalFileInput>& json_record(std::type_identity<AttachJournalFileInput>) {
  static const Record<AttachJournalFileInput> r{"AttachJournalFileInput", {
      field<&AttachJournalFileInput::subject>("subject"),
      field<&AttachJournalFileInput::file_path>("filePath"),
  }};
  return r;
}

// Describes what to_listed produces. Here bytes is the recorded size of the picture, not its
// content; the client reaches the picture itself through path.
const Record<JournalAttachment>& json_record(std::type_identity<JournalAttachment>) {
  static const Record<JournalAttachment> r{"JournalAttachment", {
      field<&JournalAttachment::id>("id"),
      field<&JournalAttachment::subject>("subject"),
      field<&JournalAttachment::file_name>("fileName"),
      field<&JournalAttachment::mime>("mime"),
      field<&JournalAttachment::bytes>("bytes"),
      field<&JournalAttachment::created_at>("createdAt"),
      field<&JournalAttachment::path>("path"),
  }};
  return r;
}

}  // namespace kova::app::journal
