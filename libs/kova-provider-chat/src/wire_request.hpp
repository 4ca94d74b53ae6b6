// One request to the community backend through its endpoint: a path under the base URL, the
// bearer token as a secret header for the backend's origin, a whole-exchange time limit.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/chat/backend.hpp"

namespace kova::provider::chat::detail {

struct WireCall {
  http::Method method = http::Method::Get;
  std::string path_and_query;  // appended to the base URL as it is
  std::string_view bearer;     // empty: no Authorization header
  std::string body;
  std::string content_type;  // sent with a body
  bool secret_body = false;
  // False: a redirect is the answer (the auth exchanges follow none, not even at the backend).
  bool follow_redirects = true;
  std::string_view prefer;  // "return=representation" for row writes
  std::chrono::milliseconds limit{std::chrono::seconds(10)};
  std::size_t body_cap = rest_body_cap;
};

struct WireFailure {
  bool too_large = false;  // the answer crossed the cap
  bool sent = false;       // the request had reached the backend whole: it may have acted on it
  bool redirected = false;  // answered with a redirect to another address, not followed
  std::string detail;      // the transport's words, without the query
};

async::Task<std::expected<http::Response, WireFailure>> send_wire(const ChatBackend& backend, WireCall call,
                                                                 async::CancellationToken token);

}  // namespace kova::provider::chat::detail
