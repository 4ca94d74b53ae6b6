// The realtime socket's frames, their decoding and the presence of one connection.
#include <algorithm>

#include "kova/json/read.hpp"
#include "kova/json/writer.hpp"
#include "kova/provider/chat/socket.hpp"

namespace kova::provider::chat::socket {

// Builds the text frames a client sends over the realtime socket and turns received text into
// events, without doing any socket I/O itself. Received text goes through parse_frame first; the
// frame can then be given to channel_end_reason, is_live_subscription and decode_frame, which
// react to different event and status combinations. Only decode_frame changes state: the caller's
// PresenceState, which has to be kept between calls because presence diffs build on it. The two
// join frames carry refs 1 and 2, and channel_end_reason recognises a refused join by those same
// refs.
const json::Record<PhoenixFrame>& json_record(std::type_identity<PhoenixFrame>) {
  using json::defaulted;
  using json::field;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const json::Record<PhoenixFrame> r{"PhoenixFrame", {
      field<&PhoenixFrame::topic>("topic", defaulted),
      field<&PhoenixFrame::event>("event", defaulted),
      field<&PhoenixFrame::ref>("ref", defaulted),
      field<&PhoenixFrame::payload>("payload", defaulted),
  }};
  return r;
}

namespace {

// Gives null for a non-object as well as for a missing key, so lookups can be made on a payload of
// any shape.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// The pointer looks into v and is good only as long as v is. A member of another type counts as
// absent.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

bool status_is(const PhoenixFrame& frame, std::string_view status) {
  const auto* s = text_member(frame.payload, "status");
  return s && *s == status;
}

bool our_topic(std::string_view topic) { return topic == changes_topic || topic == presence_topic; }

// A string payload.message wins; otherwise payload.response.reason is used, so
// {"response":{"reason":"x"}} gives "x".
std::string end_reason(const PhoenixFrame& frame) {
  if (const auto* m = text_member(frame.payload, "message")) return *m;
  if (const auto* response = member(frame.payload, "response")) {
    if (const auto* r = text_member(*response, "reason")) return *r;
  }
  return "no reason given";
}

ChatSocketEvent event_of(ChatSocketEvent::Kind kind) {
  ChatSocketEvent e;
  e.kind = kind;
  return e;
}

ChatSocketEvent presence_event(const PresenceState& state) {
  auto e = event_of(ChatSocketEvent::Kind::Presence);
  e.presence = presence_snapshot(state);
  return e;
}

// Online beats Idle and Idle beats Offline. The result does not depend on argument order, so
// presence_snapshot may fold entries in whatever order they come.
domain::ChatPresence merged(domain::ChatPresence a, domain::ChatPresence b) {
  using P = domain::ChatPresence;
  if (a == P::Online || b == P::Online) return P::Online;
  if (a == P::Idle || b == P::Idle) return P::Idle;
  return P::Offline;
}

// Leaves the frame's object open: the caller writes a complete payload next, then frame_tail
// closes the object.
void frame_head(json::Writer& w, std::string_view event) { w.begin_object().key("event").string(event); }
void frame_tail(json::Writer& w, std::uint64_t ref, std::string_view topic) {
  // The ref goes out as a JSON string, "1" and not 1, which matches the string comparison in
  // channel_end_reason.
  w.key("ref").string(std::to_string(ref)).key("topic").string(topic).end_object();
}

}  // namespace

std::optional<PhoenixFrame> parse_frame(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  // Blank text, and text whose first non-blank character does not open an object, is turned away
  // before any parsing.
  if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
  // Has to come before read_text, so that text nested deeper than max_nesting never reaches the
  // reader.
  if (!within_nesting(text, max_nesting)) return std::nullopt;
  auto frame = json::read_text<PhoenixFrame>(text);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::array<std::string, 2> join_frames(std::string_view access_token) {
  std::array<std::string, 2> out;
  {
    json::Writer w(out[0]);
    frame_head(w, "phx_join");
    w.key("payload").begin_object().key("access_token").string(access_token);
    w.key("config").begin_object().key("postgres_changes").begin_array();
    // decode_frame has a branch for each of these tables. A table added only here would be
    // subscribed to, but its changes would produce no event.
    for (std::string_view table : {"chat_messages", "chat_reactions", "chat_group_conversations", "chat_group_members"}) {
      w.begin_object().key("event").string("*").key("schema").string("public").key("table").string(table).end_object();
    }
    // Closes the array, config and payload; the outer object is left for frame_tail.
    w.end_array().end_object().end_object();
    frame_tail(w, 1, changes_topic);
  }
  {
    json::Writer w(out[1]);
    frame_head(w, "phx_join");
    w.key("payload").begin_object().key("access_token").string(access_token);
    w.key("config").begin_object().key("presence").begin_object();
    w.key("enabled").boolean(true).key("key").string("").end_object().end_object().end_object();
    frame_tail(w, 2, presence_topic);
  }
  return out;
}

// The outer payload names the track event and the inner one holds what is tracked. Only Idle is
// sent as "idle"; any other status goes out as "online".
std::string presence_track_frame(std::string_view user_id, domain::ChatPresence status, std::uint64_t ref) {
  std::string out;
  json::Writer w(out);
  frame_head(w, "presence");
  w.key("payload").begin_object().key("event").string("track");
  w.key("payload").begin_object().key("status").string(status == domain::ChatPresence::Idle ? "idle" : "online");
  w.key("user_id").string(user_id).end_object();
  w.key("type").string("presence").end_object();
  frame_tail(w, ref, presence_topic);
  return out;
}

std::string heartbeat_frame(std::uint64_t ref) {
  std::string out;
  json::Writer w(out);
  frame_head(w, "heartbeat");
  w.key("payload").begin_object().end_object();
  // Sent on neither of our topics, so our_topic is false for a reply on "phoenix" and
  // channel_end_reason ignores it.
  frame_tail(w, ref, "phoenix");
  return out;
}

// The token goes to a single topic, so renewing it on both channels takes two frames.
std::string access_token_frame(std::string_view topic, std::string_view access_token, std::uint64_t ref) {
  std::string out;
  json::Writer w(out);
  frame_head(w, "access_token");
  w.key("payload").begin_object().key("access_token").string(access_token).end_object();
  frame_tail(w, ref, topic);
  return out;
}

// A payload without a string extension counts as "system". An error status lacking one is
// therefore an ended channel, not a refused subscription.
std::string system_extension(const PhoenixFrame& frame) {
  if (const auto* e = text_member(frame.payload, "extension")) return *e;
  return "system";
}

std::optional<std::string> channel_end_reason(const PhoenixFrame& frame) {
  if (!our_topic(frame.topic)) return std::nullopt;
  if (frame.event == "phx_close") return frame.topic + " closed";
  if (frame.event == "phx_error") return frame.topic + " ended in an error";
  // Only the joins' refs count. An error reply to a later frame, say a presence track with ref 7,
  // does not end the channel.
  if (frame.event == "phx_reply" && status_is(frame, "error") && frame.ref && (*frame.ref == "1" || *frame.ref == "2")) {
    return frame.topic + " refused the join: " + end_reason(frame);
  }
  // Errors from other extensions are left out here; on the changes topic decode_frame reports them
  // as SubscriptionRefused.
  if (frame.event == "system" && status_is(frame, "error") && system_extension(frame) == "system") {
    return frame.topic + ": " + end_reason(frame);
  }
  return std::nullopt;
}

// An ok reply to the join is not enough: the database subscription is confirmed by its own system
// frame.
bool is_live_subscription(const PhoenixFrame& frame) {
  return frame.topic == changes_topic && frame.event == "system" && status_is(frame, "ok") &&
         system_extension(frame) == "postgres_changes";
}

std::optional<PresenceMeta> read_presence_meta(const json::Value& value) {
  const auto* user = text_member(value, "user_id");
  if (!user) return std::nullopt;
  const auto* status = text_member(value, "status");
  // A missing or unknown status reads as Online; only "idle" and "away" give Idle.
  const bool idle = status && (*status == "idle" || *status == "away");
  return PresenceMeta{*user, idle ? domain::ChatPresence::Idle : domain::ChatPresence::Online};
}

// Metas without a user_id are dropped one by one. The key is kept even if no meta is left, and
// then adds nobody to the snapshot.
std::pair<std::string, std::vector<PresenceMeta>> read_presence_entry(std::string_view key, const json::Value& value) {
  std::pair<std::string, std::vector<PresenceMeta>> out{std::string(key), {}};
  const auto* metas = member(value, "metas");
  if (metas && metas->is_array()) {
    for (const auto& m : metas->as_array()) {
      if (auto meta = read_presence_meta(m)) out.second.push_back(std::move(*meta));
    }
  }
  return out;
}

// Regroups from presence keys to users: one user under two keys, Idle and Online, becomes a single
// Online entry. The map leaves the list sorted by user id.
PresenceList presence_snapshot(const PresenceState& state) {
  std::map<std::string, domain::ChatPresence, std::less<>> users;
  for (const auto& [key, metas] : state) {
    for (const auto& meta : metas) {
      auto [it, fresh] = users.try_emplace(meta.user_id, meta.status);
      if (!fresh) it->second = merged(it->second, meta.status);
    }
  }
  return PresenceList(users.begin(), users.end());
}

// Yields at most one event per frame; unknown events and unreadable rows give an empty list.
std::vector<ChatSocketEvent> decode_frame(const PhoenixFrame& frame, PresenceState& state) {
  using Kind = ChatSocketEvent::Kind;
  std::vector<ChatSocketEvent> out;
  const auto& payload = frame.payload;
  if (frame.event == "system") {
    if (frame.topic == changes_topic && status_is(frame, "error") && system_extension(frame) != "system") {
      auto e = event_of(Kind::SubscriptionRefused);
      const auto* m = text_member(payload, "message");
      e.text = m ? *m : std::string("no reason given");
      out.push_back(std::move(e));
    }
  } else if (frame.event == "presence_state") {
    // A full state replaces everything known. A payload that is no object still clears it, and the
    // event then carries an empty list.
    state.clear();
    if (payload.is_object()) {
      for (const auto& m : payload.as_object()) state.insert(read_presence_entry(m.key, m.value));
    }
    out.push_back(presence_event(state));
  } else if (frame.event == "presence_diff") {
    // Leaves go before joins: a key present in both, as when a status changes, must end with its
    // joined entry. The other order would erase it.
    if (const auto* leaves = member(payload, "leaves"); leaves && leaves->is_object()) {
      for (const auto& m : leaves->as_object()) {
        if (auto it = state.find(m.key); it != state.end()) state.erase(it);
      }
    }
    if (const auto* joins = member(payload, "joins"); joins && joins->is_object()) {
      for (const auto& m : joins->as_object()) {
        auto entry = read_presence_entry(m.key, m.value);
        state.insert_or_assign(std::move(entry.first), std::move(entry.second));
      }
    }
    out.push_back(presence_event(state));
  } else if (frame.event == "postgres_changes") {
    // Stands in for a missing row, so the group tables still report a change while reading a
    // member from it finds nothing. It is static because row points at it.
    static const json::Value none;
    const auto* data = member(payload, "data");
    const auto* table = data ? text_member(*data, "table") : nullptr;
    const auto* type = data ? text_member(*data, "type") : nullptr;
    if (table == nullptr) return out;
    // A deleted row is described by old_record, so the message_id of a removed reaction is looked
    // up there.
    const bool removal = type && *type == "DELETE";
    const json::Value* row = data ? member(*data, removal ? "old_record" : "record") : nullptr;
    if (row == nullptr) row = &none;
    if (*table == "chat_messages") {
      // Other change types on messages, deletions among them, produce no event.
      if (!type || (*type != "INSERT" && *type != "UPDATE")) return out;
      auto read = json::read<MessageRow>(*row);
      if (!read) return out;
      auto e = event_of(*type == "INSERT" ? Kind::MessageInserted : Kind::MessageUpdated);
      e.row = std::move(*read);
      out.push_back(std::move(e));
    } else if (*table == "chat_reactions") {
      if (const auto* id = text_member(*row, "message_id")) {
        auto e = event_of(Kind::ReactionsChanged);
        e.text = *id;
        out.push_back(std::move(e));
      }
    } else if (*table == "chat_group_conversations" || *table == "chat_group_members") {
      out.push_back(event_of(Kind::GroupsChanged));
    }
  }
  return out;
}

std::string_view display_text(SocketError error) noexcept {
  switch (error) {
    case SocketError::NoSession: return "no session to open the community socket with";
    case SocketError::OpenFailed: return "could not open the community socket";
    case SocketError::Redirected: return "the community socket answered with a redirect to another address";
    case SocketError::Closed: return "the community socket closed";
    case SocketError::WriteFailed: return "could not write to the community socket";
    case SocketError::ChannelEnded: return "the community ended a channel";
    case SocketError::WentQuiet: return "the community socket went quiet";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "the community socket closed";
}

// Waits until 300 before expiry, or half the remaining time if that is later: 3600 left gives
// 3300, 400 left gives 200. The two rules meet at 600.
std::int64_t token_refresh_delay(std::int64_t expires_at, std::int64_t now) noexcept {
  std::int64_t left = 0;
  // The difference of two extreme values may not fit. It is then clamped to the maximum for a
  // future expiry and to 0 for a past one.
  if (__builtin_sub_overflow(expires_at, now, &left)) {
    left = expires_at > now ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  if (left <= 0) return 0;
  return std::max(left - 300, left / 2);
}

}  // namespace kova::provider::chat::socket
