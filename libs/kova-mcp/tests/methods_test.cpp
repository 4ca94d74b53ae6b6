// The JSON-RPC methods, answered straight from parsed messages.
#include "bridge_fixture.hpp"
#include "kova/mcp/catalog.hpp"

namespace kova::mcp::testing {
namespace {

// Feeds single JSON-RPC messages to answer_message on a real runtime, with no socket or HTTP in
// between, and compares the compact JSON text of the answers exactly. Every test gets its own
// state, whose tool handler comes from the fake tools, so a test can check both the answer and
// what reached the handler. The tools are declared first and so destroyed last, after the runtime
// and the state.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<BridgeState>();
    state->tool_handler = tools.handler();
    // The initialize test expects this same text in serverInfo, so the two change together.
    state->version = "0.4.82";
  }
  void TearDown() override { runtime.shutdown(); }

  // The compact answer to one message text (with an id).
  std::string answer(std::string_view message) {
    auto parsed = json::parse(message);
    // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function that
    // returns a value; the next line does the leaving.
    EXPECT_TRUE(parsed) << message;
    if (!parsed) return {};
    const json::Value* method = parsed->find("method");
    const json::Value* params = parsed->find("params");
    // The id is dereferenced unchecked, so a message must carry one. A method that is absent or
    // not a string goes in as empty text, which is why the expected error for those begins with a
    // blank: " is not a method this server has". Absent params go in as a default Value.
    auto reply = runtime.block_on(answer_message(state, "widget-9", *parsed->find("id"),
                                                 method && method->is_string() ? method->as_string() : std::string(),
                                                 params ? *params : json::Value()));
    EXPECT_TRUE(reply);
    return reply ? json::to_string(*reply) : std::string();
  }

  FakeTools tools;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<BridgeState> state;
};

// Both texts are pasted in as they stand: escaped_text must already be escaped for a JSON string,
// and id is raw JSON, so "2.50" keeps its last zero.
std::string tool_result(bool is_error, std::string_view escaped_text, std::string_view id = "1") {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"content":[{{"text":"{}","type":"text"}}],"isError":{}}}}})", id,
                     escaped_text, is_error ? "true" : "false");
}

TEST_F(MethodsTest, AnswersEachMethod) {
  struct Case {
    std::string_view message;
    std::string expected;
  };
  // Numeric ids come back as spelled (1.0 stays 1.0), while an object id comes back with its keys
  // sorted. A call without a usable name is a JSON-RPC error, -32602; an unknown tool is a normal
  // result with isError true. Names match exactly: "quote " is unknown, and its own blank makes
  // the double one in the text.
  const std::vector<Case> cases = {
      {R"({"id": 1, "method": "ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id": 1.0, "method": "ping", "params": [1]})", R"({"id":1.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id": "x", "method": "ping"})", R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      {R"({"id": {"b": 1, "a": [2]}, "method": "ping"})", R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id": 1})", R"({"error":{"code":-32601,"message":" is not a method this server has"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id": 1, "method": 5})",
       R"({"error":{"code":-32601,"message":" is not a method this server has"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id": 1, "method": "notifications/cancelled"})",
       R"({"error":{"code":-32601,"message":"notifications/cancelled is not a method this server has"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id": 1, "method": "Ping"})",
       R"({"error":{"code":-32601,"message":"Ping is not a method this server has"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id": 1, "method": "tools/call", "params": {}})",
       R"({"error":{"code":-32602,"message":"tools/call needs a name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id": 1, "method": "tools/call"})",
       R"({"error":{"code":-32602,"message":"tools/call needs a name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id": 1, "method": "tools/call", "params": {"name": 5}})",
       R"({"error":{"code":-32602,"message":"tools/call needs a name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id": 1, "method": "tools/call", "params": ["quote"]})",
       R"({"error":{"code":-32602,"message":"tools/call needs a name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id": 1, "method": "tools/call", "params": {"name": "Quote"}})",
       tool_result(true, "Quote is not a tool this application offers")},
      {R"({"id": 1, "method": "tools/call", "params": {"name": "quote "}})",
       tool_result(true, "quote  is not a tool this application offers")},
      {R"({"id": 1, "method": "tools/call", "params": {"name": "search"}})", tool_result(false, R"(\"abc\")")},
      {R"({"id": 1, "method": "tools/call", "params": {"name": "history", "arguments": {}}})",
       tool_result(true, "history needs a symbol")},
      {R"({"id": 2.50, "method": "tools/call", "params": {"name": "quote", "arguments": {"symbol": "MSFT"}}})",
       tool_result(false, R"({\"symbol\":\"MSFT\",\"widget\":\"widget-9\"})", "2.50")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(answer(c.message), c.expected);
  }
}

TEST_F(MethodsTest, HandsTheArgumentsOverAsTheyCame) {
  struct Case {
    std::string_view params;
    std::string_view handed;
  };
  // Absent arguments reach the handler as {}, but an explicit null stays null, and values that are
  // not objects pass through unchanged. Numbers keep their spelling, such as 2.0 and 1e3.
  const std::vector<Case> cases = {
      {R"({"name": "members"})", "{}"},
      {R"({"name": "members", "arguments": null})", "null"},
      {R"({"name": "members", "arguments": "sp500"})", R"("sp500")"},
      {R"({"name": "members", "arguments": [1, 2.0]})", "[1,2.0]"},
      {R"({"name": "members", "arguments": {"index": "dow", "extra": 1e3}})", R"({"extra":1e3,"index":"dow"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    answer(fmt::format(R"({{"id":1,"method":"tools/call","params":{}}})", c.params));
    // One FakeTools serves the whole table, so the call to check is the last one; the ASSERT keeps
    // back() off an empty list.
    auto calls = tools.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().tool, "members");
    EXPECT_EQ(calls.back().widget, "widget-9");
    EXPECT_EQ(json::to_string(calls.back().args), c.handed);
  }
}

TEST_F(MethodsTest, UnknownToolsNeverReachTheHandler) {
  answer(R"({"id":1,"method":"tools/call","params":{"name":"QUOTE"}})");
  answer(R"({"id":1,"method":"tools/call","params":{"name":""}})");
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(MethodsTest, InitializeEchoesATextVersionAndDefaultsOtherwise) {
  struct Case {
    std::string_view params;
    std::string_view version;
  };
  // Each fragment brings its own leading comma, so the empty one leaves params out altogether. Any
  // string is echoed, even one that is no date; a number, or params that are not an object, gets
  // the default.
  const std::vector<Case> cases = {
      {"", "2025-06-18"},
      {R"(, "params": {})", "2025-06-18"},
      {R"(, "params": {"protocolVersion": "2024-11-05"})", "2024-11-05"},
      {R"(, "params": {"protocolVersion": "anything at all"})", "anything at all"},
      {R"(, "params": {"protocolVersion": 20250618})", "2025-06-18"},
      {R"(, "params": "2024-11-05")", "2025-06-18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const std::string text = answer(fmt::format(R"({{"id":3,"method":"initialize"{}}})", c.params));
    // The instructions are serialized with their quotes and escapes, so their placeholder has none
    // around it. The version goes in raw between quotes, so the table's versions must need no
    // escaping.
    const std::string expected = fmt::format(
        R"({{"id":3,"jsonrpc":"2.0","result":{{"capabilities":{{"tools":{{}}}},"instructions":{},"protocolVersion":"{}","serverInfo":{{"name":"kova","title":"Kova Zirurur","version":"0.4.82"}}}}}})",
        json::to_string(json::Value(server_instructions)), c.version);
    EXPECT_EQ(text, expected);
  }
  // The expected text above is built from the same constant and would follow any edit to it; this
  // count catches one that changes the length.
  EXPECT_EQ(server_instructions.size(), 635u);
}

TEST_F(MethodsTest, ListsTheCatalogueWhateverTheParams) {
  // Built from tool_catalog() itself, so this checks the wrapping and the ignored cursor, not what
  // the catalogue holds.
  const std::string expected = json::to_string(json::Object{{"tools", tool_catalog()}});
  EXPECT_EQ(answer(R"({"id":1,"method":"tools/list","params":{"cursor":"abc"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":)" + expected + "}");
  // The front's kept text answers the same, its id as sent.
  for (const char* id : {"1", "1.0", "\"x\"", R"({"b":1,"a":[2]})"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(tools_list_answer(json::parse(id).value()),
              answer(std::string(R"({"method":"tools/list","id":)") + id + "}"));
  }
}

}  // namespace
}  // namespace kova::mcp::testing
