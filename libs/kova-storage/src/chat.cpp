// The community chat cache.
#include "kova/storage/chat.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"

namespace kova::storage::chat {

namespace {

using kova::domain::ChatConversation;
using kova::domain::ChatConversationKind;
using kova::domain::ChatMessage;
using kova::domain::ChatPerson;
using kova::domain::ChatReaction;

// Keeps a local copy of chat conversations, their messages and how far each conversation has been
// read. The conversation list is replaced as a whole, while messages are upserted by id and then
// trimmed per conversation. Times are brought to one text form before they are stored, because
// ordering, trimming and unread counts compare them as text in SQL. The read marks live in a table
// of their own, which unread_counts joins to the messages, so replacing the list leaves them
// alone.
std::string_view kind_word(ChatConversationKind kind) {
  switch (kind) {
    case ChatConversationKind::Direct: return "direct";
    case ChatConversationKind::Group: return "group";
    case ChatConversationKind::Channel: break;
  }
  return "channel";
}

// Any word other than "group" and "direct" reads as Channel, so an unexpected word does not fail
// the listing. The words must match those of kind_word, which the table's CHECK also lists.
ChatConversationKind kind_from_word(std::string_view word) {
  if (word == "group") return ChatConversationKind::Group;
  if (word == "direct") return ChatConversationKind::Direct;
  return ChatConversationKind::Channel;
}

// An absent time stays absent and is stored as NULL, instead of being turned into some text.
std::optional<std::string> normal_optional_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return kova::storage::chat::normal_time(std::string_view(*text));
}

// Reads by position from the SELECT of list_conversations. The stored sort_order is not read back:
// it shows only in the order of the rows.
ChatConversation conversation_from_row(Row& row) {
  ChatConversation conversation;
  conversation.id = row.text(0);
  conversation.kind = kind_from_word(row.text(1));
  conversation.name = row.text(2);
  conversation.topic = row.optional_text(3);
  conversation.other_user_id = row.optional_text(4);
  conversation.last_activity = row.optional_text(5);
  conversation.is_request = row.flag(6);
  return conversation;
}

// Positions follow the SELECT of list_messages. The sender is rebuilt from the names stored with
// the message, not from chat_profiles.
ChatMessage message_from_row(Row& row) {
  ChatMessage message;
  message.id = row.text(0);
  message.conversation_id = row.text(1);
  message.sender_id = row.text(2);
  auto handle = row.optional_text(3);
  auto display_name = row.optional_text(4);
  // A stored handle decides whether there is a sender at all. Without one, sender stays empty and
  // sender_id alone identifies who wrote the message. With one but no display name, the handle is
  // shown as the name.
  if (handle) {
    // The message row holds neither picture nor presence, so these get fixed values and say
    // nothing about the person's present state.
    message.sender = ChatPerson{.user_id = message.sender_id, .handle = *handle,
                                 .display_name = display_name.value_or(*handle), .avatar_url = std::nullopt,
                                 .presence = kova::domain::ChatPresence::Offline};
  }
  message.content = row.text(5);
  message.reply_to_id = row.optional_text(6);
  message.reply_to_excerpt = row.optional_text(7);
  message.reply_to_sender = row.optional_text(8);
  // Reactions that do not read leave the message without reactions, not the listing failed.
  const std::string reactions = row.text(9);
  if (auto read = kova::json::read_text<std::vector<ChatReaction>>(reactions)) message.reactions = std::move(*read);
  message.created_at = row.text(10);
  message.edited_at = row.optional_text(11);
  return message;
}

// "%(" id ")%" with LIKE's own wildcards in the id taken literally.
std::string mention_pattern(std::string_view user_id) {
  // The parentheses are part of the match and close the id on both sides: the pattern for user 12
  // finds "(12)" but not "(123)" or "(312)".
  std::string pattern = "%(";
  for (char c : user_id) {
    // The backslash is escaped too, since it is the ESCAPE character of the query in
    // unread_counts. The id a_1 becomes %(a\_1)%, where the underscore no longer stands for an
    // arbitrary character.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += ")%";
  return pattern;
}

// Narrows a 64-bit count without wrapping: -1 gives 0, and 5,000,000,000 gives 4,294,967,295.
std::uint32_t saturated(std::int64_t count) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Times that are compared with stored ones should pass through here first, as the SQL compares
// characters and not instants.
std::string normal_time(std::string_view text) { return normal_time_text(text); }

std::expected<std::vector<ChatConversation>, StorageError> list_conversations(Store& store) {
  return store.with_connection([](Connection& c) {
    return c.query_all(
        "SELECT id, kind, name, topic, other_user_id, last_activity, is_request FROM chat_conversations "
        "ORDER BY sort_order ASC",
        {}, conversation_from_row);
  });
}

// Deletes and inserts in one transaction, so the old and the new list are not mixed. An empty span
// leaves an empty table. Two conversations with the same id break the primary key, and the call
// returns that error. Messages and read marks have no foreign key to this table and stay, even for
// conversations that are gone from the list.
std::expected<void, StorageError> replace_conversations(Store& store,
                                                        std::span<const ChatConversation> conversations) {
  return store.with_connection([&](Connection& c) {
    return c.transaction([&]() -> std::expected<void, StorageError> {
      if (auto deleted = c.execute("DELETE FROM chat_conversations"); !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
      // Numbers the rows 0, 1, 2 in the order given, which is the order list_conversations returns
      // them in.
      std::int64_t position = 0;
      for (const auto& conversation : conversations) {
        auto inserted = c.execute(
            "INSERT INTO chat_conversations(id, kind, name, topic, other_user_id, last_activity, is_request, "
            "sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            {conversation.id, kind_word(conversation.kind), conversation.name, conversation.topic,
             conversation.other_user_id, normal_optional_time(conversation.last_activity), conversation.is_request,
             position++});
        if (!inserted) return std::unexpected(std::move(inserted.error()));
      }
      return {};
    });
  });
}

// Returns the newest messages of the conversation, at most listed_messages, with the oldest of
// them first. An unknown conversation gives an empty vector.
std::expected<std::vector<ChatMessage>, StorageError> list_messages(Store& store, std::string_view conversation_id) {
  auto newest = store.with_connection([&](Connection& c) {
    return c.query_all(
        "SELECT id, conversation_id, sender_id, sender_handle, sender_display_name, content, reply_to_id, "
        "reply_to_excerpt, reply_to_sender, reactions_json, created_at, edited_at, deleted FROM chat_messages "
        "WHERE conversation_id = ?1 ORDER BY created_at DESC LIMIT ?2",
        {conversation_id, listed_messages}, message_from_row);
  });
  // The query must sort newest first for LIMIT to drop the old end. With a limit of 3 and messages
  // at times 1 to 5 it yields 5, 4, 3, which this turns into 3, 4, 5. A failed result has no
  // vector to reverse and is passed on.
  if (newest) std::reverse(newest->begin(), newest->end());
  return newest;
}

// Gives the time in its stored, normalised form, or an empty optional when the message is not
// cached. The conversation must match too: an id cached under another conversation is not found.
std::expected<std::optional<std::string>, StorageError> message_created_at(Store& store,
                                                                          std::string_view conversation_id,
                                                                          std::string_view message_id) {
  return store.with_connection([&](Connection& c) {
    return c.query_optional("SELECT created_at FROM chat_messages WHERE conversation_id = ?1 AND id = ?2",
                            {conversation_id, message_id}, [](Row& row) { return row.text(0); });
  });
}

// Upserts the messages and trims their conversations in one transaction. For a known id, content,
// reactions, edit time and sender names are replaced. Its conversation, sender_id, reply fields
// and created_at stay as first stored.
std::expected<void, StorageError> save_messages(Store& store, std::span<const ChatMessage> messages) {
  // Returns before the connection is asked for, so an empty batch starts no transaction.
  if (messages.empty()) return {};
  return store.with_connection([&](Connection& c) {
    return c.transaction([&]() -> std::expected<void, StorageError> {
      // Holds each conversation once, however many of its messages are in the batch, so each is
      // trimmed once. The views point into the caller's messages, which outlive the transaction.
      std::set<std::string_view> touched;
      for (const auto& message : messages) {
        const std::string reactions = kova::json::to_json(message.reactions);
        // Left empty, both are stored as NULL, which message_from_row reads back as a message
        // without sender.
        std::optional<std::string_view> handle, display_name;
        if (message.sender) {
          handle = message.sender->handle;
          display_name = message.sender->display_name;
        }
        // The normalised times are temporaries. They live until the end of this full expression,
        // and so until the statement has run, which matters because parameters refer to text
        // without copying it.
        auto written = c.execute(
            "INSERT INTO chat_messages(id, conversation_id, sender_id, sender_handle, sender_display_name, content, "
            "reply_to_id, reply_to_excerpt, reply_to_sender, reactions_json, created_at, edited_at, deleted) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(id) DO UPDATE SET "
            "content=excluded.content, reactions_json=excluded.reactions_json, edited_at=excluded.edited_at, "
            "deleted=excluded.deleted, sender_handle=excluded.sender_handle, "
            "sender_display_name=excluded.sender_display_name",
            {message.id, message.conversation_id, message.sender_id, handle, display_name, message.content,
             message.reply_to_id, message.reply_to_excerpt, message.reply_to_sender, reactions,
             normal_time(message.created_at), normal_optional_time(message.edited_at), 0});
        if (!written) return std::unexpected(std::move(written.error()));
        touched.insert(message.conversation_id);
      }
      // Trimming waits until the whole batch is written, so new and old messages compete by
      // created_at. If two are kept and the table holds times 1, 2 and 3, the message at time 1
      // goes, even if it came with this batch.
      for (std::string_view conversation_id : touched) {
        auto trimmed = c.execute(
            "DELETE FROM chat_messages WHERE conversation_id = ?1 AND id NOT IN (SELECT id FROM chat_messages "
            "WHERE conversation_id = ?1 ORDER BY created_at DESC LIMIT ?2)",
            {conversation_id, kept_messages_per_conversation});
        if (!trimmed) return std::unexpected(std::move(trimmed.error()));
      }
      return {};
    });
  });
}

// Moves the mark forward only. With 12:00 stored, marking 10:00 of the same day leaves 12:00, so a
// late or repeated call does not make read messages unread again. The conversation need not be in
// the cache.
std::expected<void, StorageError> mark_read(Store& store, std::string_view conversation_id, std::string_view time) {
  const std::string mark = normal_time(time);
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    auto done = c.execute(
        "INSERT INTO chat_read_state(conversation_id, last_read_at) VALUES (?1, ?2) "
        "ON CONFLICT(conversation_id) DO UPDATE SET last_read_at = CASE WHEN excluded.last_read_at > "
        "chat_read_state.last_read_at THEN excluded.last_read_at ELSE chat_read_state.last_read_at END",
        {conversation_id, mark});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

// Covers conversations known from the list or from messages alone. UNION drops duplicates, so a
// conversation found in both tables is handled once. As in mark_read, a later mark already stored
// is kept.
std::expected<void, StorageError> mark_all_read(Store& store, std::string_view time) {
  const std::string mark = normal_time(time);
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    // SQLite needs a WHERE clause on the SELECT of an upsert, hence "WHERE true".
    auto done = c.execute(
        "INSERT INTO chat_read_state(conversation_id, last_read_at) SELECT conversation_id, ?1 FROM ( "
        "SELECT id AS conversation_id FROM chat_conversations UNION SELECT conversation_id FROM chat_messages ) "
        "WHERE true ON CONFLICT(conversation_id) DO UPDATE SET last_read_at = CASE WHEN excluded.last_read_at > "
        "chat_read_state.last_read_at THEN excluded.last_read_at ELSE chat_read_state.last_read_at END",
        {mark});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

// Counts messages from others that are newer than the read mark, and how many of them mention the
// user. Without a mark, all messages from others count. A message exactly at the mark is read.
// Conversations with nothing unread are missing from the map, so callers must take a missing key
// as zero.
std::expected<std::map<std::string, ChatUnreadCount>, StorageError> unread_counts(Store& store,
                                                                                  std::string_view user_id) {
  const std::string pattern = mention_pattern(user_id);
  auto rows = store.with_connection([&](Connection& c) {
    return c.query_all(
        "SELECT message.conversation_id, COUNT(*), SUM(CASE WHEN message.content LIKE ?1 ESCAPE '\\' THEN 1 ELSE 0 "
        "END) FROM chat_messages message LEFT JOIN chat_read_state state ON state.conversation_id = "
        "message.conversation_id WHERE message.deleted = 0 AND message.sender_id <> ?2 AND (state.last_read_at IS "
        "NULL OR message.created_at > state.last_read_at) GROUP BY message.conversation_id",
        {pattern, user_id}, [](Row& row) {
          auto id = row.text(0);
          // SUM is NULL only for a group without rows, and GROUP BY makes none, so both columns
          // can be read as plain integers.
          ChatUnreadCount count{saturated(row.integer(1)), saturated(row.integer(2))};
          return std::pair(std::move(id), count);
        });
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  // GROUP BY gives each conversation one row, so no count is lost to an equal key. The move
  // iterators take the id strings over instead of copying them.
  return std::map<std::string, ChatUnreadCount>(std::make_move_iterator(rows->begin()),
                                                std::make_move_iterator(rows->end()));
}

// Empties all four tables in one transaction, read marks included, so conversations cached
// afterwards start out unread.
std::expected<void, StorageError> clear(Store& store) {
  return store.with_connection([](Connection& c) {
    return c.transaction([&]() -> std::expected<void, StorageError> {
      for (std::string_view table : {"chat_messages", "chat_conversations", "chat_profiles", "chat_read_state"}) {
        // SQLite cannot bind a table name as a parameter, so it is joined into the text. The names
        // come from the fixed list above, which must grow with each new chat table.
        if (auto done = c.execute("DELETE FROM " + std::string(table)); !done) {
          return std::unexpected(std::move(done.error()));
        }
      }
      return {};
    });
  });
}

}  // namespace kova::storage::chat
