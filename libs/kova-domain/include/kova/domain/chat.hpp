// Community chat records as the chat reader holds them and the local cache keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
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

const kova::json::Record<ChatReaction>& json_record(std::type_identity<ChatReaction>);

// A community member's public profile.
struct ChatProfile {
  std::string user_id;
  std::string handle;
  std::string display_name;
  std::optional<std::string> avatar_url;
  ChatPresence presence = ChatPresence{};

  bool operator==(const ChatProfile&) const = default;
};

enum class ChatConversationKind : std::uint8_t { Channel, Direct, Group };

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
  std::vector<ChatProfile> members;
  bool viewer_is_admin = false;

  bool operator==(const ChatConversation&) const = default;
};

struct ChatMessage {
  std::string id;
  std::string conversation_id;
  std::string sender_id;
  std::optional<ChatProfile> sender;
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

const kova::json::Record<ChatAccountStatus>& json_record(std::type_identity<ChatAccountStatus>);

}  // namespace kova::domain
