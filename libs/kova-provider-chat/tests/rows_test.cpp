// The row readers of every record, and the shaping of rows into the user interface's records.
#include <gtest/gtest.h>

#include "kova/json/parse.hpp"
#include "kova/provider/chat/rows.hpp"
#include "kova/provider/chat/shaping.hpp"

namespace kova::provider::chat {
namespace {

// Hides the row type and the result behind one signature, so that the table below can keep readers
// of different records in one column of function pointers.
template <class Row>
bool reads(std::string_view body) {
  return read_rows<Row>(body).has_value();
}

// Needs a depth of at least 3: at 2 the key has no value, and below that the subtraction goes
// negative and the cast makes it huge. A depth of 127 gives 125 opening and 125 closing brackets.
std::string nested(int depth) {
  // An unknown key holding `depth` - 2 nested arrays, so that with the outer array and the row
  // object the answer is `depth` levels deep.
  std::string inner(static_cast<std::size_t>(depth - 2), '[');
  inner += std::string(static_cast<std::size_t>(depth - 2), ']');
  return R"([{"id":"c1","x":)" + inner + "}]";
}

// Checks which answers are accepted, not what they contain. A row may be an object or an array of
// values in field order. In an object unknown keys are skipped and a known key may stand only
// once; in an array trailing optional values may be left out, but extra ones fail.
TEST(ChatRows, OneReaderTableAcrossTheRecords) {
  struct Case {
    std::string_view what;
    bool (*read)(std::string_view);
    // Owns its text, because nested() returns a temporary that a view would outlive.
    std::string body;
    bool ok;
  };
  // Absent and null are different things: a message may lack content or deleted, but neither may
  // be null, while edited_at may be. In array form eight values reach created_at, the last one
  // required, so seven fail; eleven are one more than the record has. The number
  // 9223372036854775808 is one above the largest signed 64-bit value.
  const Case cases[] = {
      {"empty array", &reads<ConversationRow>, "[]", true},
      {"blank", &reads<ConversationRow>, "", false},
      {"object instead of array", &reads<ConversationRow>, R"({"id":"c1"})", false},
      {"trailing text", &reads<ConversationRow>, R"([{"id":"c1"}] x)", false},
      {"trailing comma", &reads<ConversationRow>, R"([{"id":"c1"},])", false},
      {"white space around", &reads<ConversationRow>, " \r\n[{\"id\":\"c1\"}]\t ", true},
      {"row is a string", &reads<ConversationRow>, R"(["c1"])", false},
      {"row is null", &reads<ConversationRow>, "[null]", false},
      {"id only", &reads<ConversationRow>, R"([{"id":"c1"}])", true},
      {"id twice", &reads<ConversationRow>, R"([{"id":"c1","id":"c2"}])", false},
      {"unknown key skipped", &reads<ConversationRow>, R"([{"id":"c1","created_at":{"a":[1,2]}}])", true},
      {"sort order -5", &reads<ConversationRow>, R"([{"id":"c1","sort_order":-5}])", true},
      {"sort order null", &reads<ConversationRow>, R"([{"id":"c1","sort_order":null}])", true},
      {"sort order 2.0", &reads<ConversationRow>, R"([{"id":"c1","sort_order":2.0}])", false},
      {"sort order \"2\"", &reads<ConversationRow>, R"([{"id":"c1","sort_order":"2"}])", false},
      {"sort order 2^63", &reads<ConversationRow>, R"([{"id":"c1","sort_order":9223372036854775808}])", false},
      {"array of four", &reads<ConversationRow>, R"([["c1","General",null,3]])", true},
      {"array of one", &reads<ConversationRow>, R"([["c1"]])", true},
      {"empty array row", &reads<ConversationRow>, "[[]]", false},
      {"array of five", &reads<ConversationRow>, R"([["c1","a",null,3,4]])", false},
      {"depth 127", &reads<ConversationRow>, nested(127), true},
      {"depth 128", &reads<ConversationRow>, nested(128), false},
      {"dm of three texts", &reads<DmRow>, R"([["d","a","b"]])", true},
      {"dm missing user2", &reads<DmRow>, R"([{"id":"d","user1_id":"a"}])", false},
      {"membership", &reads<MembershipRow>, R"([{"group_id":"g"}])", true},
      {"membership id number", &reads<MembershipRow>, R"([{"group_id":1}])", false},
      {"group name null", &reads<GroupRow>, R"([{"id":"g","name":null}])", true},
      {"member", &reads<GroupMemberRow>, R"([{"group_id":"g","user_id":"u","role":"admin"}])", true},
      {"block", &reads<BlockRow>, R"([{"blocked_id":"u"}])", true},
      {"block duplicate rows", &reads<BlockRow>, R"([{"blocked_id":"u"},{"blocked_id":"u"}])", true},
      {"message minimal", &reads<MessageRow>, R"([{"id":"m","sender_id":"s","created_at":"t"}])", true},
      {"message no created_at", &reads<MessageRow>, R"([{"id":"m","sender_id":"s"}])", false},
      {"message deleted null", &reads<MessageRow>, R"([{"id":"m","sender_id":"s","created_at":"t","deleted":null}])", false},
      {"message content null", &reads<MessageRow>, R"([{"id":"m","sender_id":"s","created_at":"t","content":null}])", false},
      {"message edited null", &reads<MessageRow>, R"([{"id":"m","sender_id":"s","created_at":"t","edited_at":null}])", true},
      {"message id number", &reads<MessageRow>, R"([{"id":1,"sender_id":"s","created_at":"t"}])", false},
      {"message content twice", &reads<MessageRow>, R"([{"id":"m","sender_id":"s","created_at":"t","content":"a","content":"b"}])", false},
      {"message null then again", &reads<MessageRow>, R"([{"id":"m","sender_id":"s","created_at":"t","reply_to_id":null,"reply_to_id":"x"}])", false},
      {"message array of eight", &reads<MessageRow>, R"([["m",null,null,"g","s","hi",null,"t"]])", true},
      {"message array of seven", &reads<MessageRow>, R"([["m",null,null,"g","s","hi",null]])", false},
      {"message array of eleven", &reads<MessageRow>, R"([["m",null,null,"g","s","hi",null,"t",null,false,1]])", false},
      {"reaction extra key", &reads<ReactionRow>, R"([{"message_id":"m","user_id":"u","emoji":"x","id":4}])", true},
      {"reaction no emoji", &reads<ReactionRow>, R"([{"message_id":"m","user_id":"u"}])", false},
      {"profile id only", &reads<ProfileRow>, R"([{"user_id":"u"}])", true},
      {"profile array of two", &reads<ProfileRow>, R"([["u","name"]])", true},
      {"profile array of six", &reads<ProfileRow>, R"([["u",null,null,null,null,null]])", false},
      {"profile username twice", &reads<ProfileRow>, R"([{"user_id":"u"},{"user_id":"v","username":"a","username":"b"}])", false},
      {"own profile searchable quoted", &reads<OwnProfileRow>, R"([{"user_id":"u","profile_searchable":"true"}])", false},
      {"own profile searchable null", &reads<OwnProfileRow>, R"([{"user_id":"u","profile_searchable":null}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    EXPECT_EQ(c.read(c.body), c.ok);
  }
}

// Looks at the values the readers deliver, including what stands in for fields that were left out.
TEST(ChatRows, FieldsAndDefaults) {
  auto rows = read_rows<MessageRow>(R"([["m",null,null,"g","s","hi",null,"t"]])");
  ASSERT_TRUE(rows);
  // The fourth value of the array is the group's id; the two nulls before it fill the other
  // conversation columns.
  EXPECT_EQ(rows->at(0).group_conversation_id, "g");
  // The array ended at created_at, so deleted takes its default of false and edited_at stays
  // empty.
  EXPECT_FALSE(rows->at(0).deleted);
  EXPECT_EQ(rows->at(0).edited_at, std::nullopt);
  auto minimal = read_rows<MessageRow>(R"([{"id":"m","sender_id":"s","created_at":"t"}])");
  ASSERT_TRUE(minimal);
  // Missing content becomes empty text, not a failure.
  EXPECT_EQ(minimal->at(0).content, "");
  auto channel = read_rows<ConversationRow>(R"([["c1","General",null,3]])");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->at(0), (ConversationRow{"c1", "General", std::nullopt, 3}));
  // The failure names the key.
  auto missing = read_rows<MessageRow>(R"([{"id":"m","sender_id":"s"}])");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("created_at"), std::string::npos) << missing.error();
  // A change record: a key written twice keeps its later value; more than ten values fail.
  auto change = json::parse(R"({"id":"m","sender_id":"s","created_at":"t","content":"a","content":"b"})");
  // Takes a value that is already parsed, as opposed to read_rows, which works on the text and
  // refuses this same repeated key.
  auto row = message_row_from_value(std::move(*change));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->content, "b");
  auto long_array = json::parse(R"(["m",null,null,"g","s","hi",null,"t",null,false,1])");
  EXPECT_FALSE(message_row_from_value(std::move(*long_array)));
  auto number = json::parse("3");
  // A value that is neither an object nor an array cannot be a row.
  EXPECT_FALSE(message_row_from_value(std::move(*number)));

  // A field's id is its position in the array form, and an unknown name gets the number of fields:
  // the message ends at 9, so 10 means unknown. Names are case-sensitive, which makes "Deleted"
  // unknown.
  EXPECT_EQ(message_row_field_id("id"), 0u);
  EXPECT_EQ(message_row_field_id("deleted"), 9u);
  EXPECT_EQ(message_row_field_id("Deleted"), 10u);
  EXPECT_EQ(own_profile_row_field_id("user_id"), 0u);
  EXPECT_EQ(own_profile_row_field_id("contact_visibility"), 14u);
  // Fifteen fields, ids 0 to 14; status is not one of them, so it yields 15.
  EXPECT_EQ(own_profile_row_field_id("status"), 15u);
}

TEST(ChatShaping, PreviewsAndReactions) {
  // Exactly the preview's limit: 120 characters pass whole, and one more brings the cut and the
  // ellipsis.
  const std::string s120(120, 'a');
  EXPECT_EQ(message_preview(s120), s120);
  EXPECT_EQ(message_preview(s120 + "b"), s120 + "\u2026");
  std::string astral;
  for (int i = 0; i < 121; ++i) astral += "\U0001F600";
  // The limit counts characters, not bytes. This one takes four bytes in UTF-8, so 120 of them are
  // 480 bytes, and the cut never splits one.
  EXPECT_EQ(message_preview(astral), astral.substr(0, 480) + "\u2026");
  EXPECT_EQ(message_preview("a\r\nb"), "a  b");

  // Emoji keep the order in which they first appear. A is used by me and by y, which gives a count
  // of 2 and the mark for the user's own reaction; B has one user and no mark.
  const std::vector<ReactionRow> rows{{"m", "me", "A"}, {"m", "x", "B"}, {"m", "y", "A"}};
  const auto tally = tally_reactions(rows, "me");
  ASSERT_EQ(tally.size(), 2u);
  EXPECT_EQ(tally[0], (domain::ChatReaction{"A", 2, true}));
  EXPECT_EQ(tally[1], (domain::ChatReaction{"B", 1, false}));
  EXPECT_TRUE(tally_reactions({}, "me").empty());
}

TEST(ChatShaping, Messages) {
  // Both a channel and a group are set, so that the test can show which one wins: the channel
  // becomes the conversation's id.
  MessageRow row{"m", "c", std::nullopt, "g", "s", "text", "r", "t1", "t2", false};
  // The quoted sender loses outer spaces and all leading at signs, so "  @@Ann " becomes "Ann".
  auto m = chat_message_from_row(row, std::nullopt, {}, ReplyQuote{"  @@Ann ", "quoted"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->conversation_id, "c");
  EXPECT_EQ(m->reply_to_sender, "Ann");
  EXPECT_EQ(m->reply_to_excerpt, "quoted");
  EXPECT_EQ(m->edited_at, "t2");
  EXPECT_FALSE(m->pending);
  auto at_only = chat_message_from_row(row, std::nullopt, {}, ReplyQuote{"@", "q"});
  // Nothing is left of a lone at sign, so the sender is absent, yet the excerpt is kept.
  EXPECT_EQ(at_only->reply_to_sender, std::nullopt);
  EXPECT_EQ(at_only->reply_to_excerpt, "q");
  // The row is changed from here on, so the checks below depend on their order. Deletion empties
  // the content but keeps the reply's id and the reactions.
  row.deleted = true;
  auto deleted = chat_message_from_row(row, std::nullopt, {{"A", 1, false}}, std::nullopt);
  EXPECT_EQ(deleted->content, "");
  EXPECT_EQ(deleted->reply_to_id, "r");
  EXPECT_EQ(deleted->reactions.size(), 1u);
  row.channel_id.reset();
  row.group_conversation_id.reset();
  // With no channel, direct conversation or group to belong to, a row gives no message at all.
  EXPECT_FALSE(chat_message_from_row(row, std::nullopt, {}, std::nullopt));
}

TEST(ChatShaping, PeopleProfilesAndConversations) {
  // A blank username is replaced by one made from the id: the dashes go, "abcdefghij" remains, and
  // its first eight characters follow "user_". The display name falls back to that handle, an
  // empty avatar address becomes absent, and the capital in "Online" keeps it from matching, which
  // leaves Offline.
  auto p = chat_person_from_row(ProfileRow{"ab-cd-ef-gh-ij", "   ", std::nullopt, "", "Online"});
  EXPECT_EQ(p.handle, "user_abcdefgh");
  EXPECT_EQ(p.display_name, "user_abcdefgh");
  EXPECT_EQ(p.avatar_url, std::nullopt);
  EXPECT_EQ(p.presence, domain::ChatPresence::Offline);
  // An id made of dashes alone leaves no characters for a handle, hence the fixed word.
  EXPECT_EQ(chat_person_from_row(ProfileRow{"--", std::nullopt, std::nullopt, std::nullopt, "away"}).handle, "anonymous");
  EXPECT_EQ(chat_person_from_row(ProfileRow{"u", " ann ", " Ann B ", "x", "idle"}).display_name, "Ann B");

  OwnProfileRow own;
  own.user_id = "u";
  own.contact_visibility = "Community";
  // Values are matched exactly; one that is not recognised falls back to the most closed setting,
  // private.
  EXPECT_EQ(chat_profile_from_row(own).contact_visibility, "private");
  own.contact_visibility = "community";
  EXPECT_EQ(chat_profile_from_row(own).contact_visibility, "community");

  EXPECT_EQ(channel_conversation_entry(ConversationRow{"c", "", std::nullopt, 1}, 0, 0).name, "#channel");
  // For a channel only an empty name is replaced; blanks are kept. A group, below, treats blanks
  // as no name, but a name with text in it is not trimmed.
  EXPECT_EQ(channel_conversation_entry(ConversationRow{"c", "   ", "", 1}, 0, 0).name, "   ");
  EXPECT_EQ(channel_conversation_entry(ConversationRow{"c", "   ", "", 1}, 0, 0).topic, std::nullopt);
  EXPECT_EQ(group_conversation_entry("g", "   ", 0, 0).name, "Group");
  EXPECT_EQ(group_conversation_entry("g", " a ", 0, 0).name, " a ");
  // A conversation is a request when the other side asked for it and it has not been accepted. The
  // three calls vary just that: asked by me, asked by o, and asked by o with an acceptance time.
  EXPECT_FALSE(direct_conversation_entry("d", std::nullopt, "o", "me", std::nullopt, "me", 0, 0).is_request);
  EXPECT_TRUE(direct_conversation_entry("d", std::nullopt, "o", "o", std::nullopt, "me", 0, 0).is_request);
  EXPECT_FALSE(direct_conversation_entry("d", std::nullopt, "o", "o", "t", "me", 0, 0).is_request);
  // Without a profile for the other person the entry still needs a name.
  EXPECT_EQ(direct_conversation_entry("d", std::nullopt, "o", std::nullopt, std::nullopt, "me", 0, 0).name, "Unknown");
}

// The fraction is written with 0, 3, 6 or 9 digits, the fewest that hold the time exactly: 250ms
// gives .250, 1us gives .000001.
TEST(ChatRows, StampsAndPictures) {
  using namespace std::chrono;
  const sys_days day = year{2026} / January / 5;
  EXPECT_EQ(edit_time_stamp(day + 14h + 3min + 7s), "2026-01-05T14:03:07+00:00");
  EXPECT_EQ(edit_time_stamp(day + 14h + 3min + 7s + 250ms), "2026-01-05T14:03:07.250+00:00");
  EXPECT_EQ(edit_time_stamp(day + 7s + 1us), "2026-01-05T00:00:07.000001+00:00");
  EXPECT_EQ(edit_time_stamp(day + 7s + 5ns), "2026-01-05T00:00:07.000000005+00:00");
  // The picture travels as message text: a fixed marker, then compact JSON whose key order is part
  // of the expected text.
  EXPECT_EQ(picture_content("image/png", "a.png", "u/x.png", 2048),
            R"([kova-chat-image:v1]{"mimeType":"image/png","name":"a.png","path":"u/x.png","size":2048})");
  EXPECT_EQ(ordered_pair("b", "a"), (std::pair<std::string_view, std::string_view>{"a", "b"}));
  // A text that begins another sorts before it. The result consists of views, so it is valid only
  // as long as the two arguments are.
  EXPECT_EQ(ordered_pair("ab", "a"), (std::pair<std::string_view, std::string_view>{"a", "ab"}));
}

}  // namespace
}  // namespace kova::provider::chat
