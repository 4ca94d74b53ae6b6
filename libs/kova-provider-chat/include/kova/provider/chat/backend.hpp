// Where the community backend is (base URL and public anonymous key) and the one outside-service
// endpoint every auth, REST and storage request of the chat goes through.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kova/http/client.hpp"
#include "kova/provider/rest_endpoint.hpp"

namespace kova::provider::chat {

struct ChatEndpoint {
  std::string base_url;  // no surrounding white space, no trailing '/', no space, '#' or '?'
  std::string anon_key;  // the backend's public key, sent as "apikey"

  bool operator==(const ChatEndpoint&) const = default;
};

enum class EndpointError : std::uint8_t { NotConfigured, NotHttps, Malformed };

// "the community endpoint is not configured", "... must be https", "... is malformed".
std::string_view display_text(EndpointError error) noexcept;

// Which schemes a base URL may use: https only, or (a loopback base of the test environment's
// endpoint file, already checked there) http as well.
enum class SchemeRule : std::uint8_t { HttpsOnly, HttpOrHttps };

// Trims both texts (Unicode white space) and the URL's trailing '/'; refuses an empty one, a
// scheme other than lower-case "https://" (or "http://" under HttpOrHttps), and a space, '#' or
// '?' anywhere in the URL.
std::expected<ChatEndpoint, EndpointError> endpoint_from_parts(std::string_view url, std::string_view key,
                                                               SchemeRule rule = SchemeRule::HttpsOnly);

// The endpoint with its HTTP client: the anonymous key is a secret header bound to the backend's
// origin, every status comes back as an answer (the chat classifies failures itself), and
// nothing of a request is logged here.
class ChatBackend {
 public:
  ChatBackend(ChatEndpoint endpoint, http::Client client);

  const ChatEndpoint& endpoint() const noexcept { return endpoint_; }
  const RestEndpoint& rest() const noexcept { return rest_; }

 private:
  ChatEndpoint endpoint_;
  RestEndpoint rest_;
};

// Largest REST or auth answer read; one byte more is an unreadable answer.
inline constexpr std::size_t rest_body_cap = 16u * 1024 * 1024;

}  // namespace kova::provider::chat
