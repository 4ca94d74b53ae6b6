// The MCP tool bridge's shared state and its request handling: the token registry, the injected
// tool handler, the HTTP front ("/mcp", bearer token, size, JSON, notifications) and the JSON-RPC
// methods. Knows nothing of the application: the tool handler answers every tool call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"

namespace kova::mcp {

// The largest request body accepted: 65,536 bytes pass, 65,537 are refused.
inline constexpr std::size_t max_request_bytes = 65'536;

// A tool's outcome: its result, or a failure text shown to the AI as a tool error.
using ToolOutcome = std::expected<json::Value, std::string>;
// Called with the widget id of the request's token, the tool's name and the call's arguments.
// Entered by several requests at once.
using ToolHandler = std::function<async::Task<ToolOutcome>(std::string widget_id, std::string tool, json::Value args)>;

// Bearer tokens (64 lower-case hex digits of 32 random bytes) by the widget they were made for.
// A widget holds at most one token: a new one replaces its earlier ones, and a revoked widget
// holds none. Tokens leaving the registry are wiped.
class TokenRegistry {
 public:
  TokenRegistry() = default;
  ~TokenRegistry();
  TokenRegistry(const TokenRegistry&) = delete;
  TokenRegistry& operator=(const TokenRegistry&) = delete;

  // A fresh token for the widget; the widget's earlier tokens stop working.
  std::string register_token(std::string_view widget_id);
  // The widget registered for the token (byte for byte), or none.
  std::optional<std::string> find_registered(std::string_view token) const;
  // Withdraws every token of the widget; false when it held none.
  bool revoke(std::string_view widget_id);
  // Withdraws that one token (an ended session's own, whatever the widget holds since); false
  // when it was not registered.
  bool revoke_token(std::string_view token);
  std::size_t size() const;

 private:
  void erase_widget_locked(std::string_view widget_id, bool& removed);
  // Looked up by view, so that checking a request's token makes no copy of it.
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string, TokenHash, std::equal_to<>> widgets_by_token_;
};

// One per bridge: shared by the server, every connection and every request in flight.
struct BridgeState {
  ToolHandler tool_handler;
  TokenRegistry sessions;
  std::string version;  // "serverInfo"'s version: the application's own
};

// An HTTP answer: a status, its Content-Type and a body of known length.
struct Response {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  friend bool operator==(const Response&, const Response&) = default;
};

Response json_response(unsigned status, const json::Value& value);
Response text_response(unsigned status, std::string text);

// What the front looks at before any body byte is read.
struct RequestHead {
  std::string method;  // as sent: "POST", "GET", ...
  std::string target;  // the request target: path and query
  std::optional<std::string> authorization;  // the first "Authorization" header's value
  std::optional<std::uint64_t> content_length;
};

// The head's outcome: an answer at once, or the widget whose token authorised the request, whose
// body is to be read next.
using HeadOutcome = std::variant<Response, std::string>;
HeadOutcome check_head(const RequestHead& head, const BridgeState& state);

// The widget of the head's bearer token, when it is well formed and registered; asked whatever
// the path and method, for the server to tell whether a request answered at its head came from
// a client.
std::optional<std::string> token_widget(const RequestHead& head, const BridgeState& state);

// Why a body could not be had.
struct BodyTooLarge {};
struct BodyUnreadable {
  std::string reason;
};
using BodyOutcome = std::expected<std::string, std::variant<BodyTooLarge, BodyUnreadable>>;

// Answers an authorised request from its body: size, JSON, notification, then the message.
async::Task<Response> answer_body(std::shared_ptr<BridgeState> state, std::string widget_id, BodyOutcome body);

// A whole request (head and its body) answered: check_head, then answer_body. Never fails.
struct Request {
  RequestHead head;
  BodyOutcome body;
};
async::Task<Response> handle_request(Request request, std::shared_ptr<BridgeState> state);

// The text of the tools/list answer for the id: the same as answer_message gives, written from
// the catalogue's text kept once.
std::string tools_list_answer(const json::Value& id);

// The JSON-RPC response object for one message with an id (never null).
async::Task<json::Value> answer_message(std::shared_ptr<BridgeState> state, std::string widget_id, json::Value id,
                                        std::string method, json::Value params);

}  // namespace kova::mcp
