// The community chat cache on a real file.
#include "kova/storage/chat.hpp"

#include <fmt/format.h>

#include "test_support.hpp"

namespace kova::storage {
namespace {

using kova::domain::ChatConversation;
using kova::domain::ChatConversationKind;
using kova::domain::ChatMessage;
using kova::domain::ChatPerson;
using kova::domain::ChatReaction;
using testing::RawDb;
using testing::StoreTest;

// Leaves the sender's person data, reply, edit time and reactions at their defaults, so a test
// that needs one of them sets it itself.
ChatMessage message(std::string id, std::string conversation, std::string created_at, std::string sender = "bob",
                    std::string content = "hello") {
  ChatMessage m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation);
  m.sender_id = std::move(sender);
  m.content = std::move(content);
  m.created_at = std::move(created_at);
  return m;
}

// The i-th second of a day, in the store's time form.
std::string at(int i) { return fmt::format("2025-03-07T10:{:02}:{:02}+00:00", i / 60, i % 60); }

class ChatStore : public StoreTest {
 protected:
  // ASSERT_TRUE returns only from this helper. A failed save marks the test as failed, but the
  // calling test runs on.
  void save(const std::vector<ChatMessage>& messages) { ASSERT_TRUE(chat::save_messages(s(), messages).has_value()); }
  // Keeps the order in which the store lists the messages, so callers can check order as well as
  // content.
  std::vector<std::string> ids(const std::string& conversation) {
    std::vector<std::string> out;
    const auto listed = chat::list_messages(s(), conversation).value();
    for (const auto& m : listed) out.push_back(m.id);
    return out;
  }
};

TEST_F(ChatStore, EachTouchedConversationKeepsItsNewestTwoHundred) {
  std::vector<ChatMessage> batch;
  // Exactly 200 messages fill conversation A to its limit, with a000 the oldest at second 1. One
  // more message must push out exactly one.
  for (int i = 0; i < 200; ++i) batch.push_back(message(fmt::format("a{:03}", i), "A", at(i + 1)));
  for (int i = 0; i < 5; ++i) batch.push_back(message(fmt::format("c{}", i), "C", at(i)));
  save(batch);
  // One more in A (newest) and an old one in B: A drops its oldest, B and C keep theirs.
  save({message("a-new", "A", at(500)), message("b0", "B", at(0))});
  // Counts in the table itself, since listing returns at most fifty messages and could not show
  // the trimming. Of 207 saved rows 206 remain; a limit over the whole table instead of per
  // conversation would have removed more.
  RawDb raw(dir.db());
  EXPECT_EQ(raw.rows("SELECT conversation_id, COUNT(*) FROM chat_messages GROUP BY conversation_id"),
            (std::vector<std::string>{"A|200", "B|1", "C|5"}));
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM chat_messages WHERE id = 'a000'"), "0");
}

TEST_F(ChatStore, ListingGivesTheFiftyNewestOldestFirst) {
  std::vector<ChatMessage> batch;
  for (int i = 0; i < 120; ++i) batch.push_back(message(fmt::format("m{:03}", i), "A", at(i)));
  save(batch);
  const auto listed = ids("A");
  ASSERT_EQ(listed.size(), 50u);
  // 120 messages less the newest 50 leaves m070 as the first. Taking the first fifty in ascending
  // order would wrongly give m000 to m049, so the choice goes by newest while the output runs
  // oldest first.
  EXPECT_EQ(listed.front(), "m070");
  EXPECT_EQ(listed.back(), "m119");
}

TEST_F(ChatStore, SavingAStoredIdReplacesOnlyTheChangeableParts) {
  auto first = message("m1", "A", at(1));
  first.reply_to_id = "m0";
  first.sender = ChatPerson{.user_id = "bob", .handle = "bob", .display_name = "Bob"};
  save({first});
  // Same id, but conversation, time, sender and content all differ and no reply is given. The
  // stored message keeps its conversation, time, sender id and reply, and takes over the content,
  // edit time, reactions and the sender's handle and name.
  auto again = message("m1", "B", at(9), "eve", "edited");
  again.edited_at = "2025-03-07T11:00:00Z";
  again.reactions = {{"👍", 3, true}, {"🚀", 1, false}};
  again.sender = ChatPerson{.user_id = "eve", .handle = "bobby", .display_name = "Bobby"};
  save({again});
  const auto listed = chat::list_messages(s(), "A").value();
  ASSERT_EQ(listed.size(), 1u);
  const auto& m = listed[0];
  EXPECT_EQ(m.content, "edited");
  EXPECT_EQ(m.sender_id, "bob");
  EXPECT_EQ(m.created_at, at(1));
  EXPECT_EQ(m.reply_to_id, "m0");
  EXPECT_EQ(m.edited_at, "2025-03-07T11:00:00+00:00");
  EXPECT_EQ(m.reactions, (std::vector<ChatReaction>{{"👍", 3, true}, {"🚀", 1, false}}));
  ASSERT_TRUE(m.sender.has_value());
  EXPECT_EQ(m.sender->handle, "bobby");
  // The person's user id follows the message's kept sender id, not the person passed in the second
  // save, so "bob" appears together with the new handle "bobby".
  EXPECT_EQ(m.sender->user_id, "bob");
  // The second save named B, yet the message must not move there or appear twice.
  EXPECT_TRUE(ids("B").empty());
}

TEST_F(ChatStore, SendersAreRebuiltFromHandleAndName) {
  auto named = message("m1", "A", at(1));
  // Avatar and presence are filled here to show that they are not kept: the sender reads back
  // without an avatar and as Offline.
  named.sender = ChatPerson{.user_id = "bob", .handle = "bob", .display_name = "Bob",
                             .avatar_url = "https://example.invalid/a.png",
                             .presence = kova::domain::ChatPresence::Online};
  save({named, message("m2", "A", at(2)), message("m3", "A", at(3))});
  RawDb raw(dir.db());
  // With a handle but no display name, the reader uses the handle "carol" as the name.
  raw.exec("UPDATE chat_messages SET sender_handle = 'carol', sender_display_name = NULL WHERE id = 'm3'");
  // This is valid JSON of the wrong shape, since the emoji is a number. The message is still
  // listed, only without reactions, so one bad column does not hide the text.
  raw.exec("UPDATE chat_messages SET reactions_json = '[{\"emoji\":1}]' WHERE id = 'm2'");
  const auto listed = chat::list_messages(s(), "A").value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].sender, (ChatPerson{.user_id = "bob", .handle = "bob", .display_name = "Bob",
                                           .avatar_url = std::nullopt,
                                           .presence = kova::domain::ChatPresence::Offline}));
  // m2 was saved without a person. Its sender id "bob" alone is not enough to build one.
  EXPECT_EQ(listed[1].sender, std::nullopt);
  EXPECT_TRUE(listed[1].reactions.empty());
  EXPECT_EQ(listed[2].sender->display_name, "carol");
}

TEST_F(ChatStore, ReadMarksOnlyMoveForward) {
  struct Case {
    std::string time;
    std::string mark;
  };
  // The order matters, because each case starts from the mark the one before left. The first sets
  // 10:00:00, an hour earlier changes nothing, the same instant in another form changes nothing,
  // and 250 ms later moves the mark.
  const Case cases[] = {
      {"2025-03-07T10:00:00.000Z", "2025-03-07T10:00:00+00:00"},
      {"2025-03-07T09:00:00.000Z", "2025-03-07T10:00:00+00:00"},
      {"2025-03-07T10:00:00Z", "2025-03-07T10:00:00+00:00"},
      {"2025-03-07T10:00:00.250Z", "2025-03-07T10:00:00.250+00:00"},
  };
  RawDb raw(dir.db());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.time);
    ASSERT_TRUE(chat::mark_read(s(), "A", test.time).has_value());
    EXPECT_EQ(raw.value("SELECT last_read_at FROM chat_read_state WHERE conversation_id = 'A'"), test.mark);
  }
}

TEST_F(ChatStore, MarkAllReadReachesConversationsKnownOnlyByTheirMessages) {
  // A is in the conversation list but has no messages, while B has a message but is not in the
  // list. Marking all as read has to draw on both sources.
  const std::vector<ChatConversation> list{{.id = "A", .kind = ChatConversationKind::Group, .name = "a"}};
  ASSERT_TRUE(chat::replace_conversations(s(), list).has_value());
  save({message("m1", "B", at(1))});
  // A's mark is already years ahead of the time given to mark_all_read. It must stay there, as
  // marks do not move back.
  ASSERT_TRUE(chat::mark_read(s(), "A", "2030-01-01T00:00:00.000Z").has_value());
  ASSERT_TRUE(chat::mark_all_read(s(), "2025-03-08T00:00:00.000Z").has_value());
  RawDb raw(dir.db());
  EXPECT_EQ(raw.rows("SELECT conversation_id, last_read_at FROM chat_read_state ORDER BY conversation_id"),
            (std::vector<std::string>{"A|2030-01-01T00:00:00+00:00", "B|2025-03-08T00:00:00+00:00"}));
}

TEST_F(ChatStore, UnreadAndMentionCounts) {
  // Seen by "me" with A read up to second 1: m1 is read, since an equal time counts as read, and
  // m2 is the user's own. That leaves m3 and m4 unread, and "(ME)" counts as a mention despite its
  // capitals, giving {2, 1}.
  save({message("m1", "A", at(1), "bob", "hi (me) there"), message("m2", "A", at(2), "me", "my own (me)"),
        message("m3", "A", at(3), "bob", "(ME) in capitals"), message("m4", "A", at(4), "bob", "plain"),
        message("m5", "B", at(1), "bob", "old"), message("m6", "C", at(1), "bob", "(a_b) (me)")});
  ASSERT_TRUE(chat::mark_read(s(), "A", at(1)).has_value());
  ASSERT_TRUE(chat::mark_read(s(), "B", at(1)).has_value());
  const auto counts = chat::unread_counts(s(), "me").value();
  // B is missing from the map and not listed with zeros, because all of it is read. C never had a
  // mark, so its message counts as unread.
  EXPECT_EQ(counts, (std::map<std::string, chat::ChatUnreadCount>{{"A", {2, 1}}, {"C", {1, 1}}}));
}

TEST_F(ChatStore, MentionPatternTakesWildcardsLiterally) {
  // In a SQL LIKE pattern "_" fits one character and "%" fits any run. Unescaped, "(a_b)" would
  // also match "(axb)" and give two mentions, and "(%)" would match both messages in A, where none
  // is expected.
  save({message("m1", "A", at(1), "bob", "(axb) is someone else"), message("m2", "A", at(2), "bob", "hey (a_b)"),
        message("m3", "B", at(1), "bob", "100(%) sure")});
  EXPECT_EQ(chat::unread_counts(s(), "a_b").value().at("A"), (chat::ChatUnreadCount{2, 1}));
  EXPECT_EQ(chat::unread_counts(s(), "%").value().at("B"), (chat::ChatUnreadCount{1, 1}));
  EXPECT_EQ(chat::unread_counts(s(), "%").value().at("A"), (chat::ChatUnreadCount{2, 0}));
}

TEST_F(ChatStore, TimesFromTwoClocksCompareAsInstants) {
  // Backend time with an offset and a short fraction; read marks from this machine in "Z" form.
  save({message("late", "A", "2025-03-07T10:00:00+01:00"), message("same", "B", "2025-03-07T09:00:00.5Z"),
        message("after", "C", "2025-03-07 09:00:00.600000+00:00")});
  // In UTC the messages lie at 09:00:00, 09:00:00.5 and 09:00:00.6, and the mark at 09:00:00.500.
  // The first two are read and only C is unread. Compared as raw text, "T10:00" in A would sort
  // after the mark, and the space in C would sort before it.
  for (const char* conversation : {"A", "B", "C"}) {
    ASSERT_TRUE(chat::mark_read(s(), conversation, "2025-03-07T09:00:00.500Z").has_value());
  }
  EXPECT_EQ(chat::unread_counts(s(), "me").value(),
            (std::map<std::string, chat::ChatUnreadCount>{{"C", {1, 0}}}));
  EXPECT_EQ(chat::list_messages(s(), "C").value().at(0).created_at, "2025-03-07T09:00:00.600+00:00");
  // A text that is not a time is kept as given.
  EXPECT_EQ(chat::normal_time("yesterday"), "yesterday");
}

TEST_F(ChatStore, ReplacingConversationsIsAllOrNothing) {
  const std::vector<ChatConversation> first{
      {.id = "x", .kind = ChatConversationKind::Direct, .name = "X", .other_user_id = "u", .is_request = true},
      {.id = "y", .kind = ChatConversationKind::Channel, .name = "Y", .topic = "t",
       .last_activity = "2025-03-07T10:00:00Z"}};
  ASSERT_TRUE(chat::replace_conversations(s(), first).has_value());
  // The id "z" appears twice, so the replacement fails partway. The old rows x and y must be back
  // afterwards, which needs the removal and the inserts to share one transaction.
  const std::vector<ChatConversation> twice{{.id = "z", .name = "Z"}, {.id = "z", .name = "Z again"}};
  kova::log::Capture capture;
  auto refused = chat::replace_conversations(s(), twice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(testing::storage_failures(capture).size(), 1u);
  auto listed = chat::list_conversations(s()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].kind, ChatConversationKind::Direct);
  EXPECT_TRUE(listed[0].is_request);
  EXPECT_EQ(listed[1].last_activity, "2025-03-07T10:00:00+00:00");

  RawDb raw(dir.db());
  raw.exec("PRAGMA ignore_check_constraints = ON; UPDATE chat_conversations SET kind = 'Group' WHERE id = 'x';");
  // An unknown kind reads as Channel instead of failing the whole list.
  EXPECT_EQ(chat::list_conversations(s()).value().at(0).kind, ChatConversationKind::Channel);

  // An empty list is a real replacement that removes all conversations, unlike an empty save of
  // messages, which does nothing.
  ASSERT_TRUE(chat::replace_conversations(s(), {}).has_value());
  EXPECT_TRUE(chat::list_conversations(s()).value().empty());
}

TEST_F(ChatStore, ClearEmptiesEverythingAndAnEmptySaveTouchesNothing) {
  save({message("m1", "A", at(1))});
  ASSERT_TRUE(chat::mark_read(s(), "A", at(1)).has_value());
  RawDb raw(dir.db());
  // Written directly so that clear has a row to remove in the profiles table too.
  raw.exec("INSERT INTO chat_profiles VALUES ('u', 'h', 'd', NULL, 'online')");
  ASSERT_TRUE(chat::clear(s()).has_value());
  // The sum can be zero only if all four tables are empty.
  EXPECT_EQ(raw.value("SELECT (SELECT COUNT(*) FROM chat_messages) + (SELECT COUNT(*) FROM chat_conversations) + "
                      "(SELECT COUNT(*) FROM chat_profiles) + (SELECT COUNT(*) FROM chat_read_state)"),
            "0");
  // With the store closed, an empty save still succeeds, so it returns before it needs the
  // database. Clearing does need it and reports Closed.
  ASSERT_TRUE(close(s()).has_value());
  EXPECT_TRUE(chat::save_messages(s(), {}).has_value());
  EXPECT_EQ(chat::clear(s()).error().kind(), StorageErrorKind::Closed);
}

}  // namespace
}  // namespace kova::storage
