// Stored AI conversations: the check, saving, loading, listing and deleting.
#include "kova/storage/ai_conversations.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.hpp"

namespace kova::storage::ai {
namespace {

using testing::RawDb;
using testing::StoreTest;

// The fields are filled by position: after the text come the tools JSON, the error and the scripts
// JSON, so both "[]" are empty lists and nullopt means no error. A message built this way passes
// the check, which lets a test spoil one field and know that field caused the refusal.
AiStoredMessage message(std::string id, std::string text = "hello") {
  return AiStoredMessage{std::move(id), AiMessageRole::User, std::move(text), "[]", std::nullopt, "[]"};
}

// A draft that check_conversation accepts as it stands, which the "sample" row below proves.
// Session and resolved model stay unset, so tests that need them set them themselves.
AiConversationDraft draft(std::string id = "conv-1") {
  AiConversationDraft d;
  d.id = std::move(id);
  d.provider = AiProvider::Claude;
  d.model = "sonnet";
  d.title = "A question";
  d.messages = {message("m1"), message("m2")};
  return d;
}

// Repeats a whole character, not a byte: chars(200, "\xC3\xA9") is 200 characters in 400 bytes.
// That difference is what lets the table tell a limit on characters from one on bytes.
std::string chars(std::size_t n, std::string_view one) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += one;
  return out;
}

TEST(AiConversationCheck, RulesAsATable) {
  struct Case {
    const char* name;
    std::function<void(AiConversationDraft&)> change;
    bool valid;
  };
  // Limits come as a pair where possible, the last accepted size and the first refused one. The
  // 400-byte title of 200 characters is valid, so titles are measured in characters, while the
  // tools row is measured in bytes: two before the run, 65533 in it and two after make 65537.
  // Texts with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL. The row of 200 messages repeats one id, so duplicate message ids must not be a reason to
  // refuse.
  const Case cases[] = {
      {"sample", [](AiConversationDraft&) {}, true},
      {"title of blanks", [](AiConversationDraft& d) { d.title = " \t "; }, false},
      {"title of 200 two-byte characters", [](AiConversationDraft& d) { d.title = chars(200, "\xC3\xA9"); }, true},
      {"title of 201 characters", [](AiConversationDraft& d) { d.title = chars(201, "a"); }, false},
      {"title with NUL", [](AiConversationDraft& d) { d.title = std::string("a\0b", 3); }, false},
      {"empty model", [](AiConversationDraft& d) { d.model = ""; }, true},
      {"model of 129 characters", [](AiConversationDraft& d) { d.model = chars(129, "m"); }, false},
      {"200 messages", [](AiConversationDraft& d) { d.messages.assign(200, message("m")); }, true},
      {"201 messages", [](AiConversationDraft& d) { d.messages.assign(201, message("m")); }, false},
      {"no messages", [](AiConversationDraft& d) { d.messages.clear(); }, true},
      {"id of 64", [](AiConversationDraft& d) { d.id = chars(64, "a"); }, true},
      {"id of 65", [](AiConversationDraft& d) { d.id = chars(65, "a"); }, false},
      {"id with a blank", [](AiConversationDraft& d) { d.id = "a b"; }, false},
      {"id with a point", [](AiConversationDraft& d) { d.id = "a.b"; }, false},
      {"id non-ASCII", [](AiConversationDraft& d) { d.id = "\xC3\xA9"; }, false},
      {"message id bad", [](AiConversationDraft& d) { d.messages[0].id = ""; }, false},
      {"message text with NUL", [](AiConversationDraft& d) { d.messages[0].text = std::string("\0", 1); }, false},
      {"message text of 65536 characters", [](AiConversationDraft& d) { d.messages[0].text = chars(65536, "\xC3\xA9"); },
       true},
      {"message text of 65537 characters", [](AiConversationDraft& d) { d.messages[0].text = chars(65537, "a"); },
       false},
      {"tools an object", [](AiConversationDraft& d) { d.messages[0].tools_json = "{}"; }, false},
      {"tools a number", [](AiConversationDraft& d) { d.messages[0].tools_json = "5"; }, false},
      {"tools broken", [](AiConversationDraft& d) { d.messages[0].tools_json = "[1,"; }, false},
      {"tools of 65537 bytes",
       [](AiConversationDraft& d) { d.messages[0].tools_json = "[\"" + chars(65533, "a") + "\"]"; }, false},
      {"scripts an object", [](AiConversationDraft& d) { d.messages[0].scripts_json = "{}"; }, false},
      {"error of 4097 characters", [](AiConversationDraft& d) { d.messages[0].error = chars(4097, "e"); }, false},
      {"session of 257 characters", [](AiConversationDraft& d) { d.session_id = chars(257, "s"); }, false},
      {"resolved model of 128", [](AiConversationDraft& d) { d.resolved_model = chars(128, "r"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a new draft, so the change of one row cannot leak into the next.
    AiConversationDraft d = draft();
    c.change(d);
    auto r = check_conversation(d);
    EXPECT_EQ(r.has_value(), c.valid);
    // Every refusal carries the same text, whichever field was at fault; SCOPED_TRACE is what
    // names the row when an expectation fails.
    if (!r) {
      EXPECT_EQ(r.error().text(), "AI conversation is invalid");
    }
  }
}

// Covers what the check rewrites in a draft it accepts. Its result is a cleaned copy, so callers
// have to go on with that value and not with the draft they passed in.
TEST(AiConversationCheck, CleansAndNormalises) {
  AiConversationDraft d = draft();
  d.title = "  Title \n";
  // Blank input ends in two ways: the model becomes an empty string, while the session id and the
  // message error become absent.
  d.model = "   ";
  d.session_id = "  ";
  d.resolved_model = " opus ";
  // The message text is what the user wrote, so its outer blanks must survive, unlike those of the
  // title and the resolved model.
  d.messages[0].text = "  kept  ";
  // Tools are parsed and written again: the blanks between tokens go and the keys are put in byte
  // order, so "b" before "a" comes back as [{"a":[],"b":1}].
  d.messages[0].tools_json = "[ {\"b\": 1, \"a\": [ ] } ]";
  d.messages[0].error = " \t";
  auto r = check_conversation(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Title");
  EXPECT_EQ(r->model, "");
  EXPECT_FALSE(r->session_id);
  EXPECT_EQ(r->resolved_model, "opus");
  EXPECT_EQ(r->messages[0].text, "  kept  ");
  EXPECT_EQ(r->messages[0].tools_json, R"([{"a":[],"b":1}])");
  EXPECT_FALSE(r->messages[0].error);
}

TEST(AiConversationJson, RecordReadingAndWriting) {
  // A record without scriptsJson still reads and gets "[]"; writing it adds the member at the end,
  // so reading and writing an older record does not give back the same text.
  const std::string old_message = R"({"id":"m1","role":"assistant","text":"x","toolsJson":"[]","error":null})";
  auto m = kova::json::read_text<AiStoredMessage>(old_message);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->scripts_json, "[]");
  EXPECT_EQ(kova::json::to_json(*m),
            R"({"id":"m1","role":"assistant","text":"x","toolsJson":"[]","error":null,"scriptsJson":"[]"})");
  // Records can also be read from an array, by position. Five elements are enough because the
  // sixth, the scripts, is filled in; with four the error is missing too, and the message then
  // names the full count of 6.
  auto five = kova::json::read_text<AiStoredMessage>(R"(["m1","user","x","[]",null])");
  ASSERT_TRUE(five);
  auto four = kova::json::read_text<AiStoredMessage>(R"(["m1","user","x","[]"])");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message, "invalid length 4, expected struct AiStoredMessage with 6 elements");
  EXPECT_FALSE(kova::json::read_text<AiStoredMessage>(R"({"id":"m1","role":"user","text":"x"})"));
  EXPECT_FALSE(kova::json::read_text<AiStoredMessage>(
      R"({"id":"m1","role":"user","text":"x","toolsJson":"[]","scriptsJson":null})"));
  EXPECT_FALSE(kova::json::read_text<AiStoredMessage>(R"({"id":"m1","role":"robot","text":"x","toolsJson":"[]"})"));
}

class AiStoreTest : public StoreTest {};

TEST_F(AiStoreTest, SaveLoadAndSaveAgain) {
  AiConversationDraft d = draft();
  d.messages[1].role = AiMessageRole::Assistant;
  d.messages[1].scripts_json = R"([{"name":"a.py"}])";
  d.messages[1].id = "m1";  // repeated message ids are kept
  // What the check rewrites comes back rewritten, the rest as given, both as a load reads them.
  d.title = " A question ";
  d.messages[0].text = "  kept \xC3\xA9 ";
  d.messages[0].tools_json = "[ {\"b\": 1, \"a\": [ ] } ]";
  d.messages[0].error = "  it failed ";
  // save_draft returns the conversation as stored, with its times, so the values below are those
  // after the check and not the ones set above.
  auto first = save_draft(s(), d);
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_TRUE(first->created_at.ends_with("+00:00"));
  ASSERT_EQ(first->messages.size(), 2u);
  EXPECT_EQ(first->messages[1].id, "m1");
  EXPECT_EQ(first->title, "A question");
  EXPECT_EQ(first->messages[0].text, "  kept \xC3\xA9 ");
  EXPECT_EQ(first->messages[0].tools_json, R"([{"a":[],"b":1}])");
  EXPECT_EQ(first->messages[0].error, "it failed");
  EXPECT_EQ(first->messages[1].scripts_json, R"([{"name":"a.py"}])");
  auto loaded = load_conversation(s(), "conv-1");
  // The result has two layers: the outer one says whether the load worked, the inner one whether
  // the id exists. Both must hold before the double dereference below.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *first);

  // Saving under the same id replaces the conversation: provider and messages are the new ones,
  // the creation time stays. The single row counted at the end shows that the two old messages
  // were removed and not merged with the new one.
  d.provider = AiProvider::Chatgpt;
  d.messages = {message("only")};
  auto second = save_draft(s(), d);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(second->provider, AiProvider::Chatgpt);
  ASSERT_EQ(second->messages.size(), 1u);
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM ai_messages"), "1");
}

TEST_F(AiStoreTest, UnknownIdsAndBadIds) {
  // A well-formed id that is not stored is no error: the load answers with nothing and the delete
  // with false. An id that breaks the id rules is an error of its own kind, also for these two
  // calls.
  EXPECT_FALSE(*load_conversation(s(), "nope"));
  EXPECT_FALSE(*delete_conversation(s(), "nope"));
  EXPECT_EQ(load_conversation(s(), "a b").error().kind(), StorageErrorKind::InvalidAiConversation);
  EXPECT_EQ(delete_conversation(s(), "a.b").error().kind(), StorageErrorKind::InvalidAiConversation);
  ASSERT_TRUE(save_draft(s(), draft()));
  EXPECT_TRUE(*delete_conversation(s(), "conv-1"));
  RawDb raw(dir.db());
  // Deleting a conversation has to take its messages with it, or rows without an owner would stay
  // in the table.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM ai_messages"), "0");
}

TEST_F(AiStoreTest, ListIsNewestFirstCountedAndLimited) {
  RawDb raw(dir.db());
  // 205 conversations with known times: c000 oldest; two share the newest time.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 205; ++i) {
    char id[8];
    // Three digits with leading zeros make the text order of the ids the same as their number
    // order, which the expectations about the order rely on.
    std::snprintf(id, sizeof id, "c%03d", i);
    char time[40];
    // One second apart: i = 204 gives minute 3 and second 24, the creation time expected in the
    // JSON below.
    std::snprintf(time, sizeof time, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    // The first time is the creation, the second the last update. Only 203 and 204 get the later
    // update time, and their creation times still differ, so a list sorted by creation would put
    // c204 first and fail.
    sql += std::string("INSERT INTO ai_conversations VALUES ('") + id + "','claude','m',NULL,NULL,'t','" + time +
           "','" + (i >= 203 ? std::string("2026-02-01T00:00:00+00:00") : std::string(time)) + "');";
  }
  sql += "INSERT INTO ai_messages VALUES ('c204',0,'a','user','x','[]',NULL,'[]');";
  sql += "INSERT INTO ai_messages VALUES ('c204',1,'b','user','x','[]',NULL,'[]');";
  sql += "COMMIT;";
  raw.exec(sql);
  auto list = list_conversations(s());
  ASSERT_TRUE(list);
  // Of the 205 conversations the list keeps 200: c203 and c204, then the 198 from c202 down to
  // c005. The five oldest, c000 to c004, fall off the end.
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ((*list)[0].id, "c203");  // same time: ids ascending
  EXPECT_EQ((*list)[1].id, "c204");
  EXPECT_EQ((*list)[1].message_count, 2u);
  EXPECT_EQ((*list)[2].id, "c202");
  EXPECT_EQ(list->back().id, "c005");
  EXPECT_EQ(kova::json::to_json((*list)[1]),
            R"({"id":"c204","provider":"claude","model":"m","title":"t","messageCount":2,)"
            R"("createdAt":"2026-01-01T00:03:24+00:00","updatedAt":"2026-02-01T00:00:00+00:00"})");
  // This call has no limit and runs the other way, from c000 to the one conversation that has
  // messages, c204. It also returns the messages themselves, where the list gives their count.
  auto all = all_conversations(s());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 205u);
  EXPECT_EQ(all->front().id, "c000");
  EXPECT_EQ(all->back().messages.size(), 2u);
}

TEST_F(AiStoreTest, StoredWordsThatAreNoProviderFailTheLoad) {
  RawDb raw(dir.db());
  // SQLite then accepts on this connection a row that the table's CHECK constraints would refuse,
  // which is how an unknown provider gets into the file at all.
  raw.exec("PRAGMA ignore_check_constraints=ON");
  raw.exec("INSERT INTO ai_conversations VALUES ('x','gemini','m',NULL,NULL,'t','a','b')");
  auto r = load_conversation(s(), "x");
  ASSERT_FALSE(r);
  // The word that could not be read is in the cause, not in the outer error, so the cause must
  // exist before its text is searched.
  ASSERT_TRUE(r.error().cause());
  EXPECT_NE(r.error().cause()->text.find("'gemini' is not a provider"), std::string::npos) << r.error().cause()->text;
}

}  // namespace
}  // namespace kova::storage::ai
