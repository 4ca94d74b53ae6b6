// The kernel line protocol: requests as one compact line each, and every event line read whole
// or refused whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/python/protocol.hpp"

namespace kova::python {
namespace {

// Starts from an empty string, so the result is this one request and can be compared byte for
// byte.
std::string encode(const KernelRequest& r) {
  std::string out;
  encode_kernel_request(r, out);
  return out;
}

// Takes the parsed value without checking for failure, so the text must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// Compares exact bytes, so a changed key order, an added space or a different escape fails here
// even if the JSON means the same.
TEST(KernelRequests, EachKindIsOneCompactObjectWithItsKeysInOrder) {
  struct Case {
    KernelRequest request;
    std::string expected;
  };
  // Optional keys are left out, not written empty: no "inputs" or "buffers" without content, and a
  // host reply carries "data" or "error" as its result demands. Inputs given as b, a come out as
  // a, b, and so do the keys inside "data", while 1.50 and 1e3 keep their spelling. Control
  // characters, quotes and backslashes are escaped; other text, such as an emoji or a slash, goes
  // out as it is.
  const Case cases[] = {
      {request::Execute{"c1", "print(1)\nx\t= 2", {}}, R"({"type":"execute_request","id":"c1","code":"print(1)\nx\t= 2"})"},
      {request::Execute{"c1", "x", {{"b", "2"}, {"a", "1"}}},
       R"({"type":"execute_request","id":"c1","code":"x","inputs":{"a":"1","b":"2"}})"},
      {request::Interrupt{}, R"({"type":"interrupt_request"})"},
      {request::Shutdown{}, R"({"type":"shutdown_request"})"},
      {request::CommSync{}, R"({"type":"comm_sync"})"},
      {request::Complete{"ask-0", "ab", 0}, R"({"type":"complete_request","id":"ask-0","code":"ab","cursor":0})"},
      {request::Inspect{"ask-1", "\xF0\x9F\x98\x80x", 1}, "{\"type\":\"inspect_request\",\"id\":\"ask-1\",\"code\":\"\xF0\x9F\x98\x80x\",\"cursor\":1}"},
      {request::CommMsg{"m1", parsed(R"({"z":1.50,"a":1e3})"), {}}, R"({"type":"comm_msg","commId":"m1","data":{"a":1e3,"z":1.50}})"},
      {request::CommMsg{"m1", parsed("5"), {"AAEC"}}, R"({"type":"comm_msg","commId":"m1","data":5,"buffers":["AAEC"]})"},
      {request::HostReply{"h1", true, parsed(R"({"x":[1]})"), std::nullopt}, R"({"type":"host_reply","id":"h1","ok":true,"data":{"x":[1]}})"},
      {request::HostReply{"h2", false, std::nullopt, "history needs a symbol"},
       R"({"type":"host_reply","id":"h2","ok":false,"error":"history needs a symbol"})"},
      {request::Execute{"\x01\xC3\xA9/", "\"\\", {}}, "{\"type\":\"execute_request\",\"id\":\"\\u0001\xC3\xA9/\",\"code\":\"\\\"\\\\\"}"},
  };
  for (const auto& c : cases) {
    const std::string line = encode(c.request);
    EXPECT_EQ(line, c.expected);
    // The line is the unit of the protocol: a raw newline from the code would cut the request in
    // two. It must leave as a backslash and an n.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

// Shows which keys a record can do without and what stands in for them: nothing, an empty text, an
// empty list or a JSON null, depending on the field.
TEST(KernelEvents, RecordsAreReadWithTheirDefaults) {
  // A null protocol reads like an absent one. That holds for fields that may be empty, not for all
  // fields; the refused lines further down show null failing elsewhere.
  auto status = Event::parse_line(R"({"type":"status","state":"idle","python":"3.11.2","protocol":null})");
  ASSERT_TRUE(status) << status.error().text();
  // Asking for a kind the event does not hold gives a null pointer, so this check comes before the
  // fields are read.
  ASSERT_NE(status->get<event::Status>(), nullptr);
  EXPECT_EQ(status->get<event::Status>()->state, KernelState::Idle);
  EXPECT_EQ(status->get<event::Status>()->python, "3.11.2");
  EXPECT_FALSE(status->get<event::Status>()->protocol.has_value());

  // The tag after the record's keys reads the same.
  auto late = Event::parse_line(R"( {"text":"42","id":"c","type":"execute_result"} )");
  ASSERT_TRUE(late) << late.error().text();
  // Until the tag is seen the reader cannot know which record "text" and "id" belong to, so keys
  // that come first have to be kept for later.
  EXPECT_EQ(late->get<event::ExecuteResult>()->text, "42");
  EXPECT_EQ(late->get<event::ExecuteResult>()->id, "c");

  auto error = Event::parse_line(R"({"type":"error","ename":"E","evalue":"v"})");
  ASSERT_TRUE(error);
  // A missing list is simply empty, while a missing id stays apart from an empty one.
  EXPECT_TRUE(error->get<event::Error>()->traceback.empty());
  EXPECT_FALSE(error->get<event::Error>()->id.has_value());

  auto input = Event::parse_line(R"({"type":"declare_input","name":"n","kind":"checkbox"})");
  ASSERT_TRUE(input);
  // Points into the event, so it is good only as long as input holds this record.
  const auto* in = input->get<event::DeclareInput>();
  EXPECT_EQ(in->label, "");
  EXPECT_EQ(in->default_value, "");
  EXPECT_TRUE(in->options.empty());
  EXPECT_FALSE(in->min.has_value());
  EXPECT_FALSE(in->collapsed);

  // The total is the largest 64-bit value, which a signed or floating type would spoil. It is not
  // compared with the two rows sent, nor is the first row's width with the single column.
  auto table = Event::parse_line(
      R"({"type":"display_table","columns":["a"],"rows":[["1","2"],[]],"totalRows":18446744073709551615,"omittedRows":0})");
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->get<event::DisplayTable>()->total_rows, 18446744073709551615ull);
  EXPECT_EQ(table->get<event::DisplayTable>()->rows[0].size(), 2u);
  EXPECT_FALSE(table->get<event::DisplayTable>()->name.has_value());

  // The key "x" is not part of a point, so it may even appear twice; only a repeated key of the
  // record itself is refused. A point without a value is allowed and has none.
  auto chart = Event::parse_line(
      R"({"type":"display_chart","kind":"pie","series":[{"name":"s","points":[{"time":"t","x":1,"x":2}]}]})");
  ASSERT_TRUE(chart) << chart.error().text();
  EXPECT_EQ(chart->get<event::DisplayChart>()->title, "");
  EXPECT_EQ(chart->get<event::DisplayChart>()->series[0].points[0].time, "t");
  EXPECT_FALSE(chart->get<event::DisplayChart>()->series[0].points[0].value.has_value());

  auto comm = Event::parse_line(R"({"type":"comm_msg","commId":"c"})");
  ASSERT_TRUE(comm);
  // Missing data becomes a JSON null, so a reader of the message need not tell the two apart.
  EXPECT_TRUE(comm->get<event::CommMsg>()->data.is_null());

  // Thirty digits fit neither a 64-bit integer nor a double exactly. The payload has to keep the
  // number's text to write it back unchanged.
  auto call = Event::parse_line(R"({"type":"host_call","id":"h","command":"quote","payload":{"n":123456789012345678901234567890}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(json::to_string(call->get<event::HostCall>()->payload), R"({"n":123456789012345678901234567890})");

  auto inspect = Event::parse_line(R"({"type":"inspect_reply"})");
  ASSERT_TRUE(inspect);
  // Inspect and complete replies give an empty id when none is sent, unlike the execute reply
  // below, whose id is then absent.
  EXPECT_EQ(inspect->get<event::InspectReply>()->id, "");

  auto complete = Event::parse_line(R"({"type":"complete_reply","matches":[],"replaceStart":0,"replaceEnd":0})");
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->get<event::CompleteReply>()->id, "");

  auto reply = Event::parse_line(R"({"type":"execute_reply"})");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->get<event::ExecuteReply>()->id.has_value());
}

// A tag that is not known makes the line an Unknown event, not an error, so a kernel can send new
// kinds. Tags match exactly: a capital letter or a trailing space is enough to miss.
TEST(KernelEvents, UnknownTagsCarryNothing) {
  // The other keys are not held to any record's types: "state" may be a number and "text" an
  // object, even when they come before the tag.
  for (const char* line : {R"({"type":"Status","state":5})", R"({"type":"status ","x":[]})", R"({"text":{},"type":"whatever"})",
                           R"({"type":"pie","type2":null})"}) {
    SCOPED_TRACE(line);
    auto ev = Event::parse_line(line);
    ASSERT_TRUE(ev) << ev.error().text();
    EXPECT_NE(ev->get<event::Unknown>(), nullptr);
  }
}

// One fault anywhere refuses the line, with no partly filled event for the caller to handle.
TEST(KernelEvents, BadLinesAreRefusedWhole) {
  // The groups are: no object at all, no usable tag, a required key missing or null, a known key
  // or the tag given twice, and a value of the wrong type. Integers must be written as such, so
  // 2.0 and "3" fail, and 4294967296 is one past the largest 32-bit value. A null traceback or
  // label fails although leaving it out is fine. Keys match by case: "commid" is just an extra
  // key, so "commId" is missing.
  const char* refused[] = {
      "not json",
      R"("status")",
      "5",
      "true",
      "null",
      "[\"status\",\"idle\"]",
      R"({"state":"idle"})",
      R"({"type":"status"})",
      R"({"type":"status","state":null})",
      R"({"type":"status","state":"Idle"})",
      R"({"type":"status","state":"idle","state":"busy"})",
      R"({"type":"status","type":"status","state":"idle"})",
      R"({"state":"idle","type":"status","type":"stream"})",
      R"({"type":5})",
      R"({"type":"status","state":"idle","protocol":2.0})",
      R"({"type":"status","state":"idle","protocol":-1})",
      R"({"type":"status","state":"idle","protocol":4294967296})",
      R"({"type":"status","state":"idle"} x)",
      R"({"type":"error","ename":"E","evalue":"v","traceback":null})",
      R"({"type":"error","ename":"E","evalue":"v","traceback":[1]})",
      R"({"type":"inspect_reply","text":null})",
      R"({"type":"complete_reply","matches":[],"replaceStart":0})",
      R"({"type":"execute_reply","id":5})",
      R"({"type":"display_table","columns":[],"rows":[[1]],"totalRows":0,"omittedRows":0})",
      R"({"type":"display_table","columns":[],"rows":[],"totalRows":3.0,"omittedRows":0})",
      R"({"type":"display_table","columns":[],"rows":[],"totalRows":"3","omittedRows":0})",
      R"({"type":"display_chart","kind":"line","title":null,"series":[]})",
      R"({"type":"display_chart","kind":"line","series":[{"name":"s"}]})",
      R"({"type":"display_chart","kind":"line","series":[{"name":"s","points":[{"time":"t","value":1}]}]})",
      R"({"type":"display_image","mime":"image/png"})",
      R"({"type":"display_html","html":"a","html":"b"})",
      R"({"type":"declare_input","name":"n","kind":"number","default":5})",
      R"({"type":"declare_input","name":"n","kind":"number","label":null})",
      R"({"type":"declare_input","name":"n","kind":"number","collapsed":"yes"})",
      R"({"type":"comm_open","commId":"c"})",
      R"({"type":"comm_msg","commid":"c"})",
      R"({"type":"host_call","id":null,"command":"quote"})",
      R"({"type":"host_call","id":1,"command":"quote"})",
      R"({"type":"stream","id":5,"name":"stdout","text":"x"})",
  };
  for (const char* line : refused) {
    SCOPED_TRACE(line);
    auto ev = Event::parse_line(line);
    EXPECT_FALSE(ev.has_value());
    if (!ev) {
      // The refusal has to say something, but the wording is left open here.
      EXPECT_FALSE(ev.error().text().empty());
    }
  }
}

// The exact limit is not fixed here, only that 100 arrays inside the event's object pass and 200
// do not. Without a limit a short line of brackets could exhaust the stack of a recursive reader.
TEST(KernelEvents, NestingBeyondTheLimitIsRefused) {
  // Left open on purpose: each case adds its arrays as the data and then the closing brace.
  std::string deep = R"({"type":"comm_msg","commId":"c","data":)";
  std::string open(200, '['), close(200, ']');
  // The brackets are balanced, so depth is the only thing wrong with this line.
  EXPECT_FALSE(Event::parse_line(deep + open + close + "}").has_value());
  std::string fine = deep + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(Event::parse_line(fine).has_value());
}

TEST(KernelEvents, ExtraKeysAndWhiteSpaceAreAllowed) {
  // A tab before the object and a space and carriage return after it are JSON white space. The
  // doubled backslash puts a JSON escape on the line, which the reader turns into the newline
  // checked below.
  auto ev = Event::parse_line("\t{\"type\":\"stream\",\"name\":\"stdout\",\"text\":\"a\\nb\",\"extra\":{\"deep\":[1,2]}} \r");
  ASSERT_TRUE(ev) << ev.error().text();
  EXPECT_EQ(ev->get<event::Stream>()->text, "a\nb");
}

// Texts are read in one pass when they hold only ASCII and one-letter escapes; every other
// string goes to the full reader: both give the same text, and the same refusal at the same place.
TEST(KernelEvents, StreamTextsDecodeAlikeOnBothRoads) {
  // Filler that puts an escape right after byte sixteen or, when cut to fifteen, on the last byte
  // of the first sixteen. A reader that takes several bytes at a time is most likely to slip at
  // such edges.
  const std::string sixteen = "0123456789abcdef";
  struct Case {
    std::string raw;  // the JSON string's body as written on the line
    // Empty when the line must be refused.
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {sixteen + sixteen, sixteen + sixteen},
      {sixteen + "\\n", sixteen + "\n"},
      {"\\n" + sixteen + "\\t", "\n" + sixteen + "\t"},
      {sixteen.substr(0, 15) + "\\\"x\\\\y\\/\\b\\f\\r", sixteen.substr(0, 15) + "\"x\\y/\b\f\r"},
      {"a\\u00e9b" + sixteen, "a\xC3\xA9" "b" + sixteen},
      {"row\\n\\ud83d\\ude00", "row\n\xF0\x9F\x98\x80"},
      {"caf\xC3\xA9 " + sixteen + "\\n", "caf\xC3\xA9 " + sixteen + "\n"},
      {"bad \\x escape", std::nullopt},
      {sixteen + "\\q", std::nullopt},
      {"raw\x01control", std::nullopt},
      {"torn \xC3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string line = R"({"type":"stream","name":"stdout","text":")" + c.raw + R"("})";
    auto ev = Event::parse_line(line);
    // The general JSON reader serves as the measure: its text and its refusal are what the event
    // reader must match.
    auto whole = json::parse(line);
    if (c.text) {
      ASSERT_TRUE(ev) << ev.error().text();
      EXPECT_EQ(ev->get<event::Stream>()->text, *c.text);
      ASSERT_TRUE(whole);
      EXPECT_EQ(whole->find("text")->as_string(), *c.text);
    } else {
      ASSERT_FALSE(ev);
      ASSERT_FALSE(whole);
      // Comparing the texts also catches a quick pass that finds the fault but reports it
      // differently.
      EXPECT_EQ(ev.error().text(), whole.error().text());
    }
  }
  // A string that never closes, with and without an escape before the end.
  EXPECT_FALSE(Event::parse_line(R"({"type":"stream","name":"stdout","text":"open)"));
  // The escape is complete and only the closing quote is missing, so the reader must not run past
  // the end of the line after decoding it.
  EXPECT_FALSE(Event::parse_line(R"({"type":"stream","name":"stdout","text":"open\n)"));
}

TEST(KernelEvents, TableRowsKeepTheirCellsWhateverTheirWidth) {
  // Rows of two, one, no and three cells under two columns: none is padded, cut or refused.
  auto ev = Event::parse_line(R"({"type":"display_table","columns":["a","b"],"rows":[["1","2"],["3"],[],["4","5","6"]],)"
                              R"("totalRows":4,"omittedRows":0})");
  ASSERT_TRUE(ev) << ev.error().text();
  const auto& rows = ev->get<event::DisplayTable>()->rows;
  // The rows compare directly with nested vectors, which checks the cells and the row borders at
  // once.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1", "2"}, {"3"}, {}, {"4", "5", "6"}}));
}

// Printed text in the kernel's compact form is read in one pass; every other form of the same
// record goes through the full reader. Either way the same line gives the same event, or the
// same refusal: each body is read with "type" first and with "type" last.
TEST(KernelEvents, StreamLinesReadAlikeInEveryForm) {
  struct Case {
    // The record's keys without braces or tag, so that the loop can put the tag at either end.
    std::string body;
    bool ok;
    std::optional<std::string> id;
    std::string name, text;
  };
  const Case cases[] = {
      {R"("id":"c1","name":"stdout","text":"line 1\n")", true, "c1", "stdout", "line 1\n"},
      {R"("name":"stderr","text":"x")", true, std::nullopt, "stderr", "x"},
      {R"("id":null,"name":"stdout","text":"")", true, std::nullopt, "stdout", ""},
      {R"("text":"a\"b\\c\/d\t\r\b\f","id":"c2","name":"n")", true, "c2", "n", "a\"b\\c/d\t\r\b\f"},
      {R"("id":"c1","name":"stdout","text":"\u00e9 \n")", true, "c1", "stdout", "\xC3\xA9 \n"},
      {"\"id\":\"c1\",\"name\":\"stdout\",\"text\":\"\xC3\xA9\"", true, "c1", "stdout", "\xC3\xA9"},
      {R"("id":"c1", "name":"stdout","text":"spaced")", true, "c1", "stdout", "spaced"},
      {R"("id":"a cell of twenty bytes","name":"stdout","text":"between sixteen and thirty")", true,
       "a cell of twenty bytes", "stdout", "between sixteen and thirty"},
      {R"("id":"c1","name":"stdout","text":"x","extra":[1,{"a":2}])", true, "c1", "stdout", "x"},
      {R"("id":"c1","name":"stdout","text":"a long text of more than sixteen bytes, twice over\n")", true, "c1",
       "stdout", "a long text of more than sixteen bytes, twice over\n"},
      {R"("id":"c1","name":"stdout","text":"x","text":"y")", false, {}, {}, {}},
      {R"("id":"c1","name":"stdout")", false, {}, {}, {}},
      {R"("id":"c1","text":"x")", false, {}, {}, {}},
      {R"("id":1,"name":"stdout","text":"x")", false, {}, {}, {}},
      {R"("id":nul,"name":"stdout","text":"x")", false, {}, {}, {}},
      {R"("id":"c1","name":"stdout","text":"x\q")", false, {}, {}, {}},
      {R"("id":"c1","name":"stdout","text":"open)", false, {}, {}, {}},
      {R"("id":"c1","name":"stdout","text":"x","type":"stream")", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The second line also changes how a fault shows: for the body that ends in "open, the tag's
    // first quote closes the string and the word type follows it bare, which must be refused too.
    for (const std::string& line : {R"({"type":"stream",)" + c.body + "}", "{" + c.body + R"(,"type":"stream"})"}) {
      auto ev = Event::parse_line(line);
      ASSERT_EQ(ev.has_value(), c.ok) << line;
      // A refused line has no record to compare.
      if (!c.ok) continue;
      const auto* s = ev->get<event::Stream>();
      ASSERT_NE(s, nullptr) << line;
      EXPECT_EQ(s->id, c.id) << line;
      EXPECT_EQ(s->name, c.name) << line;
      EXPECT_EQ(s->text, c.text) << line;
    }
  }
  // Only white space may follow the object, in the compact form as in any other.
  EXPECT_TRUE(Event::parse_line(R"({"type":"stream","name":"stdout","text":"x"} )" "\r"));
  EXPECT_FALSE(Event::parse_line(R"({"type":"stream","name":"stdout","text":"x"}x)"));
  // A line holds one event, so a second object is refused even though it is valid JSON.
  EXPECT_FALSE(Event::parse_line(R"({"type":"stream","name":"stdout","text":"x"})" "{}"));
}

// An event read over again holds the new line's record only: nothing of the one before.
TEST(KernelEvents, ReadingIntoAnEventReadBeforeKeepsNothingOfIt) {
  Event ev;
  const std::string long_text(300, 'x');
  ASSERT_TRUE(Event::parse_line_into(R"({"type":"stream","id":"c1","name":"stderr","text":")" + long_text + R"("})", ev));
  // Has no id and a much shorter text: the old id must go, and none of the 300 bytes may trail
  // behind "short".
  ASSERT_TRUE(Event::parse_line_into(R"({"type":"stream","name":"stdout","text":"short"})", ev));
  ASSERT_NE(ev.get<event::Stream>(), nullptr);
  EXPECT_FALSE(ev.get<event::Stream>()->id.has_value());
  EXPECT_EQ(ev.get<event::Stream>()->name, "stdout");
  EXPECT_EQ(ev.get<event::Stream>()->text, "short");
  // A refused line, then a line of another kind, then printed text again.
  EXPECT_FALSE(Event::parse_line_into(R"({"type":"stream","id":"c9","name":"stdout"})", ev));
  // What the event holds after a refusal is not checked; it only has to be fit for the next read.
  ASSERT_TRUE(Event::parse_line_into(R"({"type":"execute_reply","id":"c2"})", ev));
  EXPECT_EQ(ev.get<event::ExecuteReply>()->id, "c2");
  ASSERT_TRUE(Event::parse_line_into(R"({"type":"stream","id":null,"name":"o","text":"a\nb"})", ev));
  // A null id has to clear the field just as a missing one does.
  EXPECT_FALSE(ev.get<event::Stream>()->id.has_value());
  EXPECT_EQ(ev.get<event::Stream>()->text, "a\nb");
  // A text read over one that took much room is read into fresh room, with the same result.
  ASSERT_TRUE(Event::parse_line_into(R"({"type":"stream","id":"c3","name":"o","text":")" + std::string(10000, 'y') + R"("})", ev));
  // One byte over ten thousand: the id and the text must be right whichever way the room is
  // handled.
  ASSERT_TRUE(Event::parse_line_into(R"({"type":"stream","id":"c4","name":"o","text":"z"})", ev));
  EXPECT_EQ(ev.get<event::Stream>()->id, "c4");
  EXPECT_EQ(ev.get<event::Stream>()->text, "z");
}

// What an event holds is its own size and the heap room of its texts and lists: a text read over
// a longer one keeps that room, and is counted with it.
TEST(KernelEvents, WhatAnEventHoldsCountsTheRoomOfItsTexts) {
  Event ev;
  ASSERT_TRUE(Event::parse_line_into(R"({"type":"stream","id":"c1","name":"stdout","text":"short"})", ev));
  // Texts this short fit inside the string objects themselves, so they take no heap room and the
  // count is exact.
  EXPECT_EQ(ev.held_bytes(), sizeof(Event));
  ASSERT_TRUE(Event::parse_line_into(R"({"type":"stream","id":"c1","name":"stdout","text":")" + std::string(3000, 'x') + R"("})", ev));
  EXPECT_GE(ev.held_bytes(), sizeof(Event) + 3000);
  ASSERT_TRUE(Event::parse_line_into(R"({"type":"stream","id":"c1","name":"stdout","text":"z"})", ev));
  ASSERT_EQ(ev.get<event::Stream>()->text, "z");
  // Measured against the capacity the text has now, so the check holds whether the room was kept
  // or replaced.
  EXPECT_GE(ev.held_bytes(), sizeof(Event) + ev.get<event::Stream>()->text.capacity());

  // Too long to fit inside a string object, so each such text in a list needs heap room that a
  // count of the list alone would miss.
  const std::string cell(100, 'c');
  std::string traceback, cells, points, options;
  for (int i = 0; i < 100; ++i) {
    // The comma goes before each item but the first, which leaves no trailing comma for the reader
    // to refuse.
    traceback += (i ? ",\"" : "\"") + cell + "\"";
    cells += (i ? ",[\"" : "[\"") + cell + "\"]";
    points += std::string(i ? "," : "") + R"({"time":")" + cell + R"(","value":"1"})";
    options += (i ? ",\"" : "\"") + cell + "\"";
  }
  struct Case {
    std::string line;
    std::size_t at_least;  // beside the event itself
  };
  // A list of texts costs the string objects and their bytes, so a hundred entries hold at least
  // 100 * (100 + sizeof(std::string)). The table asks only for the 100 * 100 = 10000 bytes of its
  // cells, as they have no string object each. For the chart the points are counted in place of
  // plain strings.
  const Case cases[] = {
      {R"({"type":"error","id":"c1","ename":"E","evalue":"v","traceback":[)" + traceback + "]}", 100 * (100 + sizeof(std::string))},
      {R"({"type":"display_table","columns":["a"],"rows":[)" + cells + R"(],"totalRows":100,"omittedRows":0})", 100 * 100},
      {R"({"type":"display_chart","kind":"line","title":"t","series":[{"name":"s","points":[)" + points + "]}]}",
       100 * (100 + sizeof(event::ChartPoint))},
      {R"({"type":"declare_input","name":"n","kind":"select","label":"l","default":"d","options":[)" + options + "]}",
       100 * (100 + sizeof(std::string))},
      {R"({"type":"display_html","html":")" + std::string(5000, 'h') + R"("})", 5000},
      {R"({"type":"complete_reply","id":"q","matches":[)" + options + R"(],"replaceStart":0,"replaceEnd":1})",
       100 * (100 + sizeof(std::string))},
  };
  for (const auto& c : cases) {
    auto read = Event::parse_line(c.line);
    // Only the start of the line is printed on failure; most of these run to thousands of bytes.
    ASSERT_TRUE(read) << c.line.substr(0, 80);
    EXPECT_GE(read->held_bytes(), sizeof(Event) + c.at_least) << c.line.substr(0, 80);
  }
  // This kind is built directly here, not read from a line, and its text has to be counted too.
  const Event dropped{event::LineDropped{10, event::DropReason::Undecodable, std::string(300, 'k')}};
  EXPECT_GE(dropped.held_bytes(), sizeof(Event) + 300);
  // Without the text nothing is on the heap. The extra parentheses keep the macro from splitting
  // the braces at their commas.
  EXPECT_EQ((Event{event::LineDropped{10, event::DropReason::Undecodable}}.held_bytes()), sizeof(Event));
}

// The cells share one buffer: empty cells, escapes, non-ASCII text and empty rows keep their
// places, and a bad cell anywhere still refuses the whole line.
TEST(KernelEvents, TableCellsInOneBufferKeepTheirBytesAndPlaces) {
  // Mixes what could shift a border in shared storage: empty cells at the start and end of a row,
  // an empty row, escapes that shrink when decoded, raw and escaped non-ASCII text in one cell,
  // and spaces around cells.
  auto ev = Event::parse_line(
      "{\"type\":\"display_table\",\"columns\":[\"a\",\"b\"],\"rows\":[[\"\",\"x\"],[\"q\\\"\\\\\\n\",\"\"],[],"
      "[\"\\u00e9t\xC3\xA9\",\"\\ud83d\\ude00\"], [ \"a long plain cell of more than sixteen bytes\" , \"\" ]],"
      "\"totalRows\":5,\"omittedRows\":0}");
  ASSERT_TRUE(ev) << ev.error().text();
  const auto& rows = ev->get<event::DisplayTable>()->rows;
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"", "x"},
                                                         {"q\"\\\n", ""},
                                                         {},
                                                         {"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"},
                                                         {"a long plain cell of more than sixteen bytes", ""}}));
  ASSERT_EQ(rows.size(), 5u);
  // An empty row adds no bytes, so only its place in the row list keeps it from vanishing.
  EXPECT_TRUE(rows[2].empty());
  EXPECT_EQ(rows[1][0], "q\"\\\n");
  // Two cells in each row but the empty third: 2 + 2 + 0 + 2 + 2 = 8. Empty cells count.
  EXPECT_EQ(rows.cell_count(), 8u);

  // The faults come after at least one good cell or in the middle of one, so cells already stored
  // must not make the line pass. They are a number as a cell, a text as a row, a bad escape, a
  // comma too many after a row and after a cell, "rows" given twice, and a line that ends early.
  for (const char* bad : {
           R"({"type":"display_table","columns":[],"rows":[["a"],["b",1]],"totalRows":0,"omittedRows":0})",
           R"({"type":"display_table","columns":[],"rows":[["a"],"b"],"totalRows":0,"omittedRows":0})",
           R"({"type":"display_table","columns":[],"rows":[["a\q"]],"totalRows":0,"omittedRows":0})",
           R"({"type":"display_table","columns":[],"rows":[["a"],],"totalRows":0,"omittedRows":0})",
           R"({"type":"display_table","columns":[],"rows":[["a",]],"totalRows":0,"omittedRows":0})",
           R"({"type":"display_table","columns":[],"rows":[["a"]],"rows":[],"totalRows":0,"omittedRows":0})",
           R"({"type":"display_table","columns":[],"rows":[["a")",
       }) {
    EXPECT_FALSE(Event::parse_line(bad)) << bad;
  }
}

// The table the tag comes after is read from its held place the same way.
TEST(KernelEvents, TableReadTheSameWhereverTheTagStands) {
  const std::string body = R"("columns":["a"],"rows":[["1",""],["\t"]],"totalRows":2,"omittedRows":0)";
  auto first = Event::parse_line(R"({"type":"display_table",)" + body + "}");
  // Here the rows come before the reader knows that they belong to a table.
  auto last = Event::parse_line("{" + body + R"(,"type":"display_table"})");
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->get<event::DisplayTable>()->rows, last->get<event::DisplayTable>()->rows);
  // Equal results could both be wrong, so one of them is also held against the expected cells.
  EXPECT_EQ(last->get<event::DisplayTable>()->rows, (std::vector<std::vector<std::string>>{{"1", ""}, {"\t"}}));
}

// Only the kernel's own compact start of a host call names a call: anything else, a cut or
// escaped id, or another type, names none.
TEST(KernelEvents, AHostCallIsKnownByTheStartOfItsLine) {
  struct Case {
    std::string_view start;
    // An empty id is still an id; only an absent value means that no call was recognised.
    std::optional<std::string> id;
  };
  // The id counts once its closing quote is there, whatever comes after and wherever the line is
  // cut. The form must match to the byte, so a space after a colon or "id" before the tag gives
  // none, though the full reader takes such lines. A byte that is not UTF-8 or a raw newline
  // inside the id also gives none.
  const Case cases[] = {
      {R"({"type":"host_call","id":"call-7","command":"history","payload":{"s":"xxxx)", "call-7"},
      {R"({"type":"host_call","id":"","command")", ""},
      {R"({"type":"host_call","id":"call-7)", std::nullopt},       // cut inside the id
      {R"({"type":"host_call","id":"ca\"ll","command")", std::nullopt},  // an escape
      {R"({"type":"host_call","id":null,"command")", std::nullopt},
      {R"({"type": "host_call", "id": "call-7"})", std::nullopt},  // not the compact form
      {R"({"id":"call-7","type":"host_call"})", std::nullopt},
      {R"({"type":"stream","id":"c1","name":"stdout","text":"x)", std::nullopt},
      {"{\"type\":\"host_call\",\"id\":\"a\xff\"", std::nullopt},
      {"{\"type\":\"host_call\",\"id\":\"a\nb\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_call_id_of(c.start), c.id) << c.start;
}

TEST(Utf8, ValidAndInvalidSequences) {
  // More than eight ASCII bytes, so a check that takes eight at a time has both a full step and a
  // remainder.
  EXPECT_TRUE(valid_utf8("plain ascii text longer than eight"));
  // One character each of two, three and four bytes.
  EXPECT_TRUE(valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // An overlong form: two bytes for a slash, which UTF-8 allows only as one.
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));
  // Encodes the surrogate D800, which is no character by itself. It has the shape of a three-byte
  // sequence, so the range must be checked as well.
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(valid_utf8("abc\xFF"));
  // E2 announces three bytes and the text ends after two; the check must stop there and refuse.
  EXPECT_FALSE(valid_utf8("\xE2\x82"));
}

}  // namespace
}  // namespace kova::python
