// The one road of every chat request to the backend.
#include "wire_request.hpp"

#include "kova/async/task.hpp"

namespace kova::provider::chat::detail {

// Turns a WireCall into an HTTP request, sends it through the backend's rest client and maps a
// RestFailure to the flags of WireFailure. Any answer that arrives is returned as it is, so
// judging its status is up to the caller. The views in the call must stay valid until they are
// copied into the request, before the send is awaited.
async::Task<std::expected<http::Response, WireFailure>> send_wire(const ChatBackend& backend, WireCall call,
                                                                 async::CancellationToken token) {
  http::Request request;
  request.method = call.method;
  request.url = backend.endpoint().base_url + call.path_and_query;
  if (!call.bearer.empty()) {
    std::string value = "Bearer ";
    value += call.bearer;
    request.secret_headers.add("Authorization", std::move(value));
  }
  if (!call.prefer.empty()) request.headers.emplace_back("Prefer", std::string(call.prefer));
  if (!call.content_type.empty()) request.headers.emplace_back("Content-Type", std::move(call.content_type));
  request.body = std::move(call.body);
  request.secret_body = call.secret_body;
  request.follow_redirects = call.follow_redirects;
  request.timeout = call.limit;
  request.max_body_bytes = call.body_cap;
  auto sent = co_await backend.rest().send(std::move(request), std::move(token));
  if (!sent) {
    WireFailure failure;
    failure.too_large = sent.error().failure == RestFailure::TooLarge;
    // Set only for a transport failure, so a cancelled or oversized exchange leaves it false.
    failure.sent = sent.error().failure == RestFailure::Transport && sent.error().sent;
    failure.redirected = sent.error().redirected();
    failure.detail = sent.error().detail;
    // Ensures that detail is not empty, so callers can show it directly.
    if (failure.detail.empty()) {
      failure.detail = sent.error().failure == RestFailure::Cancelled ? "cancelled" : "no answer";
    }
    co_return std::unexpected(std::move(failure));
  }
  co_return std::move(*sent);
}

}  // namespace kova::provider::chat::detail
