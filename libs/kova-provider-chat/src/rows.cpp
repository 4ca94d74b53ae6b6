// The chat's row records and the requests on its tables and procedures.
#include "kova/provider/chat/rows.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kova/async/task.hpp"
#include "kova/domain/chat_inputs.hpp"
#include "kova/json/writer.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::chat {

using json::defaulted;
using json::field;

// Fields after the last required one are `defaulted`: an array row may end before them.
const json::Record<ConversationRow>& json_record(std::type_identity<ConversationRow>) {
  // Only id is required; a channel without a name, description or sort order still reads. The
  // static is built once, on the first call, and shared by all later reads.
  static const json::Record<ConversationRow> r{"ConversationRow", {
      field<&ConversationRow::id>("id"),
      field<&ConversationRow::name>("name", defaulted),
      field<&ConversationRow::description>("description", defaulted),
      field<&ConversationRow::sort_order>("sort_order", defaulted),
  }};
  return r;
}

const json::Record<DmRow>& json_record(std::type_identity<DmRow>) {
  // The two user columns hold the pair in the order ordered_pair gives when start_dm creates the
  // row, so neither column says who is the local user; requested_by does that for the one who
  // started it.
  static const json::Record<DmRow> r{"DmRow", {
      field<&DmRow::id>("id"),
      field<&DmRow::user1_id>("user1_id"),
      field<&DmRow::user2_id>("user2_id"),
      field<&DmRow::requested_by>("requested_by", defaulted),
      field<&DmRow::accepted_at>("accepted_at", defaulted),
  }};
  return r;
}

const json::Record<MembershipRow>& json_record(std::type_identity<MembershipRow>) {
  // A single column is enough, because load_own_memberships already filters on the user and needs
  // only the groups.
  static const json::Record<MembershipRow> r{"MembershipRow", {field<&MembershipRow::group_id>("group_id")}};
  return r;
}

const json::Record<GroupRow>& json_record(std::type_identity<GroupRow>) {
  static const json::Record<GroupRow> r{"GroupRow", {
      field<&GroupRow::id>("id"),
      field<&GroupRow::name>("name", defaulted),
  }};
  return r;
}

const json::Record<GroupMemberRow>& json_record(std::type_identity<GroupMemberRow>) {
  static const json::Record<GroupMemberRow> r{"GroupMemberRow", {
      field<&GroupMemberRow::group_id>("group_id"),
      field<&GroupMemberRow::user_id>("user_id"),
      field<&GroupMemberRow::role>("role", defaulted),
  }};
  return r;
}

const json::Record<BlockRow>& json_record(std::type_identity<BlockRow>) {
  static const json::Record<BlockRow> r{"BlockRow", {field<&BlockRow::blocked_id>("blocked_id")}};
  return r;
}

const json::Record<MessageRow>& json_record(std::type_identity<MessageRow>) {
  // These ten fields are what message_row_field_id counts on: a field added here means raising its
  // fallback number too. content is defaulted although required fields follow it.
  static const json::Record<MessageRow> r{"MessageRow", {
      field<&MessageRow::id>("id"),
      field<&MessageRow::channel_id>("channel_id"),
      field<&MessageRow::dm_conversation_id>("dm_conversation_id"),
      field<&MessageRow::group_conversation_id>("group_conversation_id"),
      field<&MessageRow::sender_id>("sender_id"),
      field<&MessageRow::content>("content", defaulted),
      field<&MessageRow::reply_to_id>("reply_to_id"),
      field<&MessageRow::created_at>("created_at"),
      field<&MessageRow::edited_at>("edited_at", defaulted),
      field<&MessageRow::deleted>("deleted", defaulted),
  }};
  return r;
}

const json::Record<ReactionRow>& json_record(std::type_identity<ReactionRow>) {
  // A reaction is identified by all three values together, so none of them may be missing.
  static const json::Record<ReactionRow> r{"ReactionRow", {
      field<&ReactionRow::message_id>("message_id"),
      field<&ReactionRow::user_id>("user_id"),
      field<&ReactionRow::emoji>("emoji"),
  }};
  return r;
}

const json::Record<ProfileRow>& json_record(std::type_identity<ProfileRow>) {
  static const json::Record<ProfileRow> r{"ProfileRow", {
      field<&ProfileRow::user_id>("user_id"),
      field<&ProfileRow::username>("username", defaulted),
      field<&ProfileRow::display_name>("display_name", defaulted),
      field<&ProfileRow::avatar_url>("avatar_url", defaulted),
      field<&ProfileRow::status>("status", defaulted),
  }};
  return r;
}

const json::Record<OwnProfileRow>& json_record(std::type_identity<OwnProfileRow>) {
  using P = OwnProfileRow;
  // Holds fifteen fields, the number own_profile_row_field_id returns for an unknown key, so the
  // two have to change together.
  static const json::Record<P> r{"OwnProfileRow", {
      field<&P::user_id>("user_id"),
      field<&P::username>("username", defaulted),
      field<&P::display_name>("display_name", defaulted),
      field<&P::first_name>("first_name", defaulted),
      field<&P::middle_name>("middle_name", defaulted),
      field<&P::last_name>("last_name", defaulted),
      field<&P::company>("company", defaulted),
      field<&P::title>("title", defaulted),
      field<&P::bio>("bio", defaulted),
      field<&P::address>("address", defaulted),
      field<&P::contact_email>("contact_email", defaulted),
      field<&P::phone_number>("phone_number", defaulted),
      field<&P::mobile>("mobile", defaulted),
      field<&P::profile_searchable>("profile_searchable", defaulted),
      field<&P::contact_visibility>("contact_visibility", defaulted),
  }};
  return r;
}

// Measures bracket depth in one pass without parsing or allocating. With a limit of 2, "[[1]]"
// passes and "[[[1]]]" fails at its third bracket. Brackets inside strings do not count. It does
// not check that the text is valid JSON.
bool within_nesting(std::string_view text, int limit) noexcept {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string. A backslash at
        // the very end moves i past the size, and the loop simply stops.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Gives up at the bracket that goes too deep, so the rest of a long text is not scanned.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Consumes the value and reduces a read error to its text, the same error type that read rows hand
// to their callers' logs.
std::expected<MessageRow, std::string> message_row_from_value(json::Value&& value) {
  auto row = json::read<MessageRow>(std::move(value));
  if (!row) return std::unexpected(row.error().text());
  return std::move(*row);
}

// Gives the position of a key in the MessageRow record. The record has ten fields, so 10 lies one
// past the last position and stands for a key that is not a column.
std::size_t message_row_field_id(std::string_view key) noexcept {
  return json::record_of<MessageRow>().field_id(key).value_or(10);
}

// Works as message_row_field_id does, with 15 as the number for an unknown key.
std::size_t own_profile_row_field_id(std::string_view key) noexcept {
  return json::record_of<OwnProfileRow>().field_id(key).value_or(15);
}

namespace {

// The column lists name what the matching records read. A field added to a record but not here is
// never asked for and keeps its default, or fails the read if it is required.
constexpr std::string_view kProfileColumns = "user_id,username,display_name,avatar_url,status";
constexpr std::string_view kDmColumns = "id,user1_id,user2_id,requested_by,accepted_at";
constexpr std::string_view kReactionColumns = "message_id,user_id,emoji";

// Builds the equality form of a filter: "42" becomes "eq.42". Escaping is left to encode_query, so
// a value must not be encoded beforehand.
std::string eq(std::string_view value) { return "eq." + std::string(value); }

// A JSON object of text members; keys are kept in byte order by the value.
json::Value text_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::ValueBuilder b;
  b.begin_object();
  for (const auto& [k, v] : members) b.key(k).string(v);
  b.end_object();
  return b.take();
}

// An empty vector gives an empty JSON array, not null, which edit_group relies on to tell "no
// members" from "members not given".
json::Value text_array(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

// Puts two ids in byte order, so both sides of a conversation arrive at the same pair: ("b", "a")
// and ("a", "b") both give ("a", "b"). The result consists of views into the caller's text and
// must not outlive it.
std::pair<std::string_view, std::string_view> ordered_pair(std::string_view a, std::string_view b) noexcept {
  return a <= b ? std::pair{a, b} : std::pair{b, a};
}

// The backend does the sorting, so the rows are returned in the order they arrive.
ChatTask<std::vector<ConversationRow>> load_channels(const RestContext& ctx) {
  Query q{{"select", "id,name,description,sort_order"}, {"order", "sort_order.asc"}};
  co_return co_await get_rows<ConversationRow>(ctx, "chat_channels", std::move(q));
}

// The local user can be in either column, depending on how the two ids compare, so the filter has
// to ask for both.
ChatTask<std::vector<DmRow>> load_own_dms(const RestContext& ctx, std::string_view own_id) {
  Query q{{"select", std::string(kDmColumns)},
          {"or", "(user1_id.eq." + std::string(own_id) + ",user2_id.eq." + std::string(own_id) + ")"}};
  co_return co_await get_rows<DmRow>(ctx, "chat_dm_conversations", std::move(q));
}

// Returns group ids only; names and member lists take the separate requests of load_groups and
// load_group_members.
ChatTask<std::vector<MembershipRow>> load_own_memberships(const RestContext& ctx, std::string_view own_id) {
  Query q{{"select", "group_id"}, {"user_id", eq(own_id)}};
  co_return co_await get_rows<MembershipRow>(ctx, "chat_group_members", std::move(q));
}

// The ids are taken by value, so the coroutine owns them for as long as it runs. There is no early
// return for an empty list: the request then goes out with "in.()".
ChatTask<std::vector<GroupRow>> load_groups(const RestContext& ctx, std::vector<std::string> group_ids) {
  Query q{{"select", "id,name"}, {"id", in_list_filter(group_ids)}};
  co_return co_await get_rows<GroupRow>(ctx, "chat_group_conversations", std::move(q));
}

ChatTask<std::vector<GroupMemberRow>> load_group_members(const RestContext& ctx, std::vector<std::string> group_ids) {
  Query q{{"select", "group_id,user_id,role"}, {"group_id", in_list_filter(group_ids)}};
  co_return co_await get_rows<GroupMemberRow>(ctx, "chat_group_members", std::move(q));
}

// Loads the blocks this user has set, not those that others have set on them.
ChatTask<std::vector<BlockRow>> load_blocks(const RestContext& ctx, std::string_view own_id) {
  Query q{{"select", "blocked_id"}, {"blocker_id", eq(own_id)}};
  co_return co_await get_rows<BlockRow>(ctx, "chat_blocks", std::move(q));
}

// Returns the conversation between two users and creates it only if the lookup finds none, so
// calling it again for the same pair gives back the existing row.
ChatTask<DmRow> start_dm(const RestContext& ctx, std::string_view own_id, std::string_view other_id) {
  // The lookup and the insert must use the same order, or a conversation started by the other side
  // would not be found. With own id "b" and other id "a", user1_id is "a", user2_id is "b" and
  // requested_by is "b".
  const auto [first, second] = ordered_pair(own_id, other_id);
  Query q{{"select", std::string(kDmColumns)}, {"user1_id", eq(first)}, {"user2_id", eq(second)}, {"limit", "1"}};
  auto found = co_await get_rows<DmRow>(ctx, "chat_dm_conversations", std::move(q));
  if (!found) co_return std::unexpected(found.error());
  if (!found->empty()) co_return std::move(found->front());
  auto body = text_object({{"requested_by", own_id}, {"user1_id", first}, {"user2_id", second}});
  auto created = co_await write_rows<DmRow>(ctx, http::Method::Post, "chat_dm_conversations", {}, std::move(body));
  if (!created) co_return std::unexpected(created.error());
  // The insert succeeded but brought no row back, so there is no conversation id to hand to the
  // caller.
  if (created->empty()) co_return std::unexpected(ChatError{ChatErrorKind::Unreadable});
  co_return std::move(created->front());
}

// The returned rows are read as plain JSON and dropped; only success or failure matters here.
ChatTask<void> block_user(const RestContext& ctx, std::string_view own_id, std::string_view blocked_id) {
  auto body = text_object({{"blocked_id", blocked_id}, {"blocker_id", own_id}});
  auto done = co_await write_rows<json::Value>(ctx, http::Method::Post, "chat_blocks", {}, std::move(body));
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, ChatError>{};
}

ChatTask<void> unblock_user(const RestContext& ctx, std::string_view own_id, std::string_view blocked_id) {
  // Both filters are needed: with blocker_id alone the DELETE would lift all of this user's
  // blocks. The returned rows are not counted, so removing a block that does not exist also
  // succeeds.
  Query q{{"blocker_id", eq(own_id)}, {"blocked_id", eq(blocked_id)}};
  auto done = co_await write_rows<json::Value>(ctx, http::Method::Delete, "chat_blocks", std::move(q), std::nullopt);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, ChatError>{};
}

ChatTask<void> report_message(const RestContext& ctx, std::string_view own_id, std::string_view message_id,
                              std::string_view reason) {
  auto body = text_object({{"message_id", message_id}, {"reason", reason}, {"reporter_id", own_id}});
  auto done = co_await write_rows<json::Value>(ctx, http::Method::Post, "chat_reports", {}, std::move(body));
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, ChatError>{};
}

ChatTask<std::string> create_group(const RestContext& ctx, std::string_view name, std::vector<std::string> members) {
  json::ValueBuilder b;
  b.begin_object().key("p_member_user_ids").value(text_array(members)).key("p_name").string(name).end_object();
  auto answer = co_await call_rpc(ctx, "chat_create_group", b.take());
  if (!answer) co_return std::unexpected(answer.error());
  // The procedure answers with the new group's id as a bare JSON string. A blank answer arrives
  // here as a value that is not a string and is Unreadable too.
  if (!answer->is_string()) co_return std::unexpected(ChatError{ChatErrorKind::Unreadable});
  co_return answer->as_string();
}

// Changes only what is given: a missing name or member list leaves its key out of the call. An
// empty member list is something else and is sent as an empty array.
ChatTask<void> edit_group(const RestContext& ctx, std::string_view group_id, std::optional<std::string> name,
                          std::optional<std::vector<std::string>> members) {
  json::ValueBuilder b;
  b.begin_object().key("p_group_id").string(group_id);
  if (members) b.key("p_member_user_ids").value(text_array(*members));
  if (name) b.key("p_name").string(*name);
  b.end_object();
  auto answer = co_await call_rpc(ctx, "chat_edit_group", b.take());
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::expected<void, ChatError>{};
}

ChatTask<void> delete_dm(const RestContext& ctx, std::string_view conversation_id) {
  auto body = text_object({{"p_conversation_id", conversation_id}});
  auto answer = co_await call_rpc(ctx, "chat_delete_dm", std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::expected<void, ChatError>{};
}

// The switch has no default, so compilers can warn when a new ConversationKey is not handled. The
// last return covers a value outside the enumeration.
std::string_view conversation_column(ConversationKey key) noexcept {
  switch (key) {
    case ConversationKey::Channel: return "channel_id";
    case ConversationKey::Direct: return "dm_conversation_id";
    case ConversationKey::Group: return "group_conversation_id";
  }
  return "channel_id";
}

// Loads up to 50 messages of one conversation, newest first. To go further back, a caller passes
// the created_at of the oldest message it holds as before.
ChatTask<std::vector<MessageRow>> load_message_page(const RestContext& ctx, ConversationKey key,
                                                    std::string_view conversation_id,
                                                    std::optional<std::string> before) {
  Query q{{"select", "*"},
          {std::string(conversation_column(key)), eq(conversation_id)},
          {"order", "created_at.desc"},
          {"limit", "50"}};
  // The comparison is strict, so the message whose time was passed in does not come back a second
  // time.
  if (before) q.emplace_back("created_at", "lt." + *before);
  co_return co_await get_rows<MessageRow>(ctx, "chat_messages", std::move(q));
}

ChatTask<std::optional<MessageRow>> load_message(const RestContext& ctx, std::string_view message_id) {
  Query q{{"select", "*"}, {"id", eq(message_id)}, {"limit", "1"}};
  auto rows = co_await get_rows<MessageRow>(ctx, "chat_messages", std::move(q));
  if (!rows) co_return std::unexpected(rows.error());
  // A message that does not exist is a success with an empty optional; an error means that the
  // request itself failed.
  if (rows->empty()) co_return std::optional<MessageRow>{};
  co_return std::optional<MessageRow>(std::move(rows->front()));
}

ChatTask<MessageRow> send_message(const RestContext& ctx, ConversationKey key, std::string_view conversation_id,
                                  std::string_view sender_id, std::string content,
                                  std::optional<std::string> reply_to_id) {
  json::ValueBuilder b;
  // Keys in byte order: the conversation column sorts before "content" for none of the three,
  // so the builder's object (kept in byte order) writes them right.
  b.begin_object();
  // The conversation is named by whichever of the three columns fits its kind; the other two are
  // left out of the body.
  b.key(conversation_column(key)).string(conversation_id);
  b.key("content").string(content);
  b.key("reply_to_id");
  if (reply_to_id) {
    b.string(*reply_to_id);
  } else {
    b.null();  // sent as null: the backend's insert names the column either way
  }
  b.key("sender_id").string(sender_id);
  b.end_object();
  // Posted once: a post the backend had and never answered may be there already.
  auto rows = co_await post_rows_once<MessageRow>(ctx, "chat_messages", b.take());
  if (!rows) co_return std::unexpected(rows.error());
  // The backend accepted the message but returned no row, so there is no id or creation time to
  // give the caller.
  if (rows->empty()) co_return std::unexpected(ChatError{ChatErrorKind::Unreadable});
  co_return std::move(rows->front());
}

// Changes the text and the edit time of one message and returns the updated row. The time comes
// from the caller, in the text form the column takes; edit_time_stamp produces one.
ChatTask<MessageRow> edit_message(const RestContext& ctx, std::string_view message_id, std::string content,
                                  std::string edited_at) {
  Query q{{"id", eq(message_id)}};
  auto body = text_object({{"content", content}, {"edited_at", edited_at}});
  auto rows = co_await write_rows<MessageRow>(ctx, http::Method::Patch, "chat_messages", std::move(q), std::move(body));
  if (!rows) co_return std::unexpected(rows.error());
  // A filter that matches no message also gives an empty list, so editing a message that is gone
  // ends here as Unreadable.
  if (rows->empty()) co_return std::unexpected(ChatError{ChatErrorKind::Unreadable});
  co_return std::move(rows->front());
}

// Deletes by updating: the row stays, with its text emptied and its deleted flag set, so replies
// that point to its id still find it. An empty result tells the caller that no row was changed.
ChatTask<std::vector<MessageRow>> delete_message(const RestContext& ctx, std::string_view message_id) {
  Query q{{"id", eq(message_id)}};
  json::ValueBuilder b;
  b.begin_object().key("content").string("").key("deleted").boolean(true).end_object();
  co_return co_await write_rows<MessageRow>(ctx, http::Method::Patch, "chat_messages", std::move(q), b.take());
}

ChatTask<std::vector<ReactionRow>> load_reactions(const RestContext& ctx, std::vector<std::string> message_ids) {
  // With no ids there is nothing to match, so the answer is given without a request.
  if (message_ids.empty()) co_return std::vector<ReactionRow>{};
  Query q{{"select", std::string(kReactionColumns)}, {"message_id", in_list_filter(message_ids)}};
  co_return co_await get_rows<ReactionRow>(ctx, "chat_reactions", std::move(q));
}

// Looks up this user's reaction with this emoji, removes it if it is there and adds it if not. It
// then loads the message's reactions afresh, so the result also shows what others have changed
// meanwhile.
ChatTask<std::vector<ReactionRow>> toggle_reaction(const RestContext& ctx, std::string_view message_id,
                                                   std::string_view user_id, std::string_view emoji) {
  Query lookup{{"select", std::string(kReactionColumns)},
               {"message_id", eq(message_id)},
               {"user_id", eq(user_id)},
               {"emoji", eq(emoji)},
               {"limit", "1"}};
  auto found = co_await get_rows<ReactionRow>(ctx, "chat_reactions", std::move(lookup));
  if (!found) co_return std::unexpected(found.error());
  if (!found->empty()) {
    // All three filters are needed to hit just this one reaction: without user_id the same emoji
    // would be removed for everyone.
    Query q{{"message_id", eq(message_id)}, {"user_id", eq(user_id)}, {"emoji", eq(emoji)}};
    auto removed = co_await write_rows<json::Value>(ctx, http::Method::Delete, "chat_reactions", std::move(q),
                                                    std::nullopt);
    if (!removed) co_return std::unexpected(removed.error());
  } else {
    auto body = text_object({{"emoji", emoji}, {"message_id", message_id}, {"user_id", user_id}});
    auto added = co_await write_rows<json::Value>(ctx, http::Method::Post, "chat_reactions", {}, std::move(body));
    if (!added) co_return std::unexpected(added.error());
  }
  std::vector<std::string> ids{std::string(message_id)};
  // If this last load fails, the caller gets an error although the toggle itself went through, so
  // a blind retry would undo it.
  co_return co_await load_reactions(ctx, std::move(ids));
}

// Writes a UTC time with the shortest fraction of 0, 3, 6 or 9 digits that loses nothing:
// 500000000 ns gives ".500", 250000 ns gives ".000250", 1500 ns gives ".000001500", and a whole
// second gives no fraction.
std::string edit_time_stamp(std::chrono::sys_time<std::chrono::nanoseconds> now) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day left over is never
  // negative.
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> t{now - day};
  const auto nanos = t.subseconds().count();
  std::string fraction;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hours().count(),
                     t.minutes().count(), t.seconds().count(), fraction);
}

// Builds the text that stands for a picture in a message's content: a fixed marker followed by a
// JSON object. The writer adds to what is already in out, which keeps the marker in front.
std::string picture_content(std::string_view mime_type, std::string_view name, std::string_view path,
                            std::uint64_t size) {
  std::string out = "[kova-chat-image:v1]";
  json::Writer w(out);
  w.begin_object().key("mimeType").string(mime_type).key("name").string(name).key("path").string(path);
  w.key("size").integer(size).end_object();
  return out;
}

ChatTask<std::vector<ProfileRow>> load_profiles(const RestContext& ctx, std::vector<std::string> user_ids) {
  // As in load_reactions, an empty list is answered without a request.
  if (user_ids.empty()) co_return std::vector<ProfileRow>{};
  Query q{{"select", std::string(kProfileColumns)}, {"user_id", in_list_filter(user_ids)}};
  co_return co_await get_rows<ProfileRow>(ctx, "chat_user_profiles", std::move(q));
}

// Finds up to 12 profiles whose username or display name contains the text, ignoring case. The
// text goes unquoted into the "or" filter, so it has to be cleaned before the filter is built.
ChatTask<std::vector<ProfileRow>> search_people(const RestContext& ctx, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  std::string t = domain::strip_query_metacharacters(trimmed);
  // A quote or a backslash would break the "or" filter's syntax (a 400): they go as well.
  std::erase_if(t, [](char c) { return c == '"' || c == '\\'; });
  // Text made up only of stripped characters would leave the pattern "**", which matches
  // everybody, so it gives an empty result without a request.
  if (trimmed.empty() || t.empty()) co_return std::vector<ProfileRow>{};
  Query q{{"select", std::string(kProfileColumns)},
          {"or", "(username.ilike.*" + t + "*,display_name.ilike.*" + t + "*)"},
          {"limit", "12"}};
  co_return co_await get_rows<ProfileRow>(ctx, "chat_user_profiles", std::move(q));
}

// Goes through write_rows and not call_rpc because the procedure answers with rows, which can then
// be read as OwnProfileRow. The "rpc/" prefix is therefore written out here, and the empty object
// stands for a call without arguments.
ChatTask<std::optional<OwnProfileRow>> load_own_profile(const RestContext& ctx) {
  auto rows = co_await write_rows<OwnProfileRow>(ctx, http::Method::Post, "rpc/chat_my_profile", {},
                                                 json::Value(json::Object{}));
  if (!rows) co_return std::unexpected(rows.error());
  // No row means that the user has no profile yet, which is a success and not an error.
  if (rows->empty()) co_return std::optional<OwnProfileRow>{};
  co_return std::optional<OwnProfileRow>(std::move(rows->front()));
}

// Sends only the members that are set, so a field left empty in update is not mentioned in the
// call at all.
ChatTask<void> save_own_profile(const RestContext& ctx, const domain::ChatProfileUpdate& update) {
  json::ValueBuilder b;
  b.begin_object();
  // An optional holding an empty string is still sent, as "", which differs from leaving the key
  // out.
  const auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) b.key(key).string(*v);
  };
  text("p_username", update.username);
  text("p_display_name", update.display_name);
  text("p_first_name", update.first_name);
  text("p_middle_name", update.middle_name);
  text("p_last_name", update.last_name);
  text("p_company", update.company);
  text("p_title", update.title);
  text("p_bio", update.bio);
  text("p_address", update.address);
  text("p_contact_email", update.contact_email);
  text("p_phone_number", update.phone_number);
  text("p_mobile", update.mobile);
  text("p_contact_visibility", update.contact_visibility);
  // The one member that is not text, so it cannot go through the helper above.
  if (update.profile_searchable) b.key("p_profile_searchable").boolean(*update.profile_searchable);
  b.end_object();
  auto rows = co_await write_rows<json::Value>(ctx, http::Method::Post, "rpc/chat_update_my_profile", {}, b.take());
  // The returned rows are ignored; a caller that wants the stored profile has to call
  // load_own_profile.
  if (!rows) co_return std::unexpected(rows.error());
  co_return std::expected<void, ChatError>{};
}

}  // namespace kova::provider::chat
