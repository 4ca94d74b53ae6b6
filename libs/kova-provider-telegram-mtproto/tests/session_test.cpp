// The session store: a fresh session's text, peers completed never overwritten, channel states,
// the text round trip, unreadable texts, and the changed flag kept until the text is stored.
#include <gtest/gtest.h>

#include "kova/json/parse.hpp"
#include "kova/provider/telegram_mtproto/session.hpp"

namespace kova::provider::telegram_mtproto {
namespace {

TEST(SessionStore, FreshSessionText) {
  TelegramSessionStore store;
  // A new store counts as unchanged although it was never saved, so creating one does not by
  // itself call for a save.
  EXPECT_FALSE(store.changed());
  const auto text = store.write_json();
  ASSERT_TRUE(text);
  const auto doc = json::parse(text->json);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("home_dc")->number_text(), "2");
  ASSERT_EQ(doc->find("dc_options")->as_array().size(), 5u);
  // A null key marks a data centre with which no key has been agreed yet.
  for (const auto& option : doc->find("dc_options")->as_array()) EXPECT_TRUE(option.find("auth_key")->is_null());
  // The list starts at id 1, so index 1 is data centre 2, the home one. The IPv6 form needs its
  // brackets to set the port apart from the address.
  EXPECT_EQ(doc->find("dc_options")->as_array()[1].find("ipv4")->as_string(), "149.154.167.51:443");
  EXPECT_EQ(doc->find("dc_options")->as_array()[1].find("ipv6")->as_string(), "[2001:67c:4e8:f002::a]:443");
  EXPECT_TRUE(doc->find("peer_infos")->as_array().empty());
  // Compared as raw text, which also pins the order of the fields and that nothing follows
  // updates_state.
  EXPECT_TRUE(text->json.ends_with(R"("updates_state":{"pts":0,"qts":0,"date":0,"seq":0,"channels":[]}})")) << text->json;
  EXPECT_TRUE(text->json.starts_with(R"({"home_dc":2,"dc_options":[{"id":1,)"));
}

TEST(SessionStore, PeersAreCompletedNeverOverwritten) {
  TelegramSessionStore store;
  store.cache_peer(UserPeer{7, 111, std::nullopt, true});
  // The second entry only fills gaps: the missing hash leaves 111 in place, the absent third field
  // becomes false, and the true in the fourth is not turned to false.
  store.cache_peer(UserPeer{7, std::nullopt, false, false});
  EXPECT_EQ(std::get<UserPeer>(**store.peer(7)), (UserPeer{7, 111, false, true}));
  store.cache_peer(UserPeer{8, std::nullopt, std::nullopt, std::nullopt});
  // A user cached without a hash is known but cannot be addressed, so there is no reference until
  // the hash arrives.
  EXPECT_EQ(*store.peer_reference(8), std::nullopt);
  store.cache_peer(UserPeer{8, 222, std::nullopt, std::nullopt});
  EXPECT_EQ(*store.peer_reference(8), (PeerReference{8, 222}));
  store.cache_peer(ChannelPeer{5, 333, ChannelKind::Broadcast});
  store.cache_peer(ChannelPeer{5, 444, std::nullopt});
  // One signed number covers all peer kinds: users keep their id, chat 9 becomes -9, and channel 5
  // becomes -1,000,000,000,000 - 5.
  EXPECT_EQ(std::get<ChannelPeer>(**store.peer(-1'000'000'000'005)), (ChannelPeer{5, 333, ChannelKind::Broadcast}));
  store.cache_peer(ChatPeer{9});
  // A chat needs no hash, so unlike user 8 it has a reference straight away.
  EXPECT_EQ(*store.peer_reference(-9), (PeerReference{-9, std::nullopt}));
  EXPECT_EQ(*store.peer_reference(12345), std::nullopt);
}

TEST(SessionStore, UpdateStateKinds) {
  TelegramSessionStore store;
  store.set_update_state(WholeState{{10, 20, 30, 40, {{1, 5}, {2, 6}}}});
  // Sets the first, third and fourth numbers and leaves the second at 20 for the next call to
  // change.
  store.set_update_state(PrimaryUpdate{11, 31, 41});
  store.set_update_state(SecondaryUpdate{21});
  store.set_update_state(ChannelState{1, 7});
  // A later state for the same channel replaces the earlier one and goes to the end of the list,
  // hence {2, 6} before {1, 9}.
  store.set_update_state(ChannelState{1, 9});
  EXPECT_EQ(*store.update_state(), (UpdateState{11, 21, 31, 41, {{2, 6}, {1, 9}}}));
}

TEST(SessionStore, TextRoundTripAndUnreadableTexts) {
  TelegramSessionStore store;
  store.set_home_dc(4);
  // The outer dereference opens the result, the inner one the optional. This is a copy, so the key
  // reaches the store only through set_dc_option.
  auto option = **store.dc_option(4);
  option.auth_key = mtproto::Bytes(256, 0xab);
  store.set_dc_option(option);
  // The negative hash checks that the sign survives, and the empty last field that unknown does
  // not come back as false.
  store.cache_peer(UserPeer{7, -5, true, std::nullopt});
  store.cache_peer(ChannelPeer{5, 333, ChannelKind::Megagroup});
  store.cache_peer(ChatPeer{9});
  store.set_update_state(WholeState{{1, 2, 3, 4, {{5, 6}}}});
  const auto text = store.write_json();
  ASSERT_TRUE(text);
  std::string key_hex;
  for (int i = 0; i < 256; ++i) key_hex += "ab";
  EXPECT_NE(text->json.find("\"auth_key\":\"" + key_hex + "\""), std::string::npos);
  auto read = TelegramSessionStore::read_json(text->json);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->home_dc(), 4);
  EXPECT_EQ((**read->dc_option(4)).auth_key, option.auth_key);
  EXPECT_EQ(std::get<UserPeer>(**read->peer(7)), (UserPeer{7, -5, true, std::nullopt}));
  EXPECT_EQ(std::get<ChannelPeer>(**read->peer(-1'000'000'000'005)), (ChannelPeer{5, 333, ChannelKind::Megagroup}));
  EXPECT_TRUE(read->peer(-9)->has_value());
  EXPECT_EQ(*read->update_state(), (UpdateState{1, 2, 3, 4, {{5, 6}}}));
  EXPECT_FALSE(read->changed());
  // Writing what was read gives the same bytes, so loading and saving without a change never
  // alters the stored text.
  EXPECT_EQ(read->write_json()->json, text->json);

  std::string missing = text->json;
  // 12 is the length of the name with its two quotes. The text stays valid JSON but lacks a
  // required field.
  missing.replace(missing.find("\"peer_infos\""), 12, "\"peers_other\"");
  std::string short_key = text->json;
  // Dropping two hex digits leaves 255 whole bytes, so the key must be refused for its length, not
  // for a broken digit pair.
  short_key.replace(short_key.find("abab"), 2, "");
  for (const std::string& bad : {missing, short_key, std::string("{}"), std::string("not json")}) {
    SCOPED_TRACE(bad.substr(0, 60));
    const auto failed = TelegramSessionStore::read_json(bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(session_error_text(failed.error()), "the stored Telegram session could not be read");
  }
}

TEST(SessionStore, ChangedUntilTheTextIsStored) {
  TelegramSessionStore store;
  store.set_home_dc(3);
  EXPECT_TRUE(store.changed());
  const auto first = store.write_json();
  // Producing the text alone keeps the flag: a failed vault write is tried again.
  EXPECT_TRUE(store.changed());
  const auto second = store.write_json();
  EXPECT_EQ(first->json, second->json);
  // The generation names the state that a text was taken from. Nothing changed between the two
  // writes, so the first one's number still clears the flag.
  store.mark_saved(first->generation);
  EXPECT_FALSE(store.changed());
  // A change that lands after the text was taken still asks for a later save.
  const auto taken = store.write_json();
  store.set_update_state(SecondaryUpdate{5});
  // This number is older than the change made just above, so the flag stays up. Clearing it
  // regardless would lose that change.
  store.mark_saved(taken->generation);
  EXPECT_TRUE(store.changed());
}

}  // namespace
}  // namespace kova::provider::telegram_mtproto
