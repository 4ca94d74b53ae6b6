// The local cache of the community chat: conversations, the newest messages of each, read marks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/chat.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::chat {

inline constexpr std::int64_t kept_messages_per_conversation = 200;
inline constexpr std::int64_t listed_messages = 50;

struct ChatUnreadCount {
  std::uint32_t unread = 0;
  std::uint32_t mentions = 0;

  bool operator==(const ChatUnreadCount&) const = default;
};

// Message, activity and read-mark times are kept in one form: an RFC 3339 text (any offset,
// "T" or "t" or a blank) is stored as the UTC text the store writes ("+00:00", 0/3/6/9 fraction
// digits), so that times from the backend and from this machine's clock compare correctly as
// text. A text that does not read as a time is stored as given.
std::string normal_time(std::string_view text);

// Every conversation in the order of the last replacement.
std::expected<std::vector<kova::domain::ChatConversation>, StorageError> list_conversations(Store& store);
// Replaces the whole list in one transaction; a failure keeps the old list.
std::expected<void, StorageError> replace_conversations(Store& store,
                                                        std::span<const kova::domain::ChatConversation> conversations);
// The 50 newest messages of a conversation, oldest first.
std::expected<std::vector<kova::domain::ChatMessage>, StorageError> list_messages(Store& store,
                                                                                 std::string_view conversation_id);
// The created_at of a cached message of the conversation (any of the kept ones), or none.
std::expected<std::optional<std::string>, StorageError> message_created_at(Store& store,
                                                                          std::string_view conversation_id,
                                                                          std::string_view message_id);
// Inserts or updates every message, then keeps each touched conversation's 200 newest, in one
// transaction. An empty list does nothing (not even on a closed store).
std::expected<void, StorageError> save_messages(Store& store, std::span<const kova::domain::ChatMessage> messages);
// Moves the conversation's read mark forward to the time; never backwards.
std::expected<void, StorageError> mark_read(Store& store, std::string_view conversation_id, std::string_view time);
// Moves the read mark of every known conversation forward to the time.
std::expected<void, StorageError> mark_all_read(Store& store, std::string_view time);
// Unread messages (not the user's own, newer than the read mark) and, among them, mentions of
// "(user id)"; conversations with nothing unread are absent.
std::expected<std::map<std::string, ChatUnreadCount>, StorageError> unread_counts(Store& store,
                                                                                  std::string_view user_id);
// Empties the four chat tables in one transaction.
std::expected<void, StorageError> clear(Store& store);

}  // namespace kova::storage::chat
