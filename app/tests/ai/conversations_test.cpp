// The stored AI conversation commands through the dispatcher on a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include "command_harness.hpp"
#include "core/state.hpp"
#include "kova/json/parse.hpp"
#include "kova/storage/store.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using test_support::command_error_text;
using test_support::TempDir;
using ::testing::HasSubstr;

// Drives the four stored-conversation commands (save, load, list, delete) as JSON text through the
// command harness, against a store in a temporary folder. Each test builds its own App, makes its
// arguments with message and draft, and compares the JSON that comes back, often as exact text. A
// save answers with the normalised record, which later loads must reproduce, so the tests keep
// that answer as the reference. This constant is the one error expected for a draft or id that
// breaks a rule.
const std::string invalid =
    command_error_text("ai_conversation_invalid", "The conversation could not be saved because it is invalid.", false);

// A running application state with its harness, with or without a store. Member order matters: the
// harness takes the address of the state and so follows it, and the folder comes first so that it
// is removed last, after the store opened in it.
struct App {
  explicit App(bool with_store = true) {
    if (with_store) {
      store = test_support::open_test_store(dir.path());
      // Throws because the fatal ASSERT macros return from the function and cannot be used in a
      // constructor.
      if (!state.install_store(store)) throw std::runtime_error("install failed");
    }
    // Set without a store too, so that a refusal then comes from the missing database and not from
    // the phase.
    state.store_phase(ShutdownPhase::Running);
  }
  test_support::Answer call(const std::string& command, const std::string& args_json) {
    auto answer = harness.call(command, args_json);
    EXPECT_TRUE(answer.received) << command;
    return answer;
  }
  TempDir dir;
  AppState state{AppConfig{}};
  std::shared_ptr<storage::Store> store;
  test_support::CommandHarness harness{&state};
};

// Texts are inserted unescaped, so the caller escapes quotes and backslashes. The extra part lands
// before the closing brace and needs its own leading comma. It may repeat a key: the later one
// wins, which is how a test replaces the default toolsJson of "[]".
std::string message(std::string_view id, std::string_view role, std::string_view text, std::string_view extra = {}) {
  return fmt::format(R"({{"id":"{}","role":"{}","text":"{}","toolsJson":"[]"{}}})", id, role, text, extra);
}

// Takes messages already joined with commas; an empty string gives an empty list. The extra part
// follows them inside the draft and can override an earlier field such as the model in the same
// way.
std::string draft(std::string_view id, std::string_view title, std::string_view messages, std::string_view extra = {}) {
  return fmt::format(R"({{"draft":{{"id":"{}","provider":"claude","model":"sonnet","title":"{}","messages":[{}]{}}}}})", id,
                     title, messages, extra);
}

// Text that does not parse marks the test as failed and gives a default value, as a non-fatal
// check lets the function go on to return one.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(AiConversations, SaveLoadListAndDelete) {
  App app;
  const std::string two = message("m1", "user", "hello") + "," +
                          message("m2", "assistant", "hi", R"(,"toolsJson":"[ 1, {\"b\": 2, \"a\": 1} ]","error":"  ")");
  auto saved = app.call("ai_save_conversation",
                        draft("conv-1", "  First chat ", two, R"(,"sessionId":"   ","resolvedModel":null,"model":"  ")"));
  ASSERT_TRUE(saved.ok) << saved.json;
  json::Value record = parsed(saved.json);
  // The save normalises what it stores: the title loses its outer blanks, a blank model becomes
  // empty, and a blank session id or error becomes null.
  EXPECT_EQ(record.find("title")->as_string(), "First chat");
  EXPECT_EQ(record.find("model")->as_string(), "");
  EXPECT_TRUE(record.find("sessionId")->is_null());
  const std::string created = record.find("createdAt")->as_string();
  EXPECT_EQ(record.find("updatedAt")->as_string(), created);
  EXPECT_THAT(created, ::testing::EndsWith("+00:00"));
  const json::Array& messages = record.find("messages")->as_array();
  ASSERT_EQ(messages.size(), 2u);
  // The tools text is parsed and written anew: the spaces go and the keys are sorted, so b before
  // a comes back as a before b.
  EXPECT_EQ(messages[1].find("toolsJson")->as_string(), R"([1,{"a":1,"b":2}])");
  EXPECT_EQ(messages[0].find("scriptsJson")->as_string(), "[]");
  EXPECT_TRUE(messages[1].find("error")->is_null());

  // The stored form is what a load gives, also for an id with blanks around it.
  EXPECT_EQ(app.call("ai_load_conversation", R"({"id":"  conv-1 "})").json, saved.json);
  EXPECT_EQ(app.call("ai_load_conversation", R"({"id":"conv-2"})").json, "null");

  // A second save keeps the creation time and leaves exactly the new messages.
  auto again = app.call("ai_save_conversation", draft("conv-1", "First chat", message("m3", "user", "again")));
  ASSERT_TRUE(again.ok) << again.json;
  json::Value second = parsed(again.json);
  EXPECT_EQ(second.find("createdAt")->as_string(), created);
  // The times are compared as text, and equality is allowed because both saves can fall on the
  // same clock reading.
  EXPECT_GE(second.find("updatedAt")->as_string(), created);
  EXPECT_EQ(second.find("messages")->as_array().size(), 1u);

  auto listed = app.call("ai_list_conversations", "{}");
  ASSERT_TRUE(listed.ok);
  // The expected text stops at the creation time, which differs from run to run. The count of 1 is
  // the second save's single message, not the three sent in total.
  EXPECT_THAT(listed.json, HasSubstr(R"({"id":"conv-1","provider":"claude","model":"sonnet","title":"First chat","messageCount":1,"createdAt":")"));

  EXPECT_EQ(app.call("ai_delete_conversation", R"({"id":"conv-1"})").json, "true");
  // Deleting an id that is not there is an answer of false, not an error.
  EXPECT_EQ(app.call("ai_delete_conversation", R"({"id":"conv-1"})").json, "false");
  EXPECT_EQ(app.call("ai_list_conversations", "{}").json, "[]");
  EXPECT_EQ(app.call("ai_load_conversation", R"({"id":"conv-1"})").json, "null");
}

TEST(AiConversations, RefusesADraftThatBreaksARuleAndKeepsTheStoredOne) {
  App app;
  auto kept = app.call("ai_save_conversation", draft("c", "Kept", message("m", "user", "x")));
  ASSERT_TRUE(kept.ok);
  std::string many;
  for (int i = 0; i < 201; ++i) many += (i ? "," : "") + message("m", "user", "x");
  struct Case {
    std::string name;
    std::string args;
  };
  // Apart from the three id cases, the drafts reuse the id "c", so one that slipped through would
  // overwrite the stored conversation and change the load below. Of the tools cases, "{}" is JSON
  // but not an array, and "[1," is not JSON at all.
  const std::vector<Case> cases = {
      {"blank title", draft("c", "   ", message("m", "user", "x"))},
      {"long title", draft("c", std::string(201, 't'), message("m", "user", "x"))},
      {"long id", draft(std::string(65, 'c'), "T", message("m", "user", "x"))},
      {"id with a blank", draft("c d", "T", message("m", "user", "x"))},
      {"id with a dot", draft("c.d", "T", message("m", "user", "x"))},
      {"201 messages", draft("c", "T", many)},
      {"long text", draft("c", "T", message("m", "user", std::string(65'537, 'x')))},
      {"tools object", draft("c", "T", R"({"id":"m","role":"user","text":"x","toolsJson":"{}"})")},
      {"tools not JSON", draft("c", "T", R"({"id":"m","role":"user","text":"x","toolsJson":"[1,"})")},
      {"long error", draft("c", "T", message("m", "user", "x", R"(,"error":")" + std::string(4097, 'e') + "\""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = app.call("ai_save_conversation", c.args);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, invalid);
  }
  EXPECT_EQ(app.call("ai_load_conversation", R"({"id":"c"})").json, kept.json);
  EXPECT_EQ(app.call("ai_load_conversation", R"({"id":""})").json, invalid);
  EXPECT_EQ(app.call("ai_load_conversation", R"({"id":")" + std::string(65, 'c') + "\"}").json, invalid);
  // Blanks around an id are trimmed, but one inside it is refused, here and in a save.
  EXPECT_EQ(app.call("ai_delete_conversation", R"({"id":"a b"})").json, invalid);

  // The two names of a provider and of a role are the reader's.
  auto provider = app.call("ai_save_conversation",
                           R"({"draft":{"id":"c","provider":"gpt","model":"m","title":"T","messages":[]}})");
  EXPECT_FALSE(provider.ok);
  EXPECT_THAT(provider.json, HasSubstr("invalid args `draft` for command `ai_save_conversation`"));
}

TEST(AiConversations, ListsTheTwoHundredLatest) {
  App app;
  for (int i = 0; i < 201; ++i) {
    // The ids are padded to three digits, c000 to c200, and saved in that order. Of the 201 the
    // list keeps 200, newest first, so c200 leads and c000 drops out.
    ASSERT_TRUE(app.call("ai_save_conversation", draft(fmt::format("c{:03}", i), "T", "")).ok);
  }
  json::Value listed = parsed(app.call("ai_list_conversations", "{}").json);
  const json::Array& all = listed.as_array();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().find("id")->as_string(), "c200");
  for (const auto& entry : all) EXPECT_NE(entry.find("id")->as_string(), "c000");
}

TEST(AiConversations, RefuseWhileShuttingDownOrWithoutADatabase) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"ai_list_conversations", "{}"},
      {"ai_load_conversation", R"({"id":"c"})"},
      {"ai_save_conversation", draft("c", "T", "")},
      {"ai_delete_conversation", R"({"id":"c"})"},
  };
  // This one has a store and the other is in the running phase, so each refusal has a single
  // cause. The arguments are well formed, which keeps the invalid-draft error out of it.
  App closing;
  closing.state.store_phase(ShutdownPhase::Finishing);
  App without(false);
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    EXPECT_EQ(closing.call(command, args).json, test_support::shutting_down_error);
    EXPECT_EQ(without.call(command, args).json, test_support::storage_unavailable_error);
  }
}

}  // namespace
}  // namespace kova::app
