// The bridge's JSON-RPC methods: initialize, ping, tools/list and tools/call. A tool's failure
// is a result with "isError"; the only JSON-RPC errors are -32601 and -32602.
#include <vector>

#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "kova/mcp/bridge.hpp"
#include "kova/mcp/catalog.hpp"

namespace kova::mcp {
namespace {

// Objects below are built from members moved in: an initializer list would copy each subtree
// (the whole catalogue, for tools/list).
json::Value object(std::vector<json::Member> members) {
  return json::Object::from_unsorted(std::move(members));
}

// Takes both values by move, so a large result reaches the reply uncopied. The member order is the
// one tools_list_answer writes by hand.
json::Value success(json::Value id, json::Value result) {
  std::vector<json::Member> members;
  members.push_back({"id", std::move(id)});
  members.push_back({"jsonrpc", "2.0"});
  members.push_back({"result", std::move(result)});
  return object(std::move(members));
}

json::Value failure(json::Value id, int code, std::string message) {
  return json::Object{{"error", json::Object{{"code", code}, {"message", std::move(message)}}},
                      {"id", std::move(id)},
                      {"jsonrpc", "2.0"}};
}

// A failed call puts its message in the single text item, a successful one its outcome as JSON
// text; only "isError" tells them apart.
json::Value tool_result(bool is_error, std::string text) {
  return json::Object{{"content", json::Array{json::Object{{"text", std::move(text)}, {"type", "text"}}}},
                      {"isError", is_error}};
}

json::Value tools_list() {
  std::vector<json::Member> members;
  members.push_back({"tools", tool_catalog()});
  return object(std::move(members));
}

// Any string the client asks for as its version is echoed unchecked; protocol_version is used only
// when the member is absent or not a string.
json::Value initialize_result(const BridgeState& state, const json::Value& params) {
  const json::Value* asked = params.find("protocolVersion");
  json::Value version = asked && asked->is_string() ? *asked : json::Value(protocol_version);
  return json::Object{
      {"capabilities", json::Object{{"tools", json::Object{}}}},
      {"instructions", server_instructions},
      {"protocolVersion", std::move(version)},
      {"serverInfo", json::Object{{"name", server_name}, {"title", server_title}, {"version", state.version}}}};
}

// The match is exact and case-sensitive; an entry without a string name is passed over.
bool in_catalog(std::string_view name) {
  for (const auto& entry : tool_catalog()) {
    const json::Value* listed = entry.find("name");
    if (listed && listed->is_string() && listed->as_string() == name) return true;
  }
  return false;
}

}  // namespace

// Builds the same envelope as success, but as text: id 7 gives
// {"id":7,"jsonrpc":"2.0","result":{"tools":[...]}}. answer_body calls it directly, without going
// through answer_message.
std::string tools_list_answer(const json::Value& id) {
  // The catalogue never changes: its text is written once and each answer only adds its id.
  static const std::string result = [] {
    std::string text;
    json::Writer(text).value(tools_list());
    return text;
  }();
  std::string out;
  // The fixed text around the result takes 33 bytes, which leaves 31 for the id; a longer id only
  // makes the string grow.
  out.reserve(result.size() + 64);
  out += "{\"id\":";
  // The writer quotes and escapes a string id, so it cannot break the hand-written JSON.
  json::Writer(out).value(id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  out += result;
  out += '}';
  return out;
}

// Parameters are taken by value because the coroutine outlives its caller's expressions: state and
// id must last across the wait for the tool.
async::Task<json::Value> answer_message(std::shared_ptr<BridgeState> state, std::string widget_id, json::Value id,
                                        std::string method, json::Value params) {
  if (method == "initialize") co_return success(std::move(id), initialize_result(*state, params));
  if (method == "ping") co_return success(std::move(id), json::Object{});
  if (method == "tools/list") co_return success(std::move(id), tools_list());
  if (method != "tools/call") {
    co_return failure(std::move(id), -32601, method + " is not a method this server has");
  }
  const json::Value* name = params.find("name");
  if (name == nullptr || !name->is_string()) co_return failure(std::move(id), -32602, "tools/call needs a name");
  std::string tool = name->as_string();
  // Checked before the handler runs, so it is never given a name outside the catalogue.
  if (!in_catalog(tool)) co_return success(std::move(id), tool_result(true, tool + " is not a tool this application offers"));
  const json::Value* given = params.find("arguments");
  // Only absent arguments become an empty object; an explicit null or a non-object is handed on as
  // it is.
  json::Value arguments = given ? *given : json::Value(json::Object{});
  ToolOutcome outcome = co_await state->tool_handler(std::move(widget_id), std::move(tool), std::move(arguments));
  if (!outcome) co_return success(std::move(id), tool_result(true, std::move(outcome.error())));
  // The outcome travels as a string inside the text item, not as nested JSON.
  co_return success(std::move(id), tool_result(false, json::to_string(*outcome)));
}

}  // namespace kova::mcp
