// The backend's auth interface as the chat uses it: ask for an e-mailed code, verify it, refresh
// the access token, sign out; the token answers and the one error of these exchanges.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/chat/backend.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::provider::chat {

enum class AuthErrorKind : std::uint8_t {
  Unreachable,   // not sent, no answer within the limit, or a 5xx answer
  CodeRejected,  // 400 or 403; 401 naming an expired, invalid or one-time code
  SignedOut,     // any other 401; no signed-in user when a token is asked for
  SessionEnded,  // the backend refused the refresh token
  RateLimited,   // 429 (carries the seconds to wait)
  Refused,       // any other failed status (carries the backend's message); a redirect
                 // (carries auth::redirect_sentence)
  Unreadable,    // a 2xx answer that is not the token answer asked for
};

struct AuthError {
  AuthErrorKind kind = AuthErrorKind::Unreachable;
  std::uint32_t retry_after_seconds = 0;  // RateLimited
  std::string message;                    // Refused

  bool operator==(const AuthError&) const = default;
};

// The user of a token answer. The tokens live in guarded memory that is zeroed when released.
struct SignedInUser {
  std::string user_id;
  secret_store::SecretBytes access_token;
  secret_store::SecretBytes refresh_token;
  std::optional<std::string> email;
  std::int64_t expires_at = 0;  // Unix seconds
};

namespace auth {

inline constexpr std::string_view log_target = "kova_provider_chat::auth";

// What a redirect answer to an auth exchange says: the exchanges follow no redirect, so a code,
// an address or a token goes to no other host and no other host's token answer is taken.
inline constexpr std::string_view redirect_sentence = "The community answered with a redirect to another address.";

// The current UTC time in whole Unix seconds.
std::int64_t unix_now();

// A Retry-After of visible ASCII (or tabs) that is an optional '+' and decimal digits fitting 32
// bits; anything else (an HTTP date, a sign, an overflow) is none.
std::optional<std::uint32_t> parse_retry_after(std::string_view value);

// A failed answer: 400/403 a rejected code; 401 by the words "expired", "invalid", "otp" in the
// raw body; 429 rate limited (Retry-After or 60); 5xx unreachable; others refused with the body's
// message.
AuthError classify_failure(int status, std::optional<std::uint32_t> retry_after, std::string_view body);

// The first of "msg", "message", "error_description", "error" of a JSON object body that is a
// string; else "the community refused the request".
std::string failure_message(std::string_view body);

// A token answer read into the signed-in user; the lifetime (3600 s when absent) is added to
// `now` with saturation.
std::expected<SignedInUser, AuthError> signed_in_from_body(std::string_view body, std::int64_t now);

// POST /auth/v1/otp {"create_user":true,"email":...}.
async::Task<std::expected<void, AuthError>> request_code(const ChatBackend& backend, std::string_view email,
                                                          async::CancellationToken token);
// POST /auth/v1/verify {"email":...,"token":...,"type":"email"}.
async::Task<std::expected<SignedInUser, AuthError>> verify_code(const ChatBackend& backend, std::string_view email,
                                                                std::string_view code, async::CancellationToken token);
// POST /auth/v1/token?grant_type=refresh_token {"refresh_token":...}; a rejected code or a
// signed-out answer here means the refresh token was refused (SessionEnded).
async::Task<std::expected<SignedInUser, AuthError>> refresh(const ChatBackend& backend,
                                                            std::string_view refresh_token,
                                                            async::CancellationToken token);
// POST /auth/v1/logout with the bearer token; the answer is not read.
async::Task<void> sign_out(const ChatBackend& backend, std::string_view access_token, async::CancellationToken token);

}  // namespace auth
}  // namespace kova::provider::chat
