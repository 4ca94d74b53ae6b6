// Rows shaped into the records the user interface shows: a message with its sender, reply quote
// and reactions, the reaction tally, a message's one-line preview, a person, the own profile and
// the three kinds of conversation entry. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/domain/chat.hpp"
#include "kova/provider/chat/rows.hpp"

namespace kova::provider::chat {

// The signed-in user's profile as the profile editor shows it.
struct ChatOwnProfile {
  std::string user_id;
  std::string username, display_name, first_name, middle_name, last_name, company, title, bio, address,
      contact_email, phone_number, mobile;
  bool profile_searchable = false;
  std::string contact_visibility;  // "community" or "private"
  bool operator==(const ChatOwnProfile&) const = default;
};

// The replied-to message: its author label and text.
struct ReplyQuote {
  std::string author;
  std::string text;
};

// CR and LF become spaces; past 120 characters the first 120 and "…".
std::string message_preview(std::string_view text);
// One entry per emoji in first-seen order, counted, marked when the user is among them.
std::vector<domain::ChatReaction> tally_reactions(std::span<const ReactionRow> rows, std::string_view user_id);
// None when the row names no conversation.
std::optional<domain::ChatMessage> chat_message_from_row(const MessageRow& row,
                                                         std::optional<domain::ChatProfile> sender,
                                                         std::vector<domain::ChatReaction> reactions,
                                                         const std::optional<ReplyQuote>& reply);
// A person: handle from the username or "user_" + 8 letters/digits of the id ("anonymous"),
// display name or the handle, avatar when not empty, presence from the status.
domain::ChatProfile chat_person_from_row(const ProfileRow& row);
ChatOwnProfile chat_profile_from_row(const OwnProfileRow& row);

domain::ChatConversation channel_conversation_entry(const ConversationRow& row, std::uint32_t unread,
                                                    std::uint32_t mentions);
domain::ChatConversation direct_conversation_entry(std::string_view conversation_id,
                                                   const std::optional<domain::ChatProfile>& other,
                                                   std::string_view other_user_id,
                                                   const std::optional<std::string>& requested_by,
                                                   const std::optional<std::string>& accepted_at,
                                                   std::string_view own_id, std::uint32_t unread,
                                                   std::uint32_t mentions);
domain::ChatConversation group_conversation_entry(std::string_view group_id, std::string_view name,
                                                  std::uint32_t unread, std::uint32_t mentions);

}  // namespace kova::provider::chat
