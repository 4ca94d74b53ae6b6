// The bridge's HTTP front: path, method, bearer token, body size, JSON and notifications, in
// that order; the first step with an answer ends the request.
#include <string_view>

#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/mcp/bridge.hpp"

namespace kova::mcp {
namespace {

constexpr std::string_view plain_text = "text/plain; charset=utf-8";

// The path of a request target, without its query; an absolute form loses its scheme and
// authority, and an absent path counts as "/".
std::string_view target_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.find('/') > scheme) {
    auto path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  return target.empty() ? std::string_view("/") : target;
}

Response unauthorised() {
  return text_response(401, "unauthorised");
}

// The widget of a well-formed, registered "Bearer <token>" value; the token is taken as sent.
std::optional<std::string> bearer_widget(const std::optional<std::string>& header, const TokenRegistry& tokens) {
  if (!header || header->empty()) return std::nullopt;
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  constexpr std::string_view scheme = "Bearer ";
  if (header->size() < scheme.size() || std::string_view(*header).substr(0, scheme.size()) != scheme) {
    return std::nullopt;
  }
  return tokens.find_registered(std::string_view(*header).substr(scheme.size()));
}

}  // namespace

Response json_response(unsigned status, const json::Value& value) {
  Response out{status, "application/json", {}};
  // Room for the largest answer, the tool list, so that writing it never regrows the text.
  out.body.reserve(16 * 1024);
  json::Writer(out.body).value(value);
  return out;
}

Response text_response(unsigned status, std::string text) {
  return Response{status, std::string(plain_text), std::move(text)};
}

std::optional<std::string> token_widget(const RequestHead& head, const BridgeState& state) {
  return bearer_widget(head.authorization, state.sessions);
}

HeadOutcome check_head(const RequestHead& head, const BridgeState& state) {
  if (target_path(head.target) != "/mcp") return text_response(404, "not found");
  if (head.method == "GET") return text_response(405, "no server stream");
  if (head.method == "DELETE") return text_response(200, "");
  if (head.method != "POST") return text_response(405, "method not allowed");
  auto widget = token_widget(head, state);
  if (!widget) return unauthorised();
  // A declared length over the limit is refused before any of the body is read.
  if (head.content_length && *head.content_length > max_request_bytes) return text_response(413, "request too large");
  return std::move(*widget);
}

async::Task<Response> answer_body(std::shared_ptr<BridgeState> state, std::string widget_id, BodyOutcome body) {
  if (!body) {
    if (const auto* unreadable = std::get_if<BodyUnreadable>(&body.error())) {
      co_return text_response(400, "unreadable body: " + unreadable->reason);
    }
    co_return text_response(413, "request too large");
  }
  if (body->size() > max_request_bytes) co_return text_response(413, "request too large");
  auto message = json::parse(*body);
  if (!message) co_return text_response(400, "not JSON: " + message.error().text());
  // Notifications, null ids and batches are taken and not run.
  const json::Value* id = message->find("id");
  if (id == nullptr || id->is_null()) co_return text_response(202, "");
  const json::Value* method_member = message->find("method");
  const json::Value* params_member = message->find("params");
  std::string method = method_member && method_member->is_string() ? method_member->as_string() : std::string();
  json::Value params = params_member ? *params_member : json::Value();
  if (method == "tools/list") co_return Response{200, "application/json", tools_list_answer(*id)};
  json::Value id_value = *id;
  json::Value reply =
      co_await answer_message(std::move(state), std::move(widget_id), std::move(id_value), std::move(method), std::move(params));
  co_return json_response(200, reply);
}

async::Task<Response> handle_request(Request request, std::shared_ptr<BridgeState> state) {
  auto head = check_head(request.head, *state);
  if (auto* answer = std::get_if<Response>(&head)) co_return std::move(*answer);
  co_return co_await answer_body(std::move(state), std::move(std::get<std::string>(head)), std::move(request.body));
}

}  // namespace kova::mcp
