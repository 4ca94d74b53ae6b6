// The chat's sign-in checks and argument records.
#include "kova/domain/chat_inputs.hpp"

#include "kova/text/utf8.hpp"

namespace kova::domain {

// Checks and cleans text for the chat and gives the JSON layer a table for each chat argument
// type. The checks trim only a local view and return a bool, so the caller's own text keeps its
// outer spaces after a check has passed. The tables are reached through json_record overloads told
// apart by a std::type_identity tag. Each overload builds its table on the first call and returns
// a reference that stays valid until the program exits.
bool looks_like_email(std::string_view text) {
  const std::string_view t = text::trim(text);
  // The empty test must come first, because back() on an empty view is undefined. The 254 limit
  // counts bytes, not characters, after trimming.
  if (t.empty() || t.size() > 254 || t.back() == '.') return false;
  // The loop has no step of its own and relies on next_char to move pos forward. Reading whole
  // characters lets the test catch Unicode spaces as well as ASCII ones.
  for (std::size_t pos = 0; pos < t.size();) {
    if (text::is_white_space(text::next_char(t, pos))) return false;
  }
  const auto at = t.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  // The length test covers "user@" and also keeps t[at + 1] inside the view.
  if (at + 1 >= t.size() || t[at + 1] == '.') return false;
  return t.find('.', at + 1) != std::string_view::npos;
}

// Accepts 4 to 12 ASCII letters or digits once outer white space is trimmed, so " 12ab " passes
// and "12-ab" fails.
bool valid_sign_in_code(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.size() < 4 || t.size() > 12) return false;
  for (char c : t) {
    // Plain range tests do not depend on the locale, and bytes of non-ASCII characters fall
    // outside every range, so the byte length checked above equals the character count of an
    // accepted code.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

// Drops five ASCII characters and keeps all other bytes in order, so "a(b)*,50%" becomes "ab50".
// Multi-byte UTF-8 characters stay whole, since their bytes are never ASCII. The result can be
// empty even when the input is not.
std::string strip_query_metacharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '(' || c == ')' || c == '*' || c == ',') continue;
    out.push_back(c);
  }
  return out;
}

const kova::json::Record<ChatEmailInput>& json_record(std::type_identity<ChatEmailInput>) {
  using kova::json::field;
  static const kova::json::Record<ChatEmailInput> record{"ChatEmailInput", {
      field<&ChatEmailInput::email>("email"),
  }};
  return record;
}

// Only email is marked defaulted; code is not.
const kova::json::Record<ChatCodeInput>& json_record(std::type_identity<ChatCodeInput>) {
  using kova::json::field;
  static const kova::json::Record<ChatCodeInput> record{"ChatCodeInput", {
      field<&ChatCodeInput::code>("code"),
      field<&ChatCodeInput::email>("email", kova::json::defaulted),
  }};
  return record;
}

// Every field is marked defaulted, unlike the ChatProfile table, which has the same keys plus
// userId. A profile key added to one table needs adding to the other if the two are to stay in
// step.
const kova::json::Record<ChatProfileUpdate>& json_record(std::type_identity<ChatProfileUpdate>) {
  using kova::json::defaulted;
  using kova::json::field;
  using U = ChatProfileUpdate;
  static const kova::json::Record<U> record{"ChatProfileUpdate", {
      field<&U::username>("username", defaulted),
      field<&U::display_name>("displayName", defaulted),
      field<&U::first_name>("firstName", defaulted),
      field<&U::middle_name>("middleName", defaulted),
      field<&U::last_name>("lastName", defaulted),
      field<&U::company>("company", defaulted),
      field<&U::title>("title", defaulted),
      field<&U::bio>("bio", defaulted),
      field<&U::address>("address", defaulted),
      field<&U::contact_email>("contactEmail", defaulted),
      field<&U::phone_number>("phoneNumber", defaulted),
      field<&U::mobile>("mobile", defaulted),
      field<&U::profile_searchable>("profileSearchable", defaulted),
      field<&U::contact_visibility>("contactVisibility", defaulted),
  }};
  return record;
}

// Blankness is judged on the trimmed text but length on the untrimmed one, so 3999 letters
// followed by two spaces count as 4001 and fail.
bool chat_text_within_limit(std::string_view text) {
  return !kova::text::trim(text).empty() && kova::text::char_count(text) <= 4000;
}

// Variadic because the commas between fields split the list into several macro arguments. The
// using lines sit inside the function so that the arguments can say field and defaulted
// unqualified, and #T makes the record name equal to the type name.
#define KOVA_CHAT_RECORD(T, ...)                                              \
  const kova::json::Record<T>& json_record(std::type_identity<T>) {          \
    using kova::json::defaulted;                                              \
    using kova::json::field;                                                  \
    static const kova::json::Record<T> record{#T, {__VA_ARGS__}};             \
    return record;                                                            \
  }

// Among these macro-made tables, only EditChatGroupInput marks fields as defaulted: name and
// memberUserIds, but not conversationId.
KOVA_CHAT_RECORD(ChatMessagesRequest, field<&ChatMessagesRequest::conversation_id>("conversationId"),
                 field<&ChatMessagesRequest::before_message_id>("beforeMessageId"))
KOVA_CHAT_RECORD(SendChatMessageInput, field<&SendChatMessageInput::conversation_id>("conversationId"),
                 field<&SendChatMessageInput::content>("content"),
                 field<&SendChatMessageInput::reply_to_id>("replyToId"))
KOVA_CHAT_RECORD(EditChatMessageInput, field<&EditChatMessageInput::message_id>("messageId"),
                 field<&EditChatMessageInput::content>("content"))
KOVA_CHAT_RECORD(ChatMessageRef, field<&ChatMessageRef::message_id>("messageId"))
KOVA_CHAT_RECORD(ReportChatMessageInput, field<&ReportChatMessageInput::message_id>("messageId"),
                 field<&ReportChatMessageInput::reason>("reason"))
KOVA_CHAT_RECORD(ToggleChatReactionInput, field<&ToggleChatReactionInput::message_id>("messageId"),
                 field<&ToggleChatReactionInput::emoji>("emoji"))
KOVA_CHAT_RECORD(ChatPeopleSearch, field<&ChatPeopleSearch::query>("query"))
KOVA_CHAT_RECORD(ChatUserRef, field<&ChatUserRef::user_id>("userId"))
KOVA_CHAT_RECORD(ChatConversationRef, field<&ChatConversationRef::conversation_id>("conversationId"))
KOVA_CHAT_RECORD(CreateChatGroupInput, field<&CreateChatGroupInput::name>("name"),
                 field<&CreateChatGroupInput::member_user_ids>("memberUserIds"))
KOVA_CHAT_RECORD(EditChatGroupInput, field<&EditChatGroupInput::conversation_id>("conversationId"),
                 field<&EditChatGroupInput::name>("name", defaulted),
                 field<&EditChatGroupInput::member_user_ids>("memberUserIds", defaulted))
KOVA_CHAT_RECORD(SetChatBlockInput, field<&SetChatBlockInput::user_id>("userId"),
                 field<&SetChatBlockInput::blocked>("blocked"))
KOVA_CHAT_RECORD(SetChatPresenceInput, field<&SetChatPresenceInput::presence>("presence"))
KOVA_CHAT_RECORD(ChatImageRequest, field<&ChatImageRequest::path>("path"))
KOVA_CHAT_RECORD(AttachChatImageInput, field<&AttachChatImageInput::conversation_id>("conversationId"),
                 field<&AttachChatImageInput::file_path>("filePath"))

#undef KOVA_CHAT_RECORD

}  // namespace kova::domain
