// End to end: argument records in their array and object forms through the real executable,
// each refusal naming its own record and each short or long array its element count. A case
// that reads goes on to the command, whose own answer shows that the record was accepted.
#include <gtest/gtest.h>

#include <string>

#include "kova/json/writer.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using test_support::HeadlessApp;

// Sends commands with hand-written JSON arguments to a running HeadlessApp and compares the JSON
// text of each answer with an expected string. Each test walks a table of cases through one app
// instance: the first holds calls that must be refused, the second calls whose record is read and
// reaches the command. The helpers build the refusal text and wrap a single record in the nested
// document its command takes, so a row shows just the part under test. The second test ends by
// loading the workspace that one of its rows saved, so its table has to run first.
struct Case {
  std::string cmd;
  // JSON object text keyed by argument name, passed to the call unchanged; a record sits under its
  // key either as an array, by position, or as an object, by field name.
  std::string args;
  std::string answer;  // the answer's "ok" or "error" value as JSON text
};

// Builds the refusal as JSON text, because it is compared with json::to_string of the answer and
// not with the bare message. Escaping therefore matters: the quotes in a message such as string
// "community" must appear here as they do in the serialised answer. The key is the command's
// top-level argument, even when the fault lies deep inside it.
std::string invalid(std::string_view key, std::string_view cmd, std::string_view message) {
  std::string out;
  json::append_escaped(out, "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " +
                                std::string(message));
  return out;
}

// Fills ten positions of a profile array and has no comma at either end, so each row adds its own.
// With two elements before it, the next value is the thirteenth, which is where the searchable
// flag is read: "community" there is refused as not a boolean, while false there is accepted.
const std::string ten_nulls = "null,null,null,null,null,null,null,null,null,null";

// Splices the text in as a raw JSON value, so the caller supplies complete JSON, brackets
// included. The rest of the workspace stays the same between the refused rows and the row that
// saves, which leaves the pop-out as the sole cause of a different answer.
std::string widget_with_popout(std::string_view popout) {
  return R"({"input":{"workspace":{"dashboards":[{"id":"main","name":"Main","widgets":[{"id":"w1","widgetType":"chart",)"
         R"("title":"AAPL","config":{},"bounds":{"x":0,"y":0,"width":400,"height":300},"zIndex":1,)"
         R"("minimized":false,"maximized":false,"restoreBounds":null,"settingsOpen":false,"popout":)" +
         std::string(popout) + R"(}]}],"activeDashboardId":"main","activeWidgetId":"w1","nextZIndex":2}}})";
}

// The point becomes the one element of the points array, whose brackets are added here; the
// argument still needs its own. It sits under cells, run, outputs, chart and series, so a refusal
// is reported against the argument `cells`.
std::string notebook_with_point(std::string_view point) {
  return R"({"project":"Alpha","path":"nb.ipynb","original":"","cells":[{"origin":null,"kind":"code","source":"x",)"
         R"("run":{"count":1,"outputs":[{"kind":"chart","chart":{"kind":"line","title":"t","series":[{"name":"s",)"
         R"("points":[)" +
         std::string(point) + "]}]}}]}}]}";
}

TEST(RecordArgumentsEndToEnd, ArrayFormsAndRecordNames) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  // The number in a short-array refusal is the position where reading stopped, not always the
  // array's own length. A pop-out of five elements, [1,2,300,400,"DP-1"], is reported as 7: the
  // two corner positions may be absent and are passed over, and the flag at index 7 is the first
  // that may not. With four elements it stops at the monitor, index 4. The session row with the
  // blank widget id differs from the rest: its five elements are read, and the refusal is the
  // command's own error object instead of an argument message.
  const Case cases[] = {
      // The profile: fourteen fields, the searchable flag before the visibility.
      {"save_chat_profile", R"({"input":[null,null,)" + ten_nulls + R"(,"community"]})",
       invalid("input", "save_chat_profile", R"(invalid type: string "community", expected a boolean)")},
      {"save_chat_profile", R"({"input":[null,null,)" + ten_nulls + R"(,true,"private",null]})",
       invalid("input", "save_chat_profile", "invalid length 15, expected fewer elements in array")},
      // Every element of a message request, the optional ones too.
      {"load_chat_messages", R"({"request":[]})",
       invalid("request", "load_chat_messages", "invalid length 0, expected struct ChatMessagesRequest with 2 elements")},
      {"load_chat_messages", R"({"request":["c-1"]})",
       invalid("request", "load_chat_messages", "invalid length 1, expected struct ChatMessagesRequest with 2 elements")},
      {"send_chat_message", R"({"input":[]})",
       invalid("input", "send_chat_message", "invalid length 0, expected struct SendChatMessageInput with 3 elements")},
      {"send_chat_message", R"({"input":["c-1","hello"]})",
       invalid("input", "send_chat_message", "invalid length 2, expected struct SendChatMessageInput with 3 elements")},
      // A session request may end before its conversation.
      {"ai_start_session", R"({"request":[],"events":{"$channel":5}})",
       invalid("request", "ai_start_session", "invalid length 0, expected struct AiStartRequest with 6 elements")},
      {"ai_start_session", R"({"request":["w-3","claude",null,null],"events":{"$channel":5}})",
       invalid("request", "ai_start_session", "invalid length 4, expected struct AiStartRequest with 6 elements")},
      {"ai_start_session", R"({"request":{"widgetId":"w-3"},"events":{"$channel":5}})",
       invalid("request", "ai_start_session", "missing field `provider`")},
      {"ai_start_session", R"({"request":["  ","claude",null,null,"high"],"events":{"$channel":5}})",
       R"({"code":"ai","message":"The widget id is not usable.","retryable":true})"},
      // The portfolio request: the refresh flag first.
      {"get_portfolio", R"({"request":[]})",
       invalid("request", "get_portfolio", "invalid length 0, expected struct PortfolioRequest with 2 elements")},
      {"get_portfolio", R"({"request":[false]})",
       invalid("request", "get_portfolio", "invalid length 1, expected struct PortfolioRequest with 2 elements")},
      {"get_portfolio", R"({"request":[[],false]})",
       invalid("request", "get_portfolio", "invalid type: sequence, expected a boolean")},
      {"get_portfolio", R"({"request":{}})", invalid("request", "get_portfolio", "missing field `refreshMarks`")},
      // A pop-out may end before its monitor's corner, never before its always-on-top flag.
      {"save_workspace", R"({"input":[]})",
       invalid("input", "save_workspace", "invalid length 0, expected struct SaveWorkspaceInput with 1 element")},
      {"save_workspace", widget_with_popout("[1,2,300,400]"),
       invalid("input", "save_workspace", "invalid length 4, expected struct WidgetPopoutDocument with 8 elements")},
      {"save_workspace", widget_with_popout(R"([1,2,300,400,"DP-1"])"),
       invalid("input", "save_workspace", "invalid length 7, expected struct WidgetPopoutDocument with 8 elements")},
      {"save_workspace", widget_with_popout(R"([1,2,300,400,"DP-1",0,0])"),
       invalid("input", "save_workspace", "invalid length 7, expected struct WidgetPopoutDocument with 8 elements")},
      // A chart point's array always has six elements.
      {"quant_save_project_notebook", notebook_with_point(R"(["2024-01-02","185.64"])"),
       invalid("cells", "quant_save_project_notebook",
               "invalid length 2, expected struct QuantChartPoint with 6 elements")},
      {"quant_save_project_notebook", notebook_with_point(R"(["2024-01-02","185.64",null,null,null,null,null])"),
       invalid("cells", "quant_save_project_notebook", "invalid length 7, expected 6 elements in sequence")},
      // Each journal delete names its own reference.
      {"delete_journal_note", R"({"input":[]})",
       invalid("input", "delete_journal_note", "invalid length 0, expected struct JournalNoteRef with 1 element")},
      {"delete_journal_folder", R"({"input":[]})",
       invalid("input", "delete_journal_folder", "invalid length 0, expected struct JournalFolderRef with 1 element")},
      {"delete_journal_tag", R"({"input":[]})",
       invalid("input", "delete_journal_tag", "invalid length 0, expected struct JournalTagRef with 1 element")},
      {"delete_journal_rule", R"({"input":[]})",
       invalid("input", "delete_journal_rule", "invalid length 0, expected struct JournalRuleRef with 1 element")},
      {"delete_journal_playbook", R"({"input":[]})",
       invalid("input", "delete_journal_playbook",
               "invalid length 0, expected struct JournalPlaybookRef with 1 element")},
      {"delete_journal_attachment", R"({"input":[]})",
       invalid("input", "delete_journal_attachment",
               "invalid length 0, expected struct JournalAttachmentRef with 1 element")},
      {"delete_journal_note", R"({"input":5})",
       invalid("input", "delete_journal_note", "invalid type: number, expected struct JournalNoteRef")},
      {"delete_journal_folder", R"({"input":5})",
       invalid("input", "delete_journal_folder", "invalid type: number, expected struct JournalFolderRef")},
      {"delete_journal_tag", R"({"input":5})",
       invalid("input", "delete_journal_tag", "invalid type: number, expected struct JournalTagRef")},
      {"delete_journal_rule", R"({"input":5})",
       invalid("input", "delete_journal_rule", "invalid type: number, expected struct JournalRuleRef")},
      {"delete_journal_playbook", R"({"input":5})",
       invalid("input", "delete_journal_playbook", "invalid type: number, expected struct JournalPlaybookRef")},
      {"delete_journal_attachment", R"({"input":5})",
       invalid("input", "delete_journal_attachment", "invalid type: number, expected struct JournalAttachmentRef")},
      {"delete_journal_tag", R"({"input":{}})", invalid("input", "delete_journal_tag", "missing field `id`")},
      {"delete_journal_note", R"({"input":["n-7","extra"]})",
       invalid("input", "delete_journal_note", "invalid length 2, expected fewer elements in array")},
      // And each filings unsubscribe its own input.
      {"unsubscribe_company_filings", R"({"input":[]})",
       invalid("input", "unsubscribe_company_filings",
               "invalid length 0, expected struct UnsubscribeCompanyFilingsInput with 1 element")},
      {"unsubscribe_company_filings", R"({"input":null})",
       invalid("input", "unsubscribe_company_filings",
               "invalid type: null, expected struct UnsubscribeCompanyFilingsInput")},
      {"unsubscribe_filings_feed", R"({"input":[]})",
       invalid("input", "unsubscribe_filings_feed",
               "invalid length 0, expected struct UnsubscribeFilingsFeedInput with 1 element")},
      {"unsubscribe_filings_feed", R"({"input":null})",
       invalid("input", "unsubscribe_filings_feed", "invalid type: null, expected struct UnsubscribeFilingsFeedInput")},
  };
  // All rows go to the same app, so a refused call must also leave it able to answer the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    auto answer = kova.call(c.cmd, c.args);
    // Stops the test when no answer came, as the checks below would have nothing to read; a wrong
    // answer is merely recorded and the remaining rows still run.
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok) << answer.line;
    EXPECT_EQ(json::to_string(answer.result), c.answer);
  }
}

// Cases that read: the record reaches the command, which answers as it does for any caller (the
// chat commands need the credential vault, which the test machine does not have). An answer
// ending in '*' is matched up to it.
TEST(RecordArgumentsEndToEnd, ArraysThatRead) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  // Compared as text, so the order of the keys counts as well as their values.
  const std::string no_vault = R"({"code":"credential_vault_unavailable",)"
                               R"("message":"The secure credential vault is unavailable on this device.",)"
                               R"("retryable":true})";
  // Several rows are the accepted neighbours of refused ones. The profile array has 2 + 10 + 1 =
  // 13 of its fourteen elements and so ends before the visibility, and an empty profile array
  // reads too. The portfolio request takes [false,[]] where [[],false] is refused, and the pop-out
  // is given all eight elements.
  const Case cases[] = {
      {"save_chat_profile", R"({"input":[null,"Night desk",)" + ten_nulls + ",false]}", no_vault},
      {"save_chat_profile", R"({"input":[]})", no_vault},
      {"load_chat_messages", R"({"request":["c-1",null]})", no_vault},
      {"send_chat_message", R"({"input":{"conversationId":"c-1","content":"hello"}})", no_vault},
      {"get_portfolio", R"({"request":[false,[]]})", R"({"account":{"baseCurrency":"USD",*)"},
      {"save_workspace", widget_with_popout(R"([1,2,300,400,"DP-1",-1920,0,true])"), R"({"savedAt":"*)"},
      {"unsubscribe_filings_feed", R"({"input":["s-1"]})", "false"},
      {"unsubscribe_company_filings", R"({"input":{"subscriptionId":"s-1"}})", "false"},
      {"delete_journal_tag", R"({"input":["t-none"]})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    auto answer = kova.call(c.cmd, c.args);
    // Whether the call succeeded is left unchecked, because the table mixes both outcomes: the
    // vault rows expect an error object, the others a plain result. The text comparison tells them
    // apart.
    ASSERT_TRUE(answer.answered);
    const std::string got = json::to_string(answer.result);
    if (c.answer.ends_with('*')) {
      // Cuts the star off before comparing, so {"savedAt":"* requires just the text up to the
      // opening quote of the value. This suits answers whose remainder the table does not fix.
      EXPECT_TRUE(got.starts_with(c.answer.substr(0, c.answer.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }
  // The workspace saved with its pop-out reads back with the monitor's corner.
  auto loaded = kova.call("load_workspace");
  ASSERT_TRUE(loaded.ok) << loaded.line;
  // Looks for the pop-out as one unbroken piece of the raw answer, so other workspace fields do
  // not matter but key order and spacing do. It was sent as an array and comes back as an object,
  // which shows that each position landed in its field: the sixth element, -1920, is monitorX,
  // with its sign kept, and the eighth is alwaysOnTop.
  EXPECT_NE(loaded.line.find(R"("popout":{"x":1,"y":2,"width":300,"height":400,"monitor":"DP-1","monitorX":-1920,)"
                             R"("monitorY":0,"alwaysOnTop":true})"),
            std::string::npos)
      << loaded.line;
}

}  // namespace
}  // namespace kova::app
