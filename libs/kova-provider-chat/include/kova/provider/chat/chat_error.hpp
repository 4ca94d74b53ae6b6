// The error of every REST and storage request to the community backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::provider::chat {

// Order matters: the first two are the passing failures that callers may retry.
enum class ChatErrorKind : std::uint8_t {
  Unreachable,      // no answer: connection, TLS, time-out; a download body could not be read
  Server,           // a 5xx answer without a known body code (carries the status)
  SignedOut,        // a 401 answer without a known body code
  RateLimited,      // body holds "chat_rate_limit_exceeded"
  Blocked,          // body holds "chat_blocked"
  MessageTooLong,   // body holds "chat_message_too_long"; a download over its byte limit
  UsernameTaken,    // body holds "chat_username_taken"
  UsernameInvalid,  // body holds "chat_username_invalid"
  Refused,          // any other failed answer; a storage path the client itself refuses
  Unreadable,       // a 2xx answer that does not decode; a download that cannot be stored
  Unconfirmed,      // a message the backend had whole and never answered: it may have been posted
  Redirected,       // answered with a redirect to another address, which is not followed
};

inline constexpr std::string_view kind_name(ChatErrorKind kind) {
  switch (kind) {
    case ChatErrorKind::Unreachable: return "Unreachable";
    case ChatErrorKind::Server: return "Server";
    case ChatErrorKind::SignedOut: return "SignedOut";
    case ChatErrorKind::RateLimited: return "RateLimited";
    case ChatErrorKind::Blocked: return "Blocked";
    case ChatErrorKind::MessageTooLong: return "MessageTooLong";
    case ChatErrorKind::UsernameTaken: return "UsernameTaken";
    case ChatErrorKind::UsernameInvalid: return "UsernameInvalid";
    case ChatErrorKind::Refused: return "Refused";
    case ChatErrorKind::Unreadable: return "Unreadable";
    case ChatErrorKind::Unconfirmed: return "Unconfirmed";
    case ChatErrorKind::Redirected: return "Redirected";
  }
  return "Refused";
}

// A plain value: the backend's own error text is logged by the request layer, never kept here.
struct ChatError {
  ChatErrorKind kind = ChatErrorKind::Refused;
  std::uint16_t status = 0;  // the HTTP status, for Server only
  // The session's token ran out and renewing it failed this way: no request was sent.
  bool renewal = false;

  static constexpr ChatError server(std::uint16_t status) { return ChatError{ChatErrorKind::Server, status}; }

  // The fixed lower-case text of the kind; Server names its status. A renewal failure says so
  // first.
  std::string text() const {
    if (renewal) return "the session could not be renewed: " + kind_text();
    return kind_text();
  }

  std::string kind_text() const {
    switch (kind) {
      case ChatErrorKind::Unreachable: return "the community could not be reached";
      case ChatErrorKind::Server:
        return "the community returned an error (" + std::to_string(status) + ")";
      case ChatErrorKind::SignedOut: return "not signed in";
      case ChatErrorKind::RateLimited: return "you are sending messages too quickly";
      case ChatErrorKind::Blocked: return "this conversation is blocked";
      case ChatErrorKind::MessageTooLong: return "that message is too long";
      case ChatErrorKind::UsernameTaken: return "that username is already taken";
      case ChatErrorKind::UsernameInvalid: return "that username is not allowed";
      case ChatErrorKind::Refused: return "the community refused that";
      case ChatErrorKind::Unreadable: return "the community sent something unreadable";
      case ChatErrorKind::Unconfirmed: return "the community may have received that message";
      case ChatErrorKind::Redirected: return "the community answered with a redirect to another address";
    }
    return "the community refused that";
  }

  // Unreachable and Server are passing; every other kind is a refusal (Unconfirmed too: sending
  // it again might post it twice; Redirected: asking again leads there again).
  constexpr bool retryable() const {
    return kind == ChatErrorKind::Unreachable || kind == ChatErrorKind::Server;
  }

  constexpr bool operator==(const ChatError&) const = default;
};

// A failed (non-2xx) answer: the backend's codes in the body decide first, in a fixed
// order and as plain case-sensitive substrings; then 401, 5xx, and everything else.
inline ChatError classify_failed_response(std::uint16_t status, std::string_view body) {
  struct Code {
    std::string_view text;
    ChatErrorKind kind;
  };
  static constexpr Code codes[] = {
      {"chat_rate_limit_exceeded", ChatErrorKind::RateLimited},
      {"chat_blocked", ChatErrorKind::Blocked},
      {"chat_message_too_long", ChatErrorKind::MessageTooLong},
      {"chat_username_taken", ChatErrorKind::UsernameTaken},
      {"chat_username_invalid", ChatErrorKind::UsernameInvalid},
  };
  for (const auto& code : codes) {
    if (body.find(code.text) != std::string_view::npos) return ChatError{code.kind};
  }
  if (status == 401) return ChatError{ChatErrorKind::SignedOut};
  if (status >= 500 && status <= 599) return ChatError::server(status);
  return ChatError{ChatErrorKind::Refused};
}

}  // namespace kova::provider::chat
