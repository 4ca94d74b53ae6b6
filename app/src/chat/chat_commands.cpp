// The chat commands. Each takes the reader first (none: the vault is unavailable), then a fresh
// access token whose copy is wiped when the command ends, then talks to the community.
#include "chat/chat_commands.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "chat/chat_reader.hpp"
#include "chat/chat_session.hpp"
#include "core/app_error.hpp"
#include "core/error_conversions.hpp"
#include "core/state.hpp"
#include "core/wrapper_support.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/json.hpp"
#include "kova/provider/chat/rows.hpp"
#include "kova/provider/chat/shaping.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::chat {

// Carries out the chat commands of the UI. Most begin with signed_in, which bundles the reader, a
// token and, on request, the user id; a rest context made from these then serves the provider
// calls. After a change, a command broadcasts an event or has the reader sync its conversations.
// subscribe_chat starts two tasks that share one cancellation token: one starts the live updates
// and syncs, the other passes broadcast events to the UI channel. The picture commands do their
// own file access through ctx.blocking and name cached files by a hash of the object path.
std::uint64_t stable_str_hash(std::string_view text) {
  SipHash13 h;
  h.write(text);
  // This closing byte is part of the hash input. Dropping it would change the cache file names, so
  // pictures already on disk would no longer be found.
  const std::uint8_t ff = 0xFF;
  h.write(std::span<const std::uint8_t>(&ff, 1));
  return h.finish();
}

// The hash is padded to sixteen hex digits, so a hash of 0x2a gives "000000000000002a.bin".
// Slashes in the object path do not reach the file name.
std::string image_cache_name(std::string_view object_path) {
  return fmt::format("{:016x}.bin", stable_str_hash(object_path));
}

// The limit of 120 counts kept characters, not bytes, and dropped ones do not use it up. Trimming
// comes last, so the result can be shorter: "a", a line feed and "b" give "ab", while a name of
// nothing but control characters gives "Image".
std::string chat_image_display_name(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size() && count < 120;) {
    const char32_t c = text::next_char(name, pos);
    // Drops the control ranges 0 to 31 and 127 to 159; a tab (9) goes, a space (32) stays.
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    text::append_utf8(kept, c);
    ++count;
  }
  const std::string_view trimmed = text::trim(kept);
  if (trimmed.empty()) return "Image";
  return std::string(trimmed);
}

}  // namespace kova::app::chat

namespace kova::app::commands {

namespace {

namespace pc = provider::chat;
using chat::AccessToken;
using chat::ChatError;
using chat::ChatErrorKind;
using chat::ChatReader;

constexpr std::int64_t kTokenMargin = 60;

CommandError no_reader() { return app_error_to_command_error(AppError(AppErrorKind::CredentialVaultUnavailable)); }
CommandError as_command_error(ChatErrorKind kind) { return chat_error_to_command_error(ChatError{kind}); }

// What most commands start with: the reader, a token and (when asked) the user id.
struct Signed {
  // Shared ownership keeps the reader alive across every co_await of the command that holds this.
  std::shared_ptr<ChatReader> reader;
  AccessToken token;
  // Empty unless signed_in was called with need_user set.
  std::string user_id;
};

// Stops at the first thing that is lacking: the reader, then the token, then the user. A caller
// that passes false gets no SignedOut check here and must not rely on user_id.
async::Task<Result<Signed>> signed_in(AppState& state, bool need_user) {
  auto reader = chat::chat_reader(state);
  if (!reader) co_return std::unexpected(no_reader());
  auto token = co_await reader->session().fresh_access_token(kTokenMargin);
  if (!token) co_return std::unexpected(chat_error_to_command_error(chat::token_failure(token.error())));
  // The local reader is empty after this move, so the lookup below goes through out.reader.
  Signed out{std::move(reader), std::move(*token), {}};
  if (need_user) {
    auto user = out.reader->session().user_id();
    if (!user) co_return std::unexpected(as_command_error(ChatErrorKind::SignedOut));
    out.user_id = std::move(*user);
  }
  co_return std::move(out);
}

// The path as text, parts that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  // A native path may hold arbitrary bytes, while the result travels to the UI as text. next_char
  // moves pos forward itself, which is why the loop has no step of its own.
  const std::string raw = path.native();
  std::string out;
  for (std::size_t pos = 0; pos < raw.size();) text::append_utf8(out, text::next_char(raw, pos));
  return out;
}

// Runs until the token is cancelled, the broadcast closes or the channel refuses a send. The
// parameters are taken by value because the task outlives the subscribe_chat call that spawned it.
async::Task<void> forward_events(std::shared_ptr<ChatReader> reader, async::CancellationToken token,
                                 async::broadcast::Receiver<domain::ChatEvent> receiver, shell::Channel channel) {
  using Ready = async::broadcast::TryRecvError::Kind;
  for (;;) {
    // An event already held is taken without setting up a wait on the token; the token is
    // still looked at first.
    if (token.is_cancelled()) break;
    // Past the branches below, either lagged is true or event holds a value. The dereference in
    // the last send depends on that, so a new branch must set one of them or leave the loop.
    bool lagged = false;
    std::optional<domain::ChatEvent> event;
    if (auto ready = receiver.try_recv()) {
      event = std::move(*ready);
    } else if (ready.error().kind == Ready::Closed) {
      break;
    } else if (ready.error().kind == Ready::Lagged) {
      lagged = true;
    } else {
      // Nothing is waiting, so the task suspends here. The outer result is empty when cancellation
      // came first; the inner one holds either the event or the receive error, hence the double
      // dereference.
      auto next = co_await token.run_until_cancelled(receiver.recv());
      if (!next) break;
      if (*next) {
        event = std::move(**next);
      } else if (next->error().is_lagged()) {
        lagged = true;
      } else {
        break;
      }
    }
    if (lagged) {
      // The missed events are replaced by a fresh picture.
      auto reset = co_await reader->snapshot_for_subscriber();
      if (!channel.send(json::to_json(reset))) break;
      // event is empty in this pass, so the send below has to be skipped.
      continue;
    }
    if (!channel.send(json::to_json(*event))) break;
  }
}

// Spawned as its own task, so subscribe_chat answers without waiting for either step. The sync
// begins only once start_live_updates has finished.
async::Task<void> live_then_sync(std::shared_ptr<ChatReader> reader, async::CancellationToken token) {
  co_await reader->start_live_updates(std::move(token));
  co_await reader->sync_conversations();
}

// Reads a picture file: regular files only, the size checked before reading, never more than
// the limit and one byte.
struct PictureFile {
  std::string bytes;
  // Has a meaning only while ok is false. Starting as Refused lets the early returns of
  // read_picture leave it alone; the size checks set MessageTooLong instead.
  ChatErrorKind failure = ChatErrorKind::Refused;
  bool ok = false;
};

// Makes blocking system calls, so it belongs on the blocking pool and not directly in a coroutine.
// Failures come back in the struct, and each return after a successful open has to close fd first.
PictureFile read_picture(const std::string& file_path) {
  PictureFile out;
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the type check that
  // follows then turns the pipe away. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  // The check uses the open descriptor and not the path, so the file examined is the one read even
  // if the path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // The test for zero or less comes first, so the cast to unsigned never sees a negative size.
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > pc::image_download_limit) {
    ::close(fd);
    out.failure = ChatErrorKind::MessageTooLong;
    return out;
  }
  // A file of 1000 bytes gets a buffer of 1001. If its size stays the same, the read after the
  // first 1000 bytes returns 0 and ends the loop. For a file exactly at the limit, the spare byte
  // lets growth show up as a count above the limit.
  out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const auto n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    // A signal can interrupt the read before any data arrives; that is no failure, and the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    // A read may deliver less than was asked for, so the next one continues behind the bytes
    // already held.
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the part of the buffer that was never filled, which would otherwise be uploaded as
  // zero bytes.
  out.bytes.resize(got);
  // The file grew or shrank to nothing while it was read.
  if (got == 0 || got > pc::image_download_limit) {
    out.failure = ChatErrorKind::MessageTooLong;
    out.bytes.clear();
    return out;
  }
  out.ok = true;
  return out;
}

// The prefix is removed by its length, eight characters, without comparing it. This holds only
// while file_name starts with exactly that text.
std::string object_name(std::span<const std::uint8_t> bytes) {
  // "journal-" and the same hash over the length, the bytes and the time.
  return journal_attachment::file_name(bytes).substr(std::string_view("journal-").size());
}

}  // namespace

async::Task<Result<bool>> subscribe_chat(Context& ctx, const shell::Channel& on_event) {
  auto reader = chat::chat_reader(ctx.state());
  if (!reader) co_return std::unexpected(no_reader());
  // Subscribing comes before the snapshot, so an event broadcast while the snapshot is being built
  // waits in the receiver. In the reverse order it could be missing from both.
  auto receiver = reader->subscribe();
  auto reset = co_await reader->snapshot_for_subscriber();
  // The full picture has to go out before forward_events starts, or an event could arrive ahead of
  // it. If the channel refuses it, the answer is false and no task is started.
  if (!on_event.send(json::to_json(reset))) co_return false;
  // Cancelling the reader's shutdown token cancels this child as well, and with it both tasks.
  auto token = reader->shutdown_token().child_token();
  async::spawn(live_then_sync(reader, token));
  async::spawn(forward_events(reader, token, std::move(receiver), on_event));
  co_return true;
}

async::Task<Result<domain::ChatMessagesPage>> load_chat_messages(Context& ctx,
                                                                 const domain::ChatMessagesRequest& request) {
  auto reader = chat::chat_reader(ctx.state());
  if (!reader) co_return std::unexpected(no_reader());
  auto page = co_await reader->load_messages(request.conversation_id, request.before_message_id);
  if (page) co_return std::move(*page);
  // This command names every failure "chat_unavailable".
  auto error = chat_error_to_command_error(page.error());
  // Only the code is replaced; the rest of the converted error stays as it is.
  error.code = "chat_unavailable";
  co_return std::unexpected(std::move(error));
}

async::Task<Result<bool>> send_chat_message(Context& ctx, const domain::SendChatMessageInput& input) {
  auto reader = chat::chat_reader(ctx.state());
  if (!reader) co_return std::unexpected(no_reader());
  auto posted = co_await reader->post_chat_message(input.conversation_id, input.content, input.reply_to_id);
  if (!posted) co_return std::unexpected(chat_error_to_command_error(posted.error()));
  co_return true;
}

async::Task<Result<bool>> edit_chat_message(Context& ctx, const domain::EditChatMessageInput& input) {
  auto reader = chat::chat_reader(ctx.state());
  if (!reader) co_return std::unexpected(no_reader());
  // Checked before a token is requested, so text outside the limit costs neither a token nor a
  // request.
  if (!domain::chat_text_within_limit(input.content)) {
    reader->show_notice("That message is empty or too long.");
    co_return std::unexpected(as_command_error(ChatErrorKind::Refused));
  }
  auto token = co_await reader->session().fresh_access_token(kTokenMargin);
  if (!token) co_return std::unexpected(chat_error_to_command_error(chat::token_failure(token.error())));
  const auto rest = reader->rest_context(*token);
  const std::string stamp =
      pc::edit_time_stamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  auto row = co_await pc::edit_message(rest, input.message_id, input.content, stamp);
  if (!row) co_return std::unexpected(reader->report_failure(row.error()));
  // The edit has already been accepted at this point. If the row cannot be shaped, the save and
  // the event are left out and the command still answers true.
  if (auto shaped = co_await reader->shape_message_row(*row)) {
    // The store gets a copy because the original is moved into the event below. The save is
    // awaited first, so the event goes out after it has ended.
    std::vector<domain::ChatMessage> one{*shaped};
    co_await reader->save_messages(std::move(one));
    reader->broadcast_event(domain::ChatEditedEvent{std::move(*shaped)});
  }
  co_return true;
}

async::Task<Result<bool>> delete_chat_message(Context& ctx, const domain::ChatMessageRef& input) {
  auto s = co_await signed_in(ctx.state(), false);
  if (!s) co_return std::unexpected(std::move(s.error()));
  // The event needs the conversation id, so it is looked up while the message still exists.
  // Without an answer the delete goes ahead and only the event is left out.
  auto conversation = co_await s->reader->conversation_of_message(input.message_id);
  const auto rest = s->reader->rest_context(s->token);
  auto rows = co_await pc::delete_message(rest, input.message_id);
  if (!rows) co_return std::unexpected(s->reader->report_failure(rows.error()));
  // A delete that changed no row (another member's message) did not delete anything.
  if (rows->empty()) co_return std::unexpected(s->reader->report_failure(ChatError{ChatErrorKind::Unreadable}));
  if (conversation) s->reader->broadcast_event(domain::ChatDeletedEvent{*conversation, input.message_id});
  co_return true;
}

async::Task<Result<bool>> report_chat_message(Context& ctx, const domain::ReportChatMessageInput& input) {
  auto s = co_await signed_in(ctx.state(), true);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto rest = s->reader->rest_context(s->token);
  auto done = co_await pc::report_message(rest, s->user_id, input.message_id, input.reason);
  if (!done) co_return std::unexpected(s->reader->report_failure(done.error()));
  s->reader->show_notice("Reported. A moderator will look at it.");
  co_return true;
}

async::Task<Result<bool>> toggle_chat_reaction(Context& ctx, const domain::ToggleChatReactionInput& input) {
  auto s = co_await signed_in(ctx.state(), true);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto rest = s->reader->rest_context(s->token);
  auto rows = co_await pc::toggle_reaction(rest, input.message_id, s->user_id, input.emoji);
  if (!rows) co_return std::unexpected(s->reader->report_failure(rows.error()));
  // The toggle has already succeeded here, so an unknown conversation costs the event but not the
  // result.
  auto conversation = co_await s->reader->conversation_of_message(input.message_id);
  if (conversation) {
    s->reader->broadcast_event(
        domain::ChatReactionsEvent{*conversation, input.message_id, pc::tally_reactions(*rows, s->user_id)});
  }
  co_return true;
}

async::Task<Result<JsonText>> load_chat_profile(Context& ctx) {
  auto s = co_await signed_in(ctx.state(), false);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto rest = s->reader->rest_context(s->token);
  auto row = co_await pc::load_own_profile(rest);
  if (!row) co_return std::unexpected(chat_error_to_command_error(row.error()));
  // No profile row counts as success and reaches the UI as JSON null. The check above it covers a
  // failed request, this one an empty answer.
  if (!*row) co_return JsonText{"null"};
  co_return JsonText{json::to_json(pc::chat_profile_from_row(**row))};
}

async::Task<Result<bool>> save_chat_profile(Context& ctx, const domain::ChatProfileUpdate& input) {
  auto s = co_await signed_in(ctx.state(), false);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto rest = s->reader->rest_context(s->token);
  auto saved = co_await pc::save_own_profile(rest, input);
  if (!saved) co_return std::unexpected(chat_error_to_command_error(saved.error()));
  // The id is read from the session because signed_in was called without need_user, which leaves
  // s->user_id empty. If nobody is signed in any more, the refresh is skipped and the save still
  // counts.
  if (auto user = s->reader->session().user_id()) co_await s->reader->refresh_own_profile(rest, *user);
  co_return true;
}

async::Task<Result<std::vector<domain::ChatPerson>>> search_chat_people(Context& ctx,
                                                                        const domain::ChatPeopleSearch& input) {
  auto s = co_await signed_in(ctx.state(), false);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto blocked = s->reader->blocked_users();
  // May be empty, in which case the loop below filters by the block list alone.
  const auto me = s->reader->session().user_id();
  const auto rest = s->reader->rest_context(s->token);
  auto rows = co_await pc::search_people(rest, input.query);
  if (!rows) co_return std::unexpected(chat_error_to_command_error(rows.error()));
  std::vector<domain::ChatPerson> people;
  for (const auto& row : *rows) {
    auto person = pc::chat_person_from_row(row);
    // Filtering happens after the search, so the list can be shorter than the provider's answer:
    // ten rows that include the user and two blocked people leave seven.
    if (blocked.contains(person.user_id) || (me && person.user_id == *me)) continue;
    people.push_back(std::move(person));
  }
  co_return std::move(people);
}

async::Task<Result<std::string>> start_chat_dm(Context& ctx, const domain::ChatUserRef& input) {
  auto s = co_await signed_in(ctx.state(), true);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto rest = s->reader->rest_context(s->token);
  auto row = co_await pc::start_dm(rest, s->user_id, input.user_id);
  if (!row) {
    // Only a refusal gets this sentence; for other kinds the optional stays empty.
    std::optional<std::string> sentence;
    if (row.error().kind == ChatErrorKind::Refused) sentence = "You cannot start a conversation with this person.";
    co_return std::unexpected(s->reader->report_failure(row.error(), std::move(sentence)));
  }
  // Awaited before the id is returned, so the reader has been through a sync by the time the UI
  // receives the new conversation.
  co_await s->reader->sync_conversations();
  co_return row->id;
}

async::Task<Result<bool>> delete_chat_dm(Context& ctx, const domain::ChatConversationRef& input) {
  auto s = co_await signed_in(ctx.state(), false);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto rest = s->reader->rest_context(s->token);
  auto done = co_await pc::delete_dm(rest, input.conversation_id);
  if (!done) co_return std::unexpected(chat_error_to_command_error(done.error()));
  // Reached only after a successful delete, so a failed one leaves the active conversation as it
  // was.
  s->reader->forget_active_conversation(input.conversation_id);
  co_await s->reader->sync_conversations();
  co_return true;
}

async::Task<Result<std::string>> create_chat_group(Context& ctx, const domain::CreateChatGroupInput& input) {
  auto s = co_await signed_in(ctx.state(), false);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto rest = s->reader->rest_context(s->token);
  auto id = co_await pc::create_group(rest, input.name, input.member_user_ids);
  if (!id) co_return std::unexpected(chat_error_to_command_error(id.error()));
  co_await s->reader->sync_conversations();
  co_return std::move(*id);
}

async::Task<Result<bool>> edit_chat_group(Context& ctx, const domain::EditChatGroupInput& input) {
  auto s = co_await signed_in(ctx.state(), false);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto rest = s->reader->rest_context(s->token);
  auto done = co_await pc::edit_group(rest, input.conversation_id, input.name, input.member_user_ids);
  if (!done) co_return std::unexpected(chat_error_to_command_error(done.error()));
  co_await s->reader->sync_conversations();
  co_return true;
}

async::Task<Result<bool>> set_chat_block(Context& ctx, const domain::SetChatBlockInput& input) {
  auto s = co_await signed_in(ctx.state(), true);
  if (!s) co_return std::unexpected(std::move(s.error()));
  // Blocking or unblocking oneself is refused before any request is made. This comparison is one
  // reason the command asks signed_in for the user id.
  if (input.user_id == s->user_id) co_return std::unexpected(as_command_error(ChatErrorKind::Refused));
  const auto rest = s->reader->rest_context(s->token);
  std::expected<void, ChatError> done;
  if (input.blocked) {
    done = co_await pc::block_user(rest, s->user_id, input.user_id);
  } else {
    done = co_await pc::unblock_user(rest, s->user_id, input.user_id);
  }
  if (!done) co_return std::unexpected(s->reader->report_failure(done.error()));
  // The block list is refreshed first, so the sync after it starts once that refresh has ended.
  co_await s->reader->refresh_blocked_users();
  co_await s->reader->sync_conversations();
  co_return true;
}

async::Task<Result<bool>> set_chat_presence(Context& ctx, const domain::SetChatPresenceInput& input) {
  auto reader = chat::chat_reader(ctx.state());
  if (!reader) co_return std::unexpected(no_reader());
  reader->set_presence(input.presence);
  co_return true;
}

async::Task<Result<bool>> mark_all_chat_read(Context& ctx) {
  auto reader = chat::chat_reader(ctx.state());
  if (!reader) co_return std::unexpected(no_reader());
  co_await reader->mark_all_read();
  co_return true;
}

async::Task<Result<std::string>> fetch_chat_image(Context& ctx, const domain::ChatImageRequest& input) {
  auto reader = chat::chat_reader(ctx.state());
  if (!reader) co_return std::unexpected(no_reader());
  // The name depends only on the object path, so a later request for the same path finds the file
  // stored by an earlier one.
  const auto destination = reader->images_folder() / chat::image_cache_name(input.path);
  auto look = [destination] {
    std::error_code ec;
    // Looks at the entry itself and does not follow a symbolic link. The error code overload
    // reports a missing file without throwing.
    return std::filesystem::exists(std::filesystem::symlink_status(destination, ec));
  };
  auto cached = co_await ctx.blocking(std::move(look), AppErrorKind::StorageUnavailable);
  // A hit is answered without asking for a token. A lookup that failed is treated like a miss and
  // leads to the download.
  if (cached && *cached) co_return path_text(destination);
  auto token = co_await reader->session().fresh_access_token(kTokenMargin);
  if (!token) co_return std::unexpected(chat_error_to_command_error(chat::token_failure(token.error())));
  // The local file name is made from a hash, but the request below uses the path as given, so it
  // has to pass this check first.
  if (!pc::storage_path(input.path)) co_return std::unexpected(as_command_error(ChatErrorKind::Refused));
  const auto rest = reader->rest_context(*token);
  auto fetched =
      co_await pc::download_object(rest, pc::image_bucket, input.path, pc::image_download_limit, destination);
  if (!fetched) co_return std::unexpected(chat_error_to_command_error(fetched.error()));
  co_return path_text(destination);
}

async::Task<Result<bool>> attach_chat_image(Context& ctx, const domain::AttachChatImageInput& input) {
  auto s = co_await signed_in(ctx.state(), true);
  if (!s) co_return std::unexpected(std::move(s.error()));
  // The lambda owns a copy of the path, so the blocking work does not depend on the lifetime of
  // input.
  auto read = [path = input.file_path] { return read_picture(path); };
  auto file = co_await ctx.blocking(std::move(read), AppErrorKind::StorageUnavailable);
  // This covers a blocking job that itself failed; the next line covers a job that ran but could
  // not deliver the picture.
  if (!file) co_return std::unexpected(as_command_error(ChatErrorKind::Refused));
  if (!file->ok) co_return std::unexpected(as_command_error(file->failure));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file->bytes.data()),
                                            file->bytes.size());
  // The type is taken from the content and not from the file name, so a JPEG named "a.png" is
  // still handled as a JPEG.
  const auto mime = journal_attachment::sniff_image_type(bytes);
  if (!mime) co_return std::unexpected(as_command_error(ChatErrorKind::Refused));
  std::string shown = "Image";
  const auto file_name = std::filesystem::path(input.file_path).filename().native();
  bool valid = !file_name.empty();
  for (std::size_t pos = 0; valid && pos < file_name.size();) {
    const std::size_t at = pos;
    // next_char gives U+FFFD for a malformed byte and also for a real U+FFFD in the name. The real
    // one is stored as the three bytes EF BF BD, so comparing them tells the two apart. A name
    // with a stray FF byte is therefore shown as "Image".
    if (text::next_char(file_name, pos) == U'\uFFFD' && file_name.compare(at, 3, "\xEF\xBF\xBD") != 0) valid = false;
  }
  if (valid) shown = file_name;
  // Conversation "c1" and user "u1" give "c1/u1/" followed by the generated name and the extension
  // for the sniffed type.
  const std::string object_path = fmt::format("{}/{}/{}.{}", input.conversation_id, s->user_id, object_name(bytes),
                                              image_extension_for_mime(*mime));
  if (!pc::storage_path(object_path)) co_return std::unexpected(as_command_error(ChatErrorKind::Refused));
  // Taken now because the upload moves the bytes away; after that neither file->bytes nor the span
  // over it may be used for the size.
  const std::uint64_t size = file->bytes.size();
  const auto rest = s->reader->rest_context(s->token);
  // The upload has to succeed before the message is posted, so no message is sent for a picture
  // whose upload failed.
  auto uploaded = co_await pc::upload_object(rest, pc::image_bucket, object_path, *mime, std::move(file->bytes));
  if (!uploaded) co_return std::unexpected(chat_error_to_command_error(uploaded.error()));
  std::string content = pc::picture_content(*mime, chat::chat_image_display_name(shown), object_path, size);
  auto posted = co_await s->reader->post_chat_message(input.conversation_id, std::move(content), std::nullopt);
  if (!posted) co_return std::unexpected(chat_error_to_command_error(posted.error()));
  co_return true;
}

}  // namespace kova::app::commands
