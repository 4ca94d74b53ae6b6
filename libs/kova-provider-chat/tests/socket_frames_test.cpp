// The realtime frames: golden texts of what the client writes, the reading of what it receives,
// channel ends, decoding into events, and presence.
#include <gtest/gtest.h>

#include <limits>

#include "kova/provider/chat/socket.hpp"

namespace kova::provider::chat::socket {
namespace {

using P = domain::ChatPresence;
using Kind = ChatSocketEvent::Kind;

// For texts that must be readable. A failure is recorded without stopping the test, and the empty
// frame returned lets the caller carry on.
PhoenixFrame frame_of(std::string_view text) {
  auto f = parse_frame(text);
  EXPECT_TRUE(f) << text;
  return f ? std::move(*f) : PhoenixFrame{};
}

TEST(ChatSocketFrames, GoldenTexts) {
  const auto joins = join_frames("TOKEN");
  // Compared as whole text, so key order counts as well as content: keys stand in alphabetical
  // order at each level, and the refs are strings.
  EXPECT_EQ(joins[0],
            R"({"event":"phx_join","payload":{"access_token":"TOKEN","config":{"postgres_changes":[)"
            R"({"event":"*","schema":"public","table":"chat_messages"},)"
            R"({"event":"*","schema":"public","table":"chat_reactions"},)"
            R"({"event":"*","schema":"public","table":"chat_group_conversations"},)"
            R"({"event":"*","schema":"public","table":"chat_group_members"}]}},"ref":"1","topic":"realtime:kova-chat"})");
  // The two joins always use refs 1 and 2, which is why the refs passed to the other builders here
  // start at 3.
  EXPECT_EQ(joins[1],
            R"({"event":"phx_join","payload":{"access_token":"TOKEN","config":{"presence":{"enabled":true,"key":""}}},)"
            R"("ref":"2","topic":"realtime:chat-presence"})");
  EXPECT_EQ(presence_track_frame("u1", P::Online, 3),
            R"({"event":"presence","payload":{"event":"track","payload":{"status":"online","user_id":"u1"},)"
            R"("type":"presence"},"ref":"3","topic":"realtime:chat-presence"})");
  EXPECT_EQ(presence_track_frame("u1", P::Idle, 9).find(R"("status":"idle")") != std::string::npos, true);
  // Offline is written as "online": of the three states tried here, only Idle gets a status of its
  // own.
  EXPECT_EQ(presence_track_frame("u1", P::Offline, 9).find(R"("status":"online")") != std::string::npos, true);
  EXPECT_EQ(heartbeat_frame(4), R"({"event":"heartbeat","payload":{},"ref":"4","topic":"phoenix"})");
  EXPECT_EQ(access_token_frame(changes_topic, "T2", 5),
            R"({"event":"access_token","payload":{"access_token":"T2"},"ref":"5","topic":"realtime:kova-chat"})");
}

TEST(ChatSocketFrames, Reading) {
  struct Case {
    std::string_view text;
    bool readable;
  };
  // A ref may be absent, null or a string, but not a number. Missing fields and unknown keys are
  // accepted, while a repeated key, a topic that is not a string, trailing text or a root that is
  // not an object makes the frame unreadable.
  const Case cases[] = {
      {R"({"topic":"t","event":"e","ref":"1","payload":{}})", true},
      {R"({"topic":"t","event":"e","ref":null})", true},
      {R"({"topic":"t","event":"e","ref":1})", false},
      {R"({"topic":"t","topic":"u"})", false},
      {R"({"topic":3})", false},
      {R"({"topic":"t"} x)", false},
      {R"( {"other":[1,2]} )", true},
      {R"(["t","e"])", false},
      {"nonsense", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_frame(c.text).has_value(), c.readable);
  }
  auto f = frame_of(R"({"topic":"t","event":"e"})");
  // An absent payload reads as JSON null and an absent ref as nullopt; decoding such a frame with
  // an unknown event yields no events.
  EXPECT_TRUE(f.payload.is_null());
  EXPECT_EQ(f.ref, std::nullopt);
  PresenceState state;
  EXPECT_TRUE(decode_frame(f, state).empty());
}

TEST(ChatSocketFrames, ChannelEnds) {
  struct Case {
    std::string_view text;
    std::optional<std::string> reason;
  };
  // An error reply ends a channel only when it answers a join, matched on the whole ref: "12"
  // begins with 1 yet does not count, nor does "4". A missing reason becomes "no reason given",
  // but an empty message is kept as it is. A close on the phoenix topic ends no channel, and a
  // system error about postgres_changes is left to decode_frame.
  const Case cases[] = {
      {R"({"topic":"realtime:kova-chat","event":"phx_reply","ref":"1","payload":{"status":"error","response":{"reason":"bad token"}}})",
       "realtime:kova-chat refused the join: bad token"},
      {R"({"topic":"realtime:chat-presence","event":"phx_reply","ref":"2","payload":{"status":"error"}})",
       "realtime:chat-presence refused the join: no reason given"},
      {R"({"topic":"realtime:kova-chat","event":"phx_reply","ref":"1","payload":{"status":"error","message":""}})",
       "realtime:kova-chat refused the join: "},
      {R"({"topic":"realtime:kova-chat","event":"phx_reply","ref":"12","payload":{"status":"error"}})", std::nullopt},
      {R"({"topic":"realtime:kova-chat","event":"phx_reply","ref":"4","payload":{"status":"error"}})", std::nullopt},
      {R"({"topic":"realtime:kova-chat","event":"phx_reply","ref":"1","payload":{"status":"ok"}})", std::nullopt},
      {R"({"topic":"realtime:kova-chat","event":"phx_close","payload":{}})", "realtime:kova-chat closed"},
      {R"({"topic":"realtime:chat-presence","event":"phx_error","payload":{}})", "realtime:chat-presence ended in an error"},
      {R"({"topic":"phoenix","event":"phx_close","payload":{}})", std::nullopt},
      {R"({"topic":"realtime:chat-presence","event":"system","payload":{"status":"error","message":"m"}})",
       "realtime:chat-presence: m"},
      {R"({"topic":"realtime:kova-chat","event":"system","payload":{"status":"error","extension":"system"}})",
       "realtime:kova-chat: no reason given"},
      {R"({"topic":"realtime:kova-chat","event":"system","payload":{"status":"error","extension":"postgres_changes"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(channel_end_reason(frame_of(c.text)), c.reason);
  }
}

TEST(ChatSocketFrames, Decoding) {
  PresenceState state;
  auto decode = [&](std::string_view text) { return decode_frame(frame_of(text), state); };
  // The system error that does not count as a channel end surfaces here as SubscriptionRefused, on
  // the change topic only; the same frame on the presence topic yields nothing.
  auto refused = decode(
      R"({"topic":"realtime:kova-chat","event":"system","payload":{"status":"error","extension":"postgres_changes","message":"no"}})");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].kind, Kind::SubscriptionRefused);
  EXPECT_EQ(refused[0].text, "no");
  EXPECT_TRUE(decode(R"({"topic":"realtime:chat-presence","event":"system","payload":{"status":"error","extension":"postgres_changes"}})").empty());
  auto live = frame_of(R"({"topic":"realtime:kova-chat","event":"system","payload":{"status":"ok","extension":"postgres_changes"}})");
  // A confirmed subscription is recognised by is_live_subscription alone; decode_frame produces no
  // event for it.
  EXPECT_TRUE(is_live_subscription(live));
  EXPECT_TRUE(decode_frame(live, state).empty());

  const std::string row = R"({"id":"m","channel_id":"c","sender_id":"s","created_at":"t"})";
  // Builds a change frame around one record; an empty `type` leaves that key out altogether. The
  // frames go out on the presence topic and are still decoded, so a change is recognised by its
  // event and table, not by its topic.
  auto change = [&](std::string_view table, std::string_view type, std::string_view key, const std::string& record) {
    std::string data = R"({"table":")" + std::string(table) + "\"";
    if (!type.empty()) data += R"(,"type":")" + std::string(type) + "\"";
    data += ",\"" + std::string(key) + "\":" + record + "}";
    return decode(R"({"topic":"realtime:chat-presence","event":"postgres_changes","payload":{"data":)" + data + "}}");
  };
  auto inserted = change("chat_messages", "INSERT", "record", row);
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].kind, Kind::MessageInserted);
  EXPECT_EQ(inserted[0].row->id, "m");
  // at(0) throws when no event was decoded, which fails the test instead of reading past the end
  // of an empty vector.
  EXPECT_EQ(change("chat_messages", "UPDATE", "record", row).at(0).kind, Kind::MessageUpdated);
  // A deleted message gives no event, whereas a deleted reaction below does, with the message id
  // taken from old_record.
  EXPECT_TRUE(change("chat_messages", "DELETE", "old_record", row).empty());
  // A row without channel_id and created_at is dropped quietly rather than handed over half
  // filled.
  EXPECT_TRUE(change("chat_messages", "INSERT", "record", R"({"id":"m","sender_id":"s"})").empty());
  auto reaction = change("chat_reactions", "DELETE", "old_record", R"({"message_id":"m9"})");
  ASSERT_EQ(reaction.size(), 1u);
  EXPECT_EQ(reaction[0].text, "m9");
  EXPECT_TRUE(change("chat_reactions", "INSERT", "record", R"({"message_id":9})").empty());
  // Group changes carry no row, so a null record and a missing type do not matter.
  EXPECT_EQ(change("chat_group_members", "", "record", "null").at(0).kind, Kind::GroupsChanged);
  EXPECT_TRUE(change("chat_other", "INSERT", "record", row).empty());
}

TEST(ChatSocketFrames, Presence) {
  PresenceState state;
  auto decode = [&](std::string_view text) {
    auto events = decode_frame(frame_of(text), state);
    // Each presence frame must give exactly one event, even when its payload is malformed; the
    // check for empty only keeps the indexing below valid.
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? PresenceList{} : events[0].presence;
  };
  auto snapshot = decode(
      R"({"topic":"realtime:chat-presence","event":"presence_state","payload":{)"
      R"("k1":{"metas":[{"user_id":"b","status":"idle"},{"status":"online"}]},)"
      R"("k2":{"metas":[{"user_id":"b","status":"online"},{"user_id":"a","status":"away"}]},)"
      R"("k3":{"metas":[{"user_id":"c","status":"offline"}]},"k4":{}}})");
  // One entry per user, sorted by id, merged over all keys. User b is idle under k1 and online
  // under k2, and online wins. "away" counts as Idle, "offline" as Online, and the meta without a
  // user_id is skipped.
  EXPECT_EQ(snapshot, (PresenceList{{"a", P::Idle}, {"b", P::Online}, {"c", P::Online}}));
  // k4 has no metas and so adds no user, but the key itself is still kept in the state.
  EXPECT_TRUE(state.contains("k4"));
  // A key that leaves and joins in one diff stays, with the joined metas.
  auto diff = decode(
      R"({"topic":"realtime:chat-presence","event":"presence_diff","payload":{)"
      R"("leaves":{"k2":{},"k3":{}},"joins":{"k2":{"metas":[{"user_id":"d","status":"idle"}]}}}})");
  // k2 now holds only d, so a is gone and b is left with its idle entry from k1; c went with k3.
  EXPECT_EQ(diff, (PresenceList{{"b", P::Idle}, {"d", P::Idle}}));
  // Unusable leaves change nothing, and the current list is reported again.
  EXPECT_EQ(decode(R"({"topic":"x","event":"presence_diff","payload":{"leaves":3}})"), diff);
  // A snapshot replaces the whole state, so a null payload empties it.
  EXPECT_EQ(decode(R"({"topic":"x","event":"presence_state","payload":null})"), PresenceList{});
  EXPECT_TRUE(state.empty());
}

TEST(ChatSocketFrames, RefreshDelays) {
  struct Case {
    std::int64_t left, delay;
  };
  // The delay is the larger of half the time left and the time left minus 300: 3600 gives 3300,
  // 400 gives 200, and both rules meet at 600. Halving rounds down, so 1 gives 0, and an expired
  // token is due at once.
  const Case cases[] = {{3600, 3300}, {600, 300}, {400, 200}, {1, 0}, {0, 0}, {-50, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    EXPECT_EQ(token_refresh_delay(1000 + c.left, 1000), c.delay);
  }
  // Expiry minus now would overflow here; the difference is held at the largest value before the
  // 300 come off.
  EXPECT_EQ(token_refresh_delay(std::numeric_limits<std::int64_t>::max(), -10),
            std::numeric_limits<std::int64_t>::max() - 300);
  EXPECT_EQ(display_text(SocketError::WentQuiet), "the community socket went quiet");
  EXPECT_EQ(display_text(SocketError::NoSession), "no session to open the community socket with");
}

}  // namespace
}  // namespace kova::provider::chat::socket
