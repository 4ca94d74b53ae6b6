// The bridge driven by the MCP SDK's own client (Node.js, installed by the test setup).
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "bridge_fixture.hpp"
#include "kova/mcp/catalog.hpp"
#include "kova/process/process.hpp"

namespace kova::mcp::testing {
namespace {

// Runs the client script with the steps and answers what it printed, parsed.
json::Value run_client(std::uint16_t port, const std::string& token, std::vector<std::string> steps) {
  const std::filesystem::path dir = KOVA_MCP_NODE_MODULES;
  process::Command command;
  command.program = KOVA_NODE;
  command.args = {(dir / "client.mjs").string(), fmt::format("http://127.0.0.1:{}/mcp", port), token};
  for (auto& s : steps) command.args.push_back(std::move(s));
  command.working_dir = dir;
  // The client's error output goes to the test's own, which keeps it out of the text parsed below.
  command.err = process::Stdio::Inherit;
  auto child = process::spawn(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().text());
  if (!child) return {};
  process::UniqueFd out = child->take_stdout();
  std::string text;
  char chunk[4096];
  // Reads until the pipe's end before waiting for the child: a child whose output filled the pipe
  // would block on writing and never exit if the wait came first. A read interrupted by a signal
  // is tried again, and any other error ends the loop with what has arrived.
  for (ssize_t n; (n = ::read(out.get(), chunk, sizeof chunk)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  child->wait();
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// Skips before the base SetUp runs, so no server is started; TearDown still runs then and resets
// an empty server pointer.
class ClientTest : public BridgeTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::filesystem::path(KOVA_MCP_NODE_MODULES) / "node_modules/@modelcontextprotocol/sdk")) {
      GTEST_SKIP() << "the MCP client is not installed (the mcp-client-install test sets it up where npm's "
                      "registry can be reached)";
    }
    BridgeTest::SetUp();
  }
};

TEST_F(ClientTest, ListsTheToolsAndCallsThem) {
  json::Value out = run_client(port(), token,
                               {"list", R"(call:quote:{"symbol":"AAPL"})", R"(call:history:{})", "call:search:{}",
                                "call:nonesuch:{}"});
  // Checked first because the lookups below dereference members that a failed run need not have.
  ASSERT_EQ(out.find("error"), nullptr) << json::to_string(out);
  EXPECT_EQ(json::to_string(*out.find("server")), R"({"name":"kova","title":"Kova Zirurur","version":"9.8.7"})");
  EXPECT_EQ(out.find("instructions")->as_string(), server_instructions);
  const json::Array& steps = out.find("steps")->as_array();
  ASSERT_EQ(steps.size(), 5u);

  // Comparing whole arrays also checks that the client sees the catalogue's order.
  json::Array names;
  for (const auto& t : tool_catalog()) names.push_back(*t.find("name"));
  EXPECT_EQ(*steps[0].find("tools"), json::Value(names));
  // A result arrives as JSON text inside a JSON string, hence the doubled quoting; a tool's error,
  // as in the next step, arrives as plain text.
  EXPECT_EQ(json::to_string(steps[1]), R"({"isError":false,"text":"{\"symbol\":\"AAPL\",\"widget\":\"widget-1\"}"})");
  EXPECT_EQ(json::to_string(steps[2]), R"({"isError":true,"text":"history needs a symbol"})");
  EXPECT_EQ(json::to_string(steps[3]), R"({"isError":false,"text":"\"abc\""})");
  // The fake handler would answer an unknown tool with its arguments, so this error shows that the
  // name was refused before reaching it.
  EXPECT_EQ(json::to_string(steps[4]), R"({"isError":true,"text":"nonesuch is not a tool this application offers"})");
}

TEST_F(ClientTest, AWrongTokenIsRefused) {
  json::Value out = run_client(port(), std::string(64, '0'), {"list"});
  ASSERT_NE(out.find("error"), nullptr) << json::to_string(out);
  EXPECT_NE(json::to_string(out).find("401"), std::string::npos) << json::to_string(out);
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace kova::mcp::testing
