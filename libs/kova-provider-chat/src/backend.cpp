// The community endpoint's checks and the chat's outside-service endpoint.
#include "kova/provider/chat/backend.hpp"

#include "kova/text/utf8.hpp"

namespace kova::provider::chat {

// Checks the configured address and key and builds the REST client that the chat's requests go
// through. endpoint_from_parts trims both parts and either returns a ChatEndpoint or names the
// first check that failed, which display_text puts into words. ChatBackend then takes such an
// endpoint and derives its client options from it.
std::string_view display_text(EndpointError error) noexcept {
  switch (error) {
    case EndpointError::NotConfigured: return "the community endpoint is not configured";
    case EndpointError::NotHttps: return "the community endpoint must be https";
    case EndpointError::Malformed: return "the community endpoint is malformed";
  }
  return "the community endpoint is malformed";
}

std::expected<ChatEndpoint, EndpointError> endpoint_from_parts(std::string_view url, std::string_view key,
                                                               SchemeRule rule) {
  std::string_view base = text::trim(url);
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string_view k = text::trim(key);
  // Tested after trimming, so an address of spaces or slashes alone counts as not configured, not
  // as malformed.
  if (base.empty() || k.empty()) return std::unexpected(EndpointError::NotConfigured);
  const bool https = base.starts_with("https://");
  const bool http = rule == SchemeRule::HttpOrHttps && base.starts_with("http://");
  if (!https && !http) return std::unexpected(EndpointError::NotHttps);
  // Paths are appended straight to the base, so a query or fragment in it would swallow them.
  if (base.find_first_of(" #?") != std::string_view::npos) return std::unexpected(EndpointError::Malformed);
  return ChatEndpoint{std::string(base), std::string(k)};
}

namespace {

RestEndpointOptions backend_options(const ChatEndpoint& endpoint) {
  RestEndpointOptions o;
  o.body_cap = rest_body_cap;
  // Every status is the caller's: auth answers and the chat's error codes are read from bodies.
  o.statuses = StatusTable::standard();
  o.statuses.answer(100, 599);
  o.secret_headers.add("apikey", endpoint.anon_key);
  o.secret_origin = endpoint.base_url;
  o.log.target = "kova_provider_chat::rest";
  return o;
}

}  // namespace

// backend_options reads the member endpoint_, since the parameter has been moved from by then.
// This needs endpoint_ to be declared before rest_ in the class.
ChatBackend::ChatBackend(ChatEndpoint endpoint, http::Client client)
    : endpoint_(std::move(endpoint)), rest_(std::move(client), backend_options(endpoint_)) {}

}  // namespace kova::provider::chat
