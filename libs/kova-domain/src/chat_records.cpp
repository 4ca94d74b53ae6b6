// The JSON tables of the chat records and events.
#include "kova/domain/chat.hpp"

namespace kova::domain {

using kova::json::field;

// Ties the C++ members of the chat's people, conversations, messages, profile and events to their
// JSON keys. Each json_record overload holds one table in a function-local static, built once on
// first use even when threads race for it, and hands out a reference to it. The tag argument
// carries no data; it only selects the overload, and because it names a type of this namespace,
// argument-dependent lookup can find the function. The event tables are brought together at the
// end by a union that names each kind of event.
const kova::json::Record<ChatPerson>& json_record(std::type_identity<ChatPerson>) {
  static const kova::json::Record<ChatPerson> record{"ChatPerson", {
      field<&ChatPerson::user_id>("userId"),
      field<&ChatPerson::handle>("handle"),
      field<&ChatPerson::display_name>("displayName"),
      field<&ChatPerson::avatar_url>("avatarUrl"),
      field<&ChatPerson::presence>("presence"),
  }};
  return record;
}

// Has the keys of ChatPerson, except that isAdmin stands in place of avatarUrl. The two tables
// share nothing in code, so a renamed common key has to be changed in both.
const kova::json::Record<ChatMember>& json_record(std::type_identity<ChatMember>) {
  static const kova::json::Record<ChatMember> record{"ChatMember", {
      field<&ChatMember::user_id>("userId"),
      field<&ChatMember::handle>("handle"),
      field<&ChatMember::display_name>("displayName"),
      field<&ChatMember::presence>("presence"),
      field<&ChatMember::is_admin>("isAdmin"),
  }};
  return record;
}

// The field viewerIsAdmin is stored on its own; nothing here derives it from the isAdmin flags of
// the members, so code that fills a conversation has to keep the two in agreement.
const kova::json::Record<ChatConversation>& json_record(std::type_identity<ChatConversation>) {
  static const kova::json::Record<ChatConversation> record{"ChatConversation", {
      field<&ChatConversation::id>("id"),
      field<&ChatConversation::kind>("kind"),
      field<&ChatConversation::name>("name"),
      field<&ChatConversation::topic>("topic"),
      field<&ChatConversation::other_user_id>("otherUserId"),
      field<&ChatConversation::unread>("unread"),
      field<&ChatConversation::mentions>("mentions"),
      field<&ChatConversation::last_activity>("lastActivity"),
      field<&ChatConversation::is_request>("isRequest"),
      field<&ChatConversation::members>("members"),
      field<&ChatConversation::viewer_is_admin>("viewerIsAdmin"),
  }};
  return record;
}

// The reply's excerpt and sender travel beside replyToId as fields of the message. The table does
// not look them up, so they hold whatever was put in when the message was built.
const kova::json::Record<ChatMessage>& json_record(std::type_identity<ChatMessage>) {
  static const kova::json::Record<ChatMessage> record{"ChatMessage", {
      field<&ChatMessage::id>("id"),
      field<&ChatMessage::conversation_id>("conversationId"),
      field<&ChatMessage::sender_id>("senderId"),
      field<&ChatMessage::sender>("sender"),
      field<&ChatMessage::content>("content"),
      field<&ChatMessage::reply_to_id>("replyToId"),
      field<&ChatMessage::reply_to_excerpt>("replyToExcerpt"),
      field<&ChatMessage::reply_to_sender>("replyToSender"),
      field<&ChatMessage::reactions>("reactions"),
      field<&ChatMessage::created_at>("createdAt"),
      field<&ChatMessage::edited_at>("editedAt"),
      field<&ChatMessage::pending>("pending"),
  }};
  return record;
}

// Repeats the conversation id at page level, so a page with no messages still tells which
// conversation it belongs to.
const kova::json::Record<ChatMessagesPage>& json_record(std::type_identity<ChatMessagesPage>) {
  static const kova::json::Record<ChatMessagesPage> record{"ChatMessagesPage", {
      field<&ChatMessagesPage::conversation_id>("conversationId"),
      field<&ChatMessagesPage::messages>("messages"),
      field<&ChatMessagesPage::has_more>("hasMore"),
  }};
  return record;
}

const kova::json::Record<ChatPresenceEntry>& json_record(std::type_identity<ChatPresenceEntry>) {
  static const kova::json::Record<ChatPresenceEntry> record{"ChatPresenceEntry", {
      field<&ChatPresenceEntry::user_id>("userId"),
      field<&ChatPresenceEntry::presence>("presence"),
  }};
  return record;
}

// The same keys as ChatProfileUpdate with userId in front, but with no field marked defaulted.
const kova::json::Record<ChatProfile>& json_record(std::type_identity<ChatProfile>) {
  static const kova::json::Record<ChatProfile> record{"ChatProfile", {
      field<&ChatProfile::user_id>("userId"),
      field<&ChatProfile::username>("username"),
      field<&ChatProfile::display_name>("displayName"),
      field<&ChatProfile::first_name>("firstName"),
      field<&ChatProfile::middle_name>("middleName"),
      field<&ChatProfile::last_name>("lastName"),
      field<&ChatProfile::company>("company"),
      field<&ChatProfile::title>("title"),
      field<&ChatProfile::bio>("bio"),
      field<&ChatProfile::address>("address"),
      field<&ChatProfile::contact_email>("contactEmail"),
      field<&ChatProfile::phone_number>("phoneNumber"),
      field<&ChatProfile::mobile>("mobile"),
      field<&ChatProfile::profile_searchable>("profileSearchable"),
      field<&ChatProfile::contact_visibility>("contactVisibility"),
  }};
  return record;
}

// From here on the record names drop the type's prefix and suffix: ChatResetEvent is called
// "Reset". These names differ in case from the lower-case tags in the ChatEvent union below.
const kova::json::Record<ChatResetEvent>& json_record(std::type_identity<ChatResetEvent>) {
  static const kova::json::Record<ChatResetEvent> record{"Reset", {
      field<&ChatResetEvent::conversations>("conversations"),
      field<&ChatResetEvent::active>("active"),
      field<&ChatResetEvent::connection>("connection"),
      field<&ChatResetEvent::presence>("presence"),
  }};
  return record;
}

const kova::json::Record<ChatMessageEvent>& json_record(std::type_identity<ChatMessageEvent>) {
  static const kova::json::Record<ChatMessageEvent> record{"Message", {
      field<&ChatMessageEvent::message>("message"),
  }};
  return record;
}

// Has the same single key as the Message event, so the payload alone cannot tell a new message
// from an edited one; the union's tag does that.
const kova::json::Record<ChatEditedEvent>& json_record(std::type_identity<ChatEditedEvent>) {
  static const kova::json::Record<ChatEditedEvent> record{"Edited", {
      field<&ChatEditedEvent::message>("message"),
  }};
  return record;
}

// Carries ids only, with no message body. The conversation id is included, so a receiver can find
// the right conversation without searching by message id.
const kova::json::Record<ChatDeletedEvent>& json_record(std::type_identity<ChatDeletedEvent>) {
  static const kova::json::Record<ChatDeletedEvent> record{"Deleted", {
      field<&ChatDeletedEvent::conversation_id>("conversationId"),
      field<&ChatDeletedEvent::message_id>("messageId"),
  }};
  return record;
}

// Addresses the message by the same two ids as the Deleted event and adds its reactions, without
// repeating the message itself.
const kova::json::Record<ChatReactionsEvent>& json_record(std::type_identity<ChatReactionsEvent>) {
  static const kova::json::Record<ChatReactionsEvent> record{"Reactions", {
      field<&ChatReactionsEvent::conversation_id>("conversationId"),
      field<&ChatReactionsEvent::message_id>("messageId"),
      field<&ChatReactionsEvent::reactions>("reactions"),
  }};
  return record;
}

// The key conversations also appears in the Reset event, which carries active, connection and
// presence besides.
const kova::json::Record<ChatConversationsEvent>& json_record(std::type_identity<ChatConversationsEvent>) {
  static const kova::json::Record<ChatConversationsEvent> record{"Conversations", {
      field<&ChatConversationsEvent::conversations>("conversations"),
  }};
  return record;
}

const kova::json::Record<ChatPresenceEvent>& json_record(std::type_identity<ChatPresenceEvent>) {
  static const kova::json::Record<ChatPresenceEvent> record{"Presence", {
      field<&ChatPresenceEvent::people>("people"),
  }};
  return record;
}

// The key message is also used by the Message and Edited events, so a reader has to look at the
// event's type before it interprets this key.
const kova::json::Record<ChatConnectionEvent>& json_record(std::type_identity<ChatConnectionEvent>) {
  static const kova::json::Record<ChatConnectionEvent> record{"Connection", {
      field<&ChatConnectionEvent::state>("state"),
      field<&ChatConnectionEvent::message>("message"),
  }};
  return record;
}

const kova::json::Union<ChatEvent>& json_union(std::type_identity<ChatEvent>) {
  // The list holds bare names, with nothing here linking a name to its record type. It follows the
  // order of the event tables above, from reset to connection. When an event kind is added,
  // removed or moved, check this list against the alternatives of ChatEvent. The last argument,
  // "type", is the key that holds the name.
  static const kova::json::Union<ChatEvent> u{
      "ChatEvent",
      {"reset", "message", "edited", "deleted", "reactions", "conversations", "presence", "connection"},
      "type"};
  return u;
}

}  // namespace kova::domain
