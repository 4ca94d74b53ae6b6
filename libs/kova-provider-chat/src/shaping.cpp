// Shaping of rows into the user interface's chat records.
#include "kova/provider/chat/shaping.hpp"

#include "kova/domain/web_address.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::chat {

namespace {

// Each CR and each LF becomes one space, so the byte length stays the same and "a\r\nb" turns into
// "a", two spaces, "b". Working byte by byte cannot damage a multi-byte UTF-8 character, because
// none of its bytes falls in the ASCII range.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Plain range tests keep the answer independent of the locale, and bytes of non-ASCII characters
// never match.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Fills what the three kinds of conversation share. Topic, other user and request flag keep their
// defaults unless the caller sets them afterwards.
domain::ChatConversation entry(std::string_view id, domain::ChatConversationKind kind, std::string name,
                               std::uint32_t unread, std::uint32_t mentions) {
  domain::ChatConversation c;
  c.id = std::string(id);
  c.kind = kind;
  c.name = std::move(name);
  c.unread = unread;
  c.mentions = mentions;
  return c;
}

}  // namespace

// The limit counts characters, not bytes. A line of exactly 120 comes back whole; one of 121 is
// cut to 120 and gains the ellipsis, so a cut preview is 121 characters long.
std::string message_preview(std::string_view text) {
  std::string line = one_line(text);
  if (text::char_count(line) <= 120) return line;
  std::string out = text::take_chars(line, 120);
  out += "\u2026";
  return out;
}

// Entries keep the order in which each emoji first appears. Rows (A, ann), (B, bob), (A, me) give
// A with count 2 and reacted_by_me true, then B with count 1 and false. No rows give an empty
// list.
std::vector<domain::ChatReaction> tally_reactions(std::span<const ReactionRow> rows, std::string_view user_id) {
  std::vector<domain::ChatReaction> out;
  for (const auto& row : rows) {
    const bool mine = row.user_id == user_id;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& r) { return r.emoji == row.emoji; });
    if (it == out.end()) {
      out.push_back(domain::ChatReaction{row.emoji, 1, mine});
    } else {
      ++it->count;
      // Once true the flag stays true, so a later row from somebody else cannot clear it.
      it->reacted_by_me = it->reacted_by_me || mine;
    }
  }
  return out;
}

std::optional<domain::ChatMessage> chat_message_from_row(const MessageRow& row,
                                                         std::optional<domain::ChatPerson> sender,
                                                         std::vector<domain::ChatReaction> reactions,
                                                         const std::optional<ReplyQuote>& reply) {
  // The first id that is set wins, in the order channel, direct, group. The pointer refers into
  // row, so nothing is copied until the id is stored.
  const std::optional<std::string>* conversation = row.channel_id          ? &row.channel_id
                                                   : row.dm_conversation_id ? &row.dm_conversation_id
                                                   : row.group_conversation_id ? &row.group_conversation_id
                                                                                : nullptr;
  // A row that belongs to no conversation yields no message; the caller has to expect that.
  if (conversation == nullptr) return std::nullopt;
  domain::ChatMessage m;
  m.id = row.id;
  m.conversation_id = **conversation;
  m.sender_id = row.sender_id;
  m.sender = std::move(sender);
  // A deleted message still produces a record with its id, sender and times, but its text is
  // withheld and content keeps its default.
  if (!row.deleted) m.content = row.content;
  m.reply_to_id = row.reply_to_id;
  // The reply id above is set even when there is no quote, so a reply can arrive with an id but
  // without excerpt or sender.
  if (reply) {
    m.reply_to_excerpt = message_preview(reply->text);
    // Trimming runs before and after the @ signs are removed: " @@ ann " becomes "@@ ann", then "
    // ann", then "ann". An author of only "@" ends up empty and leaves reply_to_sender unset.
    std::string_view label = text::trim(reply->author);
    while (label.starts_with('@')) label.remove_prefix(1);
    label = text::trim(label);
    if (!label.empty()) m.reply_to_sender = std::string(label);
  }
  m.reactions = std::move(reactions);
  m.created_at = row.created_at;
  m.edited_at = row.edited_at;
  m.pending = false;
  return m;
}

domain::ChatPerson chat_person_from_row(const ProfileRow& row) {
  domain::ChatPerson p;
  p.user_id = row.user_id;
  const std::string_view username = row.username ? text::trim(*row.username) : std::string_view();
  if (!username.empty()) {
    p.handle = std::string(username);
  } else {
    // Without a username the handle comes from the first eight ASCII letters or digits of the user
    // id: "3f-9a1c-77de" gives "user_3f9a1c77". An id with none of them gives "anonymous".
    std::string kept;
    for (char c : row.user_id) {
      if (kept.size() == 8) break;
      if (ascii_alnum(c)) kept.push_back(c);
    }
    p.handle = kept.empty() ? std::string("anonymous") : "user_" + kept;
  }
  const std::string_view display = row.display_name ? text::trim(*row.display_name) : std::string_view();
  // Needs the handle settled above, since that is the fallback for a missing or blank display
  // name.
  p.display_name = display.empty() ? p.handle : std::string(display);
  p.avatar_url = domain::web_address_or_null(row.avatar_url);
  if (row.status == "online") {
    p.presence = domain::ChatPresence::Online;
  } else if (row.status == "away" || row.status == "idle") {
    p.presence = domain::ChatPresence::Idle;
  } else {
    // Any status other than the three tested spellings counts as offline; the comparison is
    // case-sensitive.
    p.presence = domain::ChatPresence::Offline;
  }
  return p;
}

// Absent text columns become empty strings, so the record does not tell a missing value from an
// empty one.
domain::ChatProfile chat_profile_from_row(const OwnProfileRow& row) {
  domain::ChatProfile p;
  p.user_id = row.user_id;
  p.username = row.username.value_or("");
  p.display_name = row.display_name.value_or("");
  p.first_name = row.first_name.value_or("");
  p.middle_name = row.middle_name.value_or("");
  p.last_name = row.last_name.value_or("");
  p.company = row.company.value_or("");
  p.title = row.title.value_or("");
  p.bio = row.bio.value_or("");
  p.address = row.address.value_or("");
  p.contact_email = row.contact_email.value_or("");
  p.phone_number = row.phone_number.value_or("");
  p.mobile = row.mobile.value_or("");
  p.profile_searchable = row.profile_searchable.value_or(false);
  // Only the exact text "community" opens the contact details; every other value falls back to
  // "private".
  p.contact_visibility = row.contact_visibility == "community" ? "community" : "private";
  return p;
}

domain::ChatConversation channel_conversation_entry(const ConversationRow& row, std::uint32_t unread,
                                                    std::uint32_t mentions) {
  // Only a missing or empty name is replaced. The name is not trimmed here, unlike a group's.
  std::string name = row.name && !row.name->empty() ? *row.name : std::string("#channel");
  auto c = entry(row.id, domain::ChatConversationKind::Channel, std::move(name), unread, mentions);
  if (row.description && !row.description->empty()) c.topic = *row.description;
  return c;
}

domain::ChatConversation direct_conversation_entry(std::string_view conversation_id,
                                                   const std::optional<domain::ChatPerson>& other,
                                                   std::string_view other_user_id,
                                                   const std::optional<std::string>& requested_by,
                                                   const std::optional<std::string>& accepted_at,
                                                   std::string_view own_id, std::uint32_t unread,
                                                   std::uint32_t mentions) {
  std::string name = other ? other->display_name : std::string("Unknown");
  auto c = entry(conversation_id, domain::ChatConversationKind::Direct, std::move(name), unread, mentions);
  c.other_user_id = std::string(other_user_id);
  // True only while the conversation is unaccepted and somebody else asked for it. With own_id
  // "u1" and no acceptance, a requester "u2" gives true, while "u1" or no requester gives false.
  c.is_request = !accepted_at && requested_by && *requested_by != own_id;
  return c;
}

domain::ChatConversation group_conversation_entry(std::string_view group_id, std::string_view name,
                                                  std::uint32_t unread, std::uint32_t mentions) {
  // Trimming serves the blank test alone; a name that passes is shown with its surrounding spaces
  // intact.
  std::string shown = text::trim(name).empty() ? std::string("Group") : std::string(name);
  return entry(group_id, domain::ChatConversationKind::Group, std::move(shown), unread, mentions);
}

}  // namespace kova::provider::chat
