// The chat reader: the signed-in user's conversations and recent messages kept in the local
// store, the events every subscribed chat view receives, the conversation sync, the message
// history, posting, and the live connection to the community's realtime socket.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "kova/async/broadcast.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/watch.hpp"
#include "kova/domain/chat.hpp"
#include "kova/provider/chat/chat_error.hpp"
#include "kova/provider/chat/rest.hpp"
#include "kova/provider/chat/rows.hpp"
#include "kova/provider/chat/socket.hpp"

namespace kova::storage {
class Store;
}

namespace kova::app {

class AppState;

namespace chat {

class ChatSession;
struct AccessToken;

using provider::chat::ChatError;
using provider::chat::ChatErrorKind;

inline constexpr std::string_view reader_log_target = "kova_zirurur_lib::chat_reader";
inline constexpr std::size_t chat_event_capacity = 256;
inline constexpr std::string_view images_folder_name = "chat-images";

inline constexpr std::string_view not_signed_in_text = "Not signed in.";
inline constexpr std::string_view reconnecting_text = "Reconnecting to the community\u2026";
inline constexpr std::string_view live_refused_text =
    "Live updates are unavailable; messages arrive when a conversation is reopened.";

// The sentence a chat view shows for a failure.
std::string chat_error_sentence(const ChatError& error);

// The sender label of a reply: the handle without its leading '@'s, else the display name, both
// trimmed; empty when neither has anything.
std::string handle_without_at_sign(const domain::ChatPerson& person);

// Now in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ" (read marks).
std::string read_mark_now();

// Replied-to messages by id: (sender label, text).
using ReplyTargets = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

class ChatReader : public std::enable_shared_from_this<ChatReader> {
 public:
  ChatReader(std::shared_ptr<ChatSession> session, std::shared_ptr<storage::Store> store,
             std::filesystem::path images_folder, async::CancellationToken shutdown,
             std::optional<std::string> socket_ca_pem = std::nullopt);
  ~ChatReader();

  ChatSession& session() const { return *session_; }
  const std::filesystem::path& images_folder() const { return images_; }
  const async::CancellationToken& shutdown_token() const { return shutdown_; }

  // ---- events ----
  async::broadcast::Receiver<domain::ChatEvent> subscribe() const;
  // Offered to every subscriber; dropped when there is none.
  void broadcast_event(domain::ChatEvent event) const;
  void set_connection_state(domain::ChatConnectionState state, std::optional<std::string> message);
  // What the realtime socket says of the connection (connecting, live, offline and why): shown at
  // once, and shown again when the backend answers after a refusal.
  void set_socket_state(domain::ChatConnectionState state, std::optional<std::string> message);
  // A sync (or the session it needs) was refused: offline with the notice saying why.
  void refuse_connection(std::string notice);
  // A sync or a read the backend answered: after a refusal, the connection is again what the
  // socket says, with its text (none when live), and the refusal's notice is gone.
  void backend_answered();
  // A connection event with the current state and the text; the state does not change.
  void show_notice(std::string text);
  // The notice of a failure, then its command error.
  CommandError report_failure(const ChatError& error, std::optional<std::string> sentence = std::nullopt);
  domain::ChatConnectionState connection_state() const;

  // ---- state ----
  std::set<std::string> blocked_users() const;
  std::optional<std::string> active_conversation() const;
  void set_active_conversation(std::optional<std::string> id);
  // Clears the active conversation when it is the given one.
  void forget_active_conversation(std::string_view id);
  std::map<std::string, domain::ChatPresence> presence_map() const;
  // Sign-out: the live connection is cancelled, no active conversation, offline. Nothing is sent.
  void clear_session();
  // Another user signed in: the active conversation, the blocked set and presence are forgotten.
  void forget_user();

  // ---- the store (on the blocking pool; a failure reads as empty) ----
  async::Task<std::vector<domain::ChatConversation>> stored_conversations() const;
  async::Task<std::vector<domain::ChatMessage>> stored_messages(std::string conversation_id) const;
  async::Task<void> save_messages(std::vector<domain::ChatMessage> messages) const;
  // A new message from the socket, saved: whether its conversation is stored and, when the
  // message is neither the user's own nor in the active conversation, the counted list to show.
  // Its own or the active conversation's message marks that conversation read instead.
  struct StoredNewMessage {
    bool known = false;
    std::optional<std::vector<domain::ChatConversation>> counted;
  };
  async::Task<StoredNewMessage> store_new_message(const domain::ChatMessage& message) const;
  async::Task<bool> clear_store() const;

  // ---- subscriptions ----
  async::Task<domain::ChatEvent> snapshot_for_subscriber() const;

  // ---- conversation sync ----
  // One sync at a time; one asked for while another runs runs once after it, its callers
  // sharing that run.
  async::Task<void> sync_conversations();
  async::Task<void> refresh_blocked_users();
  async::Task<void> refresh_own_profile(const provider::chat::RestContext& ctx, std::string user_id);
  async::Task<std::expected<std::vector<domain::ChatConversation>, ChatError>> load_conversations(
      const provider::chat::RestContext& ctx, std::string user_id);
  async::Task<void> refresh_unread_counts(std::vector<domain::ChatConversation>& conversations) const;
  // The stored conversations with their unread and mention counts, the active one left at 0.
  async::Task<std::vector<domain::ChatConversation>> counted_conversations() const;
  std::size_t syncs_run() const;

  // ---- history ----
  async::Task<std::expected<domain::ChatMessagesPage, ChatError>> fetch_message_page(
      const AccessToken& token, std::string user_id,
      std::span<const domain::ChatConversation> conversations, std::string conversation_id,
      std::optional<std::string> cursor);
  // The command's page: first pages set the active conversation and its read mark; older pages
  // start before the given message, found in the cache or at the backend.
  async::Task<std::expected<domain::ChatMessagesPage, ChatError>> load_messages(
      std::string conversation_id, std::optional<std::string> before_message_id);
  async::Task<std::optional<domain::ChatMessage>> shape_message_row(const provider::chat::MessageRow& row);
  async::Task<ReplyTargets> collect_reply_targets(std::optional<std::string> conversation_id,
                                                 std::span<const provider::chat::MessageRow> rows,
                                                 std::span<const domain::ChatPerson> people) const;
  async::Task<provider::chat::ConversationKey> find_channel_by_id(std::string conversation_id) const;
  async::Task<std::optional<std::string>> conversation_of_message(std::string message_id) const;
  async::Task<void> mark_conversation_read(std::string conversation_id) const;
  async::Task<void> mark_all_read();

  // ---- posting ----
  domain::ChatMessage pending_message(std::string conversation_id, std::string sender_id, std::string content,
                                      std::optional<std::string> reply_to_id,
                                      std::span<const domain::ChatMessage> stored);
  // Shows a pending copy, posts, withdraws the copy, shows the stored message; failures are
  // shown as notices by the post itself.
  async::Task<std::expected<void, ChatError>> post_chat_message(std::string conversation_id, std::string content,
                                                                std::optional<std::string> reply_to_id);

  // ---- presence and live updates ----
  // "offline" is published as idle; an unchanged value wakes nobody.
  void set_presence(domain::ChatPresence presence);
  domain::ChatPresence published_presence() const;
  void apply_presence(const provider::chat::socket::PresenceList& list);
  // Starts the live connection unless one runs.
  async::Task<void> start_live_updates(async::CancellationToken parent);
  bool live_running() const;

  // A request context with this reader's backend and the token.
  provider::chat::RestContext rest_context(const AccessToken& token) const;

 private:
  struct State;
  async::Task<void> run_sync();
  async::Task<void> run_live(async::CancellationToken token, std::uint64_t serial,
                             async::mpsc::Receiver<provider::chat::socket::ChatSocketEvent> events);
  async::Task<void> on_new_message(const provider::chat::MessageRow& row);
  async::Task<void> on_updated_message(const provider::chat::MessageRow& row);
  async::Task<void> on_reactions_changed(std::string message_id);
  std::shared_ptr<ChatSession> session_;
  std::shared_ptr<storage::Store> store_;
  std::filesystem::path images_;
  async::CancellationToken shutdown_;
  std::optional<std::string> socket_ca_pem_;
  async::broadcast::Sender<domain::ChatEvent> events_;
  async::watch::Sender<provider::chat::socket::PresenceFlag> presence_;
  mutable std::mutex mu_;
  std::unique_ptr<State> state_;
  async::Mutex<void> sync_mu_;
};

// The reader of the run, or null when chat is off.
std::shared_ptr<ChatReader> chat_reader(AppState& state);

// The live connection of the reader, started on its own task.
void spawn_live_updates(const std::shared_ptr<ChatReader>& reader);

}  // namespace chat
}  // namespace kova::app
