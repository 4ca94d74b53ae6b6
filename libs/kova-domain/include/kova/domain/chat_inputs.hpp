// The chat's sign-in checks and the argument records of the account and profile commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/domain/enums/chat.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// Trimmed, at most 254 bytes, no white space anywhere, an '@' that is not first, not directly
// followed by '.', with a '.' after it, and no '.' at the end.
bool looks_like_email(std::string_view text);
// Trimmed, 4 to 12 ASCII letters or digits.
bool valid_sign_in_code(std::string_view text);
// The text without '%', '(', ')', '*' and ','.
std::string strip_query_metacharacters(std::string_view text);

// "input" of request_chat_code.
struct ChatEmailInput {
  std::string email;
};
// "input" of submit_chat_code.
struct ChatCodeInput {
  std::string code;
  std::optional<std::string> email;
};

// "input" of save_chat_profile: every field optional; null or a missing key is absent.
struct ChatProfileUpdate {
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> first_name;
  std::optional<std::string> middle_name;
  std::optional<std::string> last_name;
  std::optional<std::string> company;
  std::optional<std::string> title;
  std::optional<std::string> bio;
  std::optional<std::string> address;
  std::optional<std::string> contact_email;
  std::optional<std::string> phone_number;
  std::optional<std::string> mobile;
  std::optional<std::string> contact_visibility;
  std::optional<bool> profile_searchable;
};

const kova::json::Record<ChatEmailInput>& json_record(std::type_identity<ChatEmailInput>);
const kova::json::Record<ChatCodeInput>& json_record(std::type_identity<ChatCodeInput>);
const kova::json::Record<ChatProfileUpdate>& json_record(std::type_identity<ChatProfileUpdate>);

// True when the text holds more than white space and at most 4000 characters (untrimmed).
bool chat_text_within_limit(std::string_view text);

// "request" of load_chat_messages.
struct ChatMessagesRequest {
  std::string conversation_id;
  std::optional<std::string> before_message_id;
};
struct SendChatMessageInput {
  std::string conversation_id;
  std::string content;
  std::optional<std::string> reply_to_id;
};
struct EditChatMessageInput {
  std::string message_id;
  std::string content;
};
struct ChatMessageRef {
  std::string message_id;
};
struct ReportChatMessageInput {
  std::string message_id;
  std::string reason;
};
struct ToggleChatReactionInput {
  std::string message_id;
  std::string emoji;
};
struct ChatPeopleSearch {
  std::string query;
};
struct ChatUserRef {
  std::string user_id;
};
struct ChatConversationRef {
  std::string conversation_id;
};
struct CreateChatGroupInput {
  std::string name;
  std::vector<std::string> member_user_ids;
};
struct EditChatGroupInput {
  std::string conversation_id;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> member_user_ids;
};
struct SetChatBlockInput {
  std::string user_id;
  bool blocked = false;
};
struct SetChatPresenceInput {
  ChatPresence presence = ChatPresence::Online;
};
struct ChatImageRequest {
  std::string path;
};
struct AttachChatImageInput {
  std::string conversation_id;
  std::string file_path;
};

const kova::json::Record<ChatMessagesRequest>& json_record(std::type_identity<ChatMessagesRequest>);
const kova::json::Record<SendChatMessageInput>& json_record(std::type_identity<SendChatMessageInput>);
const kova::json::Record<EditChatMessageInput>& json_record(std::type_identity<EditChatMessageInput>);
const kova::json::Record<ChatMessageRef>& json_record(std::type_identity<ChatMessageRef>);
const kova::json::Record<ReportChatMessageInput>& json_record(std::type_identity<ReportChatMessageInput>);
const kova::json::Record<ToggleChatReactionInput>& json_record(std::type_identity<ToggleChatReactionInput>);
const kova::json::Record<ChatPeopleSearch>& json_record(std::type_identity<ChatPeopleSearch>);
const kova::json::Record<ChatUserRef>& json_record(std::type_identity<ChatUserRef>);
const kova::json::Record<ChatConversationRef>& json_record(std::type_identity<ChatConversationRef>);
const kova::json::Record<CreateChatGroupInput>& json_record(std::type_identity<CreateChatGroupInput>);
const kova::json::Record<EditChatGroupInput>& json_record(std::type_identity<EditChatGroupInput>);
const kova::json::Record<SetChatBlockInput>& json_record(std::type_identity<SetChatBlockInput>);
const kova::json::Record<SetChatPresenceInput>& json_record(std::type_identity<SetChatPresenceInput>);
const kova::json::Record<ChatImageRequest>& json_record(std::type_identity<ChatImageRequest>);
const kova::json::Record<AttachChatImageInput>& json_record(std::type_identity<AttachChatImageInput>);

}  // namespace kova::domain
