// The journal record commands.
#include "journal/journal_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>

#include "core/error_conversions.hpp"
#include "core/state.hpp"
#include "core/wrapper_support.hpp"
#include "kova/async/task.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/store.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::journal {

namespace {

// Decodes the bytes one character at a time and encodes them again. Input the decoder has to
// replace comes back as different bytes, so only a string that survives the round trip unchanged
// counts as valid. An empty string passes, which is why the caller tests for that separately.
bool is_valid_utf8(std::string_view bytes) {
  std::string again;
  again.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) text::append_utf8(again, text::next_char(bytes, pos));
  return again == bytes;
}

// Covers both control ranges: below 0x20, and 0x7F to 0x9F, which takes in DEL and the C1 block.
// The C1 characters take two bytes in UTF-8, so the test has to be made on decoded characters
// rather than on bytes.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string shown_file_name(const std::string& file_path) {
  // A path ending in a slash has an empty last part, so "/home/charts/" is shown as "Attachment".
  const std::string last = std::filesystem::path(file_path).filename().native();
  if (last.empty() || !is_valid_utf8(last)) return "Attachment";
  // The store keeps 120 bytes, so the cut is in bytes, never inside a character.
  std::string out;
  for (std::size_t pos = 0; pos < last.size();) {
    // next_char moves pos past the character, so start to pos is that character's exact byte
    // range. It is used for both the length test and the copy.
    const std::size_t start = pos;
    const char32_t c = text::next_char(last, pos);
    // Skipped characters use up none of the byte limit, because the limit is measured on what has
    // been written so far.
    if (is_control(c)) continue;
    // With 119 bytes written, a two-byte character would make 121 and ends the name at 119.
    // Stopping here, rather than skipping that character, keeps a shorter one further on from
    // being joined to the cut.
    if (out.size() + (pos - start) > storage::journal::max_name_bytes) break;
    out.append(last, start, pos - start);
  }
  return out;
}

bool is_own_copy_stem(std::string_view stem) {
  constexpr std::string_view prefix = "journal-";
  // The length must be exactly 8 + 16 = 24, so neither a shorter nor a longer run of digits
  // passes. The length test also comes before the iterator is moved past the prefix below.
  if (stem.size() != prefix.size() + 16 || !stem.starts_with(prefix)) return false;
  // Lower-case hex only: "journal-00ff00ff00ff00ff" passes, while the same name with "FF" does
  // not.
  return std::all_of(stem.begin() + prefix.size(), stem.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_own_copy_name(std::string_view name) {
  constexpr std::size_t stem = std::string_view("journal-").size() + 16;
  // The shortest full name is 24 + 4 = 28 bytes. Testing the size first keeps both substr calls
  // within the name, as substr throws when its start lies past the end.
  if (name.size() < stem + 4 || !is_own_copy_stem(name.substr(0, stem))) return false;
  // The whole remainder is compared, so "journal-", 16 digits and ".png.bak" is refused, and so is
  // a name with a directory separator anywhere in it.
  const std::string_view extension = name.substr(stem);
  return extension == ".jpg" || extension == ".png" || extension == ".gif" || extension == ".webp";
}

atomic_file::ReplaceOptions copy_temporary_options(const std::filesystem::path& copy) {
  // The prefix uses the stem without its picture extension. write_copy's sweep recognises
  // leftovers by that stem and by this same suffix, so a change to either must be made with
  // is_own_copy_stem in mind. Mode 0600 leaves the picture readable and writable by its owner
  // alone.
  return {.mode = 0600, .prefix = copy.stem().string() + ".", .suffix = ".partial", .sync = false, .owner_marked = true};
}

}  // namespace kova::app::journal

namespace kova::app::commands {

namespace {

using storage::Store;
using storage::StorageError;

CommandError storage_unavailable() { return app_error_to_command_error(AppErrorKind::StorageUnavailable); }

// Flattens the two layers of failure that store work comes back with. The outer Result fails when
// the work itself gave no answer, and its error is passed on as it is; the inner one holds a
// StorageError, which is turned into a command error here.
template <class T>
Result<T> journal_result(Result<std::expected<T, StorageError>> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  if (!*done) return std::unexpected(journal_storage_error_to_command_error(std::move(done->error())));
  // A void result has no value to move out, so the other branch would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    // The first star reaches the inner expected, the second its value. Both layers were tested
    // above, so neither access can fail.
    return std::move(**done);
  }
}

// Shared by the list, save and delete commands, so that each of them answers with rows read by the
// same query.
async::Task<Result<std::vector<sj::JournalFolderRow>>> folders(Context& ctx) {
  auto listing = ctx.store_work([](Store& store) { return sj::list_folders(store); });
  co_return journal_result(co_await std::move(listing));
}

async::Task<Result<std::vector<sj::JournalTagRow>>> tags(Context& ctx) {
  auto listing = ctx.store_work([](Store& store) { return sj::list_tags(store); });
  co_return journal_result(co_await std::move(listing));
}

async::Task<Result<std::vector<sj::JournalRuleRow>>> rules(Context& ctx) {
  auto listing = ctx.store_work([](Store& store) { return sj::list_rules(store); });
  co_return journal_result(co_await std::move(listing));
}

async::Task<Result<std::vector<sj::JournalPlaybookRow>>> playbooks(Context& ctx) {
  auto listing = ctx.store_work([](Store& store) { return sj::list_playbooks(store); });
  co_return journal_result(co_await std::move(listing));
}

// Another record than the draft's own (by id, byte for byte); a draft without an id is new.
bool other_record(const std::optional<std::string>& draft_id, const std::string& id) {
  return !draft_id || *draft_id != id;
}

// Names the rule kinds that are measured against a limit. save_journal_rule asks for a condition
// above zero for these alone; a new kind with a limit must be added here, or it is saved without
// that check.
bool needs_number(sj::JournalRuleKind kind) {
  using K = sj::JournalRuleKind;
  return kind == K::StartByTime || kind == K::MaxLossPerTrade || kind == K::MaxLossPerDay ||
         kind == K::MaxTradesPerDay;
}

}  // namespace

// --- Folders ---

async::Task<Result<std::vector<sj::JournalFolderRow>>> list_journal_folders(Context& ctx) { return folders(ctx); }

// Checks the draft against the current folders, saves it, then answers with a freshly read list.
// The draft is held by reference and name is a view into it, and both are used after a co_await,
// so the caller must keep the draft alive until the task ends.
async::Task<Result<std::vector<sj::JournalFolderRow>>> save_journal_folder(Context& ctx,
                                                                            const sj::JournalFolderDraft& draft) {
  if (!ctx.state().has_store()) co_return std::unexpected(storage_unavailable());
  const std::string_view name = text::trim(draft.name);
  if (name.empty()) co_return std::unexpected(journal_refused("A folder needs a name."));
  auto listed = co_await folders(ctx);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  for (const auto& folder : *listed) {
    // The draft's own row is left out, so a folder can be renamed from "swing" to "Swing". Only
    // ASCII letters are compared without case.
    if (text::equals_ignoring_ascii_case(folder.name, name) && other_record(draft.id, folder.id)) {
      co_return std::unexpected(journal_refused(
          "A folder with that name already exists. Two folders with one name cannot be told apart in the tree."));
    }
  }
  // The lambda takes its own copy of the draft, so the store work does not depend on the caller's
  // object. The draft goes on as it came: the trimmed name served only for the checks.
  auto saving = ctx.store_work([draft](Store& store) { return sj::save_folder(store, draft); });
  auto saved = journal_result(co_await std::move(saving));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return co_await folders(ctx);
}

// Only a failure of the delete is looked at, not any value it returns. The answer is the list as
// it stands afterwards.
async::Task<Result<std::vector<sj::JournalFolderRow>>> delete_journal_folder(Context& ctx,
                                                                              const journal::JournalFolderRef& ref) {
  const std::string id = ref.id;
  auto deleting = ctx.store_work([id](Store& store) { return sj::delete_folder(store, id); });
  auto deleted = journal_result(co_await std::move(deleting));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return co_await folders(ctx);
}

// --- Notes ---

async::Task<Result<std::vector<sj::JournalNoteRow>>> list_journal_notes(Context& ctx,
                                                                         const sj::JournalNoteFilter& filter) {
  // The filter is copied into the work and applied by the store, so no rows are sifted here.
  auto listing = ctx.store_work([filter](Store& store) { return sj::list_notes(store, filter); });
  co_return journal_result(co_await std::move(listing));
}

async::Task<Result<sj::JournalNoteRow>> save_journal_note(Context& ctx, const sj::JournalNoteDraft& draft) {
  // A title of spaces alone is refused as well, since the test is on the trimmed text.
  if (text::trim(draft.title).empty()) co_return std::unexpected(journal_refused("A note needs a title."));
  // The limit is on bytes, not characters, so text outside ASCII reaches it sooner. A body of
  // exactly max_body_bytes is accepted.
  if (draft.body.size() > sj::max_body_bytes) {
    co_return std::unexpected(journal_refused(
        "That note is longer than this journal will store. Split it, or keep it somewhere built for a document."));
  }
  auto saving = ctx.store_work([draft](Store& store) { return sj::save_note(store, draft); });
  co_return journal_result(co_await std::move(saving));
}

// Passes on the store's own bool, unlike the folder, tag, rule and playbook deletes, which answer
// with a new list.
async::Task<Result<bool>> delete_journal_note(Context& ctx, const journal::JournalNoteRef& ref) {
  const std::string id = ref.id;
  auto deleting = ctx.store_work([id](Store& store) { return sj::delete_note(store, id); });
  co_return journal_result(co_await std::move(deleting));
}

// --- Tags ---

async::Task<Result<std::vector<sj::JournalTagRow>>> list_journal_tags(Context& ctx) { return tags(ctx); }

async::Task<Result<std::vector<sj::JournalTagRow>>> save_journal_tag(Context& ctx, const sj::JournalTagDraft& draft) {
  if (!ctx.state().has_store()) co_return std::unexpected(storage_unavailable());
  const std::string_view name = text::trim(draft.name);
  if (name.empty()) co_return std::unexpected(journal_refused("A tag needs a name."));
  auto listed = co_await tags(ctx);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  for (const auto& tag : *listed) {
    // Names clash only within one kind: two tags of different kinds may share a name. The kind
    // must therefore stay part of this test.
    if (tag.kind == draft.kind && text::equals_ignoring_ascii_case(tag.name, name) && other_record(draft.id, tag.id)) {
      co_return std::unexpected(journal_refused(
          "A tag with that name already exists. Two tags with one name cannot be told apart on a trade."));
    }
  }
  auto saving = ctx.store_work([draft](Store& store) { return sj::save_tag(store, draft); });
  auto saved = journal_result(co_await std::move(saving));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return co_await tags(ctx);
}

// Copies the id into the work, then reads the tags again, so the caller can replace its whole list
// with the answer.
async::Task<Result<std::vector<sj::JournalTagRow>>> delete_journal_tag(Context& ctx,
                                                                        const journal::JournalTagRef& ref) {
  const std::string id = ref.id;
  auto deleting = ctx.store_work([id](Store& store) { return sj::delete_tag(store, id); });
  auto deleted = journal_result(co_await std::move(deleting));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return co_await tags(ctx);
}

// --- Rules ---

async::Task<Result<std::vector<sj::JournalRuleRow>>> list_journal_rules(Context& ctx) { return rules(ctx); }

// The label and the number are checked before the store is asked for, so the user gets those
// sentences even when storage is unavailable. The rule count needs the current rows and so comes
// after.
async::Task<Result<std::vector<sj::JournalRuleRow>>> save_journal_rule(Context& ctx,
                                                                        const sj::JournalRuleDraft& draft) {
  if (text::trim(draft.label).empty()) co_return std::unexpected(journal_refused("A rule needs a name."));
  // Other kinds skip this block, and a condition sent with one of them goes to the store unchecked
  // by this function.
  if (needs_number(draft.kind)) {
    if (!draft.condition) co_return std::unexpected(journal_refused("That rule needs a number to measure against."));
    const std::string plain = draft.condition->to_plain_string();
    // The test is made on the plain text: "-5" is refused by its first character and "0" by an
    // exact match, while "0.5" passes both.
    if (plain.starts_with('-') || plain == "0") {
      co_return std::unexpected(journal_refused(
          "A limit of zero or less is a rule nothing can satisfy. Give it a number above zero."));
    }
  }
  if (!ctx.state().has_store()) co_return std::unexpected(storage_unavailable());
  auto listed = co_await rules(ctx);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::int64_t others = 0;
  // Counts the rows that would stand beside the draft. With the journal full, editing an existing
  // rule counts max_rules - 1 and passes, while a new one counts max_rules and is refused.
  for (const auto& rule : *listed) others += other_record(draft.id, rule.id) ? 1 : 0;
  if (others >= sj::max_rules) {
    co_return std::unexpected(
        journal_refused("That is as many rules as this journal tracks. Remove one before adding another."));
  }
  auto saving = ctx.store_work([draft](Store& store) { return sj::save_rule(store, draft); });
  auto saved = journal_result(co_await std::move(saving));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return co_await rules(ctx);
}

// Rules are listed again after the delete, and a failure of that second step is reported even
// though the rule is already gone.
async::Task<Result<std::vector<sj::JournalRuleRow>>> delete_journal_rule(Context& ctx,
                                                                          const journal::JournalRuleRef& ref) {
  const std::string id = ref.id;
  auto deleting = ctx.store_work([id](Store& store) { return sj::delete_rule(store, id); });
  auto deleted = journal_result(co_await std::move(deleting));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return co_await rules(ctx);
}

// --- Playbooks ---

async::Task<Result<std::vector<sj::JournalPlaybookRow>>> list_journal_playbooks(Context& ctx) {
  // Not a coroutine itself: it hands the helper's task straight to the caller.
  return playbooks(ctx);
}

// One pass over the rows serves two checks, the clash of names and the number of playbooks. The
// name is tested inside the loop, so a draft that fails both is told about the name.
async::Task<Result<std::vector<sj::JournalPlaybookRow>>> save_journal_playbook(Context& ctx,
                                                                                const sj::JournalPlaybookDraft& draft) {
  const std::string_view name = text::trim(draft.name);
  if (name.empty()) co_return std::unexpected(journal_refused("A playbook needs a name."));
  if (!ctx.state().has_store()) co_return std::unexpected(storage_unavailable());
  auto listed = co_await playbooks(ctx);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::int64_t others = 0;
  for (const auto& playbook : *listed) {
    // The playbook being edited neither clashes with itself nor counts towards the limit.
    if (!other_record(draft.id, playbook.id)) continue;
    ++others;
    if (text::equals_ignoring_ascii_case(playbook.name, name)) {
      co_return std::unexpected(journal_refused("A playbook with that name already exists. Two rows with one name in "
                                                "the comparison table cannot be told apart."));
    }
  }
  if (others >= sj::max_playbooks) {
    co_return std::unexpected(journal_refused("That is as many playbooks as this journal holds. A reader with thirty "
                                              "named setups has one habit and thirty labels."));
  }
  // A checklist of exactly max_criteria entries is accepted.
  if (draft.criteria.size() > sj::max_criteria) {
    co_return std::unexpected(journal_refused("That checklist is longer than a checklist."));
  }
  auto saving = ctx.store_work([draft](Store& store) { return sj::save_playbook(store, draft); });
  auto saved = journal_result(co_await std::move(saving));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return co_await playbooks(ctx);
}

// As with the other lists, the caller gets the remaining playbooks, or the error of whichever step
// failed.
async::Task<Result<std::vector<sj::JournalPlaybookRow>>> delete_journal_playbook(Context& ctx,
                                                                                  const journal::JournalPlaybookRef& ref) {
  const std::string id = ref.id;
  auto deleting = ctx.store_work([id](Store& store) { return sj::delete_playbook(store, id); });
  auto deleted = journal_result(co_await std::move(deleting));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return co_await playbooks(ctx);
}

// --- Trade plans and trade tags ---

async::Task<Result<bool>> save_trade_meta(Context& ctx, const sj::SaveTradeMetaInput& input) {
  // Conviction may be left out. When it is given, both ends count: 1 and 5 pass, 0 and 6 are
  // refused.
  if (input.conviction && (*input.conviction < 1 || *input.conviction > 5)) {
    co_return std::unexpected(journal_refused("Conviction runs from 1 to 5."));
  }
  auto saving = ctx.store_work([input](Store& store) { return sj::save_trade_meta(store, input); });
  auto saved = journal_result(co_await std::move(saving));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // The answer is true whenever the store reports no error; a failure has already been returned as
  // an error, so false never comes from here.
  co_return true;
}

// Makes no checks of its own: the input goes to the store as it is, and the strings the store
// returns are the answer.
async::Task<Result<std::vector<std::string>>> set_trade_tags(Context& ctx, const sj::SetTradeTagsInput& input) {
  auto setting = ctx.store_work([input](Store& store) { return sj::set_trade_tags(store, input); });
  co_return journal_result(co_await std::move(setting));
}

// --- Attachments ---

namespace {

// The refusal decides: when it is set, bytes must not be used. They may still hold data then, as
// happens with a file found too large only while reading.
struct PictureRead {
  std::string bytes;
  std::optional<std::string> refusal;
};

// Checks the file before reading it: only a regular file (links followed) of at most 10 MiB is
// read, and never more than one byte past that, so a device, a pipe or a huge file costs nothing.
PictureRead read_picture(const std::string& path) {
  const std::string unreadable = "That file could not be read. It may have been moved or renamed.";
  const std::string too_large = "That file is larger than 10 MB. A chart screenshot is normally well under one.";
  PictureRead out;
  struct stat info {};
  // The type is tested before the open, so that a device or a pipe is turned away without being
  // opened.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    out.refusal = unreadable;
    return out;
  }
  // Exactly 10 MiB (10485760 bytes) is allowed. This spares reading a file already known to be too
  // large; the loop below still keeps its own bound, as the file may grow after this point.
  if (static_cast<std::uint64_t>(info.st_size) > journal::kLargestPicture) {
    out.refusal = too_large;
    return out;
  }
  // Non-blocking, so that a pipe put in the file's place meanwhile cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.refusal = unreadable;
    return out;
  }
  // The path may lead to another file by now than the one stat saw. Asking the descriptor checks
  // the very file that will be read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    out.refusal = unreadable;
    return out;
  }
  // One byte of room past the limit tells a full-sized file from a larger one. Without it, a file
  // that grew after the size check would be cut at 10 MiB and kept as if whole.
  out.bytes.resize(journal::kLargestPicture + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    // A read may return less than was asked for, so each one carries on after the bytes already
    // held.
    const auto n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      // A signal arriving before any data is not a failure of the file, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      ::close(fd);
      // Drops the part already read, so that half a picture is not handed on beside the refusal.
      out.bytes.clear();
      out.refusal = unreadable;
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts the buffer to what was read. The type, the name and the size are all taken from this
  // string, so leftover zero bytes would spoil them.
  out.bytes.resize(got);
  if (got == 0) out.refusal = "That file is empty.";
  else if (got > journal::kLargestPicture) out.refusal = too_large;
  return out;
}

// Writes the copy under a temporary of its own, then renames it into place. Every copy has a
// name of its own, so what ended copies left is looked for under every copy's name, not this one's.
bool write_copy(const std::filesystem::path& copy, const std::string& bytes) {
  const auto options = journal::copy_temporary_options(copy);
  (void)atomic_file::remove_leftover_temporaries_of_family(copy.parent_path(), options.suffix, journal::is_own_copy_stem);
  // The sweep above is a courtesy whose result is ignored; only this step decides whether the copy
  // exists.
  return atomic_file::replace_file(copy, bytes, options).has_value();
}

// As in PictureRead, a set refusal comes first. After a failed write the other fields are filled
// in, yet no copy may be recorded from them.
struct Copied {
  std::optional<std::string> refusal;
  std::string stored_name;
  std::string mime;
  std::int64_t size = 0;
};

// Reads, identifies, names and writes the picture in one blocking piece of work, so it is meant to
// be run through ctx.blocking. What the user can act on comes back as a sentence in refusal.
Copied copy_picture(const std::string& path, const std::filesystem::path& folder) {
  Copied out;
  PictureRead read = read_picture(path);
  if (read.refusal) {
    out.refusal = std::move(read.refusal);
    return out;
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.bytes.data()), read.bytes.size());
  // The type is judged from the content, not from the extension: a text file renamed to
  // "chart.png" is refused.
  const auto mime = journal_attachment::sniff_image_type(bytes);
  if (!mime) {
    out.refusal = "The journal keeps pictures \u2014 PNG, JPEG, GIF or WebP. That file is something else.";
    return out;
  }
  out.mime = std::string(*mime);
  // The user's file name plays no part in the stored name. The extension comes from the detected
  // type, so a PNG picked as "chart.jpg" is not stored under the wrong ending.
  out.stored_name = journal_attachment::file_name(bytes) + "." + std::string(image_extension_for_mime(*mime));
  out.size = static_cast<std::int64_t>(read.bytes.size());
  if (!write_copy(folder / out.stored_name, read.bytes)) out.refusal = "That file could not be copied into the journal.";
  return out;
}

// Takes the folder by value, so the coroutine has its own copy after it suspends. The subject is
// only a reference, which holds because both callers await this task while their subject is alive.
async::Task<Result<std::vector<journal::JournalAttachment>>> attachments_of(Context& ctx,
                                                                             const sj::JournalSubjectRef& subject,
                                                                             std::filesystem::path folder) {
  auto listing = ctx.store_work([subject](Store& store) { return sj::list_attachments(store, subject); });
  auto rows = journal_result(co_await std::move(listing));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<journal::JournalAttachment> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(journal::to_listed(row, folder));
  co_return out;
}

}  // namespace

// Copies the picture first and adds its row second, so that a row is not written for a picture
// that failed to copy. When adding the row fails, the copy is taken away again.
async::Task<Result<std::vector<journal::JournalAttachment>>> attach_journal_file(
    Context& ctx, const journal::AttachJournalFileInput& input) {
  if (!ctx.state().has_store()) co_return std::unexpected(storage_unavailable());
  const auto* folder_slot = ctx.state().journal_attachments_dir();
  if (folder_slot == nullptr) co_return std::unexpected(storage_unavailable());
  // The path is copied out of the state before the first co_await, so later steps do not depend on
  // the pointer staying valid.
  const std::filesystem::path folder = *folder_slot;
  const std::string path = input.file_path;
  auto copying = [path, folder] { return copy_picture(path, folder); };
  auto copied = co_await ctx.blocking(std::move(copying), AppErrorKind::StorageUnavailable);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // Two different failures end here: above, the blocking work itself failed; here, it ran and
  // turned the file down with a sentence for the user.
  if (copied->refusal) co_return std::unexpected(journal_refused(*copied->refusal));

  const sj::JournalSubjectRef subject = input.subject;
  // This name is for display only. The file on disk is found through stored_name.
  const std::string shown = journal::shown_file_name(input.file_path);
  const Copied copy = std::move(*copied);
  auto adding = ctx.store_work([subject, shown, copy](Store& store) {
    return sj::add_attachment(store, subject, shown, copy.stored_name, copy.mime, copy.size);
  });
  auto added = journal_result(co_await std::move(adding));
  if (!added) {
    const std::filesystem::path orphan = folder / copy.stored_name;
    auto removing = [orphan] {
      // With an error_code, remove reports failure without throwing. The outcome is ignored
      // because the user should hear why the row was not added, not how the tidying went.
      std::error_code ignored;
      std::filesystem::remove(orphan, ignored);
    };
    (void)co_await ctx.blocking(std::move(removing), AppErrorKind::StorageUnavailable);
    co_return std::unexpected(std::move(added.error()));
  }
  co_return co_await attachments_of(ctx, subject, folder);
}

async::Task<Result<std::vector<journal::JournalAttachment>>> list_journal_attachments(
    Context& ctx, const sj::JournalSubjectRef& subject) {
  if (!ctx.state().has_store()) co_return std::unexpected(storage_unavailable());
  const auto* folder = ctx.state().journal_attachments_dir();
  if (folder == nullptr) co_return std::unexpected(storage_unavailable());
  co_return co_await attachments_of(ctx, subject, *folder);
}

// Removes the row first and the file second, since the row is what tells which file to remove. The
// answer is false when the store gives no stored name back for the id.
async::Task<Result<bool>> delete_journal_attachment(Context& ctx, const journal::JournalAttachmentRef& ref) {
  if (!ctx.state().has_store()) co_return std::unexpected(storage_unavailable());
  const auto* folder_slot = ctx.state().journal_attachments_dir();
  if (folder_slot == nullptr) co_return std::unexpected(storage_unavailable());
  const std::filesystem::path folder = *folder_slot;
  const std::string id = ref.id;
  auto deleting = ctx.store_work([id](Store& store) { return sj::delete_attachment(store, id); });
  auto stored = journal_result(co_await std::move(deleting));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return false;
  // One star is for the Result, the other for the optional inside it; both were tested just above.
  const std::string name = **stored;
  // The name comes from the database, so its form is checked before it becomes a path. An absolute
  // name would replace the folder in folder / name, and one such as "../x" would lead out of it.
  if (!journal::is_own_copy_name(name)) {
    // A name this program never gives is not joined to the folder: the row goes, no file is touched.
    log::warn("kova.journal", "attachment_copy_not_removed", {{"attachment", id}});
    co_return true;
  }
  const std::filesystem::path copy = folder / name;
  auto removing = [copy] {
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
  };
  (void)co_await ctx.blocking(std::move(removing), AppErrorKind::StorageUnavailable);
  // True means that the row is gone. A copy that could not be deleted does not change the answer.
  co_return true;
}

}  // namespace kova::app::commands
