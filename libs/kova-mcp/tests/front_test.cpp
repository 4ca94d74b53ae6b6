// The HTTP front over raw requests: every answer of its table, the token's exact form, the body
// limit and the notifications.
#include "bridge_fixture.hpp"

namespace kova::mcp::testing {
namespace {

// Sends hand-written HTTP to a running server and checks status, content type, body and whether
// the connection survives. Most tests use a fresh connection for each request through post or
// exchange; those about pipelining, cut bodies or closing hold a RawConnection themselves. The
// fixture registers a token for widget-1 before each test, and tests that need a second caller
// register more through the same shared state. Reads block, so a test that expects an answer also
// shows that the server does not wait for more input.
constexpr std::string_view plain = "text/plain; charset=utf-8";
const std::string ping = R"({"id":1,"jsonrpc":"2.0","method":"ping"})";
const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// The rows show the order in which a request is judged. An unknown path gives 404 even without a
// token, a wrong method on /mcp gives 405 even without one, and only a POST to /mcp gets as far as
// 401. GET / is therefore 404 and not 405.
TEST_F(BridgeTest, AnswersEachRowOfTheFrontTable) {
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    std::string_view content_type;
    std::string body;
  };
  // The last four rows carry valid JSON that asks for no answer: no id, a null id, an array, or a
  // bare string. Each gets 202 with an empty body, and the two that name a tool must not run it.
  const std::vector<Case> cases = {
      {"query string", request("POST", "/mcp?session=1&x", bearer(), ping), 200, "application/json", pong},
      {"absolute form", request("POST", fmt::format("http://127.0.0.1:{}/mcp", port()), bearer(), ping), 200,
       "application/json", pong},
      {"trailing slash", request("POST", "/mcp/", bearer(), ping), 404, plain, "not found"},
      {"capitals", request("POST", "/MCP", bearer(), ping), 404, plain, "not found"},
      {"other path", request("GET", "/", std::nullopt), 404, plain, "not found"},
      {"GET without token", request("GET", "/mcp", std::nullopt), 405, plain, "no server stream"},
      {"DELETE without token", request("DELETE", "/mcp", std::nullopt), 200, plain, ""},
      {"PUT", request("PUT", "/mcp", bearer(), ping), 405, plain, "method not allowed"},
      {"OPTIONS", request("OPTIONS", "/mcp", std::nullopt), 405, plain, "method not allowed"},
      {"PATCH", request("PATCH", "/mcp", bearer(), ping), 405, plain, "method not allowed"},
      {"no token", request("POST", "/mcp", std::nullopt, ping), 401, plain, "unauthorised"},
      {"empty header", request("POST", "/mcp", "", ping), 401, plain, "unauthorised"},
      {"small b", request("POST", "/mcp", "bearer " + token, ping), 401, plain, "unauthorised"},
      {"two blanks", request("POST", "/mcp", "Bearer  " + token, ping), 401, plain, "unauthorised"},
      {"trailing blank", request("POST", "/mcp", "Bearer " + token + " ", ping), 401, plain, "unauthorised"},
      {"trailing tab", request("POST", "/mcp", "Bearer " + token + "\t", ping), 401, plain, "unauthorised"},
      {"no scheme", request("POST", "/mcp", token, ping), 401, plain, "unauthorised"},
      {"scheme only", request("POST", "/mcp", "Bearer", ping), 401, plain, "unauthorised"},
      {"upper-case token", request("POST", "/mcp", "Bearer " + std::string(64, 'A'), ping), 401, plain, "unauthorised"},
      {"byte above 126", request("POST", "/mcp", "Bearer " + token + "\xc3\xa9", ping), 401, plain, "unauthorised"},
      {"empty body", request("POST", "/mcp", bearer(), ""), 400, plain, ""},
      {"no id", request("POST", "/mcp", bearer(), R"({"jsonrpc":"2.0","method":"ping"})"), 202, plain, ""},
      {"null id", request("POST", "/mcp", bearer(), R"({"id":null,"method":"tools/call","params":{"name":"quote"}})"),
       202, plain, ""},
      {"batch", request("POST", "/mcp", bearer(), R"([{"id":1,"method":"tools/call","params":{"name":"quote"}}])"), 202,
       plain, ""},
      {"text message", request("POST", "/mcp", bearer(), R"("ping")"), 202, plain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = exchange(c.raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->content_type, c.content_type);
    // Only the prefix is fixed here, because the rest is the parser's own wording.
    if (c.name == "empty body") {
      EXPECT_TRUE(answer->body.starts_with("not JSON: ")) << answer->body;
    } else {
      EXPECT_EQ(answer->body, c.body);
    }
  }
  // Neither a notification nor a batch ran a tool.
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(BridgeTest, NamesWhereTheJsonBreaks) {
  // The newline puts the missing value on the second line, so a position counted from the body's
  // start alone would not pass.
  auto answer = post("{\"id\":1,\n\"method\":}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400u);
  EXPECT_TRUE(answer->body.starts_with("not JSON: ")) << answer->body;
  EXPECT_NE(answer->body.find("line 2"), std::string::npos) << answer->body;
}

TEST_F(BridgeTest, ReplacedAndRevokedTokensAreRefused) {
  const std::string first = token;
  // Registering the same widget again replaces its token, so the first one stops working at once.
  const std::string second = state->sessions.register_token("widget-1");
  EXPECT_EQ(post(ping, "Bearer " + first)->status, 401u);
  EXPECT_EQ(post(ping, "Bearer " + second)->status, 200u);

  const std::string other = state->sessions.register_token("widget-2");
  EXPECT_TRUE(state->sessions.revoke("widget-1"));
  // The second call finds nothing left to remove and says so.
  EXPECT_FALSE(state->sessions.revoke("widget-1"));
  EXPECT_EQ(post(ping, "Bearer " + second)->status, 401u);
  // Revoking one widget leaves the tokens of others in force.
  EXPECT_EQ(post(ping, "Bearer " + other)->status, 200u);
}

TEST_F(BridgeTest, TakesBodiesUpToTheLimit) {
  std::string exact = ping;
  // Padding with blanks keeps the body valid JSON, so a body of exactly max_request_bytes must
  // still be answered like the short ping.
  exact.resize(max_request_bytes, ' ');
  auto at_limit = post(exact);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200u);
  EXPECT_EQ(at_limit->body, pong);

  // One byte more is enough to be refused.
  std::string over = exact + " ";
  auto refused = post(over);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413u);
  EXPECT_EQ(refused->body, "request too large");

  // A body without a declared length is cut off once it passes the limit.
  RawConnection chunked(port());
  std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  chunked.send(head);
  const std::string chunk(16384, ' ');
  // Five chunks of 16384 bytes, each headed by its size in hex (4000), make 81920 bytes. The
  // closing zero-length chunk is never sent, so the refusal cannot come from having read a
  // complete body.
  for (int i = 0; i < 5; ++i) chunked.send(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
  auto cut = chunked.read();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413u);
  EXPECT_EQ(cut->body, "request too large");
  EXPECT_TRUE(chunked.closed_by_server());
}

// A declared length past the limit is refused from the head alone, however large it is, and the
// answer arrives although none of the body was sent.
TEST_F(BridgeTest, RefusesALargeDeclaredLengthFromItsHead) {
  for (std::string_view length : {"65537", "1048577", "8388608", "1000000000000000"}) {
    SCOPED_TRACE(length);
    RawConnection connection(port());
    // Nothing follows the head, so a server that waited for the body would leave the read below
    // hanging.
    connection.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\nContent-Type: "
                                "application/json\r\nContent-Length: {}\r\n\r\n",
                                bearer(), length));
    auto answer = connection.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413u);
    EXPECT_EQ(answer->body, "request too large");
  }
  // One that sends such a body whole still reads its answer, though the connection is closed
  // while the body's bytes still arrive.
  RawConnection whole(port());
  // Here 2u << 20 is 2097152 bytes, all of them really sent; send ignores a write error, as the
  // server may close before the last of them is out.
  whole.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\nContent-Length: {}\r\n\r\n{}",
                         bearer(), 2u << 20, std::string(2u << 20, ' ')));
  auto answer = whole.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413u);
}

TEST_F(BridgeTest, ABodyCutByTheClientIsUnreadable) {
  RawConnection connection(port());
  // Declares 100 bytes but sends 8.
  connection.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer() +
                  "\r\nContent-Length: 100\r\n\r\n{\"id\":1,");
  // Closes only the sending side: the server meets the end of the body early, while the answer can
  // still be read.
  connection.close_sending();
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400u);
  EXPECT_TRUE(answer->body.starts_with("unreadable body: ")) << answer->body;
  // A reason must follow the prefix.
  EXPECT_GT(answer->body.size(), std::string_view("unreadable body: ").size());
}

// The tool sends its token with every request, the GET for a stream it does not get included.
TEST_F(BridgeTest, KeepsAConnectionOpenAndAnswersInOrder) {
  RawConnection connection(port());
  // All three requests leave in one write, before any answer is read. The ids 1 and "x" and the
  // 405 between them show which answer belongs to which request, and that a string id comes back
  // as a string.
  connection.send(request("POST", "/mcp", bearer(), R"({"id":1,"method":"ping"})") +
                  request("GET", "/mcp", bearer()) +
                  request("POST", "/mcp", bearer(), R"({"id":"x","method":"ping"})"));
  auto first = connection.read();
  auto second = connection.read();
  auto third = connection.read();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, pong);
  EXPECT_EQ(second->status, 405u);
  EXPECT_EQ(third->body, R"({"id":"x","jsonrpc":"2.0","result":{}})");

  // A refusal that leaves a body unread ends the connection, so the body is never taken for a
  // request of its own.
  connection.send(request("POST", "/mcp", std::nullopt, ping));
  // This request went out on the same connection, which the three answers before it had left open.
  auto refused = connection.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_TRUE(connection.closed_by_server());
}

// Answers given at the head keep their connection open only for a request that carries the
// token: without it the answer, whatever it is, is the connection's last, and the request
// pipelined behind it is never answered.
TEST_F(BridgeTest, AnAnswerWithoutTheTokenIsTheConnectionsLast) {
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    // Whether the ping pipelined behind this request is expected to be answered.
    bool kept_open;
  };
  // Any registered token keeps the connection open, not just that of the widget the other rows
  // use.
  const std::string other = state->sessions.register_token("widget-2");
  const std::vector<Case> cases = {
      {"GET without token", request("GET", "/mcp", std::nullopt), 405, false},
      {"other path without token", request("POST", "/nope", std::nullopt), 404, false},
      {"PUT without token", request("PUT", "/mcp", std::nullopt), 405, false},
      {"DELETE without token", request("DELETE", "/mcp", std::nullopt), 200, false},
      {"other path, wrong token", request("GET", "/", std::string("Bearer ") + std::string(64, 'a')), 404, false},
      {"GET, token with a blank after it", request("GET", "/mcp", bearer() + " "), 405, false},
      {"no token", request("POST", "/mcp", std::nullopt, ping), 401, false},
      {"GET with token", request("GET", "/mcp", bearer()), 405, true},
      {"other path with token", request("POST", "/nope", bearer()), 404, true},
      {"DELETE with another widget's token", request("DELETE", "/mcp", "Bearer " + other), 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    // The second request is valid and has its own token, so if it gets no answer, the first one
    // must have ended the connection.
    connection.send(c.raw + request("POST", "/mcp", bearer(), ping));
    auto first = connection.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, c.status);
    // Yields nothing when the connection ends before an answer, which is what a row with kept_open
    // false expects.
    auto second = connection.read();
    EXPECT_EQ(second.has_value(), c.kept_open);
    if (second) {
      EXPECT_EQ(second->body, pong);
    }
  }
}

TEST_F(BridgeTest, ASlowToolHoldsBackOnlyItsOwnConnection) {
  RawConnection slow(port());
  slow.send(request("POST", "/mcp", bearer(), R"({"id":7,"method":"tools/call","params":{"name":"news"}})"));
  // Waits until the handler has really started; otherwise the second request could be answered
  // before the slow call was under way, and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return tools.slow_waiting.load() == 1; }));

  RawConnection other(port());
  other.send(request("POST", "/mcp", bearer(), R"({"id":8,"method":"tools/call","params":{"name":"search"}})"));
  // The slow call is still held at this point, so this read returns only if the connections are
  // served independently.
  auto quick = other.read();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"\"abc\"","type":"text"}],"isError":false}})");

  // The handler looks at this flag every 5 ms and then answers. TearDown sets it as well, so a
  // test that stops early does not leave the call waiting.
  tools.release_slow = true;
  auto late = slow.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body,
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"\"slow done\"","type":"text"}],"isError":false}})");
}

TEST_F(BridgeTest, HandsTheTokensWidgetToTheTool) {
  // The fixture's own token belongs to widget-1, so seeing widget-2 in the answer shows that the
  // widget follows from the token sent; the request body names none.
  const std::string second = state->sessions.register_token("widget-2");
  auto answer = post(R"({"id":1,"method":"tools/call","params":{"name":"quote","arguments":{"symbol":"AAPL"}}})",
                     "Bearer " + second);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body,
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"symbol\":\"AAPL\",\"widget\":\"widget-2\"}","type":"text"}],"isError":false}})");
  // Works on a copy taken under the handler's lock.
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].widget, "widget-2");
  EXPECT_EQ(calls[0].tool, "quote");
}

}  // namespace
}  // namespace kova::mcp::testing
