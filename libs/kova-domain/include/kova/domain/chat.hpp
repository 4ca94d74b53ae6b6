// Community chat records as the chat reader holds them, the local cache keeps them and the chat
// views receive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kova/domain/enums/chat.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// The reactions with one emoji on one message. JSON: "emoji", "count", "reactedByMe".
struct ChatReaction {
  std::string emoji;
  std::uint32_t count = 0;
  bool reacted_by_me = false;

  bool operator==(const ChatReaction&) const = default;
};

// A community member as people lists and message senders show them.
struct ChatPerson {
  std::string user_id;
  std::string handle;
  std::string display_name;
  std::optional<std::string> avatar_url;
  ChatPresence presence = ChatPresence{};

  bool operator==(const ChatPerson&) const = default;
};

// A member of a group conversation.
struct ChatMember {
  std::string user_id;
  std::string handle;
  std::string display_name;
  ChatPresence presence = ChatPresence::Offline;
  bool is_admin = false;

  bool operator==(const ChatMember&) const = default;
};

struct ChatConversation {
  std::string id;
  ChatConversationKind kind = ChatConversationKind::Channel;
  std::string name;
  std::optional<std::string> topic;
  std::optional<std::string> other_user_id;
  std::uint32_t unread = 0;
  std::uint32_t mentions = 0;
  std::optional<std::string> last_activity;
  bool is_request = false;
  std::vector<ChatMember> members;
  bool viewer_is_admin = false;

  bool operator==(const ChatConversation&) const = default;
};

struct ChatMessage {
  std::string id;
  std::string conversation_id;
  std::string sender_id;
  std::optional<ChatPerson> sender;
  std::string content;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> reply_to_excerpt;
  std::optional<std::string> reply_to_sender;
  std::vector<ChatReaction> reactions;
  std::string created_at;
  std::optional<std::string> edited_at;
  bool pending = false;

  bool operator==(const ChatMessage&) const = default;
};

// One page of a conversation's messages, oldest first.
struct ChatMessagesPage {
  std::string conversation_id;
  std::vector<ChatMessage> messages;
  bool has_more = false;

  bool operator==(const ChatMessagesPage&) const = default;
};

struct ChatPresenceEntry {
  std::string user_id;
  ChatPresence presence = ChatPresence::Offline;

  bool operator==(const ChatPresenceEntry&) const = default;
};

// The signed-in user's own profile as the profile editor shows it; texts are never null.
struct ChatProfile {
  std::string user_id;
  std::string username;
  std::string display_name;
  std::string first_name;
  std::string middle_name;
  std::string last_name;
  std::string company;
  std::string title;
  std::string bio;
  std::string address;
  std::string contact_email;
  std::string phone_number;
  std::string mobile;
  bool profile_searchable = false;
  std::string contact_visibility;  // "community" or "private"

  bool operator==(const ChatProfile&) const = default;
};

// The community account as the account commands answer it; every key is written, absent as null.
struct ChatAccountStatus {
  ChatAccountState state = ChatAccountState::SignedOut;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  std::optional<std::string> handle;
  std::optional<std::string> display_name;
  std::optional<std::string> message;
  std::optional<std::uint32_t> retry_after_seconds;

  bool operator==(const ChatAccountStatus&) const = default;
};

// ---- the events of a chat subscription ("type" first) ----

struct ChatResetEvent {
  std::vector<ChatConversation> conversations;
  std::optional<ChatMessagesPage> active;
  ChatConnectionState connection = ChatConnectionState::Offline;
  std::vector<ChatPresenceEntry> presence;
  bool operator==(const ChatResetEvent&) const = default;
};
struct ChatMessageEvent {
  ChatMessage message;
  bool operator==(const ChatMessageEvent&) const = default;
};
struct ChatEditedEvent {
  ChatMessage message;
  bool operator==(const ChatEditedEvent&) const = default;
};
struct ChatDeletedEvent {
  std::string conversation_id;
  std::string message_id;
  bool operator==(const ChatDeletedEvent&) const = default;
};
struct ChatReactionsEvent {
  std::string conversation_id;
  std::string message_id;
  std::vector<ChatReaction> reactions;
  bool operator==(const ChatReactionsEvent&) const = default;
};
struct ChatConversationsEvent {
  std::vector<ChatConversation> conversations;
  bool operator==(const ChatConversationsEvent&) const = default;
};
struct ChatPresenceEvent {
  std::vector<ChatPresenceEntry> people;
  bool operator==(const ChatPresenceEvent&) const = default;
};
struct ChatConnectionEvent {
  ChatConnectionState state = ChatConnectionState::Offline;
  std::optional<std::string> message;
  bool operator==(const ChatConnectionEvent&) const = default;
};

using ChatEvent = std::variant<ChatResetEvent, ChatMessageEvent, ChatEditedEvent, ChatDeletedEvent,
                               ChatReactionsEvent, ChatConversationsEvent, ChatPresenceEvent, ChatConnectionEvent>;

const kova::json::Record<ChatReaction>& json_record(std::type_identity<ChatReaction>);
const kova::json::Record<ChatPerson>& json_record(std::type_identity<ChatPerson>);
const kova::json::Record<ChatMember>& json_record(std::type_identity<ChatMember>);
const kova::json::Record<ChatConversation>& json_record(std::type_identity<ChatConversation>);
const kova::json::Record<ChatMessage>& json_record(std::type_identity<ChatMessage>);
const kova::json::Record<ChatMessagesPage>& json_record(std::type_identity<ChatMessagesPage>);
const kova::json::Record<ChatPresenceEntry>& json_record(std::type_identity<ChatPresenceEntry>);
const kova::json::Record<ChatProfile>& json_record(std::type_identity<ChatProfile>);
const kova::json::Record<ChatAccountStatus>& json_record(std::type_identity<ChatAccountStatus>);
const kova::json::Record<ChatResetEvent>& json_record(std::type_identity<ChatResetEvent>);
const kova::json::Record<ChatMessageEvent>& json_record(std::type_identity<ChatMessageEvent>);
const kova::json::Record<ChatEditedEvent>& json_record(std::type_identity<ChatEditedEvent>);
const kova::json::Record<ChatDeletedEvent>& json_record(std::type_identity<ChatDeletedEvent>);
const kova::json::Record<ChatReactionsEvent>& json_record(std::type_identity<ChatReactionsEvent>);
const kova::json::Record<ChatConversationsEvent>& json_record(std::type_identity<ChatConversationsEvent>);
const kova::json::Record<ChatPresenceEvent>& json_record(std::type_identity<ChatPresenceEvent>);
const kova::json::Record<ChatConnectionEvent>& json_record(std::type_identity<ChatConnectionEvent>);
const kova::json::Union<ChatEvent>& json_union(std::type_identity<ChatEvent>);

}  // namespace kova::domain
