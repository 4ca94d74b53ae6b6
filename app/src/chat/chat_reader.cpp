// The chat reader: events, conversation sync, message history, posting and live updates.
#include "chat/chat_reader.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "chat/chat_session.hpp"
#include "core/error_conversions.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/chat_inputs.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/chat/shaping.hpp"
#include "kova/storage/chat.hpp"
#include "kova/storage/store.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::chat {

namespace {

namespace pc = provider::chat;
namespace sock = provider::chat::socket;
using domain::ChatConnectionState;
using domain::ChatConversation;
using domain::ChatConversationKind;
using domain::ChatEvent;
using domain::ChatMessage;
using domain::ChatPerson;
using domain::ChatPresence;

// Handed to every fresh_access_token call in this code, so reads, posts and live updates all ask
// for a token with the same margin left.
constexpr std::int64_t kTokenMargin = 60;

// The sort has to come first, as std::unique drops only neighbouring duplicates: {b, a, b} becomes
// {a, b, b} and then {a, b}. A profile request thus names each person once.
std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<ChatPerson> people_of(const std::vector<pc::ProfileRow>& rows) {
  std::vector<ChatPerson> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(pc::chat_person_from_row(row));
  return out;
}

// The pointer leads into the given people and holds only while that vector stands unchanged. Null
// means no profile was loaded for the user, and each caller has its own fallback for that.
const ChatPerson* find_person(std::span<const ChatPerson> people, std::string_view user_id) {
  for (const auto& p : people) {
    if (p.user_id == user_id) return &p;
  }
  return nullptr;
}

// Tells the backend calls which kind of conversation an id names, judged by the list given. The
// list may be empty, as when the store could not be read.
pc::ConversationKey key_of(std::span<const ChatConversation> conversations, std::string_view id) {
  for (const auto& c : conversations) {
    if (c.id != id) continue;
    switch (c.kind) {
      case ChatConversationKind::Direct: return pc::ConversationKey::Direct;
      case ChatConversationKind::Group: return pc::ConversationKey::Group;
      case ChatConversationKind::Channel: return pc::ConversationKey::Channel;
    }
  }
  // An id that is not in the list is treated as a channel, so reading and posting still go ahead
  // with that kind.
  return pc::ConversationKey::Channel;
}

// The first id that is set wins, in the order channel, direct, group. A row with none of them
// gives an empty result, and collect_reply_targets then skips the stored messages.
std::optional<std::string> conversation_of_row(const pc::MessageRow& row) {
  if (row.channel_id) return row.channel_id;
  if (row.dm_conversation_id) return row.dm_conversation_id;
  return row.group_conversation_id;
}

// Fills the unread and mention counts of every conversation but the active one.
void apply_unread_counts(std::vector<ChatConversation>& conversations,
                         const std::map<std::string, storage::chat::ChatUnreadCount>& counts,
                         const std::optional<std::string>& active) {
  for (auto& c : conversations) {
    // The open conversation keeps the counts it came with, which are zero for entries built by
    // load_conversations.
    if (active && c.id == *active) continue;
    if (auto it = counts.find(c.id); it != counts.end()) {
      c.unread = it->second.unread;
      c.mentions = it->second.mentions;
    }
  }
}

// Fills the counts from the store's unread marks; without a user, or when they cannot be read,
// the list stays uncounted.
void count_unread(storage::Store& store, std::vector<ChatConversation>& conversations,
                  const std::optional<std::string>& user, const std::optional<std::string>& active) {
  if (!user) return;
  if (auto counts = storage::chat::unread_counts(store, *user)) apply_unread_counts(conversations, *counts, active);
}

// Both callers pass the map held in State, so they hold mu_ while it is copied. The entries come
// out ordered by user id.
std::vector<domain::ChatPresenceEntry> presence_entries(const std::map<std::string, ChatPresence>& map) {
  std::vector<domain::ChatPresenceEntry> out;
  out.reserve(map.size());
  for (const auto& [user, presence] : map) out.push_back(domain::ChatPresenceEntry{user, presence});
  return out;
}

// Fills one message from a row with the batch's people, reaction rows and reply targets.
std::optional<ChatMessage> fill_message(const pc::MessageRow& row, std::span<const ChatPerson> people,
                                        std::span<const pc::ReactionRow> reactions, const ReplyTargets& targets,
                                        std::string_view user_id) {
  // A sender without a loaded profile stays empty; the message is still built from the row.
  std::optional<ChatPerson> sender;
  if (const auto* p = find_person(people, row.sender_id)) sender = *p;
  std::vector<pc::ReactionRow> own;
  // The reaction rows cover the whole batch of messages, so only those of this row may reach the
  // tally.
  for (const auto& r : reactions) {
    if (r.message_id == row.id) own.push_back(r);
  }
  std::optional<pc::ReplyQuote> reply;
  // A quote is added only when the target was found. Otherwise the shaping gets the row with its
  // reply id and no quoted text.
  if (row.reply_to_id) {
    if (auto it = targets.find(*row.reply_to_id); it != targets.end()) {
      reply = pc::ReplyQuote{it->second.first, it->second.second};
    }
  }
  return pc::chat_message_from_row(row, std::move(sender), pc::tally_reactions(own, user_id), reply);
}

}  // namespace

// Turns an error into the sentence shown to the user. A failed renewal gives two sentences: the
// renewal text, then the cause, found by one more call with the flag cleared. Without clearing it
// the call would never end. For example, renewal with Unreachable ends in "The community could not
// be reached."
std::string chat_error_sentence(const ChatError& error) {
  if (error.renewal) {
    ChatError cause = error;
    cause.renewal = false;
    return std::string(renewal_failed_sentence) + " " + chat_error_sentence(cause);
  }
  switch (error.kind) {
    case ChatErrorKind::Unreachable: return "The community could not be reached.";
    case ChatErrorKind::Server:
      // The status picks among three sentences: 500 has its own, 502 to 504 ask to try again
      // shortly, and others such as 501 or 505 get the general one.
      if (error.status == 500) return "The community had a problem saving that (500). Check the app log.";
      if (error.status >= 502 && error.status <= 504) return "The community is unavailable right now. Try again shortly.";
      return "The community returned an error. Check the app log.";
    case ChatErrorKind::SignedOut: return std::string(signed_out_sentence);
    case ChatErrorKind::RateLimited: return "You are sending messages too quickly.";
    case ChatErrorKind::Blocked: return "This conversation is blocked.";
    case ChatErrorKind::MessageTooLong: return "That message is too long.";
    case ChatErrorKind::UsernameTaken: return "Somebody already has that username.";
    case ChatErrorKind::UsernameInvalid: return "That username is not allowed.";
    case ChatErrorKind::Unconfirmed:
      return "Kova cannot tell whether the community service received this message; it may have been posted. "
             "Check the conversation before sending it again.";
    case ChatErrorKind::Redirected: return std::string(provider::chat::auth::redirect_sentence);
    // These two kinds share the closing sentence below the switch.
    case ChatErrorKind::Refused:
    case ChatErrorKind::Unreadable: break;
  }
  return "The community refused that.";
}

// Gives the bare handle used as the label of a quoted message. " @@ann " is trimmed to "@@ann" and
// loses both signs to give "ann". A handle of only "@" ends up empty, so the trimmed display name
// is used, which may be empty too.
std::string handle_without_at_sign(const ChatPerson& person) {
  std::string_view handle = text::trim(person.handle);
  while (handle.starts_with('@')) handle.remove_prefix(1);
  // Trimmed again because spaces may follow the sign: "@ ann" would otherwise keep its leading
  // space.
  handle = text::trim(handle);
  if (!handle.empty()) return std::string(handle);
  return std::string(text::trim(person.display_name));
}

// The current UTC time as text with milliseconds. All fields are padded to a fixed width, so 7 h 8
// min 9 s and 45 ms gives "T07:08:09.045Z" after the day, and comparing two marks as text also
// orders them in time.
std::string read_mark_now() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  // Rounding down to whole days gives midnight, so now - day is the time of day, from zero to just
  // under 24 hours.
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> t{now - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hours().count(),
                     t.minutes().count(), t.seconds().count(), t.subseconds().count());
}

// What the reader's methods share, read and written under mu_. No method holds mu_ across a
// co_await or while it sends an event: each copies what it needs, lets go, and then waits or
// broadcasts. New code should do the same, as several helpers take mu_ themselves.
struct ChatReader::State {
  // The conversation the user has open. It gets no unread counts, and a sync loads its newest
  // page.
  std::optional<std::string> active;
  // Set from the moment start_live_updates claims the connection until run_live ends or
  // clear_session takes it. Its presence is what live_running reports.
  std::optional<async::CancellationToken> live;
  std::uint64_t live_serial = 0;  // numbers the live connections
  // Numbers the pending messages, so that no two of one reader share an id.
  std::uint64_t post_sequence = 0;
  std::set<std::string> blocked;
  // The last full presence list from the socket, kept so that the next one can be compared with
  // it.
  std::map<std::string, ChatPresence> presence;
  ChatConnectionState connection = ChatConnectionState::Offline;
  // What the realtime socket last said, and its text: the connection as it is whenever no
  // refused sync or read says more.
  ChatConnectionState socket = ChatConnectionState::Offline;
  std::optional<std::string> socket_message;
  // A sync or a read was refused since: the connection shows offline with why, until the backend
  // answers again.
  bool refused = false;
  // Each call of sync_conversations takes the next number here as its ticket.
  std::uint64_t syncs_asked = 0;
  // The highest ticket that a finished run has answered. A waiting call whose ticket is not above
  // it needs no run of its own.
  std::uint64_t syncs_covered = 0;
  std::size_t syncs_run = 0;
};

// Only the sending ends of both channels are kept; receivers are made later by subscribing. The
// presence flag starts at 0, which published_presence reads as Online.
ChatReader::ChatReader(std::shared_ptr<ChatSession> session, std::shared_ptr<storage::Store> store,
                       std::filesystem::path images_folder, async::CancellationToken shutdown,
                       std::optional<std::string> socket_ca_pem)
    : session_(std::move(session)),
      store_(std::move(store)),
      images_(std::move(images_folder)),
      shutdown_(std::move(shutdown)),
      socket_ca_pem_(std::move(socket_ca_pem)),
      events_(async::broadcast::channel<ChatEvent>(chat_event_capacity).first),
      presence_(async::watch::channel<sock::PresenceFlag>(0).first),
      state_(std::make_unique<State>()) {}

// Defined here because State is complete only in this source file, and deleting it through its
// pointer needs the full type.
ChatReader::~ChatReader() = default;

// ---- events ----

async::broadcast::Receiver<ChatEvent> ChatReader::subscribe() const { return events_.subscribe(); }

// The result of the send is dropped, so an event that reaches nobody is no failure for the caller.
void ChatReader::broadcast_event(ChatEvent event) const { (void)events_.send(std::move(event)); }

// Changes only the connection that is shown. What the socket last said and the refusal mark stay,
// so callers that mean to change those do it first.
void ChatReader::set_connection_state(ChatConnectionState state, std::optional<std::string> message) {
  {
    std::lock_guard lock(mu_);
    state_->connection = state;
  }
  broadcast_event(domain::ChatConnectionEvent{state, std::move(message)});
}

// News from the socket outranks an earlier refusal, so the mark is cleared and a later
// backend_answered has nothing to restore. The lock is released before set_connection_state, which
// takes it again.
void ChatReader::set_socket_state(ChatConnectionState state, std::optional<std::string> message) {
  {
    std::lock_guard lock(mu_);
    state_->socket = state;
    state_->socket_message = message;
    state_->refused = false;
  }
  set_connection_state(state, std::move(message));
}

// Leaves the socket's own state alone so that it can come back. With the socket Live, a refused
// sync shows Offline with the notice, and the next answer from the backend shows Live again.
void ChatReader::refuse_connection(std::string notice) {
  {
    std::lock_guard lock(mu_);
    state_->refused = true;
  }
  set_connection_state(ChatConnectionState::Offline, std::move(notice));
}

// Called after a successful sync, page read or post. Without a refusal it returns early, so
// ordinary successes send no connection event.
void ChatReader::backend_answered() {
  ChatConnectionState state = ChatConnectionState::Offline;
  std::optional<std::string> message;
  {
    std::lock_guard lock(mu_);
    if (!state_->refused) return;
    state_->refused = false;
    state = state_->connection = state_->socket;
    message = state_->socket_message;
  }
  broadcast_event(domain::ChatConnectionEvent{state, std::move(message)});
}

// Carries a text to subscribers in a connection event that repeats the current state. The notice
// itself changes nothing about the connection.
void ChatReader::show_notice(std::string text) {
  const auto state = connection_state();
  broadcast_event(domain::ChatConnectionEvent{state, std::move(text)});
}

// Tells a failure twice: as a notice to the subscribers and as the returned error to the caller. A
// given sentence replaces only the notice; the returned error still comes from the original one.
CommandError ChatReader::report_failure(const ChatError& error, std::optional<std::string> sentence) {
  show_notice(sentence ? std::move(*sentence) : chat_error_sentence(error));
  return chat_error_to_command_error(error);
}

ChatConnectionState ChatReader::connection_state() const {
  std::lock_guard lock(mu_);
  return state_->connection;
}

// ---- state ----

std::set<std::string> ChatReader::blocked_users() const {
  std::lock_guard lock(mu_);
  return state_->blocked;
}

std::optional<std::string> ChatReader::active_conversation() const {
  std::lock_guard lock(mu_);
  return state_->active;
}

void ChatReader::set_active_conversation(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  state_->active = std::move(id);
}

// Clears the choice only while this conversation is still the open one. If the user has moved on
// to another, or none is open, nothing changes.
void ChatReader::forget_active_conversation(std::string_view id) {
  std::lock_guard lock(mu_);
  if (state_->active == id) state_->active.reset();
}

std::map<std::string, ChatPresence> ChatReader::presence_map() const {
  std::lock_guard lock(mu_);
  return state_->presence;
}

// Ends the live connection and forgets what belongs to it, without sending an event. The blocked
// users and the presence map stay until forget_user. The live serial is kept too, so that a
// connection started later gets a new number.
void ChatReader::clear_session() {
  std::optional<async::CancellationToken> live;
  {
    std::lock_guard lock(mu_);
    live = std::move(state_->live);
    // Needed after the move: a moved-from optional still holds a value, and live_running would go
    // on reporting a connection.
    state_->live.reset();
    state_->active.reset();
    state_->connection = ChatConnectionState::Offline;
    state_->socket = ChatConnectionState::Offline;
    state_->socket_message.reset();
    state_->refused = false;
  }
  // Cancelled after the lock is released. The token reaches both the socket task and run_live, so
  // both stop.
  if (live) live->cancel();
}

// Drops what was learned for one user. The connection state and a running live connection are left
// to clear_session.
void ChatReader::forget_user() {
  std::lock_guard lock(mu_);
  state_->active.reset();
  state_->blocked.clear();
  state_->presence.clear();
}

// ---- the store ----

async::Task<std::vector<ChatConversation>> ChatReader::stored_conversations() const {
  // The job takes its own share of the store, which keeps it alive on the blocking pool. No store
  // and a failed read both give an empty list, so callers cannot tell these from a store without
  // conversations.
  auto store = store_;
  if (!store) co_return std::vector<ChatConversation>{};
  auto job = [store] { return storage::chat::list_conversations(*store); };
  auto listed = co_await async::run_blocking(std::move(job));
  if (!listed) co_return std::vector<ChatConversation>{};
  co_return std::move(*listed);
}

async::Task<std::vector<ChatMessage>> ChatReader::stored_messages(std::string conversation_id) const {
  auto store = store_;
  if (!store) co_return std::vector<ChatMessage>{};
  auto job = [store, id = std::move(conversation_id)] { return storage::chat::list_messages(*store, id); };
  auto listed = co_await async::run_blocking(std::move(job));
  if (!listed) co_return std::vector<ChatMessage>{};
  co_return std::move(*listed);
}

async::Task<void> ChatReader::save_messages(std::vector<ChatMessage> messages) const {
  auto store = store_;
  // An empty batch makes no trip to the blocking pool. A failed save is ignored, and the caller
  // goes on with the messages it has.
  if (!store || messages.empty()) co_return;
  auto job = [store, messages = std::move(messages)] { (void)storage::chat::save_messages(*store, messages); };
  co_await async::run_blocking(std::move(job));
}

// Saves a message and tells on_new_message what to do next. An unknown conversation leaves known
// false. In a known one, the user's own message or one in the open conversation moves the read
// mark and leaves counted empty. Any other message fills counted with the list to show. The job
// borrows message and out, which works because this coroutine waits for it to end.
async::Task<ChatReader::StoredNewMessage> ChatReader::store_new_message(const ChatMessage& message) const {
  StoredNewMessage out;
  auto store = store_;
  if (!store) co_return out;
  // Read once before the job starts, so that the read mark and the counts are decided on the same
  // open conversation and user.
  const auto active = active_conversation();
  const auto user = session_->user_id();
  // With nobody signed in the user is empty and equals no sender, so no message counts as the
  // user's own.
  const bool mine = user == message.sender_id;
  const bool active_one = active == message.conversation_id;
  // One trip to the blocking pool for what a new message asks of the store: the save (its
  // failure ignored), the list (a failure reads as empty), then either the read mark or the
  // counts the conversation list is shown with.
  auto job = [store, &message, &out, mine, active_one, &active, &user, at = read_mark_now()] {
    (void)storage::chat::save_messages(*store, std::span<const ChatMessage>(&message, 1));
    auto listed = storage::chat::list_conversations(*store);
    auto conversations = listed ? std::move(*listed) : std::vector<ChatConversation>{};
    out.known = std::any_of(conversations.begin(), conversations.end(),
                            [&](const ChatConversation& c) { return c.id == message.conversation_id; });
    // Without a stored conversation there is nothing to mark or count; the caller asks for a sync
    // instead.
    if (!out.known) return;
    if (mine || active_one) {
      (void)storage::chat::mark_read(*store, message.conversation_id, at);
      return;
    }
    count_unread(*store, conversations, user, active);
    out.counted = std::move(conversations);
  };
  co_await async::run_blocking(std::move(job));
  co_return out;
}

// True only when the store was there and its clearing succeeded.
async::Task<bool> ChatReader::clear_store() const {
  auto store = store_;
  if (!store) co_return false;
  auto job = [store] { return storage::chat::clear(*store).has_value(); };
  auto cleared = co_await async::run_blocking(std::move(job));
  co_return cleared;
}

// ---- subscriptions ----

async::Task<ChatEvent> ChatReader::snapshot_for_subscriber() const {
  // A first picture for a new subscriber, built from the store and the shared state alone, so it
  // needs neither a token nor the backend.
  domain::ChatResetEvent reset;
  reset.conversations = co_await stored_conversations();
  auto active = active_conversation();
  // With nothing open, the first stored conversation fills the picture. It is not made the active
  // one, so its unread marks stay as they are.
  if (!active && !reset.conversations.empty()) active = reset.conversations.front().id;
  if (active) {
    domain::ChatMessagesPage page;
    page.conversation_id = *active;
    page.messages = co_await stored_messages(*active);
    page.has_more = false;
    reset.active = std::move(page);
  }
  {
    // Connection and presence are copied under one lock, after the store reads, so the two belong
    // to the same moment.
    std::lock_guard lock(mu_);
    reset.presence = presence_entries(state_->presence);
    reset.connection = state_->connection;
  }
  co_return ChatEvent(std::move(reset));
}

// ---- conversation sync ----

pc::RestContext ChatReader::rest_context(const AccessToken& token) const {
  // The context only views the token text and points at the session's backend. The token must
  // outlive the context and each call that uses it.
  return pc::RestContext{&session_->backend(), token.token.view(), shutdown_};
}

// Joins calls that come close together. If A holds ticket 1 and runs while B (2) and C (3) ask, B
// goes next, sees 1 covered and starts a run that covers 3. C then finds 3 covered and returns.
// Three calls cost two runs. A run already under way does not count for a new call, since it may
// have read the backend before the change.
async::Task<void> ChatReader::sync_conversations() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    ticket = ++state_->syncs_asked;
  }
  auto guard = co_await sync_mu_.lock();
  std::uint64_t covers = 0;
  {
    std::lock_guard lock(mu_);
    // A run that started after this call asked covered it.
    if (state_->syncs_covered >= ticket) co_return;
    // Taken before the run starts. Calls that ask during the run get higher tickets and so need
    // another one.
    covers = state_->syncs_asked;
  }
  co_await run_sync();
  std::lock_guard lock(mu_);
  // A run that was refused also counts as covering its callers; they do not each try again.
  state_->syncs_covered = covers;
  ++state_->syncs_run;
}

std::size_t ChatReader::syncs_run() const {
  std::lock_guard lock(mu_);
  return state_->syncs_run;
}

// Brings the list, the counts and the open page up to date, then sends them in one reset event. A
// failure before the list is complete returns early and leaves the stored list as it was.
async::Task<void> ChatReader::run_sync() {
  auto token = co_await session_->fresh_access_token(kTokenMargin);
  if (!token) {
    const ChatError failure = token_failure(token.error());
    // A failed renewal is marked as a refusal, which the next answer undoes. Being signed out only
    // sets the shown state, so it stays until something sets the connection again.
    if (failure.renewal) {
      refuse_connection(chat_error_sentence(failure));
    } else {
      set_connection_state(ChatConnectionState::Offline, std::string(not_signed_in_text));
    }
    co_return;
  }
  auto user = session_->user_id();
  if (!user) co_return;
  const auto ctx = rest_context(*token);
  // Comes before the page of the open conversation is read, because fetch_message_page leaves out
  // messages by the blocked users held at that moment.
  co_await refresh_blocked_users();
  co_await refresh_own_profile(ctx, *user);
  auto loaded = co_await load_conversations(ctx, *user);
  if (!loaded) {
    // A redirect is named as the commands name it: asking again leads there again.
    std::string notice = loaded.error().kind == ChatErrorKind::Redirected ? chat_error_sentence(loaded.error())
                                                                          : std::string(unreachable_sentence);
    refuse_connection(std::move(notice));
    co_return;
  }
  // The backend answers again: the connection is what the socket says, and the reset says so.
  backend_answered();
  std::vector<ChatConversation> conversations = std::move(*loaded);
  // Reached only with a complete list, since this replaces the stored one. The job borrows the
  // conversations, which are moved away only after the last step that reads them.
  if (auto store = store_) {
    auto job = [store, &conversations] { (void)storage::chat::replace_conversations(*store, conversations); };
    co_await async::run_blocking(std::move(job));
  }
  // The entries were built with zero counts; the unread marks in the store supply the real ones.
  co_await refresh_unread_counts(conversations);
  domain::ChatResetEvent reset;
  if (auto active = active_conversation()) {
    auto page = co_await fetch_message_page(*token, *user, conversations, *active, std::nullopt);
    // A failed page does not stop the reset: the new list is still sent, only without an open
    // page.
    if (page) {
      co_await save_messages(page->messages);
      reset.active = std::move(*page);
    }
  }
  reset.conversations = std::move(conversations);
  {
    std::lock_guard lock(mu_);
    reset.connection = state_->connection;
    reset.presence = presence_entries(state_->presence);
  }
  broadcast_event(ChatEvent(std::move(reset)));
}

// Fetches its own token, so it also works outside a sync. On any failure the old set stays: a
// passing fault must not make blocked users visible again.
async::Task<void> ChatReader::refresh_blocked_users() {
  auto token = co_await session_->fresh_access_token(kTokenMargin);
  if (!token) co_return;
  auto user = session_->user_id();
  if (!user) co_return;
  const auto ctx = rest_context(*token);
  auto rows = co_await pc::load_blocks(ctx, *user);
  if (!rows) co_return;
  std::set<std::string> blocked;
  for (auto& row : *rows) blocked.insert(std::move(row.blocked_id));
  // The new set was built without the lock and goes in as a whole, so readers see either the old
  // set or the new one.
  std::lock_guard lock(mu_);
  state_->blocked = std::move(blocked);
}

async::Task<void> ChatReader::refresh_own_profile(const pc::RestContext& ctx, std::string user_id) {
  std::vector<std::string> ids{user_id};
  auto rows = co_await pc::load_profiles(ctx, std::move(ids));
  if (!rows) co_return;
  const auto people = people_of(*rows);
  // The session keeps its earlier names when the read fails or has no row for the user.
  if (const auto* me = find_person(people, user_id)) session_->set_profile_names(me->handle, me->display_name);
}

// Builds the list in the order channels, direct conversations, groups. Each stage needs ids from
// the one before, so the requests run one after another. The context is borrowed and must live
// until the load has ended.
async::Task<std::expected<std::vector<ChatConversation>, ChatError>> ChatReader::load_conversations(
    const pc::RestContext& ctx, std::string user_id) {
  auto channels = co_await pc::load_channels(ctx);
  if (!channels) co_return std::unexpected(channels.error());
  std::vector<ChatConversation> out;
  for (const auto& row : *channels) out.push_back(pc::channel_conversation_entry(row, 0, 0));

  // Any failed read fails the whole load, so that a passing fault never stands in for the list
  // (a shorter list would replace the stored one); an answer without rows is no failure.
  auto dms = co_await pc::load_own_dms(ctx, user_id);
  if (!dms) co_return std::unexpected(dms.error());
  if (!dms->empty()) {
    std::vector<std::string> others;
    // A row holds both users, and the other person is whichever is not the viewer. If user1_id is
    // the viewer, user2_id is taken; otherwise user1_id is.
    for (const auto& row : *dms) others.push_back(row.user1_id == user_id ? row.user2_id : row.user1_id);
    auto profiles = co_await pc::load_profiles(ctx, sorted_unique(others));
    if (!profiles) co_return std::unexpected(profiles.error());
    const auto people = people_of(*profiles);
    for (const auto& row : *dms) {
      const std::string& other = row.user1_id == user_id ? row.user2_id : row.user1_id;
      std::optional<ChatPerson> person;
      // Without a profile the entry is still made, from the bare id of the other user.
      if (const auto* p = find_person(people, other)) person = *p;
      out.push_back(pc::direct_conversation_entry(row.id, person, other, row.requested_by, row.accepted_at, user_id,
                                                  0, 0));
    }
  }

  auto memberships = co_await pc::load_own_memberships(ctx, user_id);
  if (!memberships) co_return std::unexpected(memberships.error());
  // No memberships is a normal end: the channels and direct conversations are the whole list.
  if (memberships->empty()) co_return out;
  std::vector<std::string> group_ids;
  for (const auto& row : *memberships) group_ids.push_back(row.group_id);
  auto groups = co_await pc::load_groups(ctx, std::move(group_ids));
  if (!groups) co_return std::unexpected(groups.error());
  if (groups->empty()) co_return out;
  // Members are asked for only in the groups that came back, which may be fewer than the
  // memberships name.
  std::vector<std::string> listed;
  for (const auto& g : *groups) listed.push_back(g.id);
  auto members = co_await pc::load_group_members(ctx, std::move(listed));
  if (!members) co_return std::unexpected(members.error());
  const std::vector<pc::GroupMemberRow> member_rows = std::move(*members);
  std::vector<std::string> member_ids;
  for (const auto& m : member_rows) member_ids.push_back(m.user_id);
  std::vector<ChatPerson> people;
  if (!member_ids.empty()) {
    auto profiles = co_await pc::load_profiles(ctx, sorted_unique(std::move(member_ids)));
    if (!profiles) co_return std::unexpected(profiles.error());
    people = people_of(*profiles);
  }
  for (const auto& g : *groups) {
    auto entry = pc::group_conversation_entry(g.id, g.name.value_or(""), 0, 0);
    for (const auto& m : member_rows) {
      // The members of all groups come in one answer, so each group picks out its own.
      if (m.group_id != g.id) continue;
      domain::ChatMember member;
      member.user_id = m.user_id;
      member.is_admin = m.role == "admin";
      if (const auto* p = find_person(people, m.user_id)) {
        member.handle = p->handle;
        member.display_name = p->display_name;
        member.presence = p->presence;
      } else {
        // A member whose profile did not come stays in the group under a placeholder name, so the
        // member list keeps its length.
        member.handle = "unknown";
        member.display_name = "Unknown";
        member.presence = ChatPresence::Offline;
      }
      // Only the viewer's own row decides this; other admins in the group do not affect it.
      if (m.user_id == user_id && member.is_admin) entry.viewer_is_admin = true;
      entry.members.push_back(std::move(member));
    }
    out.push_back(std::move(entry));
  }
  co_return std::move(out);
}

async::Task<void> ChatReader::refresh_unread_counts(std::vector<ChatConversation>& conversations) const {
  auto user = session_->user_id();
  auto store = store_;
  if (!user || !store) co_return;
  auto job = [store, user = *user] { return storage::chat::unread_counts(*store, user); };
  auto counts = co_await async::run_blocking(std::move(job));
  if (!counts) co_return;
  // The open conversation is looked up after the counts were read, so one opened during that read
  // is also left uncounted.
  apply_unread_counts(conversations, *counts, active_conversation());
}

async::Task<std::vector<ChatConversation>> ChatReader::counted_conversations() const {
  auto store = store_;
  if (!store) co_return std::vector<ChatConversation>{};
  // The list and the counts in one trip to the blocking pool; a failed list reads as empty.
  auto job = [store, user = session_->user_id(), active = active_conversation()] {
    std::vector<ChatConversation> conversations;
    if (auto listed = storage::chat::list_conversations(*store)) conversations = std::move(*listed);
    count_unread(*store, conversations, user, active);
    return conversations;
  };
  co_return co_await async::run_blocking(std::move(job));
}

// ---- history ----

namespace {
// Holds what it reads with (the session and a share of the token), so it may outlive its caller.
pc::ChatTask<std::vector<pc::ReactionRow>> reactions_of(std::shared_ptr<ChatSession> session, TokenShare token,
                                                         async::CancellationToken stop,
                                                         std::vector<std::string> message_ids) {
  // The context views the token held in this coroutine's own frame, so the read does not depend on
  // the caller's copy.
  const pc::RestContext ctx{&session->backend(), token.view(), std::move(stop)};
  auto rows = co_await pc::load_reactions(ctx, std::move(message_ids));
  // Wiped only once the read has ended, as the context views this text until then.
  token.wipe();
  co_return rows;
}
}  // namespace

// Reads one page and fills in people, reactions and quotes. Only a failed message read fails the
// page; missing profiles or reactions just leave those parts out. The token and the conversations
// are borrowed for the whole call.
async::Task<std::expected<domain::ChatMessagesPage, ChatError>> ChatReader::fetch_message_page(
    const AccessToken& token, std::string user_id, std::span<const ChatConversation> conversations,
    std::string conversation_id, std::optional<std::string> cursor) {
  const auto ctx = rest_context(token);
  const auto key = key_of(conversations, conversation_id);
  auto rows = co_await pc::load_message_page(ctx, key, conversation_id, std::move(cursor));
  if (!rows) co_return std::unexpected(rows.error());
  // The page is passed on in the reverse of the order in which the rows were read.
  std::reverse(rows->begin(), rows->end());
  domain::ChatMessagesPage page;
  page.conversation_id = conversation_id;
  // Judged by the rows read, before blocked senders are dropped. If a full page loses three
  // messages that way, it is shorter than the limit but still reports that more may follow.
  page.has_more = rows->size() == static_cast<std::size_t>(storage::chat::listed_messages);
  if (rows->empty()) co_return page;
  std::vector<std::string> senders;
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    senders.push_back(row.sender_id);
    ids.push_back(row.id);
  }
  // The reactions are read beside the senders' profiles.
  auto reactions = async::spawn(reactions_of(session_, token.token, shutdown_, std::move(ids)));
  auto profiles = co_await pc::load_profiles(ctx, sorted_unique(std::move(senders)));
  std::vector<ChatPerson> people;
  if (profiles) people = people_of(*profiles);
  std::vector<pc::ReactionRow> reaction_rows;
  // Two things can fail here, the spawned task and the read inside it, so both layers are tested.
  // Either failure leaves the messages without reactions.
  if (auto joined = co_await reactions.join(); joined && *joined) reaction_rows = std::move(**joined);
  const auto targets = co_await collect_reply_targets(conversation_id, *rows, people);
  const auto blocked = blocked_users();
  for (const auto& row : *rows) {
    if (blocked.contains(row.sender_id)) continue;
    // A row that cannot be shaped into a message is left out, and the rest of the page stands.
    if (auto m = fill_message(row, people, reaction_rows, targets, user_id)) page.messages.push_back(std::move(*m));
  }
  co_return page;
}

async::Task<std::expected<domain::ChatMessagesPage, ChatError>> ChatReader::load_messages(
    std::string conversation_id, std::optional<std::string> before_message_id) {
  // No message id means the conversation is being opened: it becomes the active one and is marked
  // read before any token is asked for, so this happens even when the read then fails. Paging back
  // through older messages changes neither.
  if (!before_message_id) {
    set_active_conversation(conversation_id);
    co_await mark_conversation_read(conversation_id);
  }
  auto token = co_await session_->fresh_access_token(kTokenMargin);
  if (!token) co_return std::unexpected(token_failure(token.error()));
  auto user = session_->user_id();
  if (!user) co_return std::unexpected(ChatError{ChatErrorKind::SignedOut});
  const auto ctx = rest_context(*token);
  // An older page starts before the given message: its time from the cache (any of the cached
  // messages), else from the backend; neither gives the newest page.
  const bool older = before_message_id && !before_message_id->empty();
  std::vector<ChatConversation> conversations;
  std::optional<std::string> cursor;
  if (auto store = store_) {
    // The stored conversations and the cached time in one trip to the blocking pool.
    auto job = [store, &conversations, &cursor, &conversation_id, &before_message_id, older] {
      // The list serves only to tell which kind of conversation is read. If it cannot be read,
      // key_of falls back to a channel.
      if (auto listed = storage::chat::list_conversations(*store)) conversations = std::move(*listed);
      if (!older) return;
      auto cached = storage::chat::message_created_at(*store, conversation_id, *before_message_id);
      // The outer test is for a failed read, the inner one for a message that is not stored. Both
      // leave the cursor empty, and the backend is asked next.
      if (cached && *cached) cursor = std::move(**cached);
    };
    co_await async::run_blocking(std::move(job));
  }
  if (older && !cursor) {
    auto row = co_await pc::load_message(ctx, *before_message_id);
    if (row && *row) cursor = (*row)->created_at;
  }
  auto page = co_await fetch_message_page(*token, *user, conversations, conversation_id, std::move(cursor));
  if (!page) co_return std::unexpected(page.error());
  // Ends an earlier refusal, so a successful read brings back the socket's state without waiting
  // for the next sync.
  backend_answered();
  co_await save_messages(page->messages);
  co_return std::move(*page);
}

// Turns a single row into a full message, for posted, new and changed rows alike. Nothing comes
// back when no token or user is there or the row cannot be shaped. The row is borrowed, so the
// caller keeps it until this ends.
async::Task<std::optional<ChatMessage>> ChatReader::shape_message_row(const pc::MessageRow& row) {
  auto token = co_await session_->fresh_access_token(kTokenMargin);
  if (!token) co_return std::nullopt;
  auto user = session_->user_id();
  if (!user) co_return std::nullopt;
  const auto ctx = rest_context(*token);
  // The reactions are read beside the sender's profile: one round trip of waiting, not two.
  auto reactions = async::spawn(reactions_of(session_, token->token, shutdown_, {row.id}));
  std::vector<std::string> senders{row.sender_id};
  auto profiles = co_await pc::load_profiles(ctx, std::move(senders));
  std::vector<ChatPerson> people;
  if (profiles) people = people_of(*profiles);
  std::vector<pc::ReactionRow> reaction_rows;
  if (auto joined = co_await reactions.join(); joined && *joined) reaction_rows = std::move(**joined);
  std::span<const pc::MessageRow> one(&row, 1);
  // The batch is just this one row, so the quoted message is looked for among the stored ones.
  const auto targets = co_await collect_reply_targets(conversation_of_row(row), one, people);
  co_return fill_message(row, people, reaction_rows, targets, *user);
}

// Finds the label and text of each quoted message, first in the batch and then among the stored
// messages. A target found in neither is missing from the result, and its reply is shown without a
// quote.
async::Task<ReplyTargets> ChatReader::collect_reply_targets(std::optional<std::string> conversation_id,
                                                            std::span<const pc::MessageRow> rows,
                                                            std::span<const ChatPerson> people) const {
  std::set<std::string, std::less<>> wanted;
  for (const auto& row : rows) {
    if (row.reply_to_id) wanted.insert(*row.reply_to_id);
  }
  ReplyTargets out;
  if (wanted.empty()) co_return out;
  for (const auto& row : rows) {
    // Deleted rows are not quoted from the batch.
    if (!wanted.contains(row.id) || row.deleted) continue;
    std::string label;
    if (const auto* p = find_person(people, row.sender_id)) label = handle_without_at_sign(*p);
    out.insert_or_assign(row.id, std::pair{std::move(label), row.content});
  }
  // The store is read only if a target is still open and the conversation is known. With three
  // targets and two of them in the batch, one read looks for the third.
  if (out.size() == wanted.size() || !conversation_id) co_return out;
  const auto cached = co_await stored_messages(*conversation_id);
  for (const auto& m : cached) {
    // A target already taken from the batch is kept, as those rows were just read. Stored messages
    // with blank text give nothing to quote.
    if (!wanted.contains(m.id) || out.contains(m.id) || text::trim(m.content).empty()) continue;
    std::string label;
    if (m.sender) label = handle_without_at_sign(*m.sender);
    out.emplace(m.id, std::pair{std::move(label), m.content});
  }
  co_return std::move(out);
}

// Gives the kind of any conversation, not just channels, and answers Channel for an id that is not
// stored.
async::Task<pc::ConversationKey> ChatReader::find_channel_by_id(std::string conversation_id) const {
  const auto conversations = co_await stored_conversations();
  co_return key_of(conversations, conversation_id);
}

// Searches the stored messages one conversation at a time, with a trip to the store for each, and
// stops at the first match. A message that is not stored gives an empty result.
async::Task<std::optional<std::string>> ChatReader::conversation_of_message(std::string message_id) const {
  const auto conversations = co_await stored_conversations();
  for (const auto& c : conversations) {
    const auto messages = co_await stored_messages(c.id);
    for (const auto& m : messages) {
      if (m.id == message_id) co_return c.id;
    }
  }
  co_return std::nullopt;
}

async::Task<void> ChatReader::mark_conversation_read(std::string conversation_id) const {
  auto store = store_;
  if (!store) co_return;
  // The time is taken when the job is built, not when the blocking pool gets to it.
  auto job = [store, id = std::move(conversation_id), at = read_mark_now()] {
    (void)storage::chat::mark_read(*store, id, at);
  };
  co_await async::run_blocking(std::move(job));
}

async::Task<void> ChatReader::mark_all_read() {
  if (auto store = store_) {
    auto job = [store, at = read_mark_now()] { (void)storage::chat::mark_all_read(*store, at); };
    co_await async::run_blocking(std::move(job));
  }
  // Counted after the marks are written, so subscribers get the list as it stands with them.
  auto counted = co_await counted_conversations();
  broadcast_event(domain::ChatConversationsEvent{std::move(counted)});
}

// ---- posting ----

ChatMessage ChatReader::pending_message(std::string conversation_id, std::string sender_id, std::string content,
                                        std::optional<std::string> reply_to_id,
                                        std::span<const ChatMessage> stored) {
  // Builds the message shown while a post is on its way. The number is taken under the lock, so
  // two posts at the same time get different ids.
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    number = ++state_->post_sequence;
  }
  ChatMessage m;
  // The first post gets "pending:1". post_chat_message uses this id to take the placeholder away
  // again.
  m.id = "pending:" + std::to_string(number);
  m.conversation_id = std::move(conversation_id);
  m.sender_id = std::move(sender_id);
  m.content = std::move(content);
  if (reply_to_id) {
    for (const auto& s : stored) {
      if (s.id != *reply_to_id) continue;
      // A quoted message with blank text adds no excerpt or name; the reply id alone is kept.
      if (!text::trim(s.content).empty()) {
        m.reply_to_excerpt = pc::message_preview(s.content);
        if (s.sender) {
          auto label = handle_without_at_sign(*s.sender);
          if (!label.empty()) m.reply_to_sender = std::move(label);
        }
      }
      break;
    }
  }
  // Moved only here, because the search above still compares against it.
  m.reply_to_id = std::move(reply_to_id);
  m.created_at = pc::edit_time_stamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now()));
  m.pending = true;
  return m;
}

// Shows a placeholder, sends, removes the placeholder, then shows the real message. Failures
// before the placeholder, such as a missing token, leave nothing on screen to remove.
async::Task<std::expected<void, ChatError>> ChatReader::post_chat_message(std::string conversation_id,
                                                                          std::string content,
                                                                          std::optional<std::string> reply_to_id) {
  // Checked before a token is asked for, so a text outside the limit costs no request.
  if (!domain::chat_text_within_limit(content)) {
    show_notice("That message is empty or too long.");
    co_return std::unexpected(ChatError{ChatErrorKind::Refused});
  }
  auto token = co_await session_->fresh_access_token(kTokenMargin);
  if (!token) co_return std::unexpected(token_failure(token.error()));
  auto user = session_->user_id();
  if (!user) co_return std::unexpected(ChatError{ChatErrorKind::SignedOut});
  std::vector<ChatMessage> stored;
  // The stored messages serve only the quote, so a post that replies to nothing skips the read.
  if (reply_to_id) stored = co_await stored_messages(conversation_id);
  auto pending = pending_message(conversation_id, *user, content, reply_to_id, stored);
  // Copied before the message is moved into its event, since the placeholder is removed by this id
  // later.
  const std::string pending_id = pending.id;
  broadcast_event(domain::ChatMessageEvent{std::move(pending)});
  const auto key = co_await find_channel_by_id(conversation_id);
  const auto ctx = rest_context(*token);
  auto sent = co_await pc::send_message(ctx, key, conversation_id, *user, std::move(content), std::move(reply_to_id));
  // Sent whether or not the post succeeded, and before the real message, so the placeholder never
  // stays behind or stands beside it.
  broadcast_event(domain::ChatDeletedEvent{conversation_id, pending_id});
  if (!sent) {
    (void)report_failure(sent.error());
    co_return std::unexpected(sent.error());
  }
  backend_answered();
  // The backend has already accepted the message here. If it cannot be shaped, nothing more is
  // shown, but the result is still a success.
  if (auto shaped = co_await shape_message_row(*sent)) {
    std::vector<ChatMessage> one{*shaped};
    co_await save_messages(std::move(one));
    broadcast_event(domain::ChatMessageEvent{std::move(*shaped)});
  }
  co_return std::expected<void, ChatError>{};
}

// ---- presence and live updates ----

void ChatReader::set_presence(ChatPresence presence) {
  // The flag knows two values: Online is 0 and everything else is 1.
  const sock::PresenceFlag flag = presence == ChatPresence::Online ? 0 : 1;
  presence_.send_if_modified([flag](sock::PresenceFlag& held) {
    // Returning false for an unchanged flag keeps the watchers from being woken for nothing.
    if (held == flag) return false;
    held = flag;
    return true;
  });
}

ChatPresence ChatReader::published_presence() const {
  // Reads the flag back, which cannot tell Idle from Offline: after set_presence(Offline) this
  // gives Idle.
  return *presence_.borrow() == 1 ? ChatPresence::Idle : ChatPresence::Online;
}

// Treats the list as the whole picture and sends only the differences. If a was Online and b Idle,
// and the list holds a Idle and c Online, the event carries a Idle, c Online and b Offline.
void ChatReader::apply_presence(const sock::PresenceList& list) {
  std::map<std::string, ChatPresence> next(list.begin(), list.end());
  std::vector<domain::ChatPresenceEntry> changes;
  {
    std::lock_guard lock(mu_);
    for (const auto& [user, presence] : next) {
      auto it = state_->presence.find(user);
      if (it == state_->presence.end() || it->second != presence) changes.push_back({user, presence});
    }
    // Users who were held before but are missing from the new list have gone offline.
    for (const auto& [user, presence] : state_->presence) {
      if (!next.contains(user)) changes.push_back({user, ChatPresence::Offline});
    }
    state_->presence = std::move(next);
  }
  if (!changes.empty()) broadcast_event(domain::ChatPresenceEvent{std::move(changes)});
}

bool ChatReader::live_running() const {
  std::lock_guard lock(mu_);
  return state_->live.has_value();
}

// Starts at most one live connection per reader. The claim is the token stored in State; without a
// sign-in the method returns and claims nothing.
async::Task<void> ChatReader::start_live_updates(async::CancellationToken parent) {
  if (live_running()) co_return;
  auto token = co_await session_->fresh_access_token(kTokenMargin);
  if (!token) co_return;
  // This token only showed that the user is signed in. The socket task is given the session
  // instead.
  token->token.wipe();
  // A child token lets clear_session stop this connection alone, while cancelling the parent stops
  // it too.
  auto live = parent.child_token();
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    // Looked at again because another call may have claimed the connection while this one waited
    // for its token.
    if (state_->live) co_return;
    state_->live = live;
    serial = ++state_->live_serial;
  }
  set_socket_state(ChatConnectionState::Connecting, std::nullopt);
  auto [sender, receiver] = async::mpsc::channel<sock::ChatSocketEvent>(sock::event_queue_capacity);
  sock::SocketOptions options{pc::realtime_socket_url(session_->endpoint()), socket_ca_pem_};
  auto user = session_->user_id();
  if (!user) {
    {
      std::lock_guard lock(mu_);
      // The claim is given back, or live_running would stay true with no task behind it and no
      // later call could start one.
      state_->live.reset();
    }
    set_socket_state(ChatConnectionState::Offline, std::string(not_signed_in_text));
    co_return;
  }
  auto watcher = presence_.subscribe();
  // Two tasks share the work: this one runs the socket and queues its events, and run_live takes
  // them off the queue. The same token stops both.
  async::spawn(sock::run_with_reconnect(std::move(options), *user, session_, std::move(watcher), std::move(sender),
                                        live));
  async::spawn(run_live(live, serial, std::move(receiver)));
}

async::Task<void> ChatReader::run_live(async::CancellationToken token, std::uint64_t serial,
                                       async::mpsc::Receiver<sock::ChatSocketEvent> events) {
  // The task keeps the reader alive while the connection lasts.
  auto self = shared_from_this();
  // Events are handled one at a time and in order, each finished before the next is taken. A long
  // sync therefore holds back the events behind it.
  for (;;) {
    // An event already queued is taken without setting up a wait on the token; the token is
    // still looked at first.
    if (token.is_cancelled()) break;
    std::optional<sock::ChatSocketEvent> queued;
    if (auto ready = events.try_recv()) {
      queued = std::move(*ready);
    } else if (ready.error() == async::mpsc::TryRecvError::Disconnected) {
      break;
    } else {
      auto next = co_await token.run_until_cancelled(events.recv());
      // An empty outer result means the token was cancelled, an empty inner one that the sending
      // end is gone. Both end the loop.
      if (!next || !*next) break;
      queued = std::move(**next);
    }
    auto event = std::move(*queued);
    using Kind = sock::ChatSocketEvent::Kind;
    switch (event.kind) {
      case Kind::Connected:
        set_socket_state(ChatConnectionState::Live, std::nullopt);
        // Runs after each connect, not just the first, to pick up changes made while no connection
        // was there to report them.
        co_await sync_conversations();
        break;
      case Kind::Reconnecting: {
        // The session decides the text: with a user the connection is being restored, without one
        // the reason is the missing sign-in.
        std::string text(session_->user_id() ? reconnecting_text : not_signed_in_text);
        set_socket_state(ChatConnectionState::Offline, std::move(text));
        break;
      }
      case Kind::MessageInserted:
        if (event.row) co_await on_new_message(*event.row);
        break;
      case Kind::MessageUpdated:
        if (event.row) co_await on_updated_message(*event.row);
        break;
      case Kind::ReactionsChanged: co_await on_reactions_changed(std::move(event.text)); break;
      // The event brings no details that are used here, so the whole list is read again.
      case Kind::GroupsChanged: co_await sync_conversations(); break;
      case Kind::SubscriptionRefused:
        if (log::enabled(log::Level::Warn)) {
          log::write_line(log::Level::Warn, reader_log_target,
                          "[chat] the community refused the subscription: " + event.text);
        }
        // Only a notice: the connection state stays as it is, and the loop goes on.
        show_notice(std::string(live_refused_text));
        break;
      case Kind::Presence: apply_presence(event.presence); break;
    }
  }
  events.close();
  std::lock_guard lock(mu_);
  // A newer connection's token stays.
  if (state_->live && state_->live_serial == serial) state_->live.reset();
}

// Stores the message first and announces it afterwards, so a subscriber that then reads the store
// can find it there.
async::Task<void> ChatReader::on_new_message(const pc::MessageRow& row) {
  // Checked before shaping, so a blocked sender costs no requests and nothing of theirs is stored
  // or shown.
  if (blocked_users().contains(row.sender_id)) co_return;
  auto message = co_await shape_message_row(row);
  if (!message) co_return;
  auto stored = co_await store_new_message(*message);
  broadcast_event(domain::ChatMessageEvent{std::move(*message)});
  if (stored.counted) {
    broadcast_event(domain::ChatConversationsEvent{std::move(*stored.counted)});
  } else if (!stored.known) {
    co_await sync_conversations();
  }
}

// Serves edits and deletions alike. Both are shaped and saved first, so the stored copy follows
// the change, and only the event differs.
async::Task<void> ChatReader::on_updated_message(const pc::MessageRow& row) {
  const bool deleted = row.deleted;
  auto message = co_await shape_message_row(row);
  if (!message) co_return;
  std::vector<ChatMessage> one{*message};
  co_await save_messages(std::move(one));
  if (deleted) {
    broadcast_event(domain::ChatDeletedEvent{message->conversation_id, message->id});
  } else {
    broadcast_event(domain::ChatEditedEvent{std::move(*message)});
  }
}

// Reads all reactions of the message again and sends the new tally, rather than applying a change
// to the old one.
async::Task<void> ChatReader::on_reactions_changed(std::string message_id) {
  auto token = co_await session_->fresh_access_token(kTokenMargin);
  if (!token) co_return;
  auto user = session_->user_id();
  if (!user) co_return;
  const auto ctx = rest_context(*token);
  std::vector<std::string> ids{message_id};
  auto rows = co_await pc::load_reactions(ctx, std::move(ids));
  if (!rows) co_return;
  // The socket names only the message, while the event needs its conversation. A message that is
  // not stored is on no known list, so the change is dropped.
  auto conversation = co_await conversation_of_message(message_id);
  if (!conversation) co_return;
  broadcast_event(domain::ChatReactionsEvent{*conversation, message_id, pc::tally_reactions(*rows, *user)});
}

// Null when no reader is in the slot. Otherwise the caller gets its own share, which keeps the
// reader alive while it is used.
std::shared_ptr<ChatReader> chat_reader(AppState& state) {
  const auto* held = state.chat_reader_slot().get();
  return held ? *held : nullptr;
}

namespace {
// Holds a share of the reader by value, so the reader lives until the start has finished. The
// reader's shutdown token becomes the parent of the live connection.
async::Task<void> live_task(std::shared_ptr<ChatReader> reader) {
  co_await reader->start_live_updates(reader->shutdown_token());
}
}  // namespace

// Returns at once without waiting for the connection. A further call while one is running has no
// effect, because start_live_updates finds the claim and ends.
void spawn_live_updates(const std::shared_ptr<ChatReader>& reader) { async::spawn(live_task(reader)); }

}  // namespace kova::app::chat
