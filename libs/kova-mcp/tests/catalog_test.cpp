// The tool catalogue: its exact text, and the properties the AI relies on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kova/json/writer.hpp"
#include "kova/mcp/catalog.hpp"

namespace kova::mcp {
namespace {

// Checks the tool catalogue in two ways: its whole serialised text against a stored fixture, and
// then single properties whose failure says more than a text difference would. The tests build the
// catalogue afresh and reach into it with member and tool, which record a failure and return a
// shared null value when a name is not found. The references they return point into the catalogue,
// so the local array must outlive them.
std::string fixture(const char* name) {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  EXPECT_NE(found, nullptr) << key;
  static const json::Value null;
  return found ? *found : null;
}

// Searches objects and arrays depth first and compares keys only, so a string value equal to the
// key does not count.
bool holds_key_anywhere(const json::Value& v, std::string_view key) {
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (m.key == key || holds_key_anywhere(m.value, key)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& item : v.as_array()) {
      if (holds_key_anywhere(item, key)) return true;
    }
  }
  return false;
}

// Every entry up to the match must have a name, because the result of find is dereferenced
// unchecked.
const json::Value& tool(const json::Array& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.find("name")->as_string() == name) return t;
  }
  ADD_FAILURE() << name;
  static const json::Value null;
  return null;
}

TEST(ToolCatalog, MatchesTheListByteForByte) {
  EXPECT_EQ(json::to_string(json::Object{{"tools", tool_catalog()}}), fixture("tools_list.json"));
}

TEST(ToolCatalog, KeepsItsOrderAndShapes) {
  const json::Array tools = tool_catalog();
  // This must stop the test on a mismatch, as the next lines index up to 22.
  ASSERT_EQ(tools.size(), 23u);
  EXPECT_EQ(tools[21].find("name")->as_string(), "installPackage");
  EXPECT_EQ(tools[22].find("name")->as_string(), "screen");
  for (const auto& t : tools) {
    SCOPED_TRACE(json::to_string(member(t, "name")));
    // An extra member on a tool fails here, even where the fixture was updated along with it.
    EXPECT_EQ(t.as_object().size(), 3u);
    const json::Value& schema = member(t, "inputSchema");
    EXPECT_EQ(member(schema, "type").as_string(), "object");
    EXPECT_EQ(member(schema, "additionalProperties"), json::Value(false));
    EXPECT_FALSE(member(schema, "properties").as_object().empty());
  }
  // Defaults may be told only in descriptions, as "Default 365" is for days, and not through a
  // schema key.
  EXPECT_FALSE(holds_key_anywhere(json::Value(tools), "default"));
  // A tool without mandatory arguments leaves "required" out altogether; an empty array would fail
  // too.
  for (std::string_view name : {"news", "xFeed", "movers", "calendar", "members", "screen"}) {
    EXPECT_EQ(tool(tools, name).find("inputSchema")->find("required"), nullptr) << name;
  }
  EXPECT_EQ(json::to_string(*tool(tools, "writeScript").find("inputSchema")->find("required")), R"(["name","code"])");
}

TEST(ToolCatalog, ParametersCarryTheirBounds) {
  const json::Array tools = tool_catalog();
  const auto& props = [&](std::string_view name) -> const json::Value& {
    return *tool(tools, name).find("inputSchema")->find("properties");
  };
  EXPECT_EQ(json::to_string(*props("fundamentals").find("symbols")),
            R"({"items":{"type":"string"},"maxItems":20,"minItems":1,"type":"array"})");
  const json::Value& limit = *props("screen").find("limit");
  EXPECT_EQ(member(limit, "type").as_string(), "integer");
  EXPECT_EQ(json::to_string(member(limit, "enum")), "[50,100,250,300,500,1000,2000]");
  // The allowed values are listed one by one, so a range beside them must not appear.
  EXPECT_EQ(limit.find("minimum"), nullptr);
  EXPECT_EQ(limit.find("maximum"), nullptr);
  EXPECT_EQ(json::to_string(*props("members").find("index")->find("enum")), R"(["sp500","dow"])");
  EXPECT_EQ(json::to_string(*props("history").find("interval")->find("enum")),
            R"(["1m","5m","15m","30m","1h","4h","1d","1w","1mo"])");
  EXPECT_EQ(json::to_string(*props("history").find("days")), R"({"description":"How many days back. Default 365. Keep intraday intervals under 30 days.","maximum":7300,"minimum":1,"type":"integer"})");
  const std::string& quote = props("quote").find("symbol")->find("description")->as_string();
  EXPECT_TRUE(quote.starts_with("The ticker symbol, e.g. AAPL. Indices by name: ")) << quote;
  EXPECT_NE(tool(tools, "xFeed").find("description")->as_string().find(" impact and its x.com url; "), std::string::npos);
}

TEST(ToolCatalog, SymbolSchemaPutsTheHintAfterTheLead) {
  // An empty hint still leaves the blank that ends the lead.
  EXPECT_EQ(json::to_string(symbol_schema("")),
            R"({"additionalProperties":false,"properties":{"symbol":{"description":"The ticker symbol, e.g. AAPL. ","type":"string"}},"required":["symbol"],"type":"object"})");
  EXPECT_EQ(symbol_schema("Hint.").find("properties")->find("symbol")->find("description")->as_string(),
            "The ticker symbol, e.g. AAPL. Hint.");
}

}  // namespace
}  // namespace kova::mcp
