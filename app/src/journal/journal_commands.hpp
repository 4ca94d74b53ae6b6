// Bodies of the journal record commands: folders, notes, tags, rules, playbooks, trade plans and
// trade tags, and picture attachments. Each checks what the user can fix with a sentence of its
// own before the store repeats its limits under its lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/adapter.hpp"
#include "journal/journal_analytics.hpp"
#include "journal/journal_records.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/domain/journal.hpp"

namespace kova::app::journal {

struct JournalExportResult {
  std::string path;
  std::uint32_t rows = 0;
  std::uint32_t bytes = 0;
};
const json::Record<JournalExportResult>& json_record(std::type_identity<JournalExportResult>);

}  // namespace kova::app::journal

namespace kova::app::commands {

namespace sj = storage::journal;

async::Task<Result<std::vector<sj::JournalFolderRow>>> list_journal_folders(Context& ctx);
async::Task<Result<std::vector<sj::JournalFolderRow>>> save_journal_folder(Context& ctx,
                                                                            const sj::JournalFolderDraft& draft);
async::Task<Result<std::vector<sj::JournalFolderRow>>> delete_journal_folder(Context& ctx,
                                                                              const journal::JournalFolderRef& ref);

async::Task<Result<std::vector<sj::JournalNoteRow>>> list_journal_notes(Context& ctx,
                                                                         const sj::JournalNoteFilter& filter);
async::Task<Result<sj::JournalNoteRow>> save_journal_note(Context& ctx, const sj::JournalNoteDraft& draft);
async::Task<Result<bool>> delete_journal_note(Context& ctx, const journal::JournalNoteRef& ref);

async::Task<Result<std::vector<sj::JournalTagRow>>> list_journal_tags(Context& ctx);
async::Task<Result<std::vector<sj::JournalTagRow>>> save_journal_tag(Context& ctx, const sj::JournalTagDraft& draft);
async::Task<Result<std::vector<sj::JournalTagRow>>> delete_journal_tag(Context& ctx,
                                                                        const journal::JournalTagRef& ref);

async::Task<Result<std::vector<sj::JournalRuleRow>>> list_journal_rules(Context& ctx);
async::Task<Result<std::vector<sj::JournalRuleRow>>> save_journal_rule(Context& ctx, const sj::JournalRuleDraft& draft);
async::Task<Result<std::vector<sj::JournalRuleRow>>> delete_journal_rule(Context& ctx,
                                                                          const journal::JournalRuleRef& ref);

async::Task<Result<std::vector<sj::JournalPlaybookRow>>> list_journal_playbooks(Context& ctx);
async::Task<Result<std::vector<sj::JournalPlaybookRow>>> save_journal_playbook(Context& ctx,
                                                                                const sj::JournalPlaybookDraft& draft);
async::Task<Result<std::vector<sj::JournalPlaybookRow>>> delete_journal_playbook(Context& ctx,
                                                                                  const journal::JournalPlaybookRef& ref);

async::Task<Result<bool>> save_trade_meta(Context& ctx, const sj::SaveTradeMetaInput& input);
async::Task<Result<std::vector<std::string>>> set_trade_tags(Context& ctx, const sj::SetTradeTagsInput& input);

async::Task<Result<std::vector<journal::JournalAttachment>>> attach_journal_file(
    Context& ctx, const journal::AttachJournalFileInput& input);
async::Task<Result<std::vector<journal::JournalAttachment>>> list_journal_attachments(Context& ctx,
                                                                                        const sj::JournalSubjectRef& subject);
async::Task<Result<bool>> delete_journal_attachment(Context& ctx, const journal::JournalAttachmentRef& ref);

async::Task<Result<journal_analytics::JournalView>> get_journal(Context& ctx, const domain::JournalRequest& request);
async::Task<Result<journal::JournalExportResult>> export_journal_report(Context& ctx,
                                                                         const domain::JournalExportRequest& request);

}  // namespace kova::app::commands

namespace kova::app::journal {

// The largest picture the journal copies.
inline constexpr std::size_t kLargestPicture = 10 * 1024 * 1024;

// The name shown for a picture: the path's last part without control characters, cut to 120
// bytes on a character boundary; "Attachment" when there is no last part or it is not UTF-8.
std::string shown_file_name(const std::string& file_path);
// Whether a stored name is one this program gives its copies ("journal-" and 16 hex digits and
// a picture extension), and so may be removed from the attachments folder.
bool is_own_copy_name(std::string_view stored_name);
// Whether a name without its extension is that of a copy: "journal-" and 16 hex digits.
bool is_own_copy_stem(std::string_view stem);
// How the temporary of a copy is made: its stem, ".", this process's id, ".", random digits and
// ".partial", beside the copy.
atomic_file::ReplaceOptions copy_temporary_options(const std::filesystem::path& copy);

}  // namespace kova::app::journal
