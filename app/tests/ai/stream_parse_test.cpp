// The tools' output lines turned into session events: the Claude stream messages and the Codex
// turn lines, with their edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/claude.hpp"
#include "ai/codex.hpp"
#include "kova/json/parse.hpp"

namespace kova::app::ai {
namespace {

// Reads through the full document. The parse result is unwrapped unchecked, so the line must be
// valid JSON; the text delta test parses first and calls this only when that worked. Events are
// compared in serialized form, which also fixes their member names and order.
std::vector<std::string> claude_events(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& e : parse_stream_message(json::parse(line).value())) out.push_back(serialize_event(e));
  return out;
}

// The same through the line reading of the session's reader (which reads text deltas without
// the document).
std::vector<std::string> line_events(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& e : parse_stream_line(line)) out.push_back(serialize_event(e));
  return out;
}

// The turn is what remembers, between calls, how much of an agent message was already sent. A
// caller that wants the pieces has to pass the same one for every line; nullptr means no memory.
std::vector<std::string> codex_events(std::string_view line, CodexTurnState* turn) {
  std::vector<std::string> out;
  for (const auto& e : parse_turn_event(json::parse(line).value(), turn)) out.push_back(serialize_event(e));
  return out;
}

using Texts = std::vector<std::string>;

// Only the exact prefix "mcp__kova__" is cut from a tool's name: "mcp__kovax__quote" stays whole,
// and the bare prefix leaves an empty name. Tool input is written with sorted keys, an absent
// input becomes empty text and a null one becomes "null". The text block of an assistant message
// gives no event. A tool result counts as failed only for a real true, not for "true" as text, and
// a blank result has no preview.
TEST(AiStreamParse, ClaudeMessages) {
  struct Case {
    std::string line;
    Texts events;
  };
  // One character over the preview's limit: 401 go in, and 400 plus an ellipsis come out.
  const std::string long_text(401, 'x');
  // A turn's error text is the result if not blank, then the first text in errors, then the
  // subtype with spaces for underscores. In [1," ","later"] the first text is blank, so "x y" from
  // the subtype is used and "later" is not. An error subtype makes the turn an error even with
  // is_error false. Durations that are negative or not whole become 0. A usage window without a
  // finite number for its utilization is ignored, and with no usable window there is no event.
  const std::vector<Case> cases = {
      {R"({"type":"system","subtype":"init","session_id":"s1","model":"m"})",
       {R"({"kind":"started","sessionId":"s1","model":"m"})"}},
      {R"({"type":"system","subtype":"init"})", {R"({"kind":"started","sessionId":"","model":null})"}},
      {R"({"type":"system","subtype":"other"})", {}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":" hi "}}})",
       {R"({"kind":"textDelta","text":" hi "})"}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})", {}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}}})", {}},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"t"},)"
       R"({"type":"tool_use","id":"a","name":"mcp__kova__quote","input":{"b":1,"a":2}},)"
       R"({"type":"tool_use","id":"b","name":"mcp__kovax__quote"},{"type":"tool_use","name":"mcp__kova__","input":null},)"
       R"({"type":"tool_use","id":"d","name":"mcp__kova_"}]}})",
       {R"({"kind":"toolCall","id":"a","name":"quote","input":"{\"a\":2,\"b\":1}"})",
        R"({"kind":"toolCall","id":"b","name":"mcp__kovax__quote","input":""})",
        R"({"kind":"toolCall","id":"","name":"","input":"null"})",
        R"({"kind":"toolCall","id":"d","name":"mcp__kova_","input":""})"}},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","is_error":true,)"
       R"("content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}]},)"
       R"({"type":"tool_result","tool_use_id":"b","is_error":"true","content":"   "},)"
       R"({"type":"tool_result","tool_use_id":"c","content":")" +
           long_text + R"("}]}})",
       {R"({"kind":"toolResult","id":"a","ok":false,"preview":"one\ntwo"})",
        R"({"kind":"toolResult","id":"b","ok":true,"preview":null})",
        R"({"kind":"toolResult","id":"c","ok":true,"preview":")" + std::string(400, 'x') + "\u2026\"}"}},
      {R"({"type":"result","subtype":"error_max_turns","is_error":false})",
       {R"({"kind":"turnFinished","stopReason":null,"durationMs":0,"isError":true,"error":"error max turns"})"}},
      {R"({"type":"result","is_error":true,"result":" ","errors":[1," ","later"],"subtype":"x_y","duration_ms":-3})",
       {R"({"kind":"turnFinished","stopReason":null,"durationMs":0,"isError":true,"error":"x y"})"}},
      {R"({"type":"result","is_error":true,"errors":[1,"first"]})",
       {R"({"kind":"turnFinished","stopReason":null,"durationMs":0,"isError":true,"error":"first"})"}},
      {R"({"type":"result","is_error":true})",
       {R"({"kind":"turnFinished","stopReason":null,"durationMs":0,"isError":true,"error":""})"}},
      {R"({"type":"result","subtype":"success","result":"boom","stop_reason":"end_turn","duration_ms":1234.5})",
       {R"({"kind":"turnFinished","stopReason":"end_turn","durationMs":0,"isError":false,"error":null})"}},
      {R"({"type":"result","duration_ms":1234})",
       {R"({"kind":"turnFinished","stopReason":null,"durationMs":1234,"isError":false,"error":null})"}},
      {R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"seven_day":{"utilization":0.5,"resetsAt":17}}}})",
       {R"({"kind":"usage","fiveHourUtilization":null,"fiveHourResetsAt":null,"sevenDayUtilization":0.5,"sevenDayResetsAt":17})"}},
      {R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"five_hour":{"utilization":42,"resetsAt":1.5}}}})",
       {R"({"kind":"usage","fiveHourUtilization":42,"fiveHourResetsAt":null,"sevenDayUtilization":null,"sevenDayResetsAt":null})"}},
      {R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"five_hour":{"resetsAt":3}}}})", {}},
      {R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"five_hour":{"utilization":"1"},"seven_day":{"utilization":1e999}}}})", {}},
      {R"({"type":1})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Every line goes through both readings, which have to agree on all kinds of message and not
    // just on text deltas.
    EXPECT_EQ(claude_events(c.line), c.events);
    EXPECT_EQ(line_events(c.line), c.events);
    // The direct reading has three outcomes: no value means it does not decide and the document
    // has to be read, an empty payload means it decided that there is no event, and other text is
    // the one serialized event.
    if (auto payload = stream_event_payload(c.line)) {
      EXPECT_EQ(payload->empty() ? Texts{} : Texts{*payload}, c.events);
    }
  }
}

// The quick reading scans the line without building a document, so it could easily differ from a
// real parser on odd input. These lines hold the two together on key order, repeated keys,
// escapes, wrong types, broken JSON and deep nesting.
TEST(AiStreamParse, TextDeltaLinesReadWithoutTheDocumentAsWithIt) {
  // Leaves two objects open, the line's and the event's, with the delta's value still to come. A
  // complete case therefore ends in three braces. Ending the delta with one brace lets a case
  // repeat the "delta" key, and ending with two lets it repeat "event".
  const std::string head = R"({"type":"stream_event","event":{"type":"content_block_delta","delta":)";
  // For a repeated key, the later value replaces the whole earlier one and nothing is merged: a
  // second "event" with only a type has no delta left, so no event comes out. A fault anywhere in
  // the line, even after the text was seen, has to give nothing; the text must not be sent before
  // the end of the line has been checked.
  const std::vector<std::pair<std::string, Texts>> cases = {
      {head + R"({"type":"text_delta","text":"a\"b\u00e9\n"}}})", {R"({"kind":"textDelta","text":"a\"bé\n"})"}},
      // Keys in any order, others around them, look-alikes deeper down.
      {R"({"uuid":"u","event":{"index":0,"meta":{"type":"x","delta":{"type":"text_delta","text":"no"}},)"
       R"("delta":{"text":"yes","x":[{"text":"no"}],"type":"text_delta"},"type":"content_block_delta"},)"
       R"("other":{"type":"content_block_delta"},"session_id":"s","type":"stream_event"})",
       {R"({"kind":"textDelta","text":"yes"})"}},
      // Repeated keys: the last holds, a later object replaces an earlier one whole.
      {head + R"({"type":"text_delta","text":"first","text":"last"}}})", {R"({"kind":"textDelta","text":"last"})"}},
      {head + R"({"type":"text_delta","text":"x"}},"event":{"type":"content_block_delta"}})", {}},
      {head + R"({"type":"text_delta","text":"x"},"delta":5}})", {}},
      {R"({"type":"stream_event","type":"system","subtype":"init","session_id":"s"})",
       {R"({"kind":"started","sessionId":"s","model":null})"}},
      {R"({"type":"system","type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"t"}}})",
       {R"({"kind":"textDelta","text":"t"})"}},
      {R"({"type":"stream_event","type":7})", {}},
      // Not a text delta after all.
      {R"({"type":"stream_event","event":[{"type":"content_block_delta"}]})", {}},
      {head + R"({"type":["text_delta"],"text":"x"}}})", {}},
      {head + R"({"type":"text_delta","text":5}}})", {}},
      {head + R"({"type":"text_delta","text":{"text":"x"}}}})", {}},
      {R"({"type":"stream_event"})", {}},
      {R"({"type":"stream_event","event":{"type":"content_block_start","delta":{"type":"text_delta","text":"x"}}})", {}},
      // Not JSON, or more than one value: nothing.
      {head + R"({"type":"text_delta","text":"x"}}} x)", {}},
      {head + R"({"type":"text_delta","text":"x"}})", {}},
      {"not json at all", {}},
      {"", {}},
      // Escapes in keys and texts (one longer than a short string), scalars of every kind passed
      // over, a text's escapes kept past a later one.
      {head + R"({"t\u0065xt":"a\tb, then more than a few words","n":null,"f":false,"t":true,"x":-1.5e3,)"
              R"("y":"c\nd","type":"text_delta"}},"index":0})",
       {R"({"kind":"textDelta","text":"a\tb, then more than a few words"})"}},
      // Nested past the nesting budget anywhere: not JSON.
      {head + R"({"type":"text_delta","text":"x","deep":)" + std::string(130, '[') + std::string(130, ']') + "}}}", {}},
  };
  for (const auto& [line, events] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line_events(line), events);
    // claude_events needs valid JSON, so a line that does not parse is compared with an empty list
    // instead.
    auto document = json::parse(line);
    EXPECT_EQ(document ? claude_events(line) : Texts{}, events);
    // The reader's own reading, straight to the payload, where it decides.
    auto payload = stream_event_payload(line);
    if (payload) {
      EXPECT_EQ(payload->empty() ? Texts{} : Texts{*payload}, events);
    }
    // Where a text delta is expected, the direct reading must have decided by itself. Without this
    // check it could give up on every line and the test would still pass, because reading the
    // document gives the same events.
    if (events.size() == 1 && events[0].starts_with(R"({"kind":"textDelta")")) {
      EXPECT_TRUE(payload);
    }
  }
}

TEST(AiStreamParse, CodexAgentTextIsSentOncePieceByPiece) {
  // One state for all the calls below, which therefore depend on their order.
  CodexTurnState turn;
  EXPECT_EQ(codex_events(R"({"type":"item.started","item":{"id":"m","type":"agent_message","text":"Hel"}})", &turn),
            Texts{R"({"kind":"textDelta","text":"Hel"})"});
  // Three characters were sent as "Hel", so the first three of "Héllo" are skipped and "lo"
  // follows. The count is in characters: three bytes would cover only "Hé", because é takes two,
  // and would send "llo". The changed second letter is not sent again.
  EXPECT_EQ(codex_events(R"({"type":"item.updated","item":{"id":"m","type":"agent_message","text":"Héllo"}})", &turn),
            Texts{R"({"kind":"textDelta","text":"lo"})"});
  EXPECT_EQ(codex_events(R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"Héllo"}})", &turn),
            Texts{});
  // A text shorter than what was sent gives nothing; there is no event that takes text back.
  EXPECT_EQ(codex_events(R"({"type":"item.updated","item":{"id":"m","type":"agent_message","text":"He"}})", &turn),
            Texts{});
  // The count belongs to the item's id, so a message with a new id starts from nothing and is sent
  // whole.
  EXPECT_EQ(codex_events(R"({"type":"item.completed","item":{"id":"n","type":"agent_message","text":"Other"}})", &turn),
            Texts{R"({"kind":"textDelta","text":"Other"})"});
  // Without a turn state every text goes whole.
  EXPECT_EQ(codex_events(R"({"type":"item.completed","item":{"id":"n","type":"agent_message","text":"Other"}})", nullptr),
            Texts{R"({"kind":"textDelta","text":"Other"})"});
}

TEST(AiStreamParse, CodexLines) {
  struct Case {
    std::string line;
    Texts events;
  };
  // As with Claude's results, 401 characters are cut to 400 and an ellipsis. The table also has a
  // text of exactly 400, which stays uncut.
  const std::string long_text(401, 'y');
  // A tool call is announced when its item starts, updates are silent, and completion gives the
  // result. It failed if the status is "failed" or the error is anything but null or absent. A
  // list result joins its texts with line breaks, an object is written with sorted keys, and a
  // number has no preview. The message of a failed turn is unwrapped from nested JSON, while that
  // of an error item is kept as it came. The notice about the skills budget gives no event.
  const std::vector<Case> cases = {
      {R"({"type":"thread.started","thread_id":"t1"})", {R"({"kind":"started","sessionId":"t1","model":null})"}},
      {R"({"type":"thread.started","thread_id":5})", {}},
      {R"({"type":"turn.completed"})",
       {R"({"kind":"turnFinished","stopReason":"end_turn","durationMs":0,"isError":false,"error":null})"}},
      {R"({"type":"turn.failed","error":{"message":"{\"error\":{\"message\":\"inner\"}}"}})",
       {R"({"kind":"turnFinished","stopReason":null,"durationMs":0,"isError":true,"error":"inner"})"}},
      {R"({"type":"turn.failed"})",
       {R"({"kind":"turnFinished","stopReason":null,"durationMs":0,"isError":true,"error":"the turn failed"})"}},
      {R"({"type":"error","message":"plain"})", {R"({"kind":"error","message":"plain"})"}},
      {R"({"type":"item.started","item":{"id":"c","type":"mcp_tool_call","tool":"quote","arguments":{"z":1,"a":[]}}})",
       {R"({"kind":"toolCall","id":"c","name":"quote","input":"{\"a\":[],\"z\":1}"})"}},
      {R"({"type":"item.started","item":{"id":"c","type":"mcp_tool_call"}})",
       {R"({"kind":"toolCall","id":"c","name":"","input":""})"}},
      {R"({"type":"item.updated","item":{"id":"c","type":"mcp_tool_call","tool":"quote"}})", {}},
      {R"({"type":"item.completed","item":{"id":"c","type":"mcp_tool_call","status":"failed","result":"  r  "}})",
       {R"({"kind":"toolResult","id":"c","ok":false,"preview":"r"})"}},
      {R"({"type":"item.completed","item":{"id":"c","type":"mcp_tool_call","status":"done","error":null,"result":[{"text":"a"},{"text":1},{"text":"b"}]}})",
       {R"({"kind":"toolResult","id":"c","ok":true,"preview":"a\nb"})"}},
      {R"({"type":"item.completed","item":{"id":"c","type":"mcp_tool_call","error":{"m":1},"result":{"b":2,"a":1}}})",
       {R"({"kind":"toolResult","id":"c","ok":false,"preview":"{\"a\":1,\"b\":2}"})"}},
      {R"({"type":"item.completed","item":{"id":"c","type":"mcp_tool_call","result":")" + long_text + R"("}})",
       {R"({"kind":"toolResult","id":"c","ok":true,"preview":")" + std::string(400, 'y') + "\u2026\"}"}},
      {R"({"type":"item.completed","item":{"id":"c","type":"mcp_tool_call","result":")" + std::string(400, 'y') + R"("}})",
       {R"({"kind":"toolResult","id":"c","ok":true,"preview":")" + std::string(400, 'y') + "\"}"}},
      {R"({"type":"item.completed","item":{"id":"c","type":"mcp_tool_call","result":"  \n "}})",
       {R"({"kind":"toolResult","id":"c","ok":true,"preview":null})"}},
      {R"({"type":"item.completed","item":{"id":"c","type":"mcp_tool_call","result":7}})",
       {R"({"kind":"toolResult","id":"c","ok":true,"preview":null})"}},
      {R"({"type":"item.completed","item":{"type":"error","message":"{\"error\":{\"message\":\"kept\"}}"}})",
       {R"({"kind":"error","message":"{\"error\":{\"message\":\"kept\"}}"})"}},
      {R"({"type":"item.completed","item":{"type":"error","message":"over the skills context budget"}})", {}},
      {R"({"type":"item.completed"})", {}},
      {R"({"type":"turn.started"})", {}},
      {R"({"kind":"turn.completed"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // None of these lines is an agent message, so no turn state is needed.
    EXPECT_EQ(codex_events(c.line, nullptr), c.events);
  }
  // An empty inner message is still a message and replaces the wrapper. When the inner message is
  // not text, or the whole is not JSON, the input comes back unchanged.
  EXPECT_EQ(unwrap_error_message(R"({"error":{"message":""}})"), "");
  EXPECT_EQ(unwrap_error_message(R"({"error":{"message":3}})"), R"({"error":{"message":3}})");
  EXPECT_EQ(unwrap_error_message("not json"), "not json");
}

// Each message is a single line closed by a line break. The break inside the user's text has to be
// escaped, or the tool would see two broken lines. Keys come out sorted, and the interrupt's
// number becomes part of its id: 17 gives "kova-17".
TEST(AiStreamParse, InputAndControlLines) {
  EXPECT_EQ(claude_input_line("a \"q\"\n"), "{\"message\":{\"content\":\"a \\\"q\\\"\\n\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(claude_interrupt_line(17),
            "{\"request\":{\"subtype\":\"interrupt\"},\"request_id\":\"kova-17\",\"type\":\"control_request\"}\n");
}

}  // namespace
}  // namespace kova::app::ai
