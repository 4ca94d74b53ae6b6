// The AI tool bridge of a run: one server for concurrent first starts, a failed start leaving
// nothing behind, tokens, and the routing of tool calls.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ai/bridge.hpp"
#include "ai/scripts.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/mcp/server.hpp"
#include "python/host.hpp"

namespace kova::app::ai {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Starts the bridge on a real loopback port and checks it from two sides: by direct calls on the
// object and by HTTP posts from the test thread. ensure_server starts the bridge or returns the
// one already tied to the state, while running_bridge looks it up and gives null when there is
// none. Tests that post take the bridge first, then register a widget id for a token, then send it
// with post. Each test has its own state and runtime, so no token or bridge carries over to the
// next.
class AiBridgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The bridge's tasks run on this runtime, which goes before the state.
    if (auto bridge = running_bridge(state)) bridge->stop();
    runtime.shutdown();
  }
  // Declared before the runtime because members are destroyed in reverse order: the state given to
  // the tasks has to outlive the runtime that runs them.
  AppState state{AppConfig{}};
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

// POSTs one message with the token to the bridge and answers the response's body.
std::string post(std::uint16_t port, const std::string& token, const std::string& body) {
  // The context is never run, since connect, write and read below are blocking calls. They throw
  // on failure, and the connection closes when the function returns.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::post, "/mcp", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + token);
  req.body() = body;
  // Sets Content-Length from the body, so it has to follow the assignment; called earlier it would
  // describe an empty body.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  // The status goes in front of the body so that one comparison checks both, as in "401
  // unauthorised".
  return std::to_string(res.result_int()) + " " + res.body();
}

TEST_F(AiBridgeTest, ConcurrentFirstStartsShareOneServer) {
  log::Capture capture;
  // Both starts are spawned before either is joined, so they can overlap on the two worker
  // threads.
  auto first = runtime.spawn(ensure_server(state));
  auto second = runtime.spawn(ensure_server(state));
  auto a = first.join_blocking();
  auto b = second.join_blocking();
  ASSERT_TRUE(a && *a) << (a && !*a ? a->error() : "");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(a->value(), b->value());
  EXPECT_EQ(running_bridge(state), a->value());
  auto later = runtime.block_on(ensure_server(state));
  ASSERT_TRUE(later && *later);
  EXPECT_EQ(later->value(), a->value());

  const std::uint16_t port = a->value()->port();
  EXPECT_EQ(a->value()->endpoint(), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  // Comparing the whole list also catches a second server that was opened and then dropped: it
  // would have logged another line.
  EXPECT_EQ(capture.lines(mcp::log_target), std::vector<std::string>{"ai bridge listening on 127.0.0.1:" + std::to_string(port)});
}

TEST_F(AiBridgeTest, AFailedStartLeavesNoBridgeAndTheNextStartBinds) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor holds it until the test ends, so a start
  // on that same port cannot bind.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto failed = runtime.block_on(ensure_server(state, taken.local_endpoint().port()));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_TRUE(failed->error().starts_with("could not open a loopback port for the AI bridge: ")) << failed->error();
  EXPECT_EQ(running_bridge(state), nullptr);

  auto started = runtime.block_on(ensure_server(state));
  ASSERT_TRUE(started && *started);
  EXPECT_NE(running_bridge(state), nullptr);
}

TEST_F(AiBridgeTest, TokensNameTheirWidgetUntilReplacedOrRevoked) {
  auto bridge = runtime.block_on(ensure_server(state));
  ASSERT_TRUE(bridge && *bridge);
  AiBridge& b = *bridge->value();
  const std::string first = b.register_token("ai-1");
  const std::string other = b.register_token("ai-2");
  EXPECT_EQ(b.find_registered(first), "ai-1");
  const std::string ping = R"({"id":1,"method":"ping"})";
  // The ping carries no "jsonrpc" member and is still answered.
  EXPECT_EQ(post(b.port(), first, ping), R"(200 {"id":1,"jsonrpc":"2.0","result":{}})");

  // A second registration for the same widget replaces its token, so the first one is refused from
  // here on.
  const std::string second = b.register_token("ai-1");
  EXPECT_EQ(post(b.port(), first, ping), "401 unauthorised");
  EXPECT_EQ(post(b.port(), second, ping), R"(200 {"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(b.revoke("ai-1"));
  EXPECT_EQ(post(b.port(), second, ping), "401 unauthorised");
  // Neither the replacement nor the revocation for ai-1 touches the token of ai-2.
  EXPECT_EQ(b.find_registered(other), "ai-2");
}

TEST_F(AiBridgeTest, RoutesDataToolsToTheWidgetDataBridgeAndScriptToolsToTheSession) {
  // Whatever the data bridge answers a kind, the tool call answers the same.
  // Tools with a required parameter, called without it: the data bridge refuses them before any
  // provider is asked.
  for (const char* tool : {"quote", "history", "search", "fundamentals", "optionChain", "optionSurface"}) {
    SCOPED_TRACE(tool);
    const json::Value args = json::Object{};
    auto routed = runtime.block_on(answer_tool_call(state, "ai-1", tool, args));
    auto direct = runtime.block_on(python_host::handle_widget_request(state, tool, args));
    ASSERT_TRUE(routed && direct);
    // Both must agree on success before the branch below, which reads the value or the error of
    // both after testing just one.
    ASSERT_EQ(routed->has_value(), direct->has_value());
    if (routed->has_value()) {
      EXPECT_EQ(json::to_string(**routed), json::to_string(**direct));
    } else {
      EXPECT_EQ(routed->error(), direct->error());
    }
  }
  for (const char* tool : {"writeScript", "runScript", "installPackage"}) {
    SCOPED_TRACE(tool);
    EXPECT_TRUE(is_script_tool(tool));
    auto answer = runtime.block_on(answer_tool_call(state, "ai-1", tool, json::Object{{"name", "x"}}));
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "no conversation is open for this session");
  }
}

TEST_F(AiBridgeTest, ServesTheCatalogueWithTheApplicationsVersion) {
  auto bridge = runtime.block_on(ensure_server(state));
  ASSERT_TRUE(bridge && *bridge);
  const std::string token = bridge->value()->register_token("ai-1");
  const std::string answer = post(bridge->value()->port(), token, R"({"id":1,"method":"initialize"})");
  EXPECT_NE(answer.find(R"("serverInfo":{"name":"kova","title":"Kova Zirurur","version":"0.4.82"})"), std::string::npos)
      << answer;
  const std::string listed = post(bridge->value()->port(), token, R"({"id":2,"method":"tools/list"})");
  EXPECT_TRUE(listed.starts_with(R"(200 {"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":)")) << listed;
  const std::string call = post(bridge->value()->port(), token,
                                R"({"id":3,"method":"tools/call","params":{"name":"runScript","arguments":{"name":"a"}}})");
  // A tool that fails is still a 200 with a JSON-RPC result; the failure shows in isError, and its
  // text is the one answer_tool_call gave.
  EXPECT_EQ(call, R"(200 {"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"no conversation is open for this session","type":"text"}],"isError":true}})");
}

}  // namespace
}  // namespace kova::app::ai
