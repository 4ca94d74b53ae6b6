// The backend's chat rows as the client reads them, and every request on the chat's tables and
// procedures: conversations and memberships, messages and reactions, profiles.
//
// Every answer is one JSON array of rows; a row is an object (unknown keys skipped, a key at most
// once, required keys present) or an array of the fields in the order below; one bad row fails
// the whole answer (Unreadable), nesting stops at 127 levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/chat/chat_error.hpp"
#include "kova/provider/chat/rest.hpp"

namespace kova::domain {
struct ChatProfileUpdate;
}

namespace kova::provider::chat {

// ---- conversations and memberships ----

struct ConversationRow {  // "chat_channels"
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::int64_t> sort_order;
  bool operator==(const ConversationRow&) const = default;
};

struct DmRow {  // "chat_dm_conversations"
  std::string id;
  std::string user1_id;
  std::string user2_id;
  std::optional<std::string> requested_by;
  std::optional<std::string> accepted_at;
  bool operator==(const DmRow&) const = default;
};

struct MembershipRow {  // the signed-in user's "chat_group_members"
  std::string group_id;
  bool operator==(const MembershipRow&) const = default;
};

struct GroupRow {  // "chat_group_conversations"
  std::string id;
  std::optional<std::string> name;
  bool operator==(const GroupRow&) const = default;
};

struct GroupMemberRow {  // "chat_group_members"
  std::string group_id;
  std::string user_id;
  std::optional<std::string> role;
  bool operator==(const GroupMemberRow&) const = default;
};

struct BlockRow {  // the signed-in user's "chat_blocks"
  std::string blocked_id;
  bool operator==(const BlockRow&) const = default;
};

// ---- messages and reactions ----

struct MessageRow {  // "chat_messages"
  std::string id;
  std::optional<std::string> channel_id;
  std::optional<std::string> dm_conversation_id;
  std::optional<std::string> group_conversation_id;
  std::string sender_id;
  std::string content;  // absent: empty; null refused
  std::optional<std::string> reply_to_id;
  std::string created_at;
  std::optional<std::string> edited_at;
  bool deleted = false;  // absent: false; null refused
  bool operator==(const MessageRow&) const = default;
};

struct ReactionRow {  // "chat_reactions"
  std::string message_id;
  std::string user_id;
  std::string emoji;
  bool operator==(const ReactionRow&) const = default;
};

// ---- profiles ----

struct ProfileRow {  // "chat_user_profiles"
  std::string user_id;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> status;
  bool operator==(const ProfileRow&) const = default;
};

struct OwnProfileRow {  // the answer of "chat_my_profile"
  std::string user_id;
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
  std::optional<bool> profile_searchable;
  std::optional<std::string> contact_visibility;
  bool operator==(const OwnProfileRow&) const = default;
};

const json::Record<ConversationRow>& json_record(std::type_identity<ConversationRow>);
const json::Record<DmRow>& json_record(std::type_identity<DmRow>);
const json::Record<MembershipRow>& json_record(std::type_identity<MembershipRow>);
const json::Record<GroupRow>& json_record(std::type_identity<GroupRow>);
const json::Record<GroupMemberRow>& json_record(std::type_identity<GroupMemberRow>);
const json::Record<BlockRow>& json_record(std::type_identity<BlockRow>);
const json::Record<MessageRow>& json_record(std::type_identity<MessageRow>);
const json::Record<ReactionRow>& json_record(std::type_identity<ReactionRow>);
const json::Record<ProfileRow>& json_record(std::type_identity<ProfileRow>);
const json::Record<OwnProfileRow>& json_record(std::type_identity<OwnProfileRow>);

// False when arrays and objects nest deeper than `limit` anywhere in the text, skipped values
// included.
bool within_nesting(std::string_view text, int limit) noexcept;
inline constexpr int max_nesting = 127;

// The rows of an answer body; the failure text names the problem (and the key, where one is).
template <class Row>
std::expected<std::vector<Row>, std::string> read_rows(std::string_view body) {
  if (!within_nesting(body, max_nesting)) return std::unexpected(std::string("recursion limit exceeded"));
  auto rows = json::read_text<std::vector<Row>>(body);
  if (!rows) return std::unexpected(rows.error().text());
  return std::move(*rows);
}
// One message row of a realtime change record (an object or an array; the value is consumed).
std::expected<MessageRow, std::string> message_row_from_value(json::Value&& value);

// The field a key fills: MessageRow 0..9 (10 for any other key), OwnProfileRow 0..14 (15).
std::size_t message_row_field_id(std::string_view key) noexcept;
std::size_t own_profile_row_field_id(std::string_view key) noexcept;

// ---- requests: conversations and memberships ----

template <class T>
using ChatTask = async::Task<std::expected<T, ChatError>>;

ChatTask<std::vector<ConversationRow>> load_channels(const RestContext& ctx);
ChatTask<std::vector<DmRow>> load_own_dms(const RestContext& ctx, std::string_view own_id);
ChatTask<std::vector<MembershipRow>> load_own_memberships(const RestContext& ctx, std::string_view own_id);
ChatTask<std::vector<GroupRow>> load_groups(const RestContext& ctx, std::vector<std::string> group_ids);
ChatTask<std::vector<GroupMemberRow>> load_group_members(const RestContext& ctx, std::vector<std::string> group_ids);
ChatTask<std::vector<BlockRow>> load_blocks(const RestContext& ctx, std::string_view own_id);
// The pair's conversation: looked up first, created (requested by the signed-in user) when none.
ChatTask<DmRow> start_dm(const RestContext& ctx, std::string_view own_id, std::string_view other_id);
ChatTask<void> block_user(const RestContext& ctx, std::string_view own_id, std::string_view blocked_id);
ChatTask<void> unblock_user(const RestContext& ctx, std::string_view own_id, std::string_view blocked_id);
ChatTask<void> report_message(const RestContext& ctx, std::string_view own_id, std::string_view message_id,
                              std::string_view reason);
// The new group's id.
ChatTask<std::string> create_group(const RestContext& ctx, std::string_view name, std::vector<std::string> members);
ChatTask<void> edit_group(const RestContext& ctx, std::string_view group_id, std::optional<std::string> name,
                          std::optional<std::vector<std::string>> members);
ChatTask<void> delete_dm(const RestContext& ctx, std::string_view conversation_id);

// The smaller id (byte order, a prefix before the longer) first.
std::pair<std::string_view, std::string_view> ordered_pair(std::string_view a, std::string_view b) noexcept;

// ---- requests: messages and reactions ----

// The column that names a message's conversation.
enum class ConversationKey : std::uint8_t { Channel, Direct, Group };
std::string_view conversation_column(ConversationKey key) noexcept;

// 50 messages, newest first; with `before`, those created before that created_at text.
ChatTask<std::vector<MessageRow>> load_message_page(const RestContext& ctx, ConversationKey key,
                                                    std::string_view conversation_id,
                                                    std::optional<std::string> before);
// The stored message; an answer without a row is Unreadable.
ChatTask<MessageRow> send_message(const RestContext& ctx, ConversationKey key, std::string_view conversation_id,
                                  std::string_view sender_id, std::string content,
                                  std::optional<std::string> reply_to_id);
ChatTask<MessageRow> edit_message(const RestContext& ctx, std::string_view message_id, std::string content,
                                  std::string edited_at);
// The rows the delete changed (none when the backend changed none).
ChatTask<std::vector<MessageRow>> delete_message(const RestContext& ctx, std::string_view message_id);
// The reactions of the messages; no ids sends nothing.
ChatTask<std::vector<ReactionRow>> load_reactions(const RestContext& ctx, std::vector<std::string> message_ids);
// Adds the user's emoji or removes it when present; answers the message's reactions after it.
ChatTask<std::vector<ReactionRow>> toggle_reaction(const RestContext& ctx, std::string_view message_id,
                                                   std::string_view user_id, std::string_view emoji);

// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits.
std::string edit_time_stamp(std::chrono::sys_time<std::chrono::nanoseconds> now);
// "[kova-chat-image:v1]" and {"mimeType","name","path","size"}.
std::string picture_content(std::string_view mime_type, std::string_view name, std::string_view path,
                            std::uint64_t size);

// ---- requests: profiles ----

ChatTask<std::vector<ProfileRow>> load_profiles(const RestContext& ctx, std::vector<std::string> user_ids);
// At most 12 rows whose username or display name holds the text; a text that is blank once
// trimmed and cleaned sends nothing.
ChatTask<std::vector<ProfileRow>> search_people(const RestContext& ctx, std::string_view text);
ChatTask<std::optional<OwnProfileRow>> load_own_profile(const RestContext& ctx);
ChatTask<void> save_own_profile(const RestContext& ctx, const domain::ChatProfileUpdate& update);

}  // namespace kova::provider::chat
